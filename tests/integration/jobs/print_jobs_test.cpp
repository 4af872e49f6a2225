// Cloud print jobs end to end: rows of the fake data service's print_jobs
// (HTTPS and WSS, test CA) claimed, printed on loopback printers and a
// private CUPS spooler, counted and written back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "base/base64.hpp"
#include "diag/diag_report.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_print_jobs.hpp"
#include "fakecloud/held_answer.hpp"
#include "jobs/print_executor.hpp"
#include "jobs/print_poll.hpp"
#include "jobs/print_realtime.hpp"
#include "logging/logging.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/phx_wire.hpp"
#include "support/core/sandbox.hpp"
#include "support/devices/cups_server.hpp"
#include "support/devices/fake_printer.hpp"
#include "support/devices/printer_entry.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::FakeCloud;
using test::FakePrintJobs;
using test::FakeRawPrinter;
using test::LogCapture;

// JoinFailuresEndTheLoopWithTheirText also searches the loop's error texts for this value, so it
// has to be a string that would not turn up there by chance.
constexpr const char* kKey = "anon-print-KEY";
constexpr const char* kOrg = "org-1";

// Accepts nothing: a connection sits in the backlog and its writes stall
// once the socket buffers are full.
class StallingPort {
public:
    // Port 0 lets the kernel pick a free port, which getsockname then reads back. The receive
    // buffer is set before listen because accepted and waiting connections take their size from
    // the listening socket. A failed socket() is caught by the fd_ check in the condition below.
    StallingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // A small window: a writer stalls after about 2 MiB.
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("stalling port: cannot listen");
        port_ = ntohs(a.sin_port);
    }
    ~StallingPort() { close(); }
    // Resets the waiting connections: their writes fail at once.
    void close() {
        // May be called twice: the fixture closes the port early and the destructor calls this
        // again, when fd_ is already -1.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port nobody listens on.
std::string closed_address() {
    // The kernel hands out a free port through bind, and closing the socket without ever listening
    // leaves an address where connections are refused at once.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Jobs go from the fake table through process_job, a poll or the realtime loop to the loopback
// printers, and their status comes back to the table. The environments hold pointers to members of
// this fixture, so work started by a test has to end before the fixture does.
class PrintJobsTest : public test::SandboxTest {
protected:
    PrintJobsTest() {
        cloud_.set_credentials({.key = kKey});
        auto c = SbClient::make(cloud_.base_url(), kKey, kOrg);
        if (!c) throw std::runtime_error(c.error());
        // As the print channels read jobs: their rows carry whole documents.
        client_ = std::make_unique<SbClient>(c->with_max_body(kDocumentRowsMaxBody));
        // The mapping leads from a cloud device id to a printer name, and the name leads to one of
        // these entries. Their ids, such as "net:label", are the keys under which counters and
        // events are filed.
        set_printers({test::printer_entry("net:label", "Label", "network", label_.address()),
                      test::printer_entry("net:doc", "Doc", "network", doc_.address(), "document"),
                      test::printer_entry("net:stall", "Stall", "network", stall_.address()),
                      test::printer_entry("net:dead", "Dead", "network", closed_address())});
    }
    ~PrintJobsTest() override {
        // The order matters: a write still stuck on the stalling port fails once the port closes,
        // and then the wait for the tasks can finish. Both happen while the members that the tasks
        // use still exist.
        stall_.close();
        tasks_.wait_idle(20s);
    }

    void set_printers(std::vector<PrinterEntry> printers) {
        config_.write([&](HubConfig& c) { c.printers = std::move(printers); });
    }

    // Built anew for each caller, so a test can change limits or the retry list in its copy
    // without touching the others. The pointers lead back to the fixture's shared configuration,
    // tasks and retries.
    PrintJobEnv env() {
        PrintJobEnv e;
        e.config = &config_;
        e.tasks = &tasks_;
        e.options.label_timeout = 5s;
        e.options.document_timeout = 5s;
        // With no delay before late removal, the tests can check that the temporary folder is
        // empty without waiting for it.
        e.options.late_file_removal = 0ms;
        e.options.temp_dir = temp_.path();
        // Events go into the queue on disk that the tests read back with read_queue_in.
        e.record_event = [](DiagEventInput in) {
            diag_report::record_with_brand(std::move(in), std::nullopt);
        };
        e.retries = &retries_;
        return e;
    }

    PrintChannelEnv channel_env() {
        PrintChannelEnv e;
        e.jobs = env();
        // Real time by default; tests that step the time themselves put a ManualClock in its
        // place.
        e.clock = system_clock();
        return e;
    }

    // PATCHes of print_jobs seen by the fake.
    std::size_t patches() const {
        std::size_t n = 0;
        for (const auto& r : cloud_.requests())
            if (r.method == "PATCH" && r.path == "/rest/v1/print_jobs") ++n;
        return n;
    }

    std::vector<std::string> labels_received() const {
        std::vector<std::string> out;
        // Connections that sent nothing and those asking for the printer's status with ~HS are not
        // labels and would spoil the counts.
        for (const auto& j : label_.jobs())
            if (!j.empty() && j.find("~HS") == std::string::npos) out.push_back(j);
        return out;
    }
    // The labels once at least `n` have reached the printer: a job is done when
    // the station's write ends, a moment before the printer's own thread lists
    // the closed connection.
    std::vector<std::string> labels_once(std::size_t n) const {
        (void)eventually([&] { return labels_received().size() >= n; }, 5s);
        // Read again after the wait, whether or not it succeeded, so a shortfall shows up in the
        // caller's comparison with the labels that did arrive.
        return labels_received();
    }

    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeCloud cloud_;
    FakePrintJobs jobs_{cloud_};
    FakeRawPrinter label_;
    FakeRawPrinter doc_;
    StallingPort stall_;
    Locked<HubConfig> config_{HubConfig{}};
    TaskGroup tasks_;
    test::TempDir temp_;
    // Waits of milliseconds let a refused write-back be retried within a test; tests that need a
    // slower list build their own.
    WritebackRetries retries_{system_clock(), {20ms, 80ms, 1000}};
    std::unique_ptr<SbClient> client_;
    // "Gone" is mapped but is not among the configured printers, which stands for a device the
    // cloud knows and the station no longer has.
    const DeviceMap mapping_{{"cd-label", "Label"},
                             {"cd-doc", "Doc"},
                             {"cd-stall", "Stall"},
                             {"cd-dead", "Dead"},
                             {"cd-gone", "Gone"}};
};

// Every row runs to one of the outcomes: its status and error text, its log
// line, and its counter and event (or none).
TEST_F(PrintJobsTest, EachRowEndsInItsOutcome) {
    const std::string pdf = "%PDF-1.4 fake";
    // 4 MiB is about twice what the stalling port lets a writer send, so this label is sure to get
    // stuck in the middle.
    const std::string big_zpl = "^XA" + std::string(4u << 20, 'x') + "^XZ";
    struct Case {
        const char* why;
        json row;
        const char* error;  // "" for "done"
        const char* log;
        std::string counter_key;  // "" when nothing is counted
        const char* code;         // the event's code; "" for no event
    };
    // Faults in a document's content are neither counted nor reported as events, while a label
    // without ZPL is both. A printer missing from the configuration has no local id, so its
    // failure is filed under the cloud id "cd-gone".
    const std::vector<Case> cases = {
        {"printer gone from the configuration", FakePrintJobs::label_job(kOrg, "cd-gone", "^XA^XZ"),
         "Hub 未注册该打印机（云端设备与本地配置对不上）", "失败: Hub 未注册", "cd-gone",
         "DEVICE_NOT_FOUND"},
        {"document on a label printer",
         FakePrintJobs::document_job(kOrg, "cd-label", base64_encode(pdf)),
         "「Label」是标签打印机，不能打单据（PDF）；请在提交打印时选择文档打印机",
         "失败: 「Label」", "net:label", "DOC_PRINTER_KIND_MISMATCH"},
        {"document without content", FakePrintJobs::document_job(kOrg, "cd-doc", ""),
         "任务缺少文档内容", "失败: 任务缺少文档内容", "", ""},
        {"document with bad Base64", FakePrintJobs::document_job(kOrg, "cd-doc", "JVBE Rg="),
         "文档内容编码损坏（base64 含非法字符）", "失败: 文档内容编码损坏", "", ""},
        {"document that is not a PDF",
         FakePrintJobs::document_job(kOrg, "cd-doc", base64_encode("hello")),
         "文档内容不是有效的 PDF，已取消打印", "失败: 文档内容不是有效的 PDF", "", ""},
        {"document printed", FakePrintJobs::document_job(kOrg, "cd-doc", base64_encode(pdf)), "",
         "文档打印完成", "net:doc", ""},
        {"label without ZPL", FakePrintJobs::label_job(kOrg, "cd-label", ""), "任务缺少 ZPL 内容",
         "失败: 任务缺少 ZPL 内容", "net:label", "JOB_CONTENT_MISSING"},
        {"label on a document printer", FakePrintJobs::label_job(kOrg, "cd-doc", "^XA^XZ"),
         "「Doc」是文档打印机（A4），不支持 ZPL 标签任务；请在提交打印时选择标签打印机",
         "失败: 「Doc」", "net:doc", "DOC_PRINTER_KIND_MISMATCH"},
        {"label printed", FakePrintJobs::label_job(kOrg, "cd-label", "^XA^FDok^FS^XZ"), "",
         "打印完成", "net:label", ""},
        {"label on a printer that stops reading",
         FakePrintJobs::label_job(kOrg, "cd-stall", big_zpl),
         "打印超时（30 秒无响应），请检查打印机电源与连接", "打印失败: 打印超时", "net:stall",
         "PRINT_TIMEOUT"},
        {"label on a printer that refuses", FakePrintJobs::label_job(kOrg, "cd-dead", "^XA^XZ"),
         "[PRINTER_OFFLINE]", "打印失败: [PRINTER_OFFLINE]", "net:dead", "PRINTER_OFFLINE"},
    };
    auto e = env();
    // Shortened for the printer that stops reading. The error text names 30 seconds all the same,
    // since its wording does not follow the configured limit.
    e.options.label_timeout = 1500ms;
    for (const auto& c : cases) {
        LogCapture logs;
        // The queue and the counters on disk grow from case to case, so each case is judged by the
        // difference it makes.
        const auto before_events = diag_report::read_queue_in(log_dir()).size();
        // Adds up the daily entries of one key, so a key spread over several entries still gives a
        // single pair of successes and failures.
        const auto counts = [&](const std::string& key) {
            std::pair<std::uint64_t, std::uint64_t> n{0, 0};
            for (const auto& d : diag_report::load_state_in(log_dir()).daily)
                if (d.device_key == key) n = {n.first + d.ok, n.second + d.failed};
            return n;
        };
        const auto before = counts(c.counter_key);
        const auto row = jobs_.insert(c.row);
        process_job(e, *client_, mapping_, row);

        const std::string id = row["id"];
        // The row is read back from the fake, because the local copy still shows the job as it was
        // inserted.
        const auto stored = [&] {
            for (const auto& r : jobs_.rows())
                if (r["id"] == id) return r;
            return json();
        }();
        const bool ok = std::string(c.error).empty();
        EXPECT_EQ(stored["status"], ok ? "done" : "failed") << c.why;
        if (ok) {
            EXPECT_FALSE(stored.contains("error")) << c.why;
        } else {
            // Looks for a part of the text, because the refused connection is given here by its
            // code alone and the rest of that message is left open.
            EXPECT_NE(stored.value("error", "").find(c.error), std::string::npos) << c.why;
        }
        EXPECT_EQ(logs.count(c.log), 1u) << c.why;
        EXPECT_EQ(logs.count("领取任务 " + id + " 成功"), 1u) << c.why;
        const auto after = counts(c.counter_key);
        if (!c.counter_key.empty()) {
            EXPECT_EQ(after.first - before.first, ok ? 1u : 0u) << c.why;
            EXPECT_EQ(after.second - before.second, ok ? 0u : 1u) << c.why;
        }
        const auto events = diag_report::read_queue_in(log_dir());
        if (std::string(c.code).empty()) {
            EXPECT_EQ(events.size(), before_events) << c.why;
        } else {
            ASSERT_EQ(events.size(), before_events + 1) << c.why;
            const auto& ev = events.back();
            EXPECT_EQ(ev.error_code, c.code) << c.why;
            EXPECT_EQ(ev.step, "print") << c.why;
            EXPECT_EQ(ev.job_id, id) << c.why;
            EXPECT_EQ(ev.device_id, c.counter_key) << c.why;
            // The event describes a printer when the configuration has one; for "cd-gone" there is
            // nothing to describe.
            EXPECT_EQ(ev.printer.has_value(), c.counter_key.starts_with("net:")) << c.why;
        }
    }
    // Of all the cases just one label and one document may reach paper; the rejected jobs must not
    // have sent a byte of content to these printers.
    EXPECT_EQ(labels_once(1), std::vector<std::string>{"^XA^FDok^FS^XZ"});
    EXPECT_TRUE(doc_.wait_jobs(1, 5s));
    EXPECT_EQ(doc_.jobs().front(), pdf);
    // Every job file and its private folder are gone.
    EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

TEST_F(PrintJobsTest, RowsForOtherDevicesAreNeitherClaimedNorWrittenBack) {
    // The fake now ignores the device filter of the query and returns rows for others too, so the
    // station's own check of the device id is what keeps them out.
    jobs_.set_faults({.ignore_in = true});
    const auto other = jobs_.insert(FakePrintJobs::label_job(kOrg, "someone-elses", "^XA^XZ"));
    const auto blank = jobs_.insert(FakePrintJobs::label_job(kOrg, "", "^XA^XZ"));
    auto no_device = FakePrintJobs::label_job(kOrg, "", "^XA^XZ");
    no_device.erase("device_id");
    const auto absent = jobs_.insert(no_device);
    // More than a page of them: the pass ends when a page brings nothing new.
    for (int i = 0; i < 30; ++i)
        jobs_.insert(FakePrintJobs::label_job(kOrg, "elsewhere", "^XA^XZ"));
    // Cleared after the inserts so that the request counts below cover the poll alone.
    cloud_.clear_requests();
    LogCapture logs;
    poll_once(env(), *client_, mapping_);
    for (const auto& row : {other, blank, absent})
        EXPECT_EQ(jobs_.status(row["id"].get<std::string>()), "queued");
    EXPECT_EQ(patches(), 0u);
    EXPECT_EQ(logs.count(other["id"].get<std::string>()), 0u);
    // The second page brings the same rows again: the pass ends there.
    EXPECT_EQ(cloud_.requests().size(), 2u);
}

TEST_F(PrintJobsTest, AWriteBackRefusedTwiceLandsOnRetryAndPrintsOnce) {
    // The first refusal meets the write-back made by process_job, the second meets the first
    // retry. The second retry lands, which is why the log line below says "第 2 次".
    jobs_.set_faults({.writeback_503 = 2});
    LogCapture logs;
    const auto row = jobs_.insert(FakePrintJobs::label_job(kOrg, "cd-label", "^XA^FDretry^FS^XZ"));
    process_job(env(), *client_, mapping_, row);
    // process_job returns without waiting for the retries, so the label is printed while the row
    // still says "printing".
    EXPECT_EQ(jobs_.status(row["id"].get<std::string>()), "printing");
    EXPECT_TRUE(
        eventually([&] { return jobs_.status(row["id"].get<std::string>()) == "done"; }, 5s));
    EXPECT_EQ(jobs_.writebacks_refused(), 2);
    // The line follows the answer that made the row "done".
    const auto landed = "回写任务 " + row["id"].get<std::string>() + " 状态重试成功（第 2 次）";
    EXPECT_TRUE(eventually([&] { return logs.count(landed) == 1; }, 5s));
    // Retrying repeats the write of the status and not the print.
    EXPECT_EQ(labels_once(1), std::vector<std::string>{"^XA^FDretry^FS^XZ"});
    EXPECT_EQ(retries_.size(), 0u);
}

TEST_F(PrintJobsTest, ALateRetryNeverOverwritesANewerStatus) {
    jobs_.set_faults({.writeback_503 = 1});
    // 300 ms leaves time to cancel the job before the first retry goes out; with the fixture's 20
    // ms the retry could win.
    WritebackRetries slow{system_clock(), {300ms, 300ms, 1000}};
    auto e = env();
    e.retries = &slow;
    const auto row = jobs_.insert(FakePrintJobs::label_job(kOrg, "cd-label", "^XA^XZ"));
    process_job(e, *client_, mapping_, row);
    // The operator cancelled the job meanwhile.
    ASSERT_TRUE(client_->patch("print_jobs",
                               RestQuery().eq("id", row["id"].get<std::string>()).str(),
                               json{{"status", "cancelled"}}));
    // The list empties although the retry changed nothing: a row that has left "printing" settles
    // the entry, and it is not tried again.
    EXPECT_TRUE(eventually([&] { return slow.size() == 0; }, 5s));
    EXPECT_EQ(jobs_.status(row["id"].get<std::string>()), "cancelled");
}

// With nothing to retry the list's thread sleeps without a deadline of its
// own; a write-back listed meanwhile wakes it to keep that retry's time.
TEST_F(PrintJobsTest, AnEmptyRetryListSleepsUntilAWriteBackIsListed) {
    auto clock = std::make_shared<ManualClock>();
    WritebackRetries list{clock, {5s, 5s, 1000}};
    auto e = env();
    e.retries = &list;
    // Prints one label whose first write-back is refused, which leaves exactly one entry in the
    // list, and returns the row's id.
    auto refused_once = [&] {
        jobs_.set_faults({.writeback_503 = 1});
        const auto row = jobs_.insert(FakePrintJobs::label_job(kOrg, "cd-label", "^XA^XZ"));
        process_job(e, *client_, mapping_, row);
        return row["id"].get<std::string>();
    };
    // The time from now to the earliest deadline a sleeper has given the clock.
    auto next_wait = [&] { return clock->next_deadline().value_or(MonoTime{}) - clock->mono(); };

    const auto first = refused_once();
    // The thread has to be asleep on the clock before the time is read or moved; an advance made
    // earlier could pass before it has set its deadline.
    ASSERT_TRUE(test::parked(*clock));
    EXPECT_EQ(next_wait(), 5s);
    clock->advance(5s);
    ASSERT_TRUE(eventually([&] { return jobs_.status(first) == "done" && list.size() == 0; }, 5s));
    ASSERT_TRUE(test::parked(*clock));
    // With nothing listed the sleep is still bounded, but by an hour or more, so it does not wake
    // for nothing.
    EXPECT_GE(next_wait(), 1h);

    const auto second = refused_once();
    // Waiting for a parked thread would prove nothing here, since it is already parked in its long
    // sleep. The wait is therefore watched until it drops to the 5 s of the new entry.
    EXPECT_TRUE(eventually([&] { return next_wait() == 5s; }, 5s));
    clock->advance(5s);
    EXPECT_TRUE(eventually([&] { return jobs_.status(second) == "done"; }, 5s));
}

TEST_F(PrintJobsTest, ThePollPagesThroughABacklog) {
    // With pages of 20, 45 rows take three reads: 20, 20 and 5. The third page is not full, so no
    // fourth read follows.
    for (int i = 0; i < 45; ++i)
        jobs_.insert(FakePrintJobs::label_job(kOrg, "cd-label", fmt::format("^XA^FD{}^FS^XZ", i)));
    cloud_.clear_requests();
    poll_once(env(), *client_, mapping_);
    for (const auto& r : jobs_.rows()) EXPECT_EQ(r["status"], "done");
    std::size_t gets = 0;
    for (const auto& r : cloud_.requests())
        if (r.method == "GET" && r.path == "/rest/v1/print_jobs") {
            ++gets;
            EXPECT_EQ(r.query.at("limit"), "20");
        }
    EXPECT_EQ(gets, 3u);
    // All 45 were printed in one call of poll_once, and the first is job 0, so the pass neither
    // skips nor reorders rows at a page boundary.
    EXPECT_EQ(labels_received().size(), 45u);
    EXPECT_EQ(labels_received().front(), "^XA^FD0^FS^XZ");  // oldest first
}

TEST_F(PrintJobsTest, AnOlderTableWithoutPaperColumnsFallsBack) {
    // The read that asks for the paper columns is refused and logged once; a second read without
    // them brings the same job, which then prints normally.
    jobs_.set_faults({.refuse_paper_columns = true});
    auto row = FakePrintJobs::label_job(kOrg, "cd-label", "^XA^XZ");
    row["paper_w_in"] = 4;
    row["paper_h_in"] = 6;
    const auto stored = jobs_.insert(row);
    LogCapture logs;
    poll_once(env(), *client_, mapping_);
    EXPECT_EQ(logs.count("带纸型列拉取任务失败"), 1u);
    EXPECT_EQ(jobs_.status(stored["id"].get<std::string>()), "done");
}

// Runs the realtime loop on a thread until it ends.
struct LoopRun {
    std::atomic<bool> ended{false};
    std::string result;
    std::jthread thread;  // last: joined before the members it writes go
    // The thread works on references, so env, client and mapping must outlive the run; the tests
    // declare them first. `result` is written before `ended` is set, so whoever has seen `ended`
    // as true may read the text.
    LoopRun(const PrintChannelEnv& env, const SbClient& client, const DeviceMap& mapping) {
        thread = std::jthread([this, &env, &client, &mapping](std::stop_token stop) {
            result = realtime_loop(env, client, "row-1", mapping, stop);
            ended = true;
        });
    }
};

TEST_F(PrintJobsTest, ADoubleDeliveryPrintsOnce) {
    // Every change notice arrives twice, and a poll of another channel races
    // the realtime feed.
    FakeCloud::RealtimeFault dup;
    dup.duplicate_events = true;
    cloud_.set_realtime_fault(dup);
    LogCapture logs;
    const auto env = channel_env();
    LoopRun run(env, *client_, mapping_);
    // The row is inserted after the join so that it reaches the loop as a change notice.
    ASSERT_TRUE(eventually([&] { return cloud_.realtime_joined() == 1; }, 10s));
    // The poll runs on this thread with a client of its own while the loop uses client_ on
    // another.
    auto other = client_->clone();
    const auto row = jobs_.insert(FakePrintJobs::label_job(kOrg, "cd-label", "^XA^FDonce^FS^XZ"));
    poll_once(env.jobs, other, mapping_);
    ASSERT_TRUE(
        eventually([&] { return jobs_.status(row["id"].get<std::string>()) == "done"; }, 10s));
    // Whoever loses the race for the claim logs this line. It may appear more than once, as both
    // the doubled notice and the poll can lose.
    ASSERT_TRUE(eventually([&] { return logs.count("已被取消或抢走") >= 1; }, 10s));
    EXPECT_EQ(labels_once(1), std::vector<std::string>{"^XA^FDonce^FS^XZ"});
    run.thread.request_stop();
}

TEST_F(PrintJobsTest, TwoChannelsOfOneOrganisationPrintEachJobOnce) {
    LogCapture logs;
    const auto env = channel_env();
    auto second = client_->clone();
    LoopRun a(env, *client_, mapping_);
    LoopRun b(env, second, mapping_);
    // Both loops must be subscribed before the insert; otherwise the second might miss the notice
    // and there would be no race to see.
    ASSERT_TRUE(eventually([&] { return cloud_.realtime_joined() == 2; }, 10s));
    const auto row = jobs_.insert(FakePrintJobs::label_job(kOrg, "cd-label", "^XA^FDtwo^FS^XZ"));
    ASSERT_TRUE(
        eventually([&] { return jobs_.status(row["id"].get<std::string>()) == "done"; }, 10s));
    ASSERT_TRUE(eventually([&] { return logs.count("已被取消或抢走") >= 1; }, 10s));
    // Both channels hear of the job, but the claim succeeds for one of them, so the label comes
    // out once.
    EXPECT_EQ(labels_once(1), std::vector<std::string>{"^XA^FDtwo^FS^XZ"});
}

// A job's write-back runs behind the channel's reads: while the cloud holds
// its answer to one job's "done", the next job is read, claimed and printed;
// that job's write-back waits its turn, and a stop lets both land before the
// loop returns.
TEST_F(PrintJobsTest, TheNextJobPrintsWhileAWriteBackIsHeld) {
    test::HeldAnswer held;
    // The first job is queued before the loop starts: its catch-up poll
    // claims it with the first PATCH of print_jobs and writes it back with
    // the next one, which the cloud holds.
    constexpr const char* kPatch = "PATCH /rest/v1/print_jobs";
    cloud_.set_fault(kPatch, {.times = 1, .before_answer = [&] {
                                  cloud_.set_fault(kPatch, held.fault_serving_others());
                              }});
    auto insert = [&](const char* zpl) {
        return jobs_.insert(FakePrintJobs::label_job(kOrg, "cd-label", zpl))["id"]
            .get<std::string>();
    };
    const auto first = insert("^XA^FDfirst^FS^XZ");
    const auto env = channel_env();
    LoopRun run(env, *client_, mapping_);
    ASSERT_TRUE(held.wait_entered());
    // The feed is already joined when the first write-back is held, so the second job can reach
    // the loop without another poll.
    ASSERT_EQ(cloud_.realtime_joined(), 1u);
    const auto second = insert("^XA^FDsecond^FS^XZ");
    EXPECT_EQ(labels_once(2),
              (std::vector<std::string>{"^XA^FDfirst^FS^XZ", "^XA^FDsecond^FS^XZ"}));
    // Printed but not yet "done": its write-back waits behind the held one.
    EXPECT_EQ(jobs_.status(second), "printing");
    // The stop comes before the release on purpose: the loop then ends with two write-backs
    // outstanding and has to finish both before it returns.
    run.thread.request_stop();
    held.release();
    ASSERT_TRUE(eventually([&] { return run.ended.load(); }, 10s));
    EXPECT_EQ(jobs_.status(first), "done");
    EXPECT_EQ(jobs_.status(second), "done");
}

TEST_F(PrintJobsTest, FiftyJobsDuringPollsPrintOnceEach) {
    auto env = channel_env();
    // Three sources compete for each job: the feed, the loop's own frequent polls and the poller
    // thread below. The claim alone decides which of them prints.
    env.timing.ledger = 50ms;  // polls keep racing the feed
    LoopRun run(env, *client_, mapping_);
    ASSERT_TRUE(eventually([&] { return cloud_.realtime_joined() == 1; }, 10s));
    std::atomic<bool> stop{false};
    std::jthread poller([&] {
        auto mine = client_->clone();
        for (int i = 0; i < 2000 && !stop; ++i) poll_once(env.jobs, mine, mapping_);
    });
    std::set<std::string> want;
    for (int i = 0; i < 50; ++i) {
        const auto zpl = fmt::format("^XA^FDjob{}^FS^XZ", i);
        want.insert(zpl);
        jobs_.insert(FakePrintJobs::label_job(kOrg, "cd-label", zpl));
    }
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& r : jobs_.rows())
                if (r["status"] != "done") return false;
            return true;
        },
        60s));
    stop = true;
    // The poller is stopped and joined before the labels are read, so it cannot add one during the
    // comparison.
    poller.join();
    const auto got = labels_received();
    // The count and the set belong together: a label printed twice raises the count above 50, and
    // a missing one leaves the set incomplete.
    EXPECT_EQ(got.size(), 50u);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

TEST_F(PrintJobsTest, TheLoopEndsWithTheServersClose) {
    struct Case {
        const char* why;
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"socket closed", [&] { cloud_.drop_realtime_connections(); }},
        {"channel closed",
         [&] {
             // The topic has to be the loop's own; the same event with topic "other" is part of
             // the noise further down and must leave the loop running.
             cloud_.realtime_broadcast(
                 R"({"event":"phx_close","payload":{},"ref":null,"topic":"realtime:print_jobs"})");
         }},
        {"channel error",
         [&] {
             cloud_.realtime_broadcast(
                 R"({"event":"phx_error","payload":{},"ref":null,"topic":"realtime:print_jobs"})");
         }},
    };
    const auto env = channel_env();
    auto heartbeats = [&] {
        std::size_t n = 0;
        for (const auto& m : cloud_.realtime_received()) n += m.value("event", "") == "heartbeat";
        return n;
    };
    for (const auto& c : cases) {
        const auto sent_before = heartbeats();
        LoopRun run(env, *client_, mapping_);
        ASSERT_TRUE(eventually([&] { return cloud_.realtime_joined() == 1; }, 10s)) << c.why;
        // The first heartbeat has gone out (a later one would fail on the
        // dropped socket before the read notices the close).
        ASSERT_TRUE(eventually([&] { return heartbeats() > sent_before; }, 10s)) << c.why;
        // Noise first: nothing of it ends the loop.
        cloud_.realtime_broadcast("not json");
        cloud_.realtime_broadcast(R"({"event":"presence_state","payload":{}})");
        cloud_.realtime_broadcast(R"({"event":"phx_close","payload":{},"topic":"other"})");
        // Gives the noise time to arrive, so that the check after it is about messages the loop
        // has had a chance to read.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(run.ended) << c.why;
        c.act();
        ASSERT_TRUE(eventually([&] { return run.ended.load(); }, 10s)) << c.why;
        EXPECT_EQ(run.result, "Realtime 连接关闭") << c.why;
        run.thread.join();
        // The next round waits for exactly one joined channel, and one left over from this round
        // would satisfy that before its own loop has joined.
        ASSERT_TRUE(eventually([&] { return cloud_.realtime_joined() == 0; }, 10s)) << c.why;
    }
}

TEST_F(PrintJobsTest, AServerThatWentQuietEndsTheLoopAfterSixtySeconds) {
    // The station's clock drives the loop; the connection is an in-memory
    // wire that answers the join and, in one case, every heartbeat.
    struct Case {
        const char* why;
        bool answers;
        std::chrono::seconds run;  // listened for this long
        const char* text;          // how the loop ended (after a stop, if still running)
    };
    const std::vector<Case> cases = {
        {"silent server", false, 60s, "Realtime 读取失败: 60s 内未收到任何数据"},
        {"server answering heartbeats", true, 150s, "Realtime 连接关闭"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto clock = std::make_shared<ManualClock>();
        auto wire = std::make_shared<test::PhxWire>();
        // The answer to the join is queued before the loop starts, so the subscription succeeds
        // without a server.
        wire->push_text(R"({"event":"phx_reply","payload":{"status":"ok"},"ref":"1"})");
        wire->answer_heartbeats = c.answers;
        auto env = channel_env();
        env.clock = clock;
        env.connect = test::connector_to(wire);
        LoopRun run(env, *client_, mapping_);
        // The loop sleeps until its next tick (heartbeats every 25 s) or the
        // silence limit; the clock moves to each in turn.
        std::chrono::seconds at{0};
        ASSERT_TRUE(test::parked(*clock));
        // Full steps of 25 s, stopping short of the limit. For 60 s the clock goes 25, 50, then 59
        // and 60; for 150 s it goes up to 125, then 149 and 150. The strict comparison leaves room
        // for the last two steps.
        while (at + 25s < c.run) {
            clock->advance(25s);
            at += 25s;
            ASSERT_TRUE(test::parked(*clock)) << at.count();
        }
        clock->advance(c.run - at - 1s);
        ASSERT_TRUE(test::parked(*clock));
        EXPECT_FALSE(run.ended) << "a second short of the limit";
        clock->advance(1s);
        // Each answered heartbeat starts the silence anew, so this loop is still running after 150
        // s and has to be stopped by the test.
        if (c.answers) {
            ASSERT_TRUE(test::parked(*clock));
            EXPECT_FALSE(run.ended);
            run.thread.request_stop();
        }
        run.thread.join();
        EXPECT_EQ(run.result, c.text);
        // Heartbeats went out every 25 s all along ("3" at the start).
        std::size_t beats = 0;
        for (const auto& m : wire->sent_copy()) beats += m.find("heartbeat") != m.npos;
        // One at the start and one for each full 25 s: 60 s gives 1 + 2 = 3, and 150 s gives 1 + 6
        // = 7.
        EXPECT_EQ(beats, static_cast<std::size_t>(1 + c.run / 25s));
    }
}

TEST_F(PrintJobsTest, JoinFailuresEndTheLoopWithTheirText) {
    struct Case {
        const char* why;
        FakeCloud::RealtimeFault fault;
        const char* text;
    };
    FakeCloud::RealtimeFault refused, silent, upgrade;
    refused.refuse_join = true;
    silent.no_join_reply = true;
    upgrade.refuse_upgrade = true;
    const std::vector<Case> cases = {
        {"join refused", refused, "Realtime 订阅被拒绝"},
        {"no join reply", silent, "Realtime 订阅超时"},
        {"upgrade refused", upgrade, "Realtime 连接失败: "},
    };
    auto env = channel_env();
    // Keeps the case without a join reply short; the loop would otherwise wait out its normal join
    // limit.
    env.timing.join = 300ms;
    for (const auto& c : cases) {
        cloud_.set_realtime_fault(c.fault);
        // Called directly on this thread, since each of these failures has to make the loop return
        // by itself, without a stop.
        const auto text = realtime_loop(env, *client_, "row-1", mapping_);
        EXPECT_TRUE(text.starts_with(c.text)) << c.why << ": " << text;
        // The key must not show up in a text that may end in a log, not even when a connection
        // error is passed on.
        EXPECT_EQ(text.find(kKey), std::string::npos) << c.why;
    }
}

TEST_F(PrintJobsTest, HeartbeatsCountFromThreeAndAPrinterChangeResyncsOnce) {
    auto env = channel_env();
    env.timing.heartbeat = 40ms;
    env.timing.ledger = 60ms;
    std::atomic<int> resyncs{0};
    // Counts its calls and hands back a mapping that holds nothing but "cd-new", an id absent from
    // mapping_. A job for that id can print only after the loop has taken over the new mapping.
    env.resync = [&]() -> std::optional<std::expected<DeviceMap, std::string>> {
        ++resyncs;
        return DeviceMap{{"cd-new", "Label"}};
    };
    LogCapture logs;
    LoopRun run(env, *client_, mapping_);
    ASSERT_TRUE(eventually([&] { return cloud_.realtime_joined() == 1; }, 10s));
    // About three ledger ticks of 60 ms pass with the printers unchanged, and none of them may
    // resync.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(resyncs.load(), 0);
    config_.write([](HubConfig& c) { c.printers.pop_back(); });
    ASSERT_TRUE(eventually([&] { return resyncs.load() == 1; }, 10s));
    // Several more ticks after the change: the loop has to remember the list it synced, or each
    // tick would resync again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(resyncs.load(), 1);
    EXPECT_EQ(logs.count("检测到打印机台账变更，已重新同步云端"), 1u);
    // The new mapping serves the feed.
    const auto row = jobs_.insert(FakePrintJobs::label_job(kOrg, "cd-new", "^XA^FDnew^FS^XZ"));
    EXPECT_TRUE(
        eventually([&] { return jobs_.status(row["id"].get<std::string>()) == "done"; }, 10s));
    const auto heartbeat_refs = [&] {
        std::vector<std::string> refs;
        for (const auto& m : cloud_.realtime_received())
            if (m.value("event", "") == "heartbeat") refs.push_back(m.value("ref", ""));
        return refs;
    };
    // The fake reads the socket on its own thread: wait for it to have read three.
    EXPECT_TRUE(eventually([&] { return heartbeat_refs().size() >= 3; }, 10s));
    run.thread.request_stop();
    run.thread.join();
    const auto refs = heartbeat_refs();
    ASSERT_GE(refs.size(), 3u);
    // References count up by one from "3", so the heartbeats at index 0, 1 and 2 carry "3", "4"
    // and "5".
    for (std::size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(refs[i], std::to_string(i + 3));
}

// A printer edited while the loop connects (after the mapping it was handed
// was made) is synced at the first ledger tick.
TEST_F(PrintJobsTest, APrinterEditedWhileTheLoopConnectsIsSyncedAtTheFirstTick) {
    auto env = channel_env();
    env.timing.ledger = 60ms;
    std::atomic<int> resyncs{0};
    env.resync = [&]() -> std::optional<std::expected<DeviceMap, std::string>> {
        ++resyncs;
        return DeviceMap{{"cd-new", "Label"}};
    };
    const auto real_connect = realtime_connector(kRealtimeMaxJobMessage);
    // Wraps the real connector to change the printers at a fixed moment: the loop has started with
    // its mapping but is not connected yet. A loop that took its first look at the printers after
    // connecting would miss this edit.
    env.connect = [&](const std::string& url, std::chrono::seconds limit, std::stop_token stop) {
        config_.write([](HubConfig& c) { c.printers.pop_back(); });
        return real_connect(url, limit, stop);
    };
    LoopRun run(env, *client_, mapping_);
    ASSERT_TRUE(eventually([&] { return resyncs.load() == 1; }, 10s));
    run.thread.request_stop();
    run.thread.join();
    // Read again after the loop has ended, so a second resync before the stop would show.
    EXPECT_EQ(resyncs.load(), 1);
}

// Runs the same job path through a private spooler, whose raw queues pass the data on to the
// fixture's loopback printers. The printer entries here name queues where the base fixture has
// addresses.
class PrintJobsCups : public PrintJobsTest {
protected:
    void SetUp() override {
        std::string why_not;
        cups_ = test::CupsServer::start(why_not);
        // Without a usable spooler the tests are skipped with the reason and do not fail.
        if (!cups_) GTEST_SKIP() << why_not;
        ASSERT_TRUE(cups_->add_raw_queue("zebra", label_.port()));
        ASSERT_TRUE(cups_->add_raw_queue("office", doc_.port()));
        // Set once the server is running, because its socket path is known only then; that is why
        // env_ is optional. It is declared after cups_, so the variable is restored before the
        // server goes away.
        env_.emplace("CUPS_SERVER", cups_->socket_path());
        set_printers({test::printer_entry("cups:zebra", "Zebra", "cups", "zebra"),
                      test::printer_entry("cups:office", "Office", "cups", "office", "document")});
    }
    void TearDown() override {
        // A disabled queue still holds its jobs at the end of a test. TearDown also runs after a
        // skip, when there is no server, hence the check.
        if (cups_) cups_->cancel_all();
    }
    std::unique_ptr<test::CupsServer> cups_;
    std::optional<test::ScopedEnv> env_;
    const DeviceMap cups_mapping_{{"cd-zebra", "Zebra"}, {"cd-office", "Office"}};
};

TEST_F(PrintJobsCups, LabelAndDocumentThroughTheSpoolerAndAHeldQueue) {
    const std::string pdf = "%PDF-1.4\n%cups\n";
    auto e = env();
    // The spooler needs longer than a direct connection to accept, process and confirm a job, so
    // the limits are raised from 5 s.
    e.options.label_timeout = 30s;
    e.options.document_timeout = 30s;
    const auto label = jobs_.insert(FakePrintJobs::label_job(kOrg, "cd-zebra", "^XA^FDcups^FS^XZ"));
    const auto doc =
        jobs_.insert(FakePrintJobs::document_job(kOrg, "cd-office", base64_encode(pdf)));
    poll_once(e, *client_, cups_mapping_);
    EXPECT_EQ(jobs_.status(label["id"].get<std::string>()), "done");
    EXPECT_EQ(jobs_.status(doc["id"].get<std::string>()), "done");
    ASSERT_TRUE(label_.wait_jobs(1, 10s));
    ASSERT_TRUE(doc_.wait_jobs(1, 10s));
    // A raw queue does not convert anything, so the document must arrive byte for byte.
    EXPECT_EQ(doc_.jobs().front(), pdf);

    // A disabled queue keeps the label: queued but never confirmed.
    ASSERT_TRUE(cups_->disable("zebra"));
    LogCapture logs;
    const auto held = jobs_.insert(FakePrintJobs::label_job(kOrg, "cd-zebra", "^XA^FDheld^FS^XZ"));
    process_job(e, *client_, cups_mapping_, held);
    // The queue took the label but did not confirm it as printed, and that counts as a failure:
    // "done" would claim a print that has not happened.
    EXPECT_EQ(jobs_.status(held["id"].get<std::string>()), "failed");
    EXPECT_EQ(logs.count("打印失败: [PRINT_UNCONFIRMED] 已发送到打印机队列"), 1u);
    const auto events = diag_report::read_queue_in(log_dir());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().error_code, "PRINT_UNCONFIRMED");
    // Job files may be removed by background tasks after process_job has returned, so the folder
    // is checked once these are idle.
    tasks_.wait_idle(20s);
    EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

TEST_F(PrintJobsCups, AShortLimitTimesOutOnAHeldQueue) {
    ASSERT_TRUE(cups_->disable("zebra"));
    auto e = env();
    // With 500 ms the job's own limit runs out before the spooler path gives its verdict. The same
    // held queue then ends as a timeout and not as PRINT_UNCONFIRMED.
    e.options.label_timeout = 500ms;
    const auto held = jobs_.insert(FakePrintJobs::label_job(kOrg, "cd-zebra", "^XA^FDslow^FS^XZ"));
    process_job(e, *client_, cups_mapping_, held);
    const auto row = jobs_.rows().back();
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["error"], "打印超时（30 秒无响应），请检查打印机电源与连接");
}

}  // namespace
}  // namespace plenwarth::cloud

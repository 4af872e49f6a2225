// The printer actions end to end: a paired page on a real WebSocket asks the
// station to print on a loopback printer, on a private CUPS queue, and on a
// printer that stops reading, and gets the answers and the job events.
#include "localapi/printer_actions.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>

#include "base/base64.hpp"
#include "devices/discovery.hpp"
#include "devices/printer_error.hpp"
#include "devices/test_page.hpp"
#include "support/core/case_limit.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/test_station.hpp"
#include "support/devices/cups_server.hpp"
#include "support/devices/fake_printer.hpp"
#include "support/devices/fake_usb.hpp"
#include "support/devices/printer_entry.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::FakeRawPrinter;

// A printer that takes connections but reads nothing until released; then it
// reads every connection to its end and drops the bytes.
class StallingPrinter {
public:
    StallingPrinter() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("stalling printer: cannot listen");
        port_ = ntohs(a.sin_port);
    }
    ~StallingPrinter() {
        release();
        if (drain_.joinable()) drain_.join();
        ::close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Starts reading: every waiting connection is read to its end.
    void release() {
        if (released_.exchange(true)) return;
        drain_ = std::thread([this] {
            // Bounded: at most 20 s, and a connection ends when the sender closes.
            const auto until = std::chrono::steady_clock::now() + 20s;
            std::vector<int> conns;
            while (std::chrono::steady_clock::now() < until) {
                std::vector<pollfd> fds{{fd_, POLLIN, 0}};
                for (int c : conns) fds.push_back({c, POLLIN, 0});
                if (::poll(fds.data(), fds.size(), 200) <= 0) {
                    if (conns.empty()) break;  // nothing came in 200 ms and nothing is open
                    continue;
                }
                if (fds[0].revents & POLLIN) {
                    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) conns.push_back(c);
                }
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if (!fds[i].revents) continue;
                    char buf[65536];
                    if (::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
                        ::close(fds[i].fd);
                        std::erase(conns, fds[i].fd);
                    }
                }
            }
            for (int c : conns) ::close(c);
        });
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> released_{false};
    std::thread drain_;
};

class PrinterActionsWs : public test::SandboxTest {
protected:
    // Starts the station with these printers and opens one paired page,
    // which waits up to `answer_limit` for each frame (by default long enough
    // for a job that waits out the spooler's confirmation window).
    void start(std::vector<PrinterEntry> printers, std::chrono::milliseconds answer_limit = 30s) {
        test::TestStationOptions o;
        o.config.hub.hub_id = "hub-local-1";
        o.config.printers = std::move(printers);
        o.clock = std::make_shared<ManualClock>();
        o.home = home();
        options.temp_dir = temp.path();
        o.prepare = [this](HubState& s) { s.printer_actions = options; };
        auto started = test::TestStation::start(std::move(o));
        ASSERT_TRUE(started) << started.error();
        station = std::move(*started);
        state = station->state();
        page = station->page(std::nullopt, answer_limit);
        // A page passes a token check before it sends anything larger than 64 KiB.
        auto checked = page->call("hub.bindings_list");
        ASSERT_EQ(checked["ok"], true) << checked.dump();
    }
    void TearDown() override {
        if (state) {
            EXPECT_TRUE(state->tasks.wait_idle(30s));
        }
        page.reset();
        station.reset();
    }

    // Sends a request and gives its response; events read on the way are kept.
    json ask(const std::string& action, json params = nullptr) {
        return page->call(action, std::move(params));
    }
    // The next event with this name (and job id, when given).
    json wait_event(const std::string& name, const std::string& job_id = {}) {
        return page->next_event(
            name, [&](const json& data) { return job_id.empty() || data["job_id"] == job_id; });
    }
    std::string print_label(const std::string& device_id, const std::string& zpl,
                            json extra = json::object()) {
        extra["device_id"] = device_id;
        extra["data"] = zpl;
        auto r = ask("printer.print", extra);
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r["data"]["job_id"].is_string() ? r["data"]["job_id"].get<std::string>() : "";
    }
    std::vector<std::filesystem::path> temp_files() const {
        std::vector<std::filesystem::path> out;
        for (auto& e : std::filesystem::recursive_directory_iterator(temp.path()))
            out.push_back(e.path());
        return out;
    }

    PrinterActionOptions options;
    test::TempDir temp;
    std::unique_ptr<test::TestStation> station;
    std::shared_ptr<HubState> state;
    std::unique_ptr<test::TestPage> page;
};

TEST_F(PrinterActionsWs, LabelReachesTheLoopbackPrinterAndThePageHearsOfIt) {
    FakeRawPrinter printer, bare;
    auto with_paper = test::printer_entry("net:A", "Label A", "network", printer.address());
    with_paper.paper = PaperSize(4, 6);
    start({with_paper, test::printer_entry("net:B", "Label B", "network", bare.address())});

    const std::string zpl = "^XA^FO20,20^FD标签 1^FS^XZ";
    const auto job =
        print_label("net:A", zpl, {{"copies", 2}, {"required_w_in", 4}, {"required_h_in", 6}});
    EXPECT_EQ(wait_event("print.job_completed", job),
              json({{"job_id", job}, {"ok", true}, {"outcome", "printed"}, {"paper", "4x6"}}));
    ASSERT_TRUE(printer.wait_jobs(1, 10s));
    EXPECT_EQ(printer.jobs().at(0), zpl + zpl);

    // No paper configured: the event has no "paper"; any size may print there.
    const auto plain = print_label("net:B", zpl, {{"required_w_in", 8}, {"required_h_in", 11}});
    EXPECT_EQ(wait_event("print.job_completed", plain),
              json({{"job_id", plain}, {"ok", true}, {"outcome", "printed"}}));

    // Larger than the loaded paper: refused by the printer layer, told by event.
    const auto big = print_label("net:A", zpl, {{"required_w_in", 4.1}, {"required_h_in", 6}});
    auto ev = wait_event("print.job_completed", big);
    EXPECT_EQ(ev["ok"], false);
    EXPECT_TRUE(ev["error"].get<std::string>().starts_with(
        "[PAPER_TOO_SMALL] 「Label A」现在装的是 4x6 纸"))
        << ev.dump();
    EXPECT_FALSE(ev.contains("outcome"));
    EXPECT_FALSE(ev.contains("paper"));
    EXPECT_EQ(printer.jobs().size(), 1u);
}

TEST_F(PrinterActionsWs, RequestErrorsAreAnsweredAtOnce) {
    FakeRawPrinter printer;
    start({test::printer_entry("net:A", "Label A", "network", printer.address())});
    struct Case {
        const char* action;
        json params;
        const char* code;
    };
    const Case cases[] = {
        {"printer.print", {{"device_id", "net:none"}, {"data", "^XA^XZ"}}, "DEVICE_NOT_FOUND"},
        {"printer.print", {{"device_id", "net:A"}}, "BAD_REQUEST"},
        {"printer.status", {{"device_id", "net:none"}}, "DEVICE_NOT_FOUND"},
        {"printer.print_document",
         {{"device_id", "net:A"}, {"data_base64", base64_encode("%PDF-1.7\n")}},
         "DOC_PRINTER_KIND_MISMATCH"},
        {"printer.print_document",
         {{"device_id", "net:A"}, {"data_base64", base64_encode("<html>")}},
         "DOC_INVALID_PDF"},
        {"printer.print_document",
         {{"device_id", "net:none"}, {"data_base64", "JVBERi0"}},
         "DOC_INVALID_PDF"},
    };
    for (const auto& c : cases) {
        auto r = ask(c.action, c.params);
        EXPECT_EQ(r["ok"], false) << c.action << " " << c.params.dump();
        EXPECT_EQ(r["error"]["code"], c.code) << c.action << " " << c.params.dump();
    }
    EXPECT_EQ(ask("printer.status", {{"device_id", "net:A"}})["data"], json({{"state", "ready"}}));
    EXPECT_TRUE(printer.jobs().size() <= 1u);  // only the status query's connection
    EXPECT_TRUE(temp_files().empty());
}

// The 20 MiB limit over a real socket: exactly the limit prints whole, one
// byte more is refused before anything is written. Each request is 27 MiB of
// JSON, which the sanitized station takes seconds of CPU to read: the page
// waits for the answers and the job's end up to the test's own limit.
TEST_F(PrinterActionsWs, DocumentAtTheSizeLimitPrintsAndOneByteMoreIsRefused) {
    FakeRawPrinter office;
    start({test::printer_entry("net:D", "Office", "network", office.address(), "document")},
          test::kCaseLimit);
    std::string pdf = "%PDF-1.7\n";
    pdf.resize(kMaxDocumentBytes, 'x');
    auto r = ask("printer.print_document", {{"device_id", "net:D"},
                                            {"data_base64", base64_encode(pdf)},
                                            {"file_name", "manifest.pdf"}});
    ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
    const std::string job = r["data"]["job_id"];
    EXPECT_EQ(wait_event("print.job_completed", job), json({{"job_id", job}, {"ok", true}}));
    ASSERT_TRUE(office.wait_jobs(1, test::kCaseLimit));
    EXPECT_TRUE(office.jobs().at(0) == pdf);

    pdf.push_back('x');
    r = ask("printer.print_document",
            {{"device_id", "net:D"}, {"data_base64", base64_encode(pdf)}});
    EXPECT_EQ(r["error"]["code"], "DOC_TOO_LARGE") << r.dump().substr(0, 300);
    EXPECT_EQ(r["error"]["message"], "单据文件太大，请拆分后分批打印");
    EXPECT_TRUE(state->tasks.wait_idle(test::kCaseLimit));
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(office.jobs().size(), 1u);
}

TEST_F(PrinterActionsWs, LabelStillPrintingAfterTheTimeOutIsReportedFailed) {
    StallingPrinter stalled;
    options.label_timeout = 300ms;
    start({test::printer_entry("net:S", "Stuck", "network", stalled.address())});
    // Far more than the socket buffers hold, so the writes block.
    const std::string zpl = "^XA" + std::string(64 * 1024, 'x') + "^XZ";
    const auto job = print_label("net:S", zpl, {{"copies", 999}});
    auto ev = wait_event("print.job_completed", job);
    EXPECT_EQ(ev, json({{"job_id", job},
                        {"ok", false},
                        {"error", "[PRINT_FAILED] " + std::string(kPrinterTimeoutMessage)}}));
    // The abandoned printing stops at its next copy once the printer reads again.
    stalled.release();
    EXPECT_TRUE(state->tasks.wait_idle(20s));
}

TEST_F(PrinterActionsWs, DocumentTimeOutKeepsTheFileForTheSpoolerThenRemovesIt) {
    StallingPrinter stalled;
    options.document_timeout = 300ms;
    options.late_file_removal = 1s;
    start({test::printer_entry("net:D", "Office", "network", stalled.address(), "document")});
    std::string pdf = "%PDF-1.4\n" + std::string(1 << 20, 'p');
    auto r = ask("printer.print_document", {{"device_id", "net:D"},
                                            {"data_base64", base64_encode(pdf)},
                                            {"copies", 99},
                                            {"file_name", "order-1.pdf"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    const std::string job = r["data"]["job_id"];
    auto ev = wait_event("print.job_completed", job);
    EXPECT_EQ(
        ev, json({{"job_id", job},
                  {"ok", false},
                  {"error", "[DOC_PRINT_FAILED] 打印机半天没响应，请检查打印机电源和连接后重试"}}));

    auto files = temp_files();
    ASSERT_EQ(files.size(), 2u) << "one private folder with the job's file";
    std::filesystem::path dir = files[0], file = files[1];
    if (std::filesystem::is_regular_file(dir)) std::swap(dir, file);
    using P = std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(dir).permissions() & P::all, P::owner_all);
    EXPECT_EQ(std::filesystem::status(file).permissions() & P::all, P::owner_read | P::owner_write);
    const std::string name = file.filename().string();
    EXPECT_TRUE(name.starts_with("trevolan-hub-doc-") && name.ends_with(".pdf")) << name;
    EXPECT_EQ(name.size(), std::string("trevolan-hub-doc-").size() + 19 + 1 + 32 + 4) << name;
    EXPECT_EQ(test::read_all(file), pdf);

    stalled.release();
    ASSERT_TRUE(state->tasks.wait_idle(20s));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(PrinterActionsWs, ListGivesAnUnansweringPrinterAsUnknownWithinTheLimit) {
    FakeRawPrinter ready, silent, paper_out;
    silent.set_status_reply("", false);
    paper_out.set_status_reply(FakeRawPrinter::hs_reply(true, false, false, false));
    options.list_query_limit = 500ms;
    // The system queue is asked of a spooler that is not there.
    test::ScopedEnv no_spooler("CUPS_SERVER", (temp.path() / "no-cups.sock").string());
    start({test::printer_entry("net:R", "Ready", "network", ready.address()),
           test::printer_entry("net:S", "Silent", "network", silent.address()),
           test::printer_entry("net:P", "Paper", "network", paper_out.address()),
           test::printer_entry("spooler:W", "Windows", "spooler", "W", "document")});
    const auto t0 = std::chrono::steady_clock::now();
    auto r = ask("printer.list");
    const auto took = std::chrono::steady_clock::now() - t0;
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& p : r["data"]["printers"]) got.emplace_back(p["device_id"], p["state"]);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"net:R", "ready"},
                                                                     {"net:S", "unknown"},
                                                                     {"net:P", "out_of_paper"},
                                                                     {"spooler:W", "offline"}}));
    // The silent printer's own read would wait 5 s; the list does not.
    EXPECT_LT(took, 4s);
}

TEST_F(PrinterActionsWs, ListCutOffFreesAUsbPrinterForTheNextJob) {
    auto bus = std::make_shared<test::FakeUsbBus>();
    auto dev = bus->add(test::printer_device(0x0A5F, 0x00D3, "S1", "ZTC GK420d"));
    dev->read_hangs = true;  // takes "~HS" but never answers
    options.usb = bus;
    options.list_query_limit = 300ms;
    start({test::printer_entry("usb:S1", "Label", "usb", "S1")});
    auto r = ask("printer.list");
    ASSERT_EQ(r["data"]["printers"].size(), 1u) << r.dump();
    EXPECT_EQ(r["data"]["printers"][0]["state"], "unknown");

    // The query the limit cut off was stopped: the interface is free long
    // before the query's own 5 s read would have ended.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (dev->releases_now() < dev->claims_now() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(dev->releases_now(), dev->claims_now()) << "interface still claimed";

    const auto job = print_label("usb:S1", "^XA^FDok^XZ");
    auto ev = wait_event("print.job_completed", job);
    EXPECT_EQ(ev, json({{"job_id", job}, {"ok", true}, {"outcome", "printed"}})) << ev.dump();
    std::lock_guard lock(dev->mutex);
    EXPECT_EQ(dev->busy_refusals, 0);
    EXPECT_EQ(dev->writes.back(), "^XA^FDok^XZ");
}

// ---- a private CUPS spooler -------------------------------------------------------

class PrinterActionsCups : public PrinterActionsWs {
protected:
    void SetUp() override {
        cups = test::CupsServer::start(why_not);
        if (!cups) GTEST_SKIP() << why_not;
        ASSERT_TRUE(cups->add_raw_queue("zebra_label", label.port()));
        ASSERT_TRUE(cups->add_raw_queue("Office", office.port()));
        env.emplace("CUPS_SERVER", cups->socket_path());
    }
    void TearDown() override {
        PrinterActionsWs::TearDown();
        if (cups) cups->cancel_all();
    }
    std::string why_not;
    FakeRawPrinter label, office;
    std::unique_ptr<test::CupsServer> cups;
    std::optional<test::ScopedEnv> env;
};

TEST_F(PrinterActionsCups, LabelAndDocumentThroughTheSpooler) {
    start({test::printer_entry("cups:zebra_label", "Zebra", "cups", "zebra_label"),
           test::printer_entry("cups:Office", "Office", "cups", "Office", "document")});
    const std::string zpl = "^XA^FO20,20^FDcups^FS^XZ";
    const auto job = print_label("cups:zebra_label", zpl);
    auto ev = wait_event("print.job_completed", job);
    EXPECT_EQ(ev["ok"], true) << ev.dump();
    // The printer layer says whether the spooler was seen to let go of the job.
    EXPECT_TRUE(ev["outcome"] == "printed" || ev["outcome"] == "spooled") << ev.dump();
    EXPECT_FALSE(ev.contains("paper"));
    ASSERT_TRUE(label.wait_jobs(1, 20s));
    EXPECT_EQ(label.jobs().at(0), zpl);

    const std::string pdf = sample_document_pdf("Office", "local API test");
    auto r = ask("printer.print_document", {{"device_id", "cups:Office"},
                                            {"data_base64", base64_encode(pdf)},
                                            {"paper", "a4"},
                                            {"file_name", "packing-list.pdf"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    ev = wait_event("print.job_completed", r["data"]["job_id"].get<std::string>());
    EXPECT_EQ(ev, json({{"job_id", r["data"]["job_id"]}, {"ok", true}}));
    ASSERT_TRUE(office.wait_jobs(1, 20s));
    EXPECT_EQ(office.jobs().at(0), pdf);
    ASSERT_TRUE(state->tasks.wait_idle(20s));
    EXPECT_TRUE(temp_files().empty()) << "the job's file goes when the job ends";

    EXPECT_EQ(ask("printer.status", {{"device_id", "cups:Office"}})["data"],
              json({{"state", "ready"}}));
}

TEST_F(PrinterActionsCups, APageRegistersEitherQueueFormAndPrintsLabelsAndDocuments) {
    // A page knows a queue by the id discovery gives ("cups:") or by the
    // system queue form ("spooler:"); here both are the same CUPS queues.
    start({});
    const std::string pdf = sample_document_pdf("Office", "registered by a page");
    std::vector<std::string> labels_sent;
    for (const std::string prefix : {"cups:", "spooler:"}) {
        SCOPED_TRACE(prefix);
        for (auto [queue, name, kind] : {std::tuple{"zebra_label", "Zebra", "label"},
                                         std::tuple{"Office", "Office", "document"}}) {
            auto reg = ask("device.register",
                           {{"device_id", prefix + queue}, {"name", name}, {"kind", kind}});
            ASSERT_EQ(reg["data"], json({{"ok", true}})) << reg.dump();
        }
        const std::string zpl = "^XA^FO20,20^FD" + prefix + "^FS^XZ";
        labels_sent.push_back(zpl);
        const auto job = print_label(prefix + "zebra_label", zpl);
        auto ev = wait_event("print.job_completed", job);
        EXPECT_EQ(ev["ok"], true) << ev.dump();
        EXPECT_TRUE(ev["outcome"] == "printed" || ev["outcome"] == "spooled") << ev.dump();
        ASSERT_TRUE(label.wait_jobs(labels_sent.size(), 20s));

        auto r = ask("printer.print_document",
                     {{"device_id", prefix + "Office"}, {"data_base64", base64_encode(pdf)}});
        ASSERT_EQ(r["ok"], true) << r.dump();
        const auto doc_job = r["data"]["job_id"].get<std::string>();
        // A document job's event carries no outcome: only the id and ok.
        EXPECT_EQ(wait_event("print.job_completed", doc_job),
                  json({{"job_id", doc_job}, {"ok", true}}));
        ASSERT_TRUE(office.wait_jobs(labels_sent.size(), 20s));
    }
    EXPECT_EQ(label.jobs(), labels_sent);
    EXPECT_EQ(office.jobs(), (std::vector<std::string>{pdf, pdf}));

    // Both forms are asked through the spooler for their state.
    std::map<std::string, std::string> states;
    const json listed = ask("printer.list");
    for (auto& p : listed["data"]["printers"]) states[p["device_id"]] = p["state"];
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"cups:Office", "ready"},
                                                          {"cups:zebra_label", "ready"},
                                                          {"spooler:Office", "ready"},
                                                          {"spooler:zebra_label", "ready"}}));
}

TEST_F(PrinterActionsCups, LabelHeldByADisabledQueueIsReportedSpooled) {
    ASSERT_TRUE(cups->disable("zebra_label"));
    auto with_paper = test::printer_entry("cups:zebra_label", "Zebra", "cups", "zebra_label");
    with_paper.paper = PaperSize(2.25f, 1.25f);
    start({with_paper});
    // The spooler takes the job but keeps it through the confirmation window.
    const auto job = print_label("cups:zebra_label", "^XA^FDheld^FS^XZ");
    EXPECT_EQ(
        wait_event("print.job_completed", job),
        json({{"job_id", job}, {"ok", true}, {"outcome", "spooled"}, {"paper", "2.25x1.25"}}));
    EXPECT_TRUE(label.jobs().empty());
}

TEST_F(PrinterActionsCups, DiscoveryAnswersStartedThenSendsItsFindings) {
    // The spooler is real; USB and DNS-SD are left out so nothing leaves loopback.
    options.discover = [] {
        DiscoverySources only_spooler;
        only_spooler.usb = [] { return std::vector<DiscoveredPrinter>{}; };
        only_spooler.mdns = []() -> std::unique_ptr<MdnsBrowser> { return nullptr; };
        return discover_printers(only_spooler);
    };
    start({});
    EXPECT_EQ(ask("printer.discover")["data"], json({{"started", true}}));
    auto ev = wait_event("printer.discovered");
    std::vector<std::string> ids;
    for (auto& p : ev["printers"]) ids.push_back(p["device_id"]);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"cups:Office", "cups:zebra_label"}));
}

}  // namespace
}  // namespace plenwarth

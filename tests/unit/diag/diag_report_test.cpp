// The diagnostic queue and daily counters on real files in a sandbox folder.
#include "diag/diag_report.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/build_info.hpp"
#include "jobs/print_outcome.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "unit/logging/log_test_util.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace diag_report;
using test::read_all;
using test::write_all;

using test::LogCapture;

class DiagQueueTest : public ::testing::Test {
protected:
    // A folder that does not exist yet, under a private temporary one.
    fs::path dir() const { return tmp_.path() / "home" / ".trevolan-hub"; }
    fs::path queue() const { return dir() / "diag-queue.jsonl"; }
    fs::path state() const { return dir() / "diag-state.json"; }

    std::uint64_t record(DiagEventInput in, std::string_view brand = "trevolan") {
        auto seq = record_event_in(dir(), std::move(in), brand, clock_);
        EXPECT_TRUE(seq) << seq.error();
        return seq.value_or(0);
    }
    static DiagEventInput simple(std::string msg = "失败") {
        return DiagEventInput::error("step", std::nullopt, std::move(msg));
    }
    // A queue file of events numbered first..last, written directly.
    void write_queue_file(std::uint64_t first, std::uint64_t last) {
        std::vector<StoredDiagEvent> events;
        for (std::uint64_t s = first; s <= last; ++s)
            events.push_back(
                stored_event(simple("e" + std::to_string(s)), s, "trevolan", clock_.now()));
        fs::create_directories(dir());
        write_all(queue(), queue_text(events).value());
    }
    std::vector<std::uint64_t> queued_seqs() const {
        std::vector<std::uint64_t> out;
        for (const auto& e : read_queue_in(dir())) out.push_back(e.seq);
        return out;
    }

    test::ScopedTz tz_{"Asia/Shanghai"};  // UTC+8, no daylight saving
    test::TempDir tmp_;
    ManualClock clock_{test::utc("2026-12-15T04:11:06.123Z")};
};

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> out;
    for (auto s = first; s <= last; ++s) out.push_back(s);
    return out;
}

TEST_F(DiagQueueTest, FirstEventCreatesPrivateFolderAndFiles) {
    EXPECT_EQ(record(simple()), 1u);
    EXPECT_EQ(test::mode_of(dir()), 0700u);
    EXPECT_EQ(test::mode_of(dir().parent_path()), 0700u);
    EXPECT_EQ(test::mode_of(queue()), 0600u);
    EXPECT_EQ(test::mode_of(state()), 0600u);
    EXPECT_EQ(test::names_in(dir()),
              (std::vector<std::string>{"diag-queue.jsonl", "diag-state.json"}));
    EXPECT_EQ(load_state_in(dir()).next_seq, 2u);
    EXPECT_EQ(queued_seqs(), std::vector<std::uint64_t>{1});
    const std::string text = read_all(queue());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(DiagQueueTest, NumberingFollowsTheLargerOfCounterAndQueue) {
    struct Case {
        const char* why;
        std::optional<std::string> state;  // nothing: no file
        std::optional<std::pair<std::uint64_t, std::uint64_t>> queued;
        std::uint64_t expect;
    } cases[] = {
        {"nothing yet", std::nullopt, std::nullopt, 1},
        {"both files empty", "", std::pair<std::uint64_t, std::uint64_t>{1, 0}, 1},
        {"state lost, 7..9 queued", std::nullopt, std::pair<std::uint64_t, std::uint64_t>{7, 9},
         10},
        {"counter ahead of the queue (numbers used by failed writes)",
         R"({"next_seq": 20, "daily": []})", std::pair<std::uint64_t, std::uint64_t>{7, 9}, 20},
        {"queue ahead of the counter", R"({"next_seq": 5})",
         std::pair<std::uint64_t, std::uint64_t>{7, 9}, 10},
        {"counter 0 and empty queue", R"({"next_seq": 0, "daily": []})", std::nullopt, 1},
        {"one bad daily entry voids the state: numbering after the queue",
         R"({"next_seq": 50, "daily": [{"date": "2026-12-14", "device_key": "k", "ok": 1}]})",
         std::pair<std::uint64_t, std::uint64_t>{3, 3}, 4},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir());
        fs::create_directories(dir());
        if (c.state) write_all(state(), *c.state);
        if (c.queued) write_queue_file(c.queued->first, c.queued->second);
        EXPECT_EQ(record(simple()), c.expect) << c.why;
        EXPECT_EQ(load_state_in(dir()).next_seq, c.expect + 1) << c.why;
        EXPECT_EQ(queued_seqs().back(), c.expect) << c.why;
    }
}

TEST_F(DiagQueueTest, CapKeepsTheNewest2000WithOneWarning) {
    LogCapture log{spdlog::level::info};
    write_queue_file(1, 1999);
    EXPECT_EQ(record(simple()), 2000u);
    EXPECT_EQ(queued_seqs().size(), 2000u);
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(record(simple()), 2001u);
    EXPECT_EQ(queued_seqs(), range(2, 2001));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"warning 诊断队列超上限 2000 条，已丢弃最旧 1 条未发事件"});

    fs::remove_all(dir());
    write_queue_file(1, 2500);
    EXPECT_EQ(record(simple()), 2501u);
    EXPECT_EQ(queued_seqs(), range(502, 2501));
    EXPECT_EQ(log.lines().back(), "warning 诊断队列超上限 2000 条，已丢弃最旧 501 条未发事件");
}

TEST_F(DiagQueueTest, LevelIsWarningOnlyForExactlyWarning) {
    struct Case {
        std::string level;
        std::string stored;
    } cases[] = {{"warning", "warning"},
                 {"error", "error"},
                 {"info", "error"},
                 {"Warning", "error"},
                 {"", "error"}};
    for (const auto& c : cases) {
        auto in = simple();
        in.level = c.level;
        EXPECT_EQ(stored_event(std::move(in), 1, "b", clock_.now()).level, c.stored) << c.level;
    }
}

// Two events covering every optional key present and absent, a printer without
// a model, a sanitised message with a line break, and a counter entry.
TEST_F(DiagQueueTest, FilesHoldExactlyTheseBytes) {
    PrinterEntry printer;
    printer.device_id = "usb:0a5f:0001";
    printer.name = "Zebra GK420";
    printer.connection = "usb";
    EXPECT_EQ(
        record(DiagEventInput::error("print_label", "PRINTER_OFFLINE", "打印失败: token=abc\n重试")
                   .with_printer(printer)
                   .with_job("job-1")),
        1u);
    clock_.advance(877ms);
    auto warn = DiagEventInput::warning("live_relay", std::nullopt, "推流失败");
    warn.session_id = "s-1";
    warn.camera_id = "cam-2";
    EXPECT_EQ(record(std::move(warn), ""), 2u);
    ASSERT_TRUE(bump_daily_in(dir(), "usb:0a5f:0001", 1, 0, clock_));
    ASSERT_TRUE(bump_daily_in(dir(), "usb:0a5f:0001", 0, 2, clock_));

    const fs::path fixtures = test::fixtures_dir() / "diag";
    std::string expect_queue = read_all(fixtures / "diag-queue.jsonl");
    for (auto at = expect_queue.find("@VERSION@"); at != std::string::npos;
         at = expect_queue.find("@VERSION@"))
        expect_queue.replace(at, 9, build_version());
    EXPECT_EQ(read_all(queue()), expect_queue);
    EXPECT_EQ(read_all(state()), read_all(fixtures / "diag-state.json"));

    // Reading gives back what was stored; the line break is inside one line.
    auto events = read_queue_in(dir());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "打印失败: token=***\n重试");
    EXPECT_EQ(events[0].printer, (PrinterSnapshot{"Zebra GK420", std::nullopt, "usb"}));
    EXPECT_FALSE(events[1].error_code || events[1].device_id || events[1].job_id ||
                 events[1].printer);
    EXPECT_EQ(queue_text(events).value(), expect_queue);
}

TEST_F(DiagQueueTest, EmptyStateIsWrittenWithAnEmptyList) {
    ASSERT_TRUE(save_state_in(dir(), DiagStateFile{}));
    EXPECT_EQ(read_all(state()), "{\n  \"next_seq\": 0,\n  \"daily\": []\n}");
    ASSERT_TRUE(write_queue_in(dir(), {}));
    EXPECT_TRUE(fs::exists(queue()));
    EXPECT_EQ(fs::file_size(queue()), 0u);
}

TEST_F(DiagQueueTest, UnreadableLinesAreSkippedAndTheRestKeptInOrder) {
    auto line = [](std::uint64_t seq, std::string extra = "") {
        return R"({"seq":)" + std::to_string(seq) +
               R"(,"occurred_at":"t","level":"error","step":"s","message":"m","hub_version":"v","brand":"b","os":"linux")" +
               extra + "}";
    };
    const std::string text =
        line(1) + "\n" +
        R"({"seq":90,"occurred_at":"t","level":"error","step":"s","message":"m","hub_version":"v","brand":"b"})" +
        "\n" + "not json\n" + line(91, R"(,"seq":92)") + "\n" +     // repeated key
        line(93, R"(,"printer":{"name":"a","name":"b"})") + "\n" +  // repeated key in the printer
        line(94, R"(,"printer":{"model":"m"})") + "\n" +            // printer without a name
        R"({"seq":"95","occurred_at":"t","level":"error","step":"s","message":"m","hub_version":"v","brand":"b","os":"x"})" +
        "\n" + line(96) + " trailing\n" + "\n   \t\n" + line(2) + "\r\n" +
        line(97, ",\"x\":\"\xff\"") + "\n" +  // not UTF-8: this line only
        line(3, R"(,"extra":{"seq":1,"seq":2},"error_code":null,"Os":"other")") + "\n" +
        line(4);  // no final line feed
    fs::create_directories(dir());
    write_all(queue(), text);
    auto events = read_queue_in(dir());
    std::vector<std::uint64_t> seqs;
    for (const auto& e : events) seqs.push_back(e.seq);
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_FALSE(events[2].error_code);
    EXPECT_EQ(pending_events_in(dir(), 2).size(), 2u);
    EXPECT_EQ(pending_events_in(dir(), 2)[1].seq, 2u);
    EXPECT_EQ(pending_events_in(dir(), 100).size(), 4u);
    // The next append numbers after the largest readable event.
    EXPECT_EQ(record(simple()), 5u);
}

TEST_F(DiagQueueTest, RemovingAcknowledgedEvents) {
    write_queue_file(1, 5);
    const std::string junk = "junk line\n";
    write_all(queue(), read_all(queue()) + junk);
    const std::string before = read_all(queue());

    EXPECT_EQ(remove_acked_in(dir(), {}).value(), 0u);
    EXPECT_EQ(read_all(queue()), before);  // not rewritten: the junk line stays

    // The count is what the removal took out, not a difference of two reads.
    EXPECT_EQ(remove_acked_in(dir(), {4, 2, 77}).value(), 2u);
    EXPECT_EQ(queued_seqs(), (std::vector<std::uint64_t>{1, 3, 5}));
    EXPECT_EQ(remove_acked_in(dir(), {1, 3, 5}).value(), 3u);
    EXPECT_TRUE(fs::exists(queue()));
    EXPECT_EQ(fs::file_size(queue()), 0u);
    EXPECT_EQ(remove_acked_in(tmp_.path() / "missing", {}).value(), 0u);
}

TEST_F(DiagQueueTest, DailyCountersFollowTheLocalDay) {
    clock_.set_now(test::utc("2026-12-15T15:30:00Z"));  // 23:30 on the 15th in Shanghai
    EXPECT_EQ(local_today(clock_), "2026-12-15");
    ASSERT_TRUE(bump_daily_in(dir(), "usb:A", 1, 0, clock_));
    ASSERT_TRUE(bump_daily_in(dir(), "usb:A", 0, 1, clock_));
    ASSERT_TRUE(
        bump_daily_in(dir(), "usb:a", 0, 0, clock_));  // keys are case-sensitive; zero counts kept
    EXPECT_EQ(load_state_in(dir()).daily,
              (std::vector<DiagDailyCounts>{{"2026-12-15", "usb:A", 1, 1},
                                            {"2026-12-15", "usb:a", 0, 0}}));
    EXPECT_TRUE(rollups_to_report_in(dir(), clock_).empty());

    clock_.advance(1h);  // 00:30 on the 16th locally, still the 15th in UTC
    EXPECT_EQ(local_today(clock_), "2026-12-16");
    ASSERT_TRUE(bump_daily_in(dir(), "usb:A", 3, 0, clock_));
    auto saved = load_state_in(dir());
    saved.daily.push_back({"2099-01-01", "usb:future", 1, 1});
    ASSERT_TRUE(save_state_in(dir(), saved));
    EXPECT_EQ(rollups_to_report_in(dir(), clock_),
              (std::vector<DiagDailyCounts>{{"2026-12-15", "usb:A", 1, 1},
                                            {"2026-12-15", "usb:a", 0, 0}}));

    const std::string before = read_all(state());
    ASSERT_TRUE(remove_rollups_in(dir(), {}));
    EXPECT_EQ(read_all(state()), before);
    EXPECT_EQ(remove_rollups_in(dir(), {{"2026-12-15", "usb:A", 999, 999}}).value(),
              1u);  // counts do not matter
    EXPECT_EQ(load_state_in(dir()).daily,
              (std::vector<DiagDailyCounts>{{"2026-12-15", "usb:a", 0, 0},
                                            {"2026-12-16", "usb:A", 3, 0},
                                            {"2099-01-01", "usb:future", 1, 1}}));
    EXPECT_EQ(load_state_in(dir()).next_seq, 0u);  // counters never touch the numbering
}

TEST_F(DiagQueueTest, StateFileReading) {
    struct Case {
        const char* why;
        std::string text;
        DiagStateFile expect;
    } cases[] = {
        {"not JSON", "not json", {}},
        {"daily entry without failed",
         R"({"next_seq": 5, "daily": [{"date": "d", "device_key": "k", "ok": 1}]})",
         {}},
        {"text after the closing brace", R"({"next_seq": 5} x)", {}},
        {"repeated key", R"({"next_seq": 1, "next_seq": 2})", {}},
        {"negative number", R"({"next_seq": -1})", {}},
        {"wrong type", R"({"next_seq": "5"})", {}},
        {"not UTF-8", "{\"next_seq\": 5, \"x\": \"\xff\"}", {}},
        {"empty object: defaults", "{}", {}},
        {"only the counter", R"({"next_seq": 5})", {5, {}}},
        {"white space after the object, unknown keys",
         "{\"next_seq\": 7, \"daily\": [{\"date\": \"d\", \"device_key\": \"k\", \"ok\": 1, "
         "\"failed\": 2, \"z\": 0}], \"v\": 1}\n\n",
         {7, {{"d", "k", 1, 2}}}},
    };
    fs::create_directories(dir());
    for (const auto& c : cases) {
        write_all(state(), c.text);
        EXPECT_EQ(load_state_in(dir()), c.expect) << c.why;
    }
    fs::remove(state());
    EXPECT_EQ(load_state_in(dir()), DiagStateFile{});
}

TEST_F(DiagQueueTest, WriteFailuresNameTheStepAndLoseNothing) {
    write_queue_file(1, 2);
    ASSERT_TRUE(save_state_in(dir(), DiagStateFile{3, {}}));
    const std::string queue_before = read_all(queue());

    // The queue cannot be written: the number is used up, the queue unchanged.
    fs::create_directory(dir() / "diag-queue.jsonl.tmp");
    auto failed = record_event_in(dir(), simple(), "b", clock_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "写诊断队列失败: Is a directory");
    EXPECT_EQ(read_all(queue()), queue_before);
    EXPECT_EQ(load_state_in(dir()).next_seq, 4u);
    fs::remove(dir() / "diag-queue.jsonl.tmp");
    EXPECT_EQ(record(simple()), 4u);

    // The state cannot be saved: nothing is queued.
    fs::create_directory(dir() / "diag-state.json.tmp");
    failed = record_event_in(dir(), simple(), "b", clock_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "写诊断状态失败: Is a directory");
    EXPECT_EQ(queued_seqs(), (std::vector<std::uint64_t>{1, 2, 4}));
    EXPECT_EQ(bump_daily_in(dir(), "k", 1, 0, clock_).error(), "写诊断状态失败: Is a directory");
    fs::remove(dir() / "diag-state.json.tmp");

    // A directory in the place of the file: the rename fails.
    fs::remove(queue());
    fs::create_directories(queue() / "x");
    EXPECT_EQ(remove_acked_in(dir(), {1}).error(), "落盘诊断队列失败: Is a directory");
    EXPECT_FALSE(fs::exists(dir() / "diag-queue.jsonl.tmp"));
    fs::remove_all(queue());
    fs::remove(state());
    fs::create_directories(state() / "x");
    EXPECT_EQ(save_state_in(dir(), DiagStateFile{}).error(), "落盘诊断状态失败: Is a directory");

    // A file in the place of the folder.
    const fs::path not_dir = tmp_.path() / "file";
    write_all(not_dir, "x");
    EXPECT_EQ(write_queue_in(not_dir / "logs", {}).error(), "创建诊断目录失败: Not a directory");
    EXPECT_EQ(save_state_in(not_dir, {}).error(), "创建诊断目录失败: Not a directory");
}

TEST_F(DiagQueueTest, LeftoverTemporaryFileIsReplaced) {
    fs::create_directories(dir());
    write_all(dir() / "diag-queue.jsonl.tmp", std::string(10000, 'x'));
    ::chmod((dir() / "diag-queue.jsonl.tmp").c_str(), 0644);
    EXPECT_EQ(record(simple()), 1u);
    EXPECT_EQ(queued_seqs(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(test::mode_of(queue()), 0600u);
    EXPECT_FALSE(fs::exists(dir() / "diag-queue.jsonl.tmp"));
}

TEST_F(DiagQueueTest, ConcurrentAppendsBumpsAndRemovalsLoseNothing) {
    constexpr int kThreads = 4, kEach = 12;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto seq = record_event_in(dir(), simple("t" + std::to_string(t)), "b", clock_);
                EXPECT_TRUE(seq);
                EXPECT_TRUE(bump_daily_in(dir(), "usb:shared", 1, 0, clock_));
                EXPECT_TRUE(bump_daily_in(dir(), "usb:" + std::to_string(t), 0, 1, clock_));
            }
        });
    std::set<std::uint64_t> acked;
    std::thread remover([&] {
        for (int round = 0; round < 20; ++round) {
            std::vector<std::uint64_t> seqs;
            for (const auto& e : pending_events_in(dir(), 3)) seqs.push_back(e.seq);
            if (seqs.empty()) continue;
            EXPECT_TRUE(remove_acked_in(dir(), seqs));
            for (auto s : seqs) EXPECT_TRUE(acked.insert(s).second) << "acknowledged twice: " << s;
        }
    });
    for (auto& w : workers) w.join();
    remover.join();

    std::set<std::uint64_t> all(acked);
    for (auto s : queued_seqs())
        EXPECT_TRUE(all.insert(s).second) << "queued and acknowledged: " << s;
    EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kEach});
    auto state = load_state_in(dir());
    EXPECT_EQ(state.next_seq, std::uint64_t{kThreads * kEach + 1});
    ASSERT_EQ(state.daily.size(), std::size_t{kThreads + 1});
    std::uint64_t failed = 0;
    for (const auto& d : state.daily) {
        if (d.device_key == "usb:shared")
            EXPECT_EQ(d.ok, std::uint64_t{kThreads * kEach});
        else
            failed += d.failed;
    }
    EXPECT_EQ(failed, std::uint64_t{kThreads * kEach});
}

TEST_F(DiagQueueTest, AFailedPrintIsCountedWhenItsEventIsWrittenNeverAhead) {
    // What blocks which write: the queue's, the state's, or nothing.
    struct Case {
        const char* why;
        const char* blocked;  // a folder in the place of this temporary file
        bool written;
    };
    const Case cases[] = {
        {"written", nullptr, true},
        {"the queue cannot be written", "diag-queue.jsonl.tmp", false},
        {"the state cannot be saved", "diag-state.json.tmp", false},
        {"written again", nullptr, true},
    };
    const auto failed_of = [&](std::string_view key) {
        std::uint64_t n = 0;
        for (const auto& d : load_state_in(dir()).daily)
            if (d.device_key == key) n += d.failed;
        return n;
    };
    fs::create_directories(dir());
    std::size_t events = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.blocked) fs::create_directory(dir() / c.blocked);
        auto in = simple();
        in.failed_print_of = "usb:P";
        EXPECT_EQ(record_event_in(dir(), std::move(in), "b", clock_).has_value(), c.written);
        if (c.blocked) fs::remove(dir() / c.blocked);
        events += c.written ? 1 : 0;
        // The counter holds exactly the failures whose events were written.
        EXPECT_EQ(read_queue_in(dir()).size(), events);
        EXPECT_EQ(failed_of("usb:P"), events);
    }
    // An event without a failed print counts nothing.
    record(simple());
    EXPECT_EQ(failed_of("usb:P"), events);
}

// The plain entries work in the log folder under HOME and never fail their caller.
class DiagEntryTest : public test::SandboxTest {
protected:
    fs::path logs() const { return home() / ".trevolan-hub"; }
};

TEST_F(DiagEntryTest, BrandIsTheConfiguredOneOrTheDefault) {
    struct Case {
        std::optional<std::string> brand;
        std::string stored;
    } cases[] = {{std::nullopt, "trevolan"}, {"", ""}, {"zorvella", "zorvella"}};
    for (const auto& c : cases) {
        record_with_brand(DiagEventInput::error("s", std::nullopt, "m"), c.brand);
        EXPECT_EQ(read_queue_in(logs()).back().brand, c.stored);
    }
    bump_daily("usb:1", 1, 0);
    EXPECT_EQ(load_state_in(logs()).daily.size(), 1u);
    EXPECT_EQ(load_state_in(logs()).next_seq, 4u);
    EXPECT_EQ(record_event(DiagEventInput::warning("s", "CODE", "m"), "fennistock").value(), 4u);
}

TEST_F(DiagEntryTest, ACloudPrintFailureIsCountedOnlyWithItsEvent) {
    const auto record = [](DiagEventInput in) { record_with_brand(std::move(in), std::nullopt); };
    const auto failed = [&] {
        std::uint64_t n = 0;
        for (const auto& d : load_state_in(logs()).daily) n += d.failed;
        return n;
    };
    fs::create_directories(logs() / "diag-queue.jsonl.tmp");  // the queue cannot be written
    cloud::note_cloud_print_failed(record, "dev-1", "job-1", "PRINT_TIMEOUT", "m", nullptr);
    EXPECT_TRUE(read_queue_in(logs()).empty());
    EXPECT_EQ(failed(), 0u);

    fs::remove(logs() / "diag-queue.jsonl.tmp");
    cloud::note_cloud_print_failed(record, "dev-1", "job-2", "PRINT_TIMEOUT", "m", nullptr);
    EXPECT_EQ(read_queue_in(logs()).size(), 1u);
    EXPECT_EQ(failed(), 1u);
}

TEST_F(DiagEntryTest, FailuresAreLoggedNotReturned) {
    write_all(logs(), "a file where the folder belongs");
    LogCapture log{spdlog::level::info};
    record_with_brand(DiagEventInput::error("s", std::nullopt, "m"), std::nullopt);
    bump_daily("usb:1", 0, 1);
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{
            "warning 诊断事件入队失败（不影响业务）: 创建诊断目录失败: Not a directory",
            "warning 诊断每日计数累计失败（不影响业务）: 创建诊断目录失败: Not a directory"}));
}

}  // namespace
}  // namespace plenwarth

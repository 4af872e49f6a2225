// The warehouse-execution outbox on real files in a private folder.
#include "jobs/wes_channel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::wes {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::read_all;
using test::write_all;

// One outbox line as the outbox writes it.
std::string line(std::string_view device, std::uint64_t seq, std::string_view job = "j") {
    // An empty job leaves the key out altogether instead of writing an empty text. The part brings
    // its own trailing comma, so the line is valid JSON either way.
    std::string job_part = job.empty() ? "" : fmt::format(R"("job_id":"{}",)", job);
    return fmt::format(
        R"({{"device_id":"{}","device_seq":{},{}"event_code":"failed","payload":{{"n":1}},"occurred_at":"t","organization_id":"o"}})",
        device, seq, job_part);
}

// Reduces events to device and number, the same pair an acknowledgement names, and keeps their
// order, so comparisons with this result also check the order in the file.
std::vector<std::pair<std::string, std::uint64_t>> ids(const std::vector<StoredWesEvent>& events) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& e : events) out.emplace_back(e.device_id, e.device_seq);
    return out;
}

// Gives each test its own temporary folder and places the outbox in a subfolder that does not
// exist at first. A test can therefore see whether a call made the folder, or put something else
// at its path beforehand.
class OutboxTest : public ::testing::Test {
protected:
    fs::path dir() const { return tmp_.path() / "logs"; }
    fs::path events_file() const { return dir() / "wes-outbox.jsonl"; }
    fs::path state_file() const { return dir() / "wes-outbox-state.json"; }
    // Plants raw text without going through the outbox code, which is how tests get malformed
    // lines, foreign line ends and queues already above the cap into the file.
    void put_events(std::string_view text) {
        fs::create_directories(dir());
        write_all(events_file(), text);
    }
    void put_state(std::string_view text) {
        fs::create_directories(dir());
        write_all(state_file(), text);
    }
    // Fixes the organisation, the payload and the time, so that a test varies just the device, the
    // job and the code. The payload names z before a on purpose: ordered_json keeps insertion
    // order, and a sorted rewrite would show up in the byte comparisons.
    Result<std::uint64_t> enqueue(std::string_view device, std::optional<std::string> job = "j1",
                                  std::string_view code = "failed") {
        return enqueue_event_in(dir(), "org-1", device, std::move(job), code,
                                ordered_json{{"z", 1}, {"a", 2}}, "2026-03-01T08:05:09.123Z");
    }

    test::TempDir tmp_;
};

// Builds the exact text expected in the state file: two-space indentation, one device per line and
// no newline at the end. It does not sort, so callers must list the devices in byte order, as the
// file does: "D1" before "d1", and "a" before "d1".
std::string state_text(std::initializer_list<std::pair<const char*, int>> entries) {
    std::string s = "{\n  \"next_seq_by_device\": {";
    bool first = true;
    for (const auto& [k, v] : entries) {
        s += first ? "\n" : ",\n";
        first = false;
        s += fmt::format("    \"{}\": {}", k, v);
    }
    s += entries.size() == 0 ? "}" : "\n  }";
    return s + "\n}";
}

// Pins the numbering rule: the next number is one above the larger of the device's entry in the
// state and its highest usable number in the queue. State 5 with queue 3 and 4 gives 6; state 2
// with queue 9 gives 10; with neither, numbering starts at 1. A state that cannot be read counts
// as empty, which leaves the queue alone to decide.
TEST_F(OutboxTest, NumbersFilesAfterAndWarningsFollowTheFixtures) {
    struct Row {
        const char* why;
        std::optional<std::string> events;  // file text before; nothing: no file
        std::optional<std::string> state;
        std::string device;
        std::uint64_t want_seq;
        std::vector<std::pair<std::string, std::uint64_t>> events_after;
        std::string state_after;
    };
    const std::string crlf = line("d1", 3) + "\r\n" + line("d2", 4) + "\r\n";
    // Two rows show how far damage reaches. In "unusable lines skipped" the numbers 7, -8, 9.5, 10
    // and 11 stand on lines with a doubled key, a negative or fractional number, a missing
    // occurred_at or trailing text; none of them counts, so 2 is the highest and 3 comes next.
    // Bytes that are not UTF-8 void the whole file instead: the good line with number 5 is lost
    // and numbering restarts at 1.
    const std::vector<Row> rows{
        {"empty folder", std::nullopt, std::nullopt, "d1", 1, {{"d1", 1}}, state_text({{"d1", 1}})},
        {"state ahead of the queue",
         line("d1", 3) + "\n" + line("d1", 4) + "\n",
         state_text({{"d1", 5}}),
         "d1",
         6,
         {{"d1", 3}, {"d1", 4}, {"d1", 6}},
         state_text({{"d1", 6}})},
        {"state behind the queue",
         line("d1", 9) + "\n",
         state_text({{"d1", 2}, {"a", 1}}),
         "d1",
         10,
         {{"d1", 9}, {"d1", 10}},
         state_text({{"a", 1}, {"d1", 10}})},
        {"state not JSON: numbers from the queue, state lists the device alone",
         line("d1", 3) + "\n" + line("d2", 7) + "\n",
         "{not json",
         "d1",
         4,
         {{"d1", 3}, {"d2", 7}, {"d1", 4}},
         state_text({{"d1", 4}})},
        {"state naming a device twice reads empty",
         std::nullopt,
         R"({"next_seq_by_device":{"d1":40,"d1":41}})",
         "d1",
         1,
         {{"d1", 1}},
         state_text({{"d1", 1}})},
        {"state key twice reads empty",
         std::nullopt,
         R"({"next_seq_by_device":{"d1":40},"next_seq_by_device":{"d1":41}})",
         "d1",
         1,
         {{"d1", 1}},
         state_text({{"d1", 1}})},
        {"state with trailing text reads empty",
         std::nullopt,
         R"({"next_seq_by_device":{"d1":40}} x)",
         "d1",
         1,
         {{"d1", 1}},
         state_text({{"d1", 1}})},
        {"state with a negative number reads empty",
         std::nullopt,
         R"({"next_seq_by_device":{"d1":-4}})",
         "d1",
         1,
         {{"d1", 1}},
         state_text({{"d1", 1}})},
        {"state with an unknown key keeps its map",
         std::nullopt,
         R"({"other":1,"next_seq_by_device":{"d1":40}})",
         "d1",
         41,
         {{"d1", 41}},
         state_text({{"d1", 41}})},
        {"other devices and letter case never count",
         line("D1", 8) + "\n" + line("d2", 9) + "\n",
         state_text({{"D1", 8}}),
         "d1",
         1,
         {{"D1", 8}, {"d2", 9}, {"d1", 1}},
         state_text({{"D1", 8}, {"d1", 1}})},
        {"CRLF lines, blank lines and spaces",
         "\n" + crlf + "   \n\t\n",
         std::nullopt,
         "d2",
         5,
         {{"d1", 3}, {"d2", 4}, {"d2", 5}},
         state_text({{"d2", 5}})},
        {"extra key read",
         R"({"device_id":"d1","device_seq":2,"x":[1],"event_code":"failed","occurred_at":"t","organization_id":"o"})"
         "\n",
         std::nullopt,
         "d1",
         3,
         {{"d1", 2}, {"d1", 3}},
         state_text({{"d1", 3}})},
        {"unusable lines skipped",
         line("d1", 2) + "\n" +
             R"({"device_id":"d1","device_seq":7,"device_seq":7,"event_code":"failed","occurred_at":"t","organization_id":"o"})"
             "\n" +
             R"({"device_id":"d1","device_seq":-8,"event_code":"failed","occurred_at":"t","organization_id":"o"})"
             "\n" +
             R"({"device_id":"d1","device_seq":9.5,"event_code":"failed","occurred_at":"t","organization_id":"o"})"
             "\n" +
             R"({"device_id":"d1","device_seq":10,"event_code":"failed","organization_id":"o"})"
             "\n" +
             line("d1", 11) + " {}\n" + "not json\n" + line("d2", 1) + "\n",
         std::nullopt,
         "d1",
         3,
         {{"d1", 2}, {"d2", 1}, {"d1", 3}},
         state_text({{"d1", 3}})},
        {"a file that is not UTF-8 holds nothing",
         line("d1", 5) + "\n" + "\xff\xfe\n",
         std::nullopt,
         "d1",
         1,
         {{"d1", 1}},
         state_text({{"d1", 1}})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // The rows share one temporary folder, so it is cleared first; a state file left by the
        // row before would raise the next number.
        fs::remove_all(dir());
        if (row.events) put_events(*row.events);
        if (row.state) put_state(*row.state);
        // A new capture for each row keeps the count below to this row's messages.
        test::LogCapture log;
        auto seq = enqueue(row.device);
        ASSERT_TRUE(seq) << seq.error();
        EXPECT_EQ(*seq, row.want_seq);
        // The new event must come last, behind the usable old ones in their old order.
        EXPECT_EQ(ids(read_outbox_in(dir())), row.events_after);
        // The state is compared byte for byte. It gains an entry for the enqueuing device alone:
        // in the row with broken state, d2 has number 7 in the queue but does not appear.
        EXPECT_EQ(read_all(state_file()), row.state_after);
        EXPECT_EQ(log.count("WES outbox 超上限"), 0u);
        // Every line of the rewritten file is one the outbox writes itself.
        const std::string text = read_all(events_file());
        ASSERT_TRUE(text.ends_with('\n'));
        for (const auto& e : read_outbox_in(dir()))
            EXPECT_NE(text.find(fmt::format(R"("device_seq":{},)", e.device_seq)),
                      std::string::npos);
        // An unknown key is accepted on reading but not carried into the rewritten file, and CRLF
        // ends become plain newlines.
        EXPECT_EQ(text.find("\"x\""), std::string::npos);
        EXPECT_EQ(text.find('\r'), std::string::npos);
        // As many newlines as events means that blank and unusable lines were removed by the
        // rewrite and not merely skipped on reading.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
                  static_cast<long>(row.events_after.size()));
    }
}

// Compares whole lines, because the order of keys, the payload's inner order and the absence of
// job_id are all part of the format. An event without a job has no job_id key at all, not a null
// one.
TEST_F(OutboxTest, LinesKeepTheDeclaredKeyOrderAndJobIdOnlyWhenPresent) {
    ASSERT_TRUE(enqueue("d1", "j1"));
    ASSERT_TRUE(enqueue("d1", std::nullopt));
    EXPECT_EQ(
        read_all(events_file()),
        R"({"device_id":"d1","device_seq":1,"job_id":"j1","event_code":"failed","payload":{"z":1,"a":2},"occurred_at":"2026-03-01T08:05:09.123Z","organization_id":"org-1"})"
        "\n"
        R"({"device_id":"d1","device_seq":2,"event_code":"failed","payload":{"z":1,"a":2},"occurred_at":"2026-03-01T08:05:09.123Z","organization_id":"org-1"})"
        "\n");

    // null reads as absent and a missing payload as null.
    put_events(
        R"({"device_id":"d1","device_seq":4,"job_id":null,"event_code":"telemetry","occurred_at":"t","organization_id":"o"})"
        "\n");
    // Reading and then writing the same event back brings it to the standard form: the null job_id
    // disappears and the payload that was missing is written as null.
    auto events = read_outbox_in(dir());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].job_id.has_value());
    EXPECT_TRUE(events[0].payload.is_null());
    ASSERT_TRUE(write_outbox_in(dir(), events));
    EXPECT_EQ(
        read_all(events_file()),
        R"({"device_id":"d1","device_seq":4,"event_code":"telemetry","payload":null,"occurred_at":"t","organization_id":"o"})"
        "\n");
}

// The code is matched exactly, so another letter case, a hyphen for the underscore or a trailing
// blank is refused.
TEST_F(OutboxTest, OnlyTheSevenCodesAreAcceptedAndARefusalTouchesNothing) {
    for (const char* code :
         {"failed", "arrived", "accepted", "progress", "completed", "telemetry", "state_changed"})
        EXPECT_TRUE(enqueue("d1", "j", code)) << code;
    // The accepted calls above created the folder. With it removed, its absence after each refusal
    // shows that the code is checked before anything is made on disk.
    fs::remove_all(dir());
    for (const char* code : {"Failed", "state-changed", "FAILED", "", "failed "}) {
        auto r = enqueue("d1", "j", code);
        ASSERT_FALSE(r) << code;
        // The refused text is appended as it came; for the empty code the message simply ends
        // after the prefix.
        EXPECT_EQ(r.error(), std::string("未知 WES 事件码: ") + code);
        EXPECT_FALSE(fs::exists(dir()));
    }
}

// Checks that one enqueue leaves the folder at 0700 and both files at 0600, so no other user of
// the machine can read the queued events.
TEST_F(OutboxTest, FolderAndFilesAreOwnerOnly) {
    ASSERT_TRUE(enqueue("d1"));
    struct stat st {};
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    // st_mode also holds the file type, so the mask cuts it down to the nine permission bits
    // before comparing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& f : {events_file(), state_file()}) {
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
}

// The cap of 2000 applies after the new event is added. With 2500 lines before, the new event gets
// 2501; 501 events go, so the first one left is 502 and the last is 2501. With 1999 the queue just
// reaches the cap and nothing is dropped.
TEST_F(OutboxTest, TheCapDropsTheOldestWithOneWarning) {
    struct Row {
        std::size_t lines_before;
        std::size_t dropped;
    };
    for (const Row row : {Row{1999, 0}, Row{2000, 1}, Row{2500, 501}}) {
        SCOPED_TRACE(row.lines_before);
        fs::remove_all(dir());
        std::string text;
        // The numbers run from 1 in file order, so an event's number is also its position, and the
        // first number left tells how many were dropped.
        for (std::size_t i = 1; i <= row.lines_before; ++i) text += line("d1", i) + "\n";
        put_events(text);
        test::LogCapture log;
        auto seq = enqueue("d1");
        ASSERT_TRUE(seq);
        EXPECT_EQ(*seq, row.lines_before + 1);
        auto events = read_outbox_in(dir());
        ASSERT_EQ(events.size(), std::min<std::size_t>(row.lines_before + 1, 2000));
        EXPECT_EQ(events.front().device_seq, row.dropped + 1);
        EXPECT_EQ(events.back().device_seq, row.lines_before + 1);
        const auto warnings = log.matching("WES outbox 超上限");
        if (row.dropped == 0) {
            EXPECT_TRUE(warnings.empty());
        } else {
            // However many events go in one call, there is one warning and it carries their count.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], fmt::format("warning WES outbox 超上限 2000 条，已丢弃最旧 {} "
                                               "条未发事件",
                                               row.dropped));
        }
    }
}

// Removal needs device and number to match exactly: neither "D1" with 1 nor "d1" with 7 takes
// anything out of a queue that holds d1 with 1 and 2 and d2 with 1.
TEST_F(OutboxTest, AcknowledgementsRemoveOnlyTheNamedPairs) {
    // Serves as a marker for rewriting: reading skips this line and leaves it in the file, while a
    // rewrite writes events only and so loses it.
    const std::string bad = "not an event\n";
    struct Row {
        const char* why;
        std::vector<WesAck> acks;
        std::size_t left;
        bool rewritten;  // the bad line is gone
    };
    // The row that acknowledges everything has to stay last, because the checks after the loop
    // look at the file it leaves behind.
    const std::vector<Row> rows{
        {"empty list: count only, no write", {}, 3, false},
        {"unmatched pairs: same events rewritten", {{"d9", 1}, {"D1", 1}, {"d1", 7}}, 3, true},
        {"some", {{"d1", 2}}, 2, true},
        {"all", {{"d1", 1}, {"d1", 2}, {"d2", 1}}, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // The file is planted anew for each row, which also brings the marker line back.
        put_events(line("d1", 1) + "\n" + bad + line("d1", 2) + "\n" + line("d2", 1) + "\n");
        auto left = ack_events_in(dir(), row.acks);
        ASSERT_TRUE(left);
        EXPECT_EQ(*left, row.left);
        // The marker's absence must agree with the row's flag: an empty list may not touch the
        // file, while a list that matches nothing still causes a rewrite.
        EXPECT_EQ(read_all(events_file()).find("not an event") == std::string::npos, row.rewritten);
        EXPECT_EQ(read_outbox_in(dir()).size(), row.left);
    }
    // Acknowledging everything leaves an empty file, not a missing one.
    EXPECT_TRUE(fs::exists(events_file()));
    EXPECT_EQ(read_all(events_file()), "");
}

// Plays the upload's sequence: read a batch, let another event arrive, then acknowledge the batch.
// The late event must stay, which holds because removal goes by named pairs and not by clearing
// the file or cutting off a number of lines.
TEST_F(OutboxTest, AnEventEnqueuedBetweenReadingAndAcknowledgingSurvives) {
    ASSERT_TRUE(enqueue("d1"));
    ASSERT_TRUE(enqueue("d2"));
    auto batch = pending_events_in(dir(), 100);
    ASSERT_EQ(batch.size(), 2u);
    ASSERT_TRUE(enqueue("d1"));  // arrives while the batch is in flight
    std::vector<WesAck> acks;
    // The acknowledgements come from the batch read earlier, so d1 with number 2 is not among
    // them.
    for (const auto& e : batch) acks.emplace_back(e.device_id, e.device_seq);
    auto left = ack_events_in(dir(), acks);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, 1u);
    // decltype(ids({})) merely names the vector type that ids returns; the call inside it is not
    // run.
    EXPECT_EQ(ids(read_outbox_in(dir())), (decltype(ids({})){{"d1", 2}}));
    // Numbers continue after acknowledgement rather than starting again.
    ASSERT_TRUE(ack_events_in(dir(), {{"d1", 2}}));
    // The queue is empty by now, so the 2 can come from the state file alone. Without that file d1
    // would start at 1 again and reuse a number already acknowledged.
    EXPECT_EQ(enqueue("d1").value(), 3u);
}

// The limit counts from the front of the file, across devices. The loop queues b, a, b, a, b,
// which are numbered b1, a1, b2, a2, b3, so a limit of 3 gives the first three. Zero gives none,
// and a limit above the queue's length gives all five.
TEST_F(OutboxTest, PendingReadsTheOldestInFileOrder) {
    EXPECT_TRUE(pending_events_in(dir(), 100).empty());  // no file
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(enqueue(i % 2 ? "a" : "b"));
    EXPECT_TRUE(pending_events_in(dir(), 0).empty());
    EXPECT_EQ(ids(pending_events_in(dir(), 3)), (decltype(ids({})){{"b", 1}, {"a", 1}, {"b", 2}}));
    EXPECT_EQ(pending_events_in(dir(), 100).size(), 5u);
}

// Shows the order of the writes through their failures: the state goes to disk before the events.
// If the event write then fails, its number is used up and a gap remains, but the same number is
// never given out twice.
TEST_F(OutboxTest, WriteFailuresNameTheirStepAndKeepTheFiles) {
    struct Row {
        const char* why;
        const char* blocker;  // made a non-empty folder
        const char* error_prefix;
        bool state_advanced;
    };
    const std::vector<Row> rows{
        {"state temporary file", "wes-outbox-state.json.tmp", "写 WES outbox 状态失败: ", false},
        {"state rename", "wes-outbox-state.json", "落盘 WES outbox 状态失败: ", false},
        {"event temporary file", "wes-outbox.jsonl.tmp", "写 WES outbox 失败: ", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        fs::remove_all(dir());
        ASSERT_TRUE(enqueue("d1"));
        const std::string events_before = read_all(events_file());
        // The state file exists as a plain file after the first enqueue, so it must go before a
        // folder can take its name. For the temporary names there may be nothing to remove, which
        // fs::remove accepts.
        fs::remove(dir() / row.blocker);
        // The inner folder makes the blocker non-empty: a folder can be neither opened for writing
        // as a file nor replaced by renaming a file onto it.
        fs::create_directories(dir() / row.blocker / "x");
        auto r = enqueue("d1");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(row.error_prefix)) << r.error();
        // In all three cases the queue keeps its old bytes, including the one where the state has
        // already moved on.
        EXPECT_EQ(read_all(events_file()), events_before);
        fs::remove_all(dir() / row.blocker);
        // The next number shows whether the failed call used one up.
        EXPECT_EQ(enqueue("d1").value(), row.state_advanced ? 3u : 2u);
    }
    // A folder that cannot be made.
    fs::remove_all(dir());
    // A plain file at the folder's path makes creating the folder fail, the earliest of the disk
    // steps tested here.
    write_all(dir(), "a file where the folder should be");
    auto r = enqueue("d1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("创建 WES outbox 目录失败: ")) << r.error();
}

}  // namespace
}  // namespace plenwarth::wes

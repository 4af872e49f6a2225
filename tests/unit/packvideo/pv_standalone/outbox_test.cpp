/*
 * Exercises the queue of events waiting for upload, kept in memory and as one JSON line per entry.
 * Entries go through enqueue, which appends a line; bump_attempts and ack change the list and
 * rewrite the file, and a fresh load shows what really reached the disk. The later tests cover the
 * two pure steps around the queue: building an event payload before enqueue, and turning a stored
 * entry into an inbox row. Failures are provoked with folders or files placed where the outbox
 * wants to write.
 */
#include "packvideo/pv_standalone/outbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/time.hpp"
#include "packvideo/pv_standalone/local_index.hpp"
#include "packvideo/pv_standalone/state_files.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::pv_standalone {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The quarter second is deliberate: it makes the fraction visible in created_at and emitted_at.
const UtcTime kNow = *parse_rfc3339("2026-03-01T08:00:00.250Z");

fs::path outbox_file(const fs::path& dir) { return dir / std::string(kOutboxFile); }

// Splits on line feeds, and a final line feed adds no empty line. For "a\nb\n" the position goes
// 0, 2, 4 and stops with two lines. Without the last line feed, the count passed to substr is huge
// and is cut at the end of the text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// A stored line as the outbox writes it.
std::string good_line(const std::string& id, const std::string& key, std::uint32_t attempts = 0) {
    // Key order and the lack of spaces matter, since tests compare a rewritten file with this text
    // byte for byte. The id and key are not escaped, so they must be plain text.
    return R"({"entry_id":")" + id + R"(","idempotency_key":")" + key +
           R"(","event_type":"hub.heartbeat","payload":{"a":1},"attempts":)" +
           std::to_string(attempts) + R"(,"created_at":"2026-03-01T07:00:00Z"})";
}

TEST(StandaloneOutbox, AnEntryIsOneCompactLineWithSixKeysAndSortedPayload) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "standalone";
    Outbox box = Outbox::load(dir);
    // The keys are given out of order on both levels, and the list is 3, 2. Objects must come out
    // sorted, while the list must keep its order.
    json payload = {{"zeta", {{"y", 1}, {"b", 2}}}, {"alpha", "中文"}, {"mid", {3, 2}}};
    auto key = box.enqueue("H:heartbeat:1", "hub.heartbeat", payload, kNow);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, "H:heartbeat:1");
    ASSERT_EQ(box.entries().size(), 1U);
    const OutboxEntry& e = box.entries()[0];
    EXPECT_TRUE(is_uuid_text(e.entry_id));
    EXPECT_EQ(test::read_all(outbox_file(dir)),
              R"({"entry_id":")" + e.entry_id +
                  R"(","idempotency_key":"H:heartbeat:1","event_type":"hub.heartbeat",)"
                  R"("payload":{"alpha":"中文","mid":[3,2],"zeta":{"b":2,"y":1}},)"
                  R"("attempts":0,"created_at":"2026-03-01T08:00:00.250Z"})"
                  "\n");
    struct stat st {};
    ASSERT_EQ(::stat(outbox_file(dir).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. 0600 gives read and write to
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(Outbox::load(dir).entries(), box.entries());
}

// The event word is checked before anything is stored, so a refused call changes neither the list
// nor the file.
TEST(StandaloneOutbox, OnlyTheSevenWordsAreQueued) {
    test::TempDir tmp;
    Outbox box = Outbox::load(tmp.path());
    // Each word gets a key of its own, because a key already queued would not add an entry and the
    // count at the end would fall short.
    for (std::string_view word : kHubEventTypes)
        ASSERT_TRUE(box.enqueue(std::string(word) + ":k", word, json::object(), kNow)) << word;
    const std::string before = test::read_all(outbox_file(tmp.path()));
    // A changed capital, a trailing space and an empty word are refused, so the match is exact and
    // nothing is trimmed first.
    for (const char* word : {"hub.unknown", "Hub.scan", "hub.scan ", ""}) {
        auto r = box.enqueue("other", word, json::object(), kNow);
        ASSERT_FALSE(r) << word;
        EXPECT_EQ(r.error(), std::string("事件名不在 Hub 事件词表内，拒绝入队：") + word);
    }
    EXPECT_EQ(test::read_all(outbox_file(tmp.path())), before);
    EXPECT_EQ(box.entries().size(), 7U);
}

TEST(StandaloneOutbox, OneKeyIsQueuedOnceUntilAcknowledged) {
    test::TempDir tmp;
    Outbox box = Outbox::load(tmp.path());
    ASSERT_TRUE(box.enqueue("k", "hub.scan", {{"n", 1}}, kNow));
    // The repeat counts as success and returns the key, so a caller may retry freely. The first
    // payload stays; the new one is dropped, not merged.
    auto again = box.enqueue("k", "hub.scan", {{"n", 2}}, kNow);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "k");
    ASSERT_EQ(box.entries().size(), 1U);
    // The extra parentheses are for the macro: the preprocessor splits arguments at commas inside
    // braces but not at commas inside parentheses.
    EXPECT_EQ(box.entries()[0].payload, (json{{"n", 1}}));
    EXPECT_EQ(lines_of(test::read_all(outbox_file(tmp.path()))).size(), 1U);

    const std::string first_id = box.entries()[0].entry_id;
    // An unknown id in the list is ignored, and the known one is still removed.
    ASSERT_TRUE(box.ack({first_id, "no-such-id"}));
    EXPECT_EQ(test::read_all(outbox_file(tmp.path())), "");  // a zero-byte file
    EXPECT_TRUE(fs::exists(outbox_file(tmp.path())));
    // Only queued entries block a key. After the acknowledgement the same key is accepted again,
    // as a new entry with a new id.
    ASSERT_TRUE(box.enqueue("k", "hub.scan", {{"n", 3}}, kNow));
    ASSERT_EQ(box.entries().size(), 1U);
    EXPECT_NE(box.entries()[0].entry_id, first_id);
    EXPECT_EQ(box.entries()[0].payload, (json{{"n", 3}}));
}

TEST(StandaloneOutbox, LinesThatDoNotReadAreSkippedWithAWarningEach) {
    test::TempDir tmp;
    // The good line with one piece of it swapped.
    auto edited = [](std::string_view from, std::string_view to) {
        // The piece to swap must occur in the line; otherwise find gives npos and replace throws.
        // Only the first occurrence is changed.
        std::string line = good_line("x", "kx");
        line.replace(line.find(from), from.size(), to);
        return line;
    };
    struct Case {
        const char* why;
        std::string line;
    };
    // Each line differs from a good one in one respect or is not an object at all. A missing
    // attempts key is refused here rather than read as zero.
    const Case bad[] = {
        {"not JSON", "{not json"},
        {"no attempts", edited(",\"attempts\":0", "")},
        {"no payload", edited(",\"payload\":{\"a\":1}", "")},
        {"a key twice", edited("\"attempts\":0", "\"attempts\":0,\"attempts\":1")},
        {"a wrong type", edited("\"attempts\":0", "\"attempts\":\"0\"")},
        {"a negative count", edited("\"attempts\":0", "\"attempts\":-1")},
        {"a time that is not RFC 3339", edited("2026-03-01T07:00:00Z", "later")},
        {"text after the object", good_line("t", "kt") + " 1"},
        {"an array", "[1,2]"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.why);
        // A new capture per case keeps the warnings of earlier cases out of the count.
        test::LogCapture logs;
        // A blank line, the bad line, and CR LF line ends between two good lines.
        test::write_all(outbox_file(tmp.path()), good_line("1", "k1", 2) + "\r\n   \n" + c.line +
                                                     "\n" + good_line("2", "k2") + "\n");
        Outbox box = Outbox::load(tmp.path());
        // Both neighbours survive, so one bad line costs only itself. The carriage return after
        // the first line does no harm either.
        ASSERT_EQ(box.entries().size(), 2U);
        EXPECT_EQ(box.entries()[0].entry_id, "1");
        EXPECT_EQ(box.entries()[0].attempts, 2U);
        EXPECT_EQ(box.entries()[1].entry_id, "2");
        const auto warned = logs.matching("standalone outbox 行解析失败（跳过）：");
        // Just one warning for the file means the blank line is passed over without one.
        ASSERT_EQ(warned.size(), 1U);
        EXPECT_TRUE(warned[0].starts_with("warning "));
        // The next rewrite drops the line.
        ASSERT_TRUE(box.rewrite_all());
        // The rewrite is made from memory, so the blank line and the carriage return vanish along
        // with the bad line, while the attempts count of 2 is kept.
        EXPECT_EQ(test::read_all(outbox_file(tmp.path())),
                  good_line("1", "k1", 2) + "\n" + good_line("2", "k2") + "\n");
    }
}

TEST(StandaloneOutbox, AFileThatIsNotUtf8OrCannotBeReadIsEmpty) {
    test::TempDir tmp;
    test::LogCapture logs;
    // The first line is good, but the stray byte comes after it. The UTF-8 check covers the whole
    // file, so the good line is not loaded either, and unlike a bad line this gives no warning.
    test::write_all(outbox_file(tmp.path()), good_line("1", "k1") + "\n\xff\n");
    EXPECT_TRUE(Outbox::load(tmp.path()).entries().empty());
    EXPECT_TRUE(Outbox::load(tmp.path() / "missing").entries().empty());
    EXPECT_TRUE(logs.lines().empty());
    // New entries are appended to the file meanwhile.
    Outbox box = Outbox::load(tmp.path());
    // Enqueue appends and does not rewrite, so the content that could not be loaded stays at the
    // front of the file.
    ASSERT_TRUE(box.enqueue("k", "hub.scan", json::object(), kNow));
    EXPECT_TRUE(test::read_all(outbox_file(tmp.path())).starts_with(good_line("1", "k1")));
}

// Each call adds one to the entries named and skips unknown ids, so b goes 0, 1, 2 while a stays
// at 0. The check reads a fresh load to show that the counts reached the disk.
TEST(StandaloneOutbox, FailedUploadsRaiseAttemptsAndTheEntryStays) {
    test::TempDir tmp;
    Outbox box = Outbox::load(tmp.path());
    ASSERT_TRUE(box.enqueue("a", "hub.scan", json::object(), kNow));
    ASSERT_TRUE(box.enqueue("b", "hub.scan", json::object(), kNow));
    const std::string b = box.entries()[1].entry_id;
    box.bump_attempts({b});
    box.bump_attempts({b, "unknown"});
    const Outbox loaded = Outbox::load(tmp.path());
    ASSERT_EQ(loaded.entries().size(), 2U);
    EXPECT_EQ(loaded.entries()[0].attempts, 0U);
    EXPECT_EQ(loaded.entries()[1].attempts, 2U);
    EXPECT_EQ(loaded.entries(), box.entries());
}

TEST(StandaloneOutbox, AFailedAttemptsRewriteIsLoggedAndTheCountsStayInMemory) {
    test::TempDir tmp;
    Outbox box = Outbox::load(tmp.path());
    ASSERT_TRUE(box.enqueue("a", "hub.scan", json::object(), kNow));
    const std::string on_disk = test::read_all(outbox_file(tmp.path()));
    // A folder under the temporary name makes every full rewrite fail, while the outbox file
    // itself stays readable.
    fs::create_directory(tmp.path() / "standalone-outbox.new");
    test::LogCapture logs;
    // There is no result to check here: a failed write shows up only in the log. Memory holds 1
    // and the file still says 0, until a later rewrite succeeds.
    box.bump_attempts({box.entries()[0].entry_id});
    EXPECT_EQ(box.entries()[0].attempts, 1U);
    EXPECT_EQ(logs.count("standalone outbox attempts 落盘失败（下轮重试）：写临时文件失败："), 1U);
    EXPECT_EQ(test::read_all(outbox_file(tmp.path())), on_disk);
    // The same blocked rewrite is returned to the caller here, because an acknowledgement that did
    // not reach the disk would bring the entry back on the next load.
    auto acked = box.ack({box.entries()[0].entry_id});
    ASSERT_FALSE(acked);
    EXPECT_TRUE(acked.error().starts_with("写临时文件失败：")) << acked.error();
}

// Each part blocks a different step, and the error prefix tells them apart: making the folder,
// serialising the entry, opening the file.
TEST(StandaloneOutbox, EnqueueFailuresNameTheStepAndKeepNothing) {
    test::TempDir tmp;
    // A plain file cannot have children, so making a folder below it has to fail.
    test::write_all(tmp.path() / "file", "x");
    Outbox no_dir = Outbox::load(tmp.path() / "file" / "standalone");
    auto r = no_dir.enqueue("k", "hub.scan", json::object(), kNow);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("建 outbox 目录失败：")) << r.error();
    EXPECT_TRUE(no_dir.entries().empty());

    Outbox bad_text = Outbox::load(tmp.path());
    r = bad_text.enqueue("k", "hub.scan", {{"x", std::string("\xff")}}, kNow);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("outbox 序列化失败：")) << r.error();
    // No file exists after the serialising error, so a bad payload cannot leave an empty or
    // half-written line.
    EXPECT_FALSE(fs::exists(outbox_file(tmp.path())));

    fs::create_directories(outbox_file(tmp.path() / "d"));  // a folder in the file's place
    Outbox no_open = Outbox::load(tmp.path() / "d");
    r = no_open.enqueue("k", "hub.scan", json::object(), kNow);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("打开 outbox 失败：")) << r.error();
    EXPECT_TRUE(no_open.entries().empty());
}

// Members that must not leak into a payload hold telltale text. The end time, tracking id and hash
// are left unset, so the test can see how missing values are treated.
LocalSegment segment() {
    return LocalSegment{.hub_local_id = "seg-1",
                        .hub_seq = 42,
                        .state = LocalSegState::Abnormal,
                        .started_at = *parse_rfc3339("2026-03-01T07:00:00.5Z"),
                        .started_at_local = "2026-03-01 15:00:00",
                        .clock_offset_ms = -3,
                        .scan_code = "not in payloads",
                        .scan_timing_mode = "seal_scan",
                        .file_names = {"seg.mp4"},
                        .recovered = true,
                        .cloud_window_id = "not in payloads"};
}

TEST(StandaloneOutbox, PayloadsCarryTheStationAndTheSegmentFields) {
    // Without a segment the payload has just three members. Here hub_local_id is the station,
    // whereas a segment's own id travels as segment_local_id. Times end in +00:00, not in the Z
    // used by the stored lines.
    const json heartbeat = hub_event_payload("hub.heartbeat", "H", nullptr, json::object(), kNow);
    EXPECT_EQ(
        heartbeat.dump(),
        R"({"emitted_at":"2026-03-01T08:00:00.250+00:00","hub_local_id":"H","type":"hub.heartbeat"})");

    const LocalSegment bare = segment();
    const json closed =
        hub_event_payload("hub.segment_closed", "H", &bare, {{"recovered", true}}, kNow);
    // Comparing the whole object also proves what is absent: unset optionals are left out rather
    // than sent as null, and neither the scan code, the file names nor the window id appears.
    EXPECT_EQ(closed, (json{{"type", "hub.segment_closed"},
                            {"hub_local_id", "H"},
                            {"emitted_at", "2026-03-01T08:00:00.250+00:00"},
                            {"segment_local_id", "seg-1"},
                            {"hub_seq", 42},
                            {"started_at", "2026-03-01T07:00:00.500+00:00"},
                            {"started_at_local", "2026-03-01 15:00:00"},
                            {"clock_offset_ms", -3},
                            {"recovered", true}}));

    LocalSegment full = bare;
    full.ended_at = *parse_rfc3339("2026-03-01T07:05:00Z");
    full.tracking_id = "TRK";
    full.sha256 = "abc";
    full.recovered = false;
    // The extra argument is null here, so recovered must come from the segment itself.
    const json with_all = hub_event_payload("hub.segment_closed", "H", &full, nullptr, kNow);
    EXPECT_EQ(with_all["ended_at"], "2026-03-01T07:05:00+00:00");
    EXPECT_EQ(with_all["tracking_id"], "TRK");
    EXPECT_EQ(with_all["sha256"], "abc");
    EXPECT_EQ(with_all["recovered"], false);
    // The nine members of the bare payload plus ended_at, tracking_id and sha256 make 12.
    EXPECT_EQ(with_all.size(), 12U);

    // Extra members replace what was made, "type" included; other extras are ignored.
    const json replaced =
        hub_event_payload("hub.scan", "H", nullptr, {{"type", "other"}, {"code", "X"}}, kNow);
    EXPECT_EQ(replaced["type"], "other");
    EXPECT_EQ(replaced["code"], "X");
    // A list is not an object and has no names to merge, so the three basic members remain.
    EXPECT_EQ(hub_event_payload("hub.scan", "H", nullptr, json::array({1}), kNow).size(), 3U);
}

TEST(StandaloneOutbox, TheInboxRowHashesTheCompactSortedPayload) {
    test::TempDir tmp;
    Outbox box = Outbox::load(tmp.path());
    // Keys are given in reverse order on both levels, so the hash matches only if it is taken over
    // the sorted text.
    ASSERT_TRUE(
        box.enqueue("k", "hub.scan", {{"b", 1}, {"a", {{"d", "中"}, {"c", nullptr}}}}, kNow));
    // The entry is read back from disk first, so the hash must survive the round trip. The
    // temporary outbox lives until the end of this statement, which keeps the entry valid during
    // the call.
    const json row = inbox_row(Outbox::load(tmp.path()).entries()[0]);
    const std::string text = R"({"a":{"c":null,"d":"中"},"b":1})";
    // The row carries no entry id, attempts or creation time. Its hash covers the compact payload
    // text alone, with the null member included, so a retry of the same event gives the same row.
    EXPECT_EQ(row, (json{{"source_type", "hub_event"},
                         {"idempotency_key", "k"},
                         {"payload_hash", sha256_hex(text)},
                         {"payload", json::parse(text)}}));
}

}  // namespace
}  // namespace plenwarth::pv_standalone

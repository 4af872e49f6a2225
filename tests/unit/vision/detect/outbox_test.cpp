// The detection event outbox over a real folder: reading its file, frames,
// the cap, frame names that never clash, and a folder it may not write.
#include "vision/detect/outbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/crypto.hpp"
#include "base/time.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_all;
using test::write_all;

// The default severity P2 leaves the entry open to being dropped by the cap; only "P1" is
// protected.
json row(const std::string& event_id, const std::string& severity = "P2") {
    return json{{"event_id", event_id}, {"severity", severity}, {"lifecycle", "triggered"}};
}

// An outbox.jsonl line of an entry with one main frame, "kf-{id}.jpg" unless
// named.
std::string line(const std::string& id, const json& payload, std::string frame = "") {
    // Passing a name explicitly lets two entries point at the same frame file.
    if (frame.empty()) frame = "kf-" + id + ".jpg";
    // An ordered object keeps the members in this sequence. It has to match what the outbox
    // writes, because a test compares a rewritten file with this text byte for byte.
    return nlohmann::ordered_json{{"entry_id", id},
                                  {"payload", payload},
                                  {"keyframe_file", frame},
                                  {"extra_keyframes", json::array()},
                                  {"enqueued_at", "2026-01-01T00:00:00+00:00"},
                                  {"attempts", 0}}
               .dump() +
           "\n";
}

// Keeps queue order, so comparisons with it check the order of entries as well as their presence.
std::vector<std::string> ids(const std::vector<OutboxEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.entry_id);
    return out;
}

// Returns the permission bits, or 0 when the file cannot be examined, so a missing file fails a
// comparison with 0600 instead of passing unnoticed.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own temporary
// folder. Reopening an outbox on dir() inside a test shows what reached the disk.
class OutboxTest : public ::testing::Test {
protected:
    fs::path dir() const { return tmp_.path(); }
    fs::path file() const { return dir() / "outbox.jsonl"; }
    test::TempDir tmp_;
};

// One unreadable line must not cost the others: lines are judged one by one, and rejected ones
// disappear only when the file is next rewritten.
TEST_F(OutboxTest, OpenKeepsTheLinesThatReadAsEntries) {
    const std::string good = line("a", row("a"));
    // The accepted lines include two awkward endings: "e" ends in CR LF and "f", the last, has no
    // line feed at all. Entry "d" goes because attempts may not be negative.
    write_all(file(),
              good + "\n" + "{not json\n" + R"({"entry_id":"b","payload":{},"enqueued_at":"x"})" +
                  "\n" +                                                        // no attempts
                  R"(["c",{},null,[],"2026-01-01T00:00:00+00:00",0])" + "\n" +  // not an object
                  R"({"entry_id":"d","payload":{},"enqueued_at":"x","attempts":-1})" + "\n" +
                  R"({"entry_id":"e","payload":{"k":1},"enqueued_at":"t","attempts":2})" + "\r\n" +
                  R"({"entry_id":"f","payload":null,"enqueued_at":"t","attempts":0,"x":1})");
    auto box = Outbox::open(dir());
    const auto entries = box->pending();
    // Stops the test on a mismatch, since entries[1] is indexed below and must be "e".
    ASSERT_EQ(ids(entries), (std::vector<std::string>{"a", "e", "f"}));
    // Absent frame members read as none, and are written out in full next time.
    EXPECT_FALSE(entries[1].keyframe_file);
    EXPECT_TRUE(entries[1].extra_keyframes.empty());
    EXPECT_EQ(entries[1].attempts, 2u);
    // Opening does not rewrite the file.
    EXPECT_NE(read_all(file()).find("{not json"), std::string::npos);

    // Any change rewrites the whole file from memory. Only "e" is bumped, from 2 to 3 attempts,
    // and its payload gains "delayed"; "a" and "f" keep their values.
    box->bump_attempts({"e"});
    const auto text = read_all(file());
    // Besides the rejected lines, the unknown member "x" of "f" is gone, since only the known
    // members are written out.
    EXPECT_EQ(text, good +
                        R"({"entry_id":"e","payload":{"delayed":true,"k":1},"keyframe_file":null,)"
                        R"("extra_keyframes":[],"enqueued_at":"t","attempts":3})"
                        "\n"
                        R"({"entry_id":"f","payload":null,"keyframe_file":null,)"
                        R"("extra_keyframes":[],"enqueued_at":"t","attempts":0})"
                        "\n");
    EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(OutboxTest, FrameNamesReadBackMustBePlainKeyFrameNames) {
    // A line naming a file outside its own frames keeps its row but not the
    // frame, so acknowledging it cannot delete someone else's file. A name must
    // be one plain component: no line feed, no backslash either.
    write_all(dir() / "config.toml", "keep");
    // Of the five extra frames only role "c" has an acceptable name. The main frame and the others
    // are dropped singly, without rejecting the row or the good frame beside them.
    const json bad = {
        {"entry_id", "x"},
        {"payload", row("x")},
        {"keyframe_file", "../config.toml"},
        {"extra_keyframes", json::array({json{{"role", "a"}, {"file", "config.toml"}},
                                         json{{"role", "b"}, {"file", "kf-x/../../config.toml"}},
                                         json{{"role", "c"}, {"file", "kf-x-c.jpg"}},
                                         json{{"role", "d"}, {"file", "kf-x\nd.jpg"}},
                                         json{{"role", "e"}, {"file", "kf-x\\..\\e.jpg"}}})},
        {"enqueued_at", "t"},
        {"attempts", 0}};
    write_all(file(), bad.dump() + "\n");
    write_all(dir() / "kf-x-c.jpg", "c");
    auto box = Outbox::open(dir());
    auto entries = box->pending();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].keyframe_file);
    ASSERT_EQ(entries[0].extra_keyframes.size(), 1u);
    EXPECT_EQ(entries[0].extra_keyframes[0].file, "kf-x-c.jpg");
    // The acknowledgement deletes the files the entry still names, so config.toml survives
    // precisely because its name was refused on reading.
    box->ack({"x"});
    EXPECT_TRUE(fs::exists(dir() / "config.toml"));
    EXPECT_FALSE(fs::exists(dir() / "kf-x-c.jpg"));
    // Removing the last entry leaves an empty file, not a missing one.
    EXPECT_EQ(read_all(file()), "");
}

// Names follow from the event: the main frame of e1 is kf-e1.jpg and the extra with role "onset"
// is kf-e1-onset.jpg, as long as those names are free.
TEST_F(OutboxTest, EnqueueWritesFramesBesideTheQueue) {
    auto box = Outbox::open(dir());
    ASSERT_TRUE(box->enqueue(row("e1"), "MAIN", {{"before", "B1"}, {"onset", "B2"}}));
    // Without an event_id the word "unknown" takes its place, both in the entry id and in the
    // frame's name.
    ASSERT_TRUE(box->enqueue(json{{"severity", "P1"}}, "U", {}));
    // The payload need not be an object; an array is queued and read back unchanged.
    ASSERT_TRUE(box->enqueue(json::array({1, 2}), std::nullopt, {}));

    const auto entries = box->pending();
    ASSERT_EQ(entries.size(), 3u);
    const auto& e = entries[0];
    ASSERT_TRUE(e.entry_id.starts_with("e1-"));
    // Skips the three characters "e1-"; what follows is a UUID, which keeps entries of one event
    // apart.
    EXPECT_TRUE(is_uuid_text(e.entry_id.substr(3)));
    EXPECT_EQ(e.payload, row("e1"));
    EXPECT_EQ(e.attempts, 0u);
    EXPECT_TRUE(parse_rfc3339(e.enqueued_at));
    EXPECT_TRUE(e.enqueued_at.ends_with("+00:00"));
    EXPECT_EQ(e.keyframe_file, "kf-e1.jpg");
    EXPECT_EQ(e.extra_keyframes, (std::vector<ExtraKeyframe>{{"before", "kf-e1-before.jpg"},
                                                             {"onset", "kf-e1-onset.jpg"}}));
    EXPECT_EQ(box->keyframe_path(e), dir() / "kf-e1.jpg");
    const auto extra = box->extra_keyframe_paths(e);
    ASSERT_EQ(extra.size(), 2u);
    EXPECT_EQ(extra[1].first, "onset");
    EXPECT_EQ(extra[1].second, dir() / "kf-e1-onset.jpg");
    // The first element spells out std::pair, which gives the remaining braces their type.
    for (const auto& [name, bytes] : {std::pair{"kf-e1.jpg", "MAIN"},
                                      {"kf-e1-before.jpg", "B1"},
                                      {"kf-e1-onset.jpg", "B2"},
                                      {"kf-unknown.jpg", "U"}}) {
        EXPECT_EQ(read_all(dir() / name), bytes) << name;
        EXPECT_EQ(mode_of(dir() / name), 0600u) << name;
    }
    EXPECT_TRUE(entries[1].entry_id.starts_with("unknown-"));
    EXPECT_FALSE(entries[2].keyframe_file);
    // The file is written under this name first; after a successful write nothing of it may
    // remain.
    EXPECT_FALSE(fs::exists(dir() / "outbox.jsonl.new"));

    // What was written reads back as it was.
    auto again = Outbox::open(dir());
    const auto back = again->pending();
    // Must hold before the indexed checks below, which compare entries at equal positions.
    ASSERT_EQ(ids(back), ids(entries));
    EXPECT_EQ(back[0].payload, entries[0].payload);
    EXPECT_EQ(back[0].extra_keyframes, entries[0].extra_keyframes);
    EXPECT_EQ(back[2].payload, json::array({1, 2}));
}

// A file of `severities.size()` entries, oldest first, each naming a frame.
void seed(const fs::path& dir, const std::vector<json>& severities) {
    std::string text;
    for (std::size_t i = 0; i < severities.size(); ++i) {
        const std::string id = "s" + std::to_string(i);
        json payload = {{"event_id", id}};
        // A null in the list means that the payload has no severity member at all, not one holding
        // null.
        if (!severities[i].is_null()) payload["severity"] = severities[i];
        text += line(id, payload);
        // The cap test drops s4 at the latest and checks s5 as a survivor, so six frames are
        // enough and a full queue does not need a file per entry.
        if (i < 6) write_all(dir / ("kf-" + id + ".jpg"), "f");  // the candidates for the cap
    }
    write_all(dir / "outbox.jsonl", text);
}

// The cap is applied on enqueue, after the new entry is counted. With kCap + 3 stored, one more
// makes kCap + 4, so four must go: s0 is P1 and stays, s1 to s4 are dropped.
TEST_F(OutboxTest, TheCapDropsTheOldestEntryThatIsNotP1) {
    struct Row {
        const char* why;
        std::size_t count;
        std::vector<std::pair<std::size_t, json>> severities;  // index -> severity; "P2" else
        std::vector<std::string> dropped;
    };
    const Row rows[] = {
        {"within the cap nothing goes", Outbox::kCap - 1, {}, {}},
        {"the oldest non-P1 goes", Outbox::kCap, {{0, "P1"}, {1, "P1"}}, {"s2"}},
        {"all P1: the oldest goes", Outbox::kCap, {{99999, "P1"}}, {"s0"}},
        {"p1 and a number are not protected",
         Outbox::kCap,
         {{0, "p1"}, {1, 1}, {2, nullptr}},
         {"s0"}},
        {"a bigger file loses the excess at the next enqueue",
         Outbox::kCap + 3,
         {{0, "P1"}},
         {"s1", "s2", "s3", "s4"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        test::TempDir tmp;
        // Entries are P2 unless the row says otherwise, so a row lists only its exceptions.
        std::vector<json> sev(r.count, "P2");
        for (const auto& [i, s] : r.severities) {
            // The number 99999 is a marker for "every entry", not an index, and must be caught
            // before it is used as one.
            if (i == 99999)
                std::fill(sev.begin(), sev.end(), json("P1"));
            else
                sev[i] = s;
        }
        seed(tmp.path(), sev);
        auto box = Outbox::open(tmp.path());
        // Opening does not trim: an oversized file is loaded in full, and the excess goes only
        // with the enqueue below.
        ASSERT_EQ(box->pending_count(), r.count);
        test::LogCapture log;
        ASSERT_TRUE(box->enqueue(json{{"event_id", "new"}, {"severity", "P1"}}, "N", {}));

        const auto after = ids(box->pending());
        // A queue below the cap grows by one; any other ends at exactly kCap.
        EXPECT_EQ(after.size(), std::min(r.count + 1, Outbox::kCap));
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < r.count; ++i) {
            const std::string id = "s" + std::to_string(i);
            if (std::find(r.dropped.begin(), r.dropped.end(), id) == r.dropped.end())
                expected.push_back(id);
        }
        // The new entry stays last in every row. In the all-P1 row age decides, so the older s0
        // goes instead of it.
        EXPECT_TRUE(after.back().starts_with("new-"));
        // The survivors keep their order; dropping an entry from the middle must not reshuffle the
        // rest.
        EXPECT_EQ(std::vector<std::string>(after.begin(), after.end() - 1), expected);
        // Each dropped entry loses its frame and gets one warning of its own, also when a single
        // enqueue drops four.
        for (const auto& id : r.dropped) {
            EXPECT_FALSE(fs::exists(tmp.path() / ("kf-" + id + ".jpg"))) << id;
            EXPECT_EQ(1u, log.count("warning vision detect: outbox 超上限，丢弃最旧非 P1 事件 " +
                                    id + "（断网积压保级）"))
                << id;
        }
        EXPECT_TRUE(fs::exists(tmp.path() / "kf-s5.jpg"));
        // The file follows the list.
        EXPECT_EQ(Outbox::open(tmp.path())->pending_count(), after.size());
    }
}

TEST_F(OutboxTest, FramesOfOneEventNeverClash) {
    auto box = Outbox::open(dir());
    // An event that recovers, reopens and recovers again while uploads fail.
    ASSERT_TRUE(box->enqueue(row("e1"), "START", {{"onset", "O1"}}));
    ASSERT_TRUE(box->enqueue(row("e1"), std::nullopt, {{"recovered", "R1"}}));
    ASSERT_TRUE(box->enqueue(row("e1"), std::nullopt, {{"recovered", "R2"}}));
    ASSERT_TRUE(box->enqueue(row("e1"), "AGAIN", {}));
    const auto entries = box->pending();
    ASSERT_EQ(entries.size(), 4u);

    // Takes the first eight characters of the UUID after "e1-", the suffix a frame gets when its
    // plain name is already in use.
    const auto tag = [](const OutboxEntry& e) { return e.entry_id.substr(3, 8); };
    EXPECT_EQ(entries[1].extra_keyframes[0].file, "kf-e1-recovered.jpg");
    // The first recovery, still waiting, holds the plain name, so the second takes a suffix from
    // its own entry id. Reusing the name would replace the picture of an entry not yet uploaded.
    EXPECT_EQ(entries[2].extra_keyframes[0].file, "kf-e1-recovered-" + tag(entries[2]) + ".jpg");
    EXPECT_EQ(entries[3].keyframe_file, "kf-e1-" + tag(entries[3]) + ".jpg");
    // Reading the bytes through each entry's paths shows that no later enqueue wrote over an
    // earlier frame.
    for (const auto& e : entries)
        for (const auto& [role, path] : box->extra_keyframe_paths(e))
            EXPECT_EQ(read_all(path), e.entry_id == entries[1].entry_id   ? "R1"
                                      : e.entry_id == entries[2].entry_id ? "R2"
                                                                          : "O1");
    EXPECT_EQ(read_all(*box->keyframe_path(entries[0])), "START");
    EXPECT_EQ(read_all(*box->keyframe_path(entries[3])), "AGAIN");

    // Acknowledging one entry deletes its own frames only.
    box->ack({entries[1].entry_id});
    EXPECT_FALSE(fs::exists(dir() / "kf-e1-recovered.jpg"));
    EXPECT_EQ(read_all(box->extra_keyframe_paths(entries[2])[0].second), "R2");
    EXPECT_EQ(read_all(dir() / "kf-e1.jpg"), "START");
    // Once its name is free again, a new frame takes the plain name.
    ASSERT_TRUE(box->enqueue(row("e1"), std::nullopt, {{"recovered", "R3"}}));
    EXPECT_EQ(box->pending().back().extra_keyframes[0].file, "kf-e1-recovered.jpg");
}

// All threads use one event id, so they compete for the same plain names. Choosing a name and
// claiming it must act as one step, or two entries would end up with one file.
TEST_F(OutboxTest, ConcurrentEnqueuesOfOneEventKeepTheirOwnFrames) {
    auto box = Outbox::open(dir());
    constexpr int kThreads = 6;
    constexpr int kEach = 15;
    std::vector<std::thread> threads;
    // The thread number is captured by value, because the loop changes t while the threads are
    // running.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Unique content such as "2/7" goes into both the payload and the frames, which
                // lets the check below match each entry with its own pictures.
                const std::string bytes = std::to_string(t) + "/" + std::to_string(i);
                json payload = row("e1");
                payload["bytes"] = bytes;
                EXPECT_TRUE(box->enqueue(payload, bytes, {{"onset", "o" + bytes}}));
            }
        });
    // All threads must have finished before the queue is read and counted.
    for (auto& th : threads) th.join();
    const auto entries = box->pending();
    ASSERT_EQ(entries.size(), std::size_t{kThreads * kEach});
    std::set<std::string> names;
    for (const auto& e : entries) {
        const std::string bytes = e.payload["bytes"];
        ASSERT_TRUE(e.keyframe_file);
        // The insertion reports false for a name seen before. Main and extra names share one set,
        // so the 90 entries must yield 180 different names.
        EXPECT_TRUE(names.insert(*e.keyframe_file).second) << *e.keyframe_file;
        EXPECT_TRUE(names.insert(e.extra_keyframes.at(0).file).second);
        EXPECT_EQ(read_all(*box->keyframe_path(e)), bytes);
        EXPECT_EQ(read_all(box->extra_keyframe_paths(e).at(0).second), "o" + bytes);
    }
    // Each enqueue rewrites the file, so a rewrite from an outdated list would show up here as
    // missing entries.
    EXPECT_EQ(Outbox::open(dir())->pending_count(), entries.size());
}

TEST_F(OutboxTest, AFrameTwoStoredEntriesShareLivesUntilTheLastLeaves) {
    // Files written before names were made unique can share a frame.
    write_all(file(), line("e1", row("e1")) + line("e2", row("e1"), "kf-e1.jpg"));
    write_all(dir() / "kf-e1.jpg", "shared");
    auto box = Outbox::open(dir());
    auto entries = box->pending();
    ASSERT_EQ(ids(entries), (std::vector<std::string>{"e1", "e2"}));
    ASSERT_EQ(entries[1].keyframe_file, "kf-e1.jpg");
    // The entry e2 still names the file, so a frame may be deleted only when no remaining entry
    // refers to it.
    box->ack({"e1"});
    EXPECT_EQ(read_all(dir() / "kf-e1.jpg"), "shared");
    // An unknown id is passed over and does not stop the other ids of the call from being
    // acknowledged.
    box->ack({"e2", "not-there"});
    EXPECT_FALSE(fs::exists(dir() / "kf-e1.jpg"));
    EXPECT_EQ(box->pending_count(), 0u);
}

// The file stops naming an entry before its frames go: when the rewrite
// fails (here outbox.jsonl.new is a folder), the file still lists the entry
// and its frames stay with it, for the ack and for the cap alike.
TEST_F(OutboxTest, FramesOutliveEveryFileThatStillListsTheirEntry) {
    auto box = Outbox::open(dir());
    ASSERT_TRUE(box->enqueue(row("e1"), "ONE", {{"onset", "O1"}}));
    ASSERT_TRUE(box->enqueue(row("e2"), "TWO", {}));
    const auto entries = box->pending();
    // A folder in the place of the temporary file makes every rewrite fail, also for root, whom
    // permission bits would not hold back.
    fs::create_directories(dir() / "outbox.jsonl.new");

    // The entry leaves the list in memory at once although the file cannot follow; its frames wait
    // for the file.
    box->ack({entries[0].entry_id});
    EXPECT_EQ(box->pending_count(), 1u);
    EXPECT_EQ(read_all(dir() / "kf-e1.jpg"), "ONE");
    EXPECT_EQ(read_all(dir() / "kf-e1-onset.jpg"), "O1");
    // A restart at this point would load e1 again and need its frames, which is why they must
    // still be there.
    EXPECT_EQ(ids(Outbox::open(dir())->pending()), ids(entries)) << "the file was not rewritten";

    // Once a rewrite works the frames of the entries it no longer lists go.
    fs::remove(dir() / "outbox.jsonl.new");
    // The successful rewrite also settles the earlier acknowledgement, so the frames of both
    // entries go now.
    box->ack({entries[1].entry_id});
    for (const char* f : {"kf-e1.jpg", "kf-e1-onset.jpg", "kf-e2.jpg"})
        EXPECT_FALSE(fs::exists(dir() / f)) << f;
    EXPECT_EQ(Outbox::open(dir())->pending_count(), 0u);

    // The cap's victim keeps its frame while the file still lists it.
    test::TempDir full;
    seed(full.path(), std::vector<json>(Outbox::kCap, "P2"));
    auto capped = Outbox::open(full.path());
    fs::create_directories(full.path() / "outbox.jsonl.new");
    test::LogCapture log;
    // An enqueue without a working rewrite still succeeds: the row is kept in memory, and its
    // frame was written separately.
    ASSERT_TRUE(capped->enqueue(row("new"), "N", {}));
    EXPECT_EQ(capped->pending_count(), Outbox::kCap);
    EXPECT_TRUE(fs::exists(full.path() / "kf-s0.jpg"));
}

// An open event's updates keep one waiting entry: a new update replaces the
// event's waiting update while that is the event's newest entry, taking its
// attempts and delayed mark; starts, recoveries, their frames and other
// events' entries stay.
TEST_F(OutboxTest, AnUpdateReplacesTheEventsWaitingUpdate) {
    auto box = Outbox::open(dir());
    // An update carries no frames and a counter in its detail, so the surviving version can be
    // recognised.
    auto update = [&](const std::string& id, int n) {
        json r = row(id);
        r["detail"] = json{{"outage_s", n}};
        ASSERT_TRUE(box->enqueue(std::move(r), std::nullopt, {}, OutboxKind::Update));
    };
    // Shows the queue as "event:counter", with "-" for rows that have no detail, which are the
    // starts and recoveries here.
    auto outages = [&] {
        std::vector<std::string> out;
        for (const auto& e : box->pending())
            out.push_back(e.payload.at("event_id").get<std::string>() + ":" +
                          (e.payload.contains("detail")
                               ? std::to_string(e.payload.at("detail").at("outage_s").get<int>())
                               : std::string("-")));
        return out;
    };
    ASSERT_TRUE(box->enqueue(row("e1"), "START", {{"onset", "O1"}}));
    update("e1", 1);
    update("e2", 1);
    // Index 1 is e1's update, behind its start. The failed attempt recorded here must outlast the
    // replacements below.
    box->bump_attempts({box->pending()[1].entry_id});
    for (int n = 2; n <= 22; ++n) update("e1", n);
    // The replacement moves to the end: e1:1 stood before e2:1, but e1:22 comes after it. An entry
    // of another event in between does not prevent replacing.
    EXPECT_EQ(outages(), (std::vector<std::string>{"e1:-", "e2:1", "e1:22"}));
    const auto waiting = box->pending();
    // The count has passed through 21 replacements unchanged; starting again from 0 would hide
    // that the upload already failed once.
    EXPECT_EQ(waiting[2].attempts, 1u);
    EXPECT_EQ(waiting[2].payload.value("delayed", false), true);
    EXPECT_EQ(read_all(dir() / "kf-e1.jpg"), "START");
    EXPECT_EQ(read_all(dir() / "kf-e1-onset.jpg"), "O1");

    // A recovery after the update: the next update (a reopened event) does
    // not jump over it.
    ASSERT_TRUE(box->enqueue(row("e1"), std::nullopt, {{"recovered", "R"}}));
    // The event's newest entry is now the recovery, so 30 is appended behind it; 31 then finds 30
    // as the newest and replaces it.
    update("e1", 30);
    update("e1", 31);
    EXPECT_EQ(outages(), (std::vector<std::string>{"e1:-", "e2:1", "e1:22", "e1:-", "e1:31"}));
    EXPECT_EQ(read_all(dir() / "kf-e1-recovered.jpg"), "R");
    EXPECT_EQ(Outbox::open(dir())->pending_count(), 5u) << "the file follows the list";

    // Rows of other kinds never replace anything.
    ASSERT_TRUE(box->enqueue(row("e2"), std::nullopt, {}));
    ASSERT_TRUE(box->enqueue(row("e2"), std::nullopt, {}));
    // Five entries plus two. Without the Update kind, two identical rows in a row are both kept.
    EXPECT_EQ(box->pending_count(), 7u);
}

// Opening deletes frames and unfinished frame files that no entry names, but only old ones
// directly in the folder whose names look like frames.
TEST_F(OutboxTest, OpenSweepsFramesNoEntryNames) {
    write_all(file(), line("held", row("held")));
    // The flag tells whether the file must survive. The kept ones cover a frame in use, names
    // without the "kf-" prefix, and a "kf-" name that is no picture.
    const std::vector<std::pair<std::string, bool>> files = {
        {"kf-held.jpg", true},   {"kf-orphan.jpg", false},     {"kf-orphan-onset.jpg", false},
        {"kf-x.jpg.new", false}, {"detect-paused.json", true}, {"abc.mp4", true},
        {"kf-notes.txt", true},
    };
    // Two minutes is past the one-minute grace, so age protects none of the files in the list.
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const auto& [name, kept] : files) {
        write_all(dir() / name, "x");
        fs::last_write_time(dir() / name, old);
    }
    // Written in the last minute: maybe another process's enqueue in flight
    // (a second instance yielding to this one opens the folder too).
    write_all(dir() / "kf-fresh.jpg", "x");
    write_all(dir() / "kf-fresh-onset.jpg.new", "x");
    fs::create_directories(dir() / "kf-dir.jpg");
    fs::create_directories(dir() / "clips");
    write_all(dir() / "clips" / "kf-deep.jpg", "x");
    // Made old as well, so this file survives only because the sweep does not descend into
    // subfolders.
    fs::last_write_time(dir() / "clips" / "kf-deep.jpg", old);

    auto box = Outbox::open(dir());
    EXPECT_EQ(box->pending_count(), 1u);
    for (const auto& [name, kept] : files) EXPECT_EQ(fs::exists(dir() / name), kept) << name;
    EXPECT_TRUE(fs::exists(dir() / "kf-fresh.jpg"));
    EXPECT_TRUE(fs::exists(dir() / "kf-fresh-onset.jpg.new"));
    EXPECT_TRUE(fs::is_directory(dir() / "kf-dir.jpg"));
    EXPECT_TRUE(fs::exists(dir() / "clips" / "kf-deep.jpg"));
}

// Frames must reach the disk or the enqueue fails, while a row alone may live in memory. The error
// text tells whether the main or an extra frame could not be written.
TEST_F(OutboxTest, AMissingFolderIsAnEmptyOutboxAndFramesFail) {
    auto box = Outbox::open(dir() / "absent");
    EXPECT_EQ(box->pending_count(), 0u);
    auto r = box->enqueue(row("e1"), "M", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("关键帧落盘失败: ")) << r.error();
    r = box->enqueue(row("e1"), std::nullopt, {{"onset", "O"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("附加关键帧落盘失败: ")) << r.error();
    // A failed enqueue leaves no entry behind; otherwise the queue would hold a row whose frames
    // do not exist.
    EXPECT_EQ(box->pending_count(), 0u);
    // Without frames the entry lives in memory.
    EXPECT_TRUE(box->enqueue(row("e1"), std::nullopt, {}));
    EXPECT_EQ(box->pending_count(), 1u);
}

// Runs as the unprivileged user (root writes anywhere): see ReadOnlyFolder.
TEST(DISABLED_OutboxAsOtherUser, ReadOnlyFolder) {
    // The parent test below passes the folder in this variable. The DISABLED_ prefix keeps an
    // ordinary run from starting this test without it.
    const char* d = std::getenv("PLENWARTH_OUTBOX_RO_DIR");
    ASSERT_NE(d, nullptr);
    const fs::path dir = d;
    auto box = Outbox::open(dir);
    // The entry "old" stored by the parent loads, since reading needs no write permission.
    ASSERT_EQ(box->pending_count(), 1u);
    auto r = box->enqueue(row("e1"), "M", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("关键帧落盘失败: ")) << r.error();
    r = box->enqueue(row("e2"), std::nullopt, {{"before", "B"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("附加关键帧落盘失败: ")) << r.error();
    ASSERT_TRUE(box->enqueue(row("e3"), std::nullopt, {}));
    const auto entries = box->pending();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[1].entry_id.starts_with("e3-"));
}

// The parent half: it prepares the folder, starts this same program as nobody with only the
// disabled test selected, and then checks that the folder is unchanged.
TEST_F(OutboxTest, ReadOnlyFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a part as another user";
    if (::access("/usr/sbin/runuser", X_OK) != 0 && ::access("/sbin/runuser", X_OK) != 0)
        GTEST_SKIP() << "runuser is missing";
    // A folder the other user may read and enter but not write.
    test::TempDir outer;
    ::chmod(outer.path().c_str(), 0755);
    const fs::path ro = outer.path() / "vision-detect";
    fs::create_directories(ro);
    // Kept as text to compare with the stored file after the child has run.
    const std::string before = line("old", row("old"));
    write_all(ro / "outbox.jsonl", before);
    write_all(ro / "kf-old.jpg", "f");
    ::chmod((ro / "outbox.jsonl").c_str(), 0644);
    ::chmod((ro / "kf-old.jpg").c_str(), 0644);
    ::chmod(ro.c_str(), 0555);

    // The link leads to the running test binary, so the child executes the same build.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The test program, its libraries and folders must be readable by the
    // other user; a build tree that is not is no fault of the outbox.
    if (::access(self.c_str(), R_OK | X_OK) != 0) GTEST_SKIP();
    // The shell opens the log before runuser changes the user, so the child's output can go into a
    // folder nobody may not write.
    const std::string cmd = "runuser -u nobody -- env PLENWARTH_OUTBOX_RO_DIR='" + ro.string() +
                            "' '" + self +
                            "' --gtest_also_run_disabled_tests"
                            " --gtest_filter=DISABLED_OutboxAsOtherUser.ReadOnlyFolder"
                            " > '" +
                            (outer.path() / "child.log").string() + "' 2>&1";
    const int status = std::system(cmd.c_str());
    const std::string log = read_all(outer.path() / "child.log");
    // Without a "RUN" line the child never reached the test, so the refusal concerns starting the
    // program. Once the line is there, a failure counts against the outbox.
    if (log.find("Permission denied") != std::string::npos &&
        log.find("[ RUN      ]") == std::string::npos)
        GTEST_SKIP() << "the test program is not runnable as nobody: " << log;
    // std::system returns a wait status, not an exit code, so it has to be unpacked; a child ended
    // by a signal fails the first half.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    // A filter that matches no test also exits with 0, so the passed test has to be seen in the
    // log.
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
    // The stored file is as it was, and nothing was left beside it.
    EXPECT_EQ(read_all(ro / "outbox.jsonl"), before);
    // The failed enqueue of e1 must not leave a partial frame, and the frameless row must not
    // leave a temporary queue file.
    EXPECT_EQ(fs::exists(ro / "kf-e1.jpg"), false);
    EXPECT_EQ(fs::exists(ro / "outbox.jsonl.new"), false);
    ::chmod(ro.c_str(), 0700);
}

}  // namespace
}  // namespace plenwarth

// The writers of the offline queues: the locked read-change-rewrite cycle,
// the quarantine of unreadable lines, the dead letters, and the promise that
// no line is lost (an unreadable file is refused, a failed quarantine keeps
// its lines in the queue).
#include "dimensioning/dim_queue.hpp"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/json_io.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::dimensioning {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

QueueEntry entry(std::string ref, unsigned attempts = 1) {
    return {std::move(ref), ojson::parse(R"({"b":1,"a":2})"), "2025-03-01T08:00:00+00:00", attempts,
            std::nullopt};
}

EvidenceQueueEntry evidence_entry(std::string ref) {
    return {std::move(ref),
            "t",
            0,
            {{"rgb", "https://u/1", "k", "AA==", true}, {"depth", "", "", "AQ==", false}}};
}

std::vector<std::string> refs(const std::vector<QueueEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.client_ref);
    return out;
}

class QueueWriters : public ::testing::Test {
protected:
    test::TempDir tmp_;
    fs::path q_ = tmp_.path() / "dimensioning-queue.jsonl";
    fs::path bad_ = tmp_.path() / "dimensioning-queue.bad.jsonl";
    fs::path ev_ = tmp_.path() / "dimensioning-evidence-queue.jsonl";
    fs::path ev_bad_ = tmp_.path() / "dimensioning-evidence-queue.bad.jsonl";
};

TEST_F(QueueWriters, AppendWritesDeclaredOrderAndCreatesThePrivateFile) {
    QueueEntry with_pictures = entry("b", 2);
    with_pictures.evidence = EvidenceJpegsB64{"AA==", std::nullopt, "AQ=="};
    ASSERT_TRUE(queue_append(q_, entry("a")));
    ASSERT_TRUE(queue_append(q_, with_pictures));
    EXPECT_EQ(slurp(q_),
              "{\"client_ref\":\"a\",\"payload\":{\"b\":1,\"a\":2},\"queued_at\":"
              "\"2025-03-01T08:00:00+00:00\",\"attempts\":1,\"evidence\":null}\n"
              "{\"client_ref\":\"b\",\"payload\":{\"b\":1,\"a\":2},\"queued_at\":"
              "\"2025-03-01T08:00:00+00:00\",\"attempts\":2,"
              "\"evidence\":{\"rgb\":\"AA==\",\"depth\":null,\"station\":\"AQ==\"}}\n");
    EXPECT_EQ(fs::status(q_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(tmp_.path() / "dimensioning-queue.jsonl.tmp"));
    EXPECT_EQ(queue_load(q_)[1], with_pictures);
}

TEST_F(QueueWriters, ChangesByReference) {
    for (const char* r : {"a", "b", "a", "c"}) ASSERT_TRUE(queue_append(q_, entry(r)));
    queue_bump_attempts(q_, "a");
    auto list = queue_load(q_);
    EXPECT_EQ(refs(list), (std::vector<std::string>{"b", "a", "c", "a"}))
        << "the bumped entry moves behind the others";
    EXPECT_EQ(list[3].attempts, 2u) << "only the first match";
    EXPECT_EQ(list[1].attempts, 1u);
    const std::string a_line = rec::to_json(entry("a")).dump();
    EXPECT_EQ(
        slurp(q_).substr(0, a_line.size() * 2 + 2),
        "#" + std::string(a_line.size() - 1, ' ') + "\n" + rec::to_json(entry("b")).dump() + "\n")
        << "the bump blanks the old line and leaves the others where they are";
    EXPECT_EQ(queue_remove_refs(q_, {"zz"}), 4u) << "unknown refs leave the entries";
    EXPECT_EQ(queue_remove_refs(q_, {"a", "c"}), 1u) << "every match goes";
    EXPECT_EQ(refs(queue_load(q_)), (std::vector<std::string>{"b"}));

    // Bumping an unknown ref changes nothing; a compaction drops the blank lines.
    write(q_, "\n" + slurp(q_) + "\r\n  \n");
    const std::string blanks = slurp(q_);
    queue_bump_attempts(q_, "nobody");
    EXPECT_EQ(slurp(q_), blanks);
    ASSERT_TRUE(queue_compact(q_));
    const std::string after = slurp(q_);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(bad_)) << "blank lines are not unreadable";

    {
        std::lock_guard lock(queue_lock(q_));
        ASSERT_TRUE(queue_rewrite(q_, {}));
    }
    EXPECT_TRUE(fs::exists(q_));
    EXPECT_EQ(slurp(q_), "");
}

TEST_F(QueueWriters, UnreadableLinesMoveToTheQuarantineOnce) {
    test::LogCapture log;
    // "\xff" is not UTF-8: it spoils its own line only.
    write(q_, "not json\n" + rec::to_json(entry("a")).dump() +
                  "\n{\"client_ref\":\"\xff\",\"payload\":1,\"queued_at\":\"t\"}\n");
    EXPECT_EQ(queue_count(q_), 1u);
    EXPECT_EQ(queue_bad_count(q_), 2u);
    // An append rewrites nothing: the lines stay until the next compaction.
    ASSERT_TRUE(queue_append(q_, entry("b")));
    EXPECT_EQ(refs(queue_load(q_)), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(fs::exists(bad_));
    EXPECT_EQ(queue_bad_count(q_), 2u);
    queue_bump_attempts(q_, "nobody");
    EXPECT_FALSE(fs::exists(bad_)) << "a bump writes two lines, no more";
    ASSERT_TRUE(queue_compact(q_));
    EXPECT_EQ(refs(queue_load(q_)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(slurp(bad_),
              "not json\n{\"client_ref\":\"\xff\",\"payload\":1,\"queued_at\":\"t\"}\n");
    EXPECT_EQ(queue_bad_count(q_), 2u) << "counted once, before and after the move";
    EXPECT_EQ(log.count("warning 量方队列发现 2 行损坏记录，已转存隔离文件 " + bad_.string()), 1u);
    ASSERT_EQ(queue_remove_refs(q_, {"zz"}), 2u);
    EXPECT_EQ(queue_bad_count(q_), 2u);
}

TEST_F(QueueWriters, AppendAddsOneLineWithoutRewriting) {
    ASSERT_TRUE(queue_append(q_, entry("a")));
    struct stat before {};
    ASSERT_EQ(::stat(q_.c_str(), &before), 0);
    ASSERT_TRUE(queue_append(q_, entry("b")));
    struct stat after {};
    ASSERT_EQ(::stat(q_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, appended to";
    EXPECT_FALSE(fs::exists(tmp_.path() / "dimensioning-queue.jsonl.tmp"));

    // A last line torn by a crash (no LF) is cut: the next line takes its place.
    const std::string line_c = rec::to_json(entry("c")).dump();
    const std::string whole = slurp(q_);
    write(q_, whole + line_c.substr(0, 20));
    ASSERT_TRUE(queue_append(q_, entry("d")));
    EXPECT_EQ(refs(queue_load(q_)), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(queue_bad_count(q_), 0u);
    EXPECT_EQ(slurp(q_), whole + rec::to_json(entry("d")).dump() + "\n");

    // A queue that is a folder cannot be appended to.
    const fs::path folder = tmp_.path() / "sub" / "dimensioning-queue.jsonl";
    fs::create_directories(folder);
    const auto refused = queue_append(folder, entry("e"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("写入量方队列失败：")) << refused.error();
}

// The count, the bad-line count and queue_find check lines without building
// them; they must agree with the reader on every kind of line.
TEST_F(QueueWriters, CheapChecksAgreeWithTheReader) {
    const std::string pic(3000, 'Q');
    const std::string long_ref(300, 'r');
    std::string deep = "1";
    for (int i = 0; i < 127; ++i) deep = "[" + deep + "]";  // 128 levels deep in all
    const std::string head = R"({"client_ref":"x","payload":)";
    const std::string tail = R"(,"queued_at":"t")";
    // A line whose payload is 1 and that ends with `more`.
    const auto with = [&](const std::string& more) { return head + "1" + tail + more + "}"; };
    const std::pair<std::string, bool> rows[] = {
        {head + "{}" + tail + "}", true},
        {head + "null" + tail + "}", true},
        {R"({"queued_at":"t","payload":[1,{"a":"b"}],"client_ref":"x"})", true},
        {with(R"(,"evidence":{"rgb":")" + pic + R"(","depth":null,"station":")" + pic +
              R"(","extra":[1]})"),
         true},
        {with(R"(,"evidence":{})"), true},
        {with(R"(,"evidence":null,"attempts":4294967295)"), true},
        {with(R"(,"other":{"client_ref":1},"x":")" + pic + R"(")"), true},
        {head + deep + tail + "}", true},
        {R"({"client_ref":")" + long_ref + R"(","payload":")" + pic + R"(","queued_at":"t"})",
         true},
        {R"({"client_ref":"\u0078","payload":"é)" + pic + R"(","queued_at":"t"})", true},
        {with(R"(,"attempts":4294967296)"), false},
        {with(R"(,"attempts":-1)"), false},
        {with(R"(,"attempts":1.0)"), false},
        {with(R"(,"attempts":"1")"), false},
        {with(R"(,"evidence":[])"), false},
        {with(R"(,"evidence":")" + pic + R"(")"), false},
        {with(R"(,"evidence":{"rgb":1})"), false},
        {with(R"(,"evidence":{"rgb":[")" + pic + R"("]})"), false},
        {with(R"(,"evidence":{"rgb":"a","rgb":null})"), false},
        {with(R"(,"client_ref":"y")"), false},
        {R"({"client_ref":"x","queued_at":"t"})", false},
        {R"({"client_ref":5,"payload":1,"queued_at":"t"})", false},
        {R"({"client_ref":"x","payload":1,"queued_at":{}})", false},
        {head + "[" + deep + "]" + tail + "}", false},
        {with("") + " x", false},
        {head + R"(")" + pic + tail + "}", false},
        {head + R"(")" + pic + "\xff" + R"(")" + tail + "}", false},
        {"[" + with("") + "]", false},
        {R"(")" + pic + R"(")", false},
        {"12", false},
    };
    for (const auto& [line, readable] : rows) {
        write(q_, line + "\n" + rec::to_json(entry("ok")).dump() + "\n");
        const auto raw = queue_load_raw(q_);
        ASSERT_EQ(raw.entries.size(), readable ? 2u : 1u) << line.substr(0, 200);
        EXPECT_EQ(queue_count(q_), raw.entries.size()) << line.substr(0, 200);
        EXPECT_EQ(queue_bad_count(q_), raw.unreadable.size()) << line.substr(0, 200);
        const std::string ref = readable ? raw.entries[0].client_ref : "x";
        const auto found = queue_find(q_, ref);
        EXPECT_EQ(found.has_value(), readable) << line.substr(0, 200);
        if (found) EXPECT_EQ(*found, raw.entries[0]) << line.substr(0, 200);
        EXPECT_EQ(queue_find(q_, "ok"), raw.entries.back());
        // A rewrite keeps what reads, as it is, and sets the rest aside.
        ASSERT_EQ(queue_remove_refs(q_, {"ok"}), readable ? 1u : 0u);
        EXPECT_EQ(slurp(q_), readable ? line + "\n" : "") << line.substr(0, 200);
        fs::remove(bad_);
    }
    EXPECT_EQ(queue_find(q_, "missing"), std::nullopt);
}

TEST_F(QueueWriters, FailedQuarantineKeepsTheLinesInTheQueue) {
    test::LogCapture log;
    fs::create_directories(bad_);  // cannot be opened for appending
    write(q_, "not json\n");
    ASSERT_TRUE(queue_append(q_, entry("a")));
    ASSERT_EQ(queue_remove_refs(q_, {"zz"}), 1u);
    EXPECT_EQ(slurp(q_).substr(0, 9), "not json\n");
    EXPECT_EQ(refs(queue_load(q_)), (std::vector<std::string>{"a"}));
    EXPECT_EQ(log.count("error 量方队列坏行隔离文件打开失败："), 1u);

    fs::create_directories(ev_bad_);
    write(ev_, "junk\n");
    ASSERT_TRUE(evidence_queue_append(ev_, evidence_entry("e")));
    EXPECT_EQ(slurp(ev_).substr(0, 5), "junk\n");
    {
        std::lock_guard lock(evidence_queue_lock(ev_));
        ASSERT_TRUE(evidence_queue_rewrite(ev_, {}));
    }
    EXPECT_EQ(slurp(ev_), "junk\n") << "the rewrite keeps what it could not set aside";
}

TEST_F(QueueWriters, EvidenceQueueSetsUnreadableLinesAsideOnRewrites) {
    test::LogCapture log;
    write(ev_, "junk 1\n");
    // An append rewrites nothing: the line stays until the next rewrite.
    ASSERT_TRUE(evidence_queue_append(ev_, evidence_entry("e1")));
    EXPECT_FALSE(fs::exists(ev_bad_));
    write(ev_, slurp(ev_) + "junk 2\n");
    {
        std::lock_guard lock(evidence_queue_lock(ev_));
        ASSERT_TRUE(evidence_queue_rewrite(ev_, {evidence_entry("e2")}));
    }
    EXPECT_EQ(slurp(ev_bad_), "junk 1\njunk 2\n");
    const auto raw = evidence_queue_load_raw(ev_);
    ASSERT_EQ(raw.entries.size(), 1u);
    EXPECT_EQ(raw.entries[0], evidence_entry("e2"));
    EXPECT_TRUE(raw.unreadable.empty());
    EXPECT_EQ(log.count("warning 证据队列发现 2 行损坏记录，已转存隔离文件"), 1u);

    // The compaction sets them aside too.
    write(ev_, slurp(ev_) + "junk 3\n");
    ASSERT_TRUE(evidence_queue_compact(ev_));
    EXPECT_EQ(slurp(ev_bad_), "junk 1\njunk 2\njunk 3\n");
    EXPECT_EQ(slurp(ev_), rec::to_json(evidence_entry("e2")).dump() + "\n");
}

TEST_F(QueueWriters, FailedRewritesLeaveTheFile) {
    ASSERT_TRUE(queue_append(q_, entry("a")));
    ASSERT_TRUE(evidence_queue_append(ev_, evidence_entry("e")));
    const std::string before = slurp(q_), ev_before = slurp(ev_);

    fs::create_directories(tmp_.path() / "dimensioning-queue.jsonl.tmp");
    fs::create_directories(tmp_.path() / "dimensioning-evidence-queue.jsonl.tmp");
    ASSERT_TRUE(queue_append(q_, entry("b"))) << "an append writes no temporary file";
    const std::string appended = slurp(q_);
    ASSERT_EQ(appended, before + rec::to_json(entry("b")).dump() + "\n");
    const auto removed = queue_remove_refs(q_, {"a"});
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().starts_with("写入量方队列失败：")) << removed.error();
    ASSERT_TRUE(evidence_queue_append(ev_, evidence_entry("f")))
        << "an evidence append writes no temporary file either";
    const std::string ev_appended = slurp(ev_);
    ASSERT_EQ(ev_appended, ev_before + rec::to_json(evidence_entry("f")).dump() + "\n");
    const auto ev_compacted = evidence_queue_compact(ev_);
    ASSERT_FALSE(ev_compacted);
    EXPECT_TRUE(ev_compacted.error().starts_with("写入证据队列失败：")) << ev_compacted.error();
    {
        test::LogCapture log;
        queue_bump_attempts(q_, "a");
        EXPECT_EQ(log.count("error 量方队列 attempts 写回失败"), 0u)
            << "a bump writes no temporary file";
    }
    EXPECT_EQ(refs(queue_load(q_)), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(slurp(ev_), ev_appended);

    // A rename that cannot replace a folder standing at the path.
    const fs::path dir = tmp_.path() / "sub";
    fs::create_directories(dir / "dimensioning-queue.jsonl" / "inside");
    fs::create_directories(dir / "dimensioning-evidence-queue.jsonl" / "inside");
    std::lock_guard lock(queue_lock(dir / "dimensioning-queue.jsonl"));
    const auto replaced = queue_rewrite(dir / "dimensioning-queue.jsonl", {entry("a")});
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().starts_with("替换量方队列失败：")) << replaced.error();
    const auto ev_replaced = evidence_queue_rewrite(dir / "dimensioning-evidence-queue.jsonl", {});
    ASSERT_FALSE(ev_replaced);
    EXPECT_TRUE(ev_replaced.error().starts_with("写入证据队列失败："))
        << "the folder cannot be read";
}

TEST_F(QueueWriters, EntryThatIsNotJsonWritesNothing) {
    ASSERT_TRUE(queue_append(q_, entry("a")));
    const std::string before = slurp(q_);
    QueueEntry bad = entry("b");
    bad.payload = ojson("\xff\xfe");
    const auto r = queue_append(q_, bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("UTF-8"), std::string::npos) << r.error();
    EXPECT_EQ(slurp(q_), before);
}

// A queue file another user owns (0600) cannot be read by this one: a writer
// must refuse rather than take it for an empty queue and replace it.
TEST_F(QueueWriters, FileThatCannotBeReadIsNeverReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    fs::permissions(tmp_.path(), fs::perms::all);
    ASSERT_TRUE(queue_append(q_, entry("a")));
    ASSERT_TRUE(evidence_queue_append(ev_, evidence_entry("e")));
    const std::string before = slurp(q_), ev_before = slurp(ev_);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        std::string said;
        const auto a = queue_append(q_, entry("b"));
        said += (a ? std::string("ok") : a.error()) + "\n";
        const auto e = evidence_queue_append(ev_, evidence_entry("f"));
        said += (e ? std::string("ok") : e.error()) + "\n";
        said += std::to_string(queue_count(q_)) + "\n";
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, n);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(said, "写入量方队列失败：Permission denied\n写入证据队列失败：Permission denied\n0\n")
        << "loads and counts may read it as empty";
    EXPECT_EQ(slurp(q_), before);
    EXPECT_EQ(slurp(ev_), ev_before);
}

TEST_F(QueueWriters, DeadLetters) {
    test::LogCapture log;
    QueueEntry e = entry("a", 7);
    e.evidence = EvidenceJpegsB64{"AA==", {}, {}};
    deadletter_append(q_, e, "云端拒收（HTTP 403 Forbidden，unknown）");
    EXPECT_EQ(
        slurp(tmp_.path() / "dimensioning-deadletter.jsonl"),
        "{\"client_ref\":\"a\",\"payload\":{\"b\":1,\"a\":2},\"queued_at\":"
        "\"2025-03-01T08:00:00+00:00\",\"reason\":\"云端拒收（HTTP 403 Forbidden，unknown）\"}\n");
    EXPECT_EQ(deadletter_first_reason(q_), "云端拒收（HTTP 403 Forbidden，unknown）");
    EXPECT_EQ(log.count("warning 量方补传死信隔离：client_ref=a 原因=云端拒收"), 1u);

    evidence_deadletter_append(ev_, evidence_entry("e"), "evidence_upload_url_expired");
    EXPECT_EQ(slurp(tmp_.path() / "dimensioning-evidence-deadletter.jsonl"),
              "{\"client_ref\":\"e\",\"kinds\":[\"rgb\",\"depth\"],\"queued_at\":\"t\","
              "\"reason\":\"evidence_upload_url_expired\"}\n")
        << "uploaded items are listed too; no picture bytes";

    // A dead-letter file that cannot be opened is logged, and the warning still comes.
    const fs::path dir = tmp_.path() / "sub";
    fs::create_directories(dir / "dimensioning-deadletter.jsonl");
    deadletter_append(dir / "dimensioning-queue.jsonl", e, "r");
    EXPECT_EQ(log.count("error 量方死信文件打开失败："), 1u);
    EXPECT_EQ(log.count("warning 量方补传死信隔离：client_ref=a 原因=r"), 1u);
}

TEST_F(QueueWriters, ConcurrentAppendsLoseNothing) {
    constexpr int kThreads = 8, kEach = 4;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i)
                    ASSERT_TRUE(
                        queue_append(q_, entry(std::to_string(t) + "-" + std::to_string(i))));
            });
    }
    const auto list = queue_load(q_);
    ASSERT_EQ(list.size(), std::size_t{kThreads * kEach});
    // Each thread's entries keep their order.
    for (int t = 0; t < kThreads; ++t) {
        int next = 0;
        for (const auto& e : list)
            if (e.client_ref.starts_with(std::to_string(t) + "-")) {
                EXPECT_EQ(e.client_ref, std::to_string(t) + "-" + std::to_string(next++));
            }
        EXPECT_EQ(next, kEach);
    }
}

}  // namespace
}  // namespace plenwarth::dimensioning

namespace plenwarth::dimensioning {
namespace {

std::uint64_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// What a flush pass uses: entries streamed one by one, delivered lines taken
// out in place (the file stays, the counts follow), the next rewrite drops
// the blank space; a line whose file was replaced meanwhile still goes.
TEST_F(QueueWriters, StreamedLinesTakenOutInPlace) {
    for (const char* ref : {"a", "b", "c", "d"}) ASSERT_TRUE(queue_append(q_, entry(ref)));
    write(q_, slurp(q_) + "not json\n");
    std::vector<QueuedEntry> streamed;
    ASSERT_TRUE(queue_stream(q_, [&](QueuedEntry&& e) {
        streamed.push_back(std::move(e));
        return true;
    }));
    ASSERT_EQ(streamed.size(), 4u);
    EXPECT_EQ(streamed[1].entry, entry("b"));
    const auto size = fs::file_size(q_);
    const auto ino = inode(q_);

    ASSERT_EQ(queue_count(q_), 4u);
    ASSERT_TRUE(queue_take_line(q_, streamed[1]));
    ASSERT_TRUE(queue_take_line(q_, streamed[3]));
    EXPECT_EQ(inode(q_), ino) << "taken in place, not rewritten";
    EXPECT_EQ(fs::file_size(q_), size);
    EXPECT_EQ(queue_count(q_), 2u);
    EXPECT_EQ(queue_bad_count(q_), 1u) << "a taken line is blank, not unreadable";
    EXPECT_EQ(refs(queue_load(q_)), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(queue_find(q_, "b"), std::nullopt);
    // Taking a line twice, or one the file no longer holds, changes nothing else.
    ASSERT_TRUE(queue_take_line(q_, streamed[1]));
    EXPECT_EQ(refs(queue_load(q_)), (std::vector<std::string>{"a", "c"}));

    // The file replaced meanwhile (same lines, new inode): the whole cycle.
    ASSERT_EQ(queue_remove_refs(q_, {}), 2u);
    EXPECT_EQ(queue_load_raw(q_).unreadable.size(), 0u) << "set aside by the rewrite";
    EXPECT_LT(fs::file_size(q_), size) << "the blank lines left";
    ASSERT_TRUE(queue_take_line(q_, streamed[2]));
    EXPECT_EQ(refs(queue_load(q_)), (std::vector<std::string>{"a"}));
    EXPECT_EQ(queue_count(q_), 1u);

    // Lines appended after the stream began wait for the next one.
    std::vector<std::string> seen;
    ASSERT_TRUE(queue_stream(q_, [&](QueuedEntry&& e) {
        seen.push_back(e.entry.client_ref);
        if (seen.size() == 1) EXPECT_TRUE(queue_append(q_, entry("late")));
        return true;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
}

// The kept counts never outlive a change made behind the station's back,
// also one of the same size made within the same tick of the file clock.
TEST_F(QueueWriters, KeptCountsFollowChangesMadeElsewhere) {
    const std::string one = R"({"client_ref":"a","payload":{},"queued_at":"t"})";
    const std::string bad_same = R"({"client_ref":"a","payload":{},"queued_at":777})";
    ASSERT_EQ(one.size(), bad_same.size());
    for (int round = 0; round < 50; ++round) {
        write(q_, one + "\n" + one + "\n");
        ASSERT_EQ(queue_count(q_), 2u);
        write(q_, one + "\n" + bad_same + "\n");  // in place, same size
        ASSERT_EQ(queue_count(q_), 1u) << round;
        ASSERT_EQ(queue_bad_count(q_), 1u) << round;
        ASSERT_TRUE(queue_append(q_, entry("x")));
        ASSERT_EQ(queue_count(q_), 2u);
        fs::remove(q_);
        ASSERT_EQ(queue_count(q_), 0u);
    }
}

// An evidence entry as the flush keeps it: one picture of `pic` Base64 text.
EvidenceQueueEntry evidence_with(std::string ref, const std::string& pic, bool uploaded = false) {
    return {std::move(ref), "t", 0, {{"rgb", "https://u/1", "k", pic, uploaded}}};
}

std::vector<std::string> evidence_refs(const fs::path& ev) {
    std::vector<std::string> out;
    for (const auto& e : evidence_queue_load_raw(ev).entries) out.push_back(e.client_ref);
    return out;
}

// An evidence append adds its line to the file it finds, never rewriting it,
// and the count follows without the unreadable lines.
TEST_F(QueueWriters, EvidenceAppendAddsOneLineWithoutRewriting) {
    const std::string pic(5000, 'P');
    ASSERT_TRUE(evidence_queue_append(ev_, evidence_with("a", pic)));
    EXPECT_EQ(fs::status(ev_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    write(ev_, slurp(ev_) + "junk\n");
    const std::string before = slurp(ev_);
    const auto ino = inode(ev_);
    for (const char* ref : {"b", "c"})
        ASSERT_TRUE(evidence_queue_append(ev_, evidence_with(ref, pic)));
    EXPECT_EQ(inode(ev_), ino) << "the same file, appended to";
    EXPECT_EQ(slurp(ev_), before + rec::to_json(evidence_with("b", pic)).dump() + "\n" +
                              rec::to_json(evidence_with("c", pic)).dump() + "\n")
        << "the lines before are left as they are, the unreadable one included";
    EXPECT_FALSE(fs::exists(ev_bad_));
    EXPECT_FALSE(fs::exists(tmp_.path() / "dimensioning-evidence-queue.jsonl.tmp"));
    EXPECT_EQ(evidence_queue_count(ev_), 3u);

    // A last line torn by a crash (no LF): the next line stands on its own.
    const std::string line_d = rec::to_json(evidence_with("d", pic)).dump();
    write(ev_, slurp(ev_) + line_d.substr(0, 40));
    EXPECT_EQ(evidence_queue_count(ev_), 3u) << "a change made elsewhere is counted anew";
    ASSERT_TRUE(evidence_queue_append(ev_, evidence_with("e", pic)));
    EXPECT_EQ(evidence_refs(ev_), (std::vector<std::string>{"a", "b", "c", "e"}));
    EXPECT_EQ(evidence_queue_count(ev_), 4u);

    const fs::path folder = tmp_.path() / "sub" / "dimensioning-evidence-queue.jsonl";
    fs::create_directories(folder);
    const auto refused = evidence_queue_append(folder, evidence_with("f", pic));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("写入证据队列失败：")) << refused.error();
    EXPECT_EQ(evidence_queue_count(folder), 0u);
}

// The evidence count checks each line without its pictures; it must agree
// with the reader on every kind of line, before and after its counts are kept.
TEST_F(QueueWriters, EvidenceCountAgreesWithTheReader) {
    const std::string pic(3000, 'Q');
    const std::string ok = rec::to_json(evidence_with("ok", "AA==")).dump();
    const auto item = [&](const std::string& more) {
        return R"({"kind":"rgb","jpeg_b64":")" + pic + R"(")" + more + "}";
    };
    const auto with = [&](const std::string& items, const std::string& more = "") {
        return R"({"client_ref":"x","queued_at":"t","items":[)" + items + "]" + more + "}";
    };
    const std::pair<std::string, bool> rows[] = {
        {with(item("")), true},
        {with(""), true},
        {with(item(R"(,"upload_url":"https://u","key":"k","uploaded":true,"extra":")" + pic +
                   R"(")") +
              "," + item("")),
         true},
        {with(item(""), R"(,"expires_at_unix":-5,"other":[1,2])"), true},
        {with(item(""), R"(,"expires_at_unix":9223372036854775807)"), true},
        {R"({"client_ref":")" + std::string(300, 'r') + R"(","queued_at":"t","items":[]})", true},
        {with(R"({"kind":"rgb","jpeg_b64":"\u0041)" + pic + R"("})"), true},
        {with(item(""), R"(,"expires_at_unix":9223372036854775808)"), false},
        {with(item(""), R"(,"expires_at_unix":1.0)"), false},
        {with(item(""), R"(,"expires_at_unix":"1")"), false},
        {with(item(R"(,"uploaded":"true")")), false},
        {with(item(R"(,"upload_url":null)")), false},
        {with(item(R"(,"kind":"depth")")), false},
        {with(R"({"kind":"rgb"})"), false},
        {with(R"({"jpeg_b64":")" + pic + R"("})"), false},
        {with(R"({"kind":1,"jpeg_b64":")" + pic + R"("})"), false},
        {with(R"({"kind":"rgb","jpeg_b64":")" + pic + "\xff" + R"("})"), false},
        {with(R"(")" + pic + R"(")"), false},
        {with(item(""), R"(,"client_ref":"y")"), false},
        {R"({"client_ref":"x","queued_at":"t","items":{}})", false},
        {R"({"client_ref":"x","items":[]})", false},
        {with(item("")) + " x", false},
        {"[" + with(item("")) + "]", false},
        {"junk", false},
    };
    for (const auto& [line, readable] : rows) {
        write(ev_, line + "\n" + ok + "\n");
        const auto raw = evidence_queue_load_raw(ev_);
        ASSERT_EQ(raw.entries.size(), readable ? 2u : 1u) << line.substr(0, 200);
        EXPECT_EQ(evidence_queue_count(ev_), raw.entries.size()) << line.substr(0, 200);
        ASSERT_TRUE(evidence_queue_append(ev_, evidence_with("more", "AA==")));
        EXPECT_EQ(evidence_queue_count(ev_), raw.entries.size() + 1) << line.substr(0, 200);
        std::size_t streamed = 0;
        ASSERT_TRUE(evidence_queue_stream(ev_, [&](QueuedEvidence&&) {
            ++streamed;
            return true;
        }));
        EXPECT_EQ(streamed, raw.entries.size() + 1) << line.substr(0, 200);
    }
}

// What the flush pass does with the evidence queue: entries streamed one by
// one, settled lines blanked in place, changed ones appended anew, and the
// compaction that drops the blank space and keeps every other line.
TEST_F(QueueWriters, EvidenceLinesTakenReplacedAndCompacted) {
    const std::string pic(2000, 'P');
    for (const char* ref : {"a", "b", "c", "d"})
        ASSERT_TRUE(evidence_queue_append(ev_, evidence_with(ref, pic)));
    write(ev_, slurp(ev_) + "junk\n");
    std::vector<QueuedEvidence> streamed;
    StreamedSpan span;
    ASSERT_TRUE(evidence_queue_stream(
        ev_,
        [&](QueuedEvidence&& e) {
            streamed.push_back(std::move(e));
            return true;
        },
        &span));
    ASSERT_EQ(streamed.size(), 4u);
    EXPECT_EQ(streamed[1].entry, evidence_with("b", pic));
    EXPECT_EQ(span.end, fs::file_size(ev_));
    EXPECT_EQ(span.blank, 0u);
    const auto size = fs::file_size(ev_);
    const auto ino = inode(ev_);

    ASSERT_TRUE(evidence_queue_take_line(ev_, streamed[1].at));
    EXPECT_EQ(inode(ev_), ino) << "taken in place";
    EXPECT_EQ(fs::file_size(ev_), size);
    EXPECT_EQ(evidence_queue_count(ev_), 3u);
    const std::string taken = slurp(ev_);
    EXPECT_EQ(taken.substr(streamed[1].at.offset, streamed[1].at.length + 1),
              "#" + std::string(streamed[1].at.length - 1, ' ') + "\n");

    ASSERT_TRUE(evidence_queue_replace_line(ev_, streamed[2].at, evidence_with("c", pic, true)));
    EXPECT_EQ(inode(ev_), ino);
    EXPECT_EQ(evidence_queue_count(ev_), 3u);
    EXPECT_EQ(evidence_refs(ev_), (std::vector<std::string>{"a", "d", "c"}));
    EXPECT_TRUE(evidence_queue_load_raw(ev_).entries[2].items[0].uploaded);

    // The next stream tells the blank space it met.
    ASSERT_TRUE(evidence_queue_stream(
        ev_, [](QueuedEvidence&&) { return true; }, &span));
    EXPECT_EQ(span.blank, streamed[1].at.length + 1 + streamed[2].at.length + 1);

    ASSERT_TRUE(evidence_queue_compact(ev_));
    EXPECT_NE(inode(ev_), ino);
    EXPECT_EQ(slurp(ev_), rec::to_json(evidence_with("a", pic)).dump() + "\n" +
                              rec::to_json(evidence_with("d", pic)).dump() + "\n" +
                              rec::to_json(evidence_with("c", pic, true)).dump() + "\n");
    EXPECT_EQ(slurp(ev_bad_), "junk\n");
    EXPECT_EQ(evidence_queue_count(ev_), 3u);

    // The file replaced since the stream: the line still goes, and only it.
    ASSERT_TRUE(evidence_queue_take_line(ev_, streamed[3].at));
    EXPECT_EQ(evidence_refs(ev_), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(evidence_queue_count(ev_), 2u);

    // Everything blank: the compaction leaves an empty file.
    ASSERT_TRUE(evidence_queue_stream(ev_, [&](QueuedEvidence&& e) {
        EXPECT_TRUE(evidence_queue_take_line(ev_, e.at));
        return true;
    }));
    EXPECT_EQ(evidence_queue_count(ev_), 0u);
    ASSERT_TRUE(evidence_queue_compact(ev_));
    EXPECT_EQ(slurp(ev_), "");
    EXPECT_EQ(evidence_queue_count(ev_), 0u);
}

// Bytes this process has read through read and pread so far.
std::uint64_t bytes_read() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

QueueEntry with_picture(std::string ref, std::size_t size) {
    QueueEntry e = entry(std::move(ref));
    e.evidence = EvidenceJpegsB64{std::string(size, 'P'), std::nullopt, std::string(size, 'S')};
    return e;
}

// The history's lookup of the record a measurement has just queued reads
// from the end of the file, not the backlog before it; the last match wins.
TEST_F(QueueWriters, FindReadsFromTheEnd) {
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(queue_append(q_, with_picture(std::to_string(i), 50'000)));
    ASSERT_TRUE(queue_append(q_, entry("dup", 1)));
    ASSERT_TRUE(queue_append(q_, with_picture("filler", 50'000)));
    ASSERT_TRUE(queue_append(q_, entry("dup", 2)));
    ASSERT_TRUE(queue_append(q_, with_picture("last", 50'000)));
    const auto size = fs::file_size(q_);
    ASSERT_GT(size, 6'000'000u);
    const auto before = bytes_read();
    EXPECT_EQ(queue_find(q_, "last"), with_picture("last", 50'000));
    EXPECT_LT(bytes_read() - before, size / 10)
        << "read " << bytes_read() - before << " of " << size;
    EXPECT_EQ(queue_find(q_, "dup"), entry("dup", 2));
    EXPECT_EQ(queue_find(q_, "0"), with_picture("0", 50'000)) << "the first line too";
    write(q_, slurp(q_) + "{\"client_ref\":\"tail\",\"payload\":1,\"queued_at\":\"t\"}");
    EXPECT_EQ(queue_find(q_, "tail")->payload, 1) << "a last line without LF";
}

// A power cut while a delivered line is blanked may keep any of the pages
// written since the last flush. The first flush of the blanking (the process
// dies as it calls it) must leave no mix of old bytes and spaces that reads
// as a record: spaces inside a picture would give a record again, broken.
TEST_F(QueueWriters, TornBlankNeverReadsAsARecord) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the seccomp filter below is written for x86-64";
#else
    const QueueEntry big = with_picture("big", 40'000);
    ASSERT_TRUE(queue_append(q_, entry("head")));
    ASSERT_TRUE(queue_append(q_, big));
    std::vector<QueuedEntry> streamed;
    ASSERT_TRUE(queue_stream(q_, [&](QueuedEntry&& e) {
        streamed.push_back(std::move(e));
        return true;
    }));
    ASSERT_EQ(streamed.size(), 2u);
    const std::string before = slurp(q_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Dies at its first fdatasync, as at a power cut during that flush.
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            ::_exit(3);
        (void)queue_take_line(q_, streamed[1]);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "killed at the flush: " << status;
    const std::string written = slurp(q_);
    ASSERT_EQ(written.size(), before.size());
    ASSERT_NE(written, before) << "something was written before the flush";
    // Each page of the line as written, alone over the file as it was; then
    // all of them.
    const std::size_t from = streamed[1].at.offset, to = from + streamed[1].at.length;
    std::vector<std::string> states;
    for (std::size_t page = from / 4096 * 4096; page < to; page += 4096) {
        std::string state = before;
        const std::size_t end = std::min(page + 4096, state.size());
        state.replace(page, end - page, written.substr(page, end - page));
        if (state != before) states.push_back(std::move(state));
    }
    states.push_back(written);
    for (std::size_t i = 0; i < states.size(); ++i) {
        write(q_, states[i]);
        const auto raw = queue_load_raw(q_);
        for (const auto& e : raw.entries)
            EXPECT_TRUE(e == entry("head") || e == big) << "state " << i << ": " << e.client_ref;
        const bool whole =
            std::find(raw.entries.begin(), raw.entries.end(), big) != raw.entries.end();
        EXPECT_FALSE(whole) << "state " << i
                            << ": the line no longer reads once anything is written";
    }
#endif
}

// What a killed pass or compaction leaves is tidied at start: the temporary
// file goes before any pass can run; a queue of nothing but blank lines is
// cut back to empty; a queue that still holds records is left as it is.
TEST_F(QueueWriters, StartTidiesWhatAKilledPassLeft) {
    const fs::path tmp = tmp_.path() / "dimensioning-queue.jsonl.tmp";
    test::LogCapture log;
    write(tmp, "half a compaction");
    for (const char* ref : {"a", "b"}) ASSERT_TRUE(queue_append(q_, entry(ref)));
    std::vector<QueuedEntry> streamed;
    ASSERT_TRUE(queue_stream(q_, [&](QueuedEntry&& e) {
        streamed.push_back(std::move(e));
        return true;
    }));
    ASSERT_TRUE(queue_take_line(q_, streamed[0]));
    const std::string one_left = slurp(q_);
    queue_remove_stale_temporary(q_);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(log.count("info 已删除上次中断的量方队列整理临时文件 " + tmp.string()), 1u);
    queue_settle_at_start(q_);
    EXPECT_EQ(slurp(q_), one_left) << "a record is left: no compaction at start";

    ASSERT_TRUE(queue_take_line(q_, streamed[1]));
    ASSERT_GT(fs::file_size(q_), 0u);
    queue_settle_at_start(q_);
    EXPECT_EQ(fs::file_size(q_), 0u);
    EXPECT_EQ(queue_count(q_), 0u);
    queue_remove_stale_temporary(q_);  // none there: nothing said
    EXPECT_EQ(log.count("info 已删除上次中断的量方队列整理临时文件"), 1u);
}

// The first count of a file runs while a flush pass takes lines out (a
// drain right after a start): it takes out the lines it counted that were
// blanked meanwhile, and its counts are kept, so the next status call reads
// no line.
TEST_F(QueueWriters, FirstCountTakesInTheLinesTakenMeanwhile) {
    {
        std::ofstream out(q_, std::ios::binary);
        for (int i = 0; i < 1200; ++i)
            out << rec::to_json(with_picture("d" + std::to_string(i), 12'000)).dump() << '\n';
    }
    std::vector<QueuedEntry> streamed;
    ASSERT_TRUE(queue_stream(q_, [&](QueuedEntry&& e) {
        streamed.push_back(std::move(e));
        return true;
    }));
    ASSERT_EQ(streamed.size(), 1200u);
    std::atomic<bool> started{false}, done{false};
    std::size_t counted = 0;
    std::thread first([&] {
        started = true;
        counted = queue_count(q_);
        done = true;
    });
    while (!started) std::this_thread::yield();
    std::size_t taken = 0;
    for (; taken < streamed.size() && !done; ++taken)
        ASSERT_TRUE(queue_take_line(q_, streamed[taken]));
    first.join();
    EXPECT_LE(counted, 1200u);
    EXPECT_GE(counted, 1200u - taken);
    const auto before = bytes_read();
    EXPECT_EQ(queue_count(q_), 1200u - taken) << taken << " taken";
    EXPECT_LT(bytes_read() - before, 1'000'000u) << "the counts were kept";
}

// A line being blanked is a blank line to every reader at any point of its
// blanking: what a kill leaves after the mark (or, from earlier builds, after
// a space over the opening brace) counts neither as a record nor as damage,
// and no compaction sets it aside. A line that begins with white space gets
// its mark on its opening brace, so it never tears into a readable entry.
TEST_F(QueueWriters, WhatAKilledAppendLeftAtTheEndIsCutOrKeptAsARecord) {
    // A write killed part way (a fatal signal stops a large write between
    // pages) leaves bytes after the file's last LF. The next append cuts them
    // when they are no record, so nothing counts as damage or is set aside;
    // a whole record that lost only its LF stays.
    const std::string a = rec::to_json(entry("a")).dump();
    const std::string b = rec::to_json(entry("b")).dump();
    const std::string ev = rec::to_json(evidence_entry("e")).dump();
    write(q_, a + "\n" + b.substr(0, b.size() / 2));
    ASSERT_TRUE(queue_append(q_, entry("c")));
    EXPECT_EQ(refs(queue_load_raw(q_).entries), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(queue_load_raw(q_).unreadable.empty());
    EXPECT_EQ(queue_bad_count(q_), 0u);
    ASSERT_TRUE(queue_compact(q_));
    EXPECT_FALSE(fs::exists(bad_)) << "nothing set aside";

    write(q_, a + "\n" + b);
    ASSERT_TRUE(queue_append(q_, entry("c")));
    EXPECT_EQ(refs(queue_load_raw(q_).entries), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(queue_bad_count(q_), 0u);

    write(ev_, ev.substr(0, ev.size() - 7));
    ASSERT_TRUE(evidence_queue_append(ev_, evidence_entry("f")));
    const auto raw = evidence_queue_load_raw(ev_);
    EXPECT_EQ(raw.entries.size(), 1u);
    EXPECT_TRUE(raw.unreadable.empty());
    EXPECT_EQ(evidence_queue_count(ev_), 1u);
}

TEST_F(QueueWriters, LineBeingBlankedIsNeverARecordNorDamage) {
    const std::string a = rec::to_json(entry("a")).dump();
    const std::string b = rec::to_json(entry("b")).dump();
    const std::string ev = rec::to_json(evidence_entry("e")).dump();
    struct Row {
        const char* what;
        std::string line;
        bool evidence;
    };
    const Row rows[] = {
        {"the mark alone over a record", "#" + a.substr(1), false},
        {"the mark, the rest half spaced", "#" + std::string(20, ' ') + a.substr(21), false},
        {"a space over the brace (earlier builds)", " " + a.substr(1), false},
        {"the mark after leading white space", "  \t#" + a.substr(1), false},
        {"an evidence line with its mark", "#" + ev.substr(1), true},
        {"an evidence line torn by earlier builds", " " + ev.substr(1), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path file = row.evidence ? ev_ : q_;
        const std::string other = row.evidence ? rec::to_json(evidence_entry("f")).dump() : b;
        write(file, row.line + "\n" + other + "\n");
        if (row.evidence) {
            EXPECT_EQ(evidence_queue_count(ev_), 1u);
            const auto raw = evidence_queue_load_raw(ev_);
            EXPECT_EQ(raw.entries.size(), 1u);
            EXPECT_TRUE(raw.unreadable.empty());
            ASSERT_TRUE(evidence_queue_compact(ev_));
            EXPECT_FALSE(fs::exists(ev_bad_)) << "nothing set aside";
            EXPECT_EQ(slurp(ev_), other + "\n");
        } else {
            EXPECT_EQ(queue_count(q_), 1u);
            EXPECT_EQ(queue_bad_count(q_), 0u);
            const auto raw = queue_load_raw(q_);
            EXPECT_EQ(refs(raw.entries), (std::vector<std::string>{"b"}));
            EXPECT_TRUE(raw.unreadable.empty());
            EXPECT_FALSE(queue_find(q_, "a"));
            ASSERT_TRUE(queue_compact(q_));
            EXPECT_FALSE(fs::exists(bad_)) << "nothing set aside";
            EXPECT_EQ(slurp(q_), other + "\n");
        }
    }

    // Lines that begin with white space: the mark lands on the brace.
    write(q_, "   " + a + "\n");
    write(ev_, "\t " + ev + "\n");
    std::vector<QueuedEntry> streamed;
    ASSERT_TRUE(queue_stream(q_, [&](QueuedEntry&& e) {
        streamed.push_back(std::move(e));
        return true;
    }));
    std::vector<QueuedEvidence> ev_streamed;
    ASSERT_TRUE(evidence_queue_stream(ev_, [&](QueuedEvidence&& e) {
        ev_streamed.push_back(std::move(e));
        return true;
    }));
    ASSERT_EQ(streamed.size(), 1u);
    ASSERT_EQ(ev_streamed.size(), 1u);
    ASSERT_TRUE(queue_take_line(q_, streamed[0]));
    ASSERT_TRUE(evidence_queue_take_line(ev_, ev_streamed[0].at));
    EXPECT_EQ(slurp(q_), "   #" + std::string(a.size() - 1, ' ') + "\n");
    EXPECT_EQ(slurp(ev_), "\t #" + std::string(ev.size() - 1, ' ') + "\n");
    EXPECT_EQ(queue_count(q_), 0u);
    EXPECT_EQ(evidence_queue_count(ev_), 0u);
}

// A kill inside a bump (or an evidence replacement) leaves the record's new
// line appended and its old one whole: a stream gives the record once, the
// first line of it, and takes the other line out, so no pass sends it twice.
TEST_F(QueueWriters, StreamKeepsOneLinePerRecord) {
    ASSERT_TRUE(queue_append(q_, entry("a", 1)));
    ASSERT_TRUE(queue_append(q_, entry("b", 1)));
    ASSERT_TRUE(queue_append(q_, entry("a", 2)));
    ASSERT_TRUE(evidence_queue_append(ev_, evidence_entry("e")));
    ASSERT_TRUE(evidence_queue_append(ev_, evidence_entry("e")));
    std::vector<QueuedEntry> streamed;
    ASSERT_TRUE(queue_stream(q_, [&](QueuedEntry&& e) {
        streamed.push_back(std::move(e));
        return true;
    }));
    ASSERT_EQ(streamed.size(), 2u);
    EXPECT_EQ(streamed[0].entry, entry("a", 1));
    EXPECT_EQ(streamed[1].entry, entry("b", 1));
    EXPECT_EQ(queue_count(q_), 2u);
    EXPECT_EQ(refs(queue_load(q_)), (std::vector<std::string>{"a", "b"}));
    std::size_t ev_streamed = 0;
    ASSERT_TRUE(evidence_queue_stream(ev_, [&](QueuedEvidence&&) {
        ++ev_streamed;
        return true;
    }));
    EXPECT_EQ(ev_streamed, 1u);
    EXPECT_EQ(evidence_queue_count(ev_), 1u);
    EXPECT_EQ(evidence_queue_load_raw(ev_).entries.size(), 1u);
}

// The lines a pass took out at the head of the file are not read again by
// the next pass (nor by a lookup from the head), though they still count as
// blank bytes towards the compaction.
TEST_F(QueueWriters, StreamStartsAtTheFirstLineNotBlank) {
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(queue_append(q_, with_picture("h" + std::to_string(i), 60'000)));
    std::vector<QueuedEntry> streamed;
    ASSERT_TRUE(queue_stream(q_, [&](QueuedEntry&& e) {
        streamed.push_back(std::move(e));
        return true;
    }));
    ASSERT_EQ(streamed.size(), 8u);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(queue_take_line(q_, streamed[i]));
    const std::uint64_t head = streamed[6].at.offset;
    const auto before = bytes_read();
    QueueStreamSeen seen;
    std::vector<std::string> again;
    ASSERT_TRUE(queue_stream(
        q_,
        [&](QueuedEntry&& e) {
            again.push_back(e.entry.client_ref);
            return true;
        },
        seen));
    const auto read = bytes_read() - before;
    EXPECT_EQ(again, (std::vector<std::string>{"h6", "h7"}));
    EXPECT_EQ(seen.blank_bytes, head);
    EXPECT_LT(read, head) << "the blank head was not read again";
    // A bump of the first record left moves the head past its old line.
    ASSERT_TRUE(queue_bump_line(q_, streamed[6]));
    std::vector<std::string> third;
    ASSERT_TRUE(queue_stream(q_, [&](QueuedEntry&& e) {
        third.push_back(e.entry.client_ref);
        return true;
    }));
    EXPECT_EQ(third, (std::vector<std::string>{"h7", "h6"}));
}

// At start both queues lose the temporary file of a killed compaction, and
// a status call made before the start-up count has run answers at once,
// saying the count is still running; the count then covers the evidence
// queue too, and is kept where a later start trusts it without reading.
TEST_F(QueueWriters, StartTidiesBothQueuesAndStatusNeverWaitsForTheCount) {
    const fs::path dir = tmp_.path() / "station";
    fs::create_directories(dir);
    const fs::path q = dir / "dimensioning-queue.jsonl";
    const fs::path ev = dir / "dimensioning-evidence-queue.jsonl";
    {
        // Written by another process: nothing is known of these files here.
        std::ofstream out(q, std::ios::binary);
        for (int i = 0; i < 40; ++i)
            out << rec::to_json(with_picture("s" + std::to_string(i), 20'000)).dump() << '\n';
        std::ofstream eout(ev, std::ios::binary);
        for (int i = 0; i < 30; ++i)
            eout << rec::to_json(evidence_with("e" + std::to_string(i), std::string(20'000, 'P')))
                        .dump()
                 << '\n';
    }
    write(dir / "dimensioning-queue.jsonl.tmp", "half a compaction");
    write(dir / "dimensioning-evidence-queue.jsonl.tmp", "half an evidence compaction");
    test::LogCapture log;
    queue_remove_stale_temporary(q);
    EXPECT_FALSE(fs::exists(dir / "dimensioning-queue.jsonl.tmp"));
    EXPECT_FALSE(fs::exists(dir / "dimensioning-evidence-queue.jsonl.tmp"));
    EXPECT_EQ(log.count("info 已删除上次中断的证据队列整理临时文件"), 1u);
    queue_count_due(q);

    auto before = bytes_read();
    const auto early = queue_counts_now(q, ev);
    EXPECT_TRUE(early.counting) << "the start-up count has not run yet";
    EXPECT_LT(bytes_read() - before, 400'000u) << "no file was counted for the answer";

    queue_settle_at_start(q);
    const auto counted = queue_counts_now(q, ev);
    EXPECT_FALSE(counted.counting);
    EXPECT_EQ(counted.queued, 40u);
    EXPECT_EQ(counted.evidence, 30u);

    // Another start (the folder under another name: nothing known in memory)
    // trusts the kept counts: it reads no queue line.
    const fs::path moved = tmp_.path() / "station-again";
    fs::rename(dir, moved);
    before = bytes_read();
    const auto later = queue_counts_now(moved / "dimensioning-queue.jsonl",
                                        moved / "dimensioning-evidence-queue.jsonl");
    EXPECT_LT(bytes_read() - before, 400'000u);
    EXPECT_FALSE(later.counting);
    EXPECT_EQ(later.queued, 40u);
    EXPECT_EQ(later.evidence, 30u);
}

}  // namespace
}  // namespace plenwarth::dimensioning

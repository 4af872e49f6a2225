/*
 * Checks the list of retrieval copies, kept as one JSON array next to a folder of copied files,
 * and the two sweeps that prune that folder. Most tests fill a temporary folder, write the list
 * through save_copies or by hand, make one call, then compare the list read back and the files
 * left on disk. The expiry sweep goes by the records and leaves files without a record alone; the
 * leftover sweep goes the other way, taking old files that no record names. Expiry is judged
 * against a time passed in, here the fixed kNow, while leftovers are judged by real file
 * modification times.
 */
#include "packvideo/pv_standalone/retrieval_copies.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/crypto.hpp"
#include "base/time.hpp"
#include "packvideo/pv_standalone/state_files.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::pv_standalone {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const UtcTime kNow = *parse_rfc3339("2026-03-01T08:00:00Z");

// The arguments are pasted into the JSON text unescaped, so they must hold no quotes or
// backslashes. The ordered type keeps the keys in the order written here, and tests erase or add
// keys to get their broken variants.
ordered_json record_json(const std::string& job, const std::string& expires) {
    return ordered_json::parse(R"({"job_id": ")" + job + R"(", "segment_local_id": "seg",
        "file_name": ")" + job +
                               R"(.mp4", "sha256": ")" + std::string(64, 'a') + R"(",
        "request_token_hash": ")" +
                               std::string(64, 'b') + R"(", "expires_at": ")" + expires +
                               R"(", "created_at": "2026-03-01T07:00:00Z", "attempts": 1,
        "next_retry_at": "2026-03-01T07:30:00Z"})");
}

// Leaves attempts and next_retry_at at their defaults, which the save test relies on to see a null
// retry time. created_at stays one hour before kNow whatever the expiry is.
RetrievalCopy copy_of(const std::string& job, UtcTime expires) {
    return RetrievalCopy{.job_id = job,
                         .segment_local_id = "seg",
                         .file_name = job + ".mp4",
                         .sha256 = std::string(64, 'a'),
                         .request_token_hash = std::string(64, 'b'),
                         .expires_at = expires,
                         .created_at = kNow - std::chrono::hours(1)};
}

fs::path records_file(const fs::path& dir) { return dir / std::string(kRetrievalsFile); }

// load_copies reports no error: a missing file, broken JSON and a record without a required key
// each come back as an empty list, so the record count is what tells acceptance from rejection.
TEST(StandaloneRetrievalCopies, TheRecordsFileReadsWholeOrNotAtAll) {
    // Builds a fresh record on each call, so keys erased for one case do not carry over to the
    // next. An empty list gives the complete record.
    auto without = [](std::initializer_list<const char*> keys) {
        auto r = record_json("j", "2026-03-01T09:00:00Z");
        for (const char* k : keys) r.erase(k);
        return ordered_json::array({r}).dump(2);
    };
    // A JSON object in memory cannot hold the same key twice, so the duplicate is spliced into the
    // text. The 8 is the length of "sha256" with its two quotes. A plain nlohmann parse accepts
    // such text without an error, so the loader has to look for repeats itself.
    std::string repeated = ordered_json::array({record_json("j", "2026-03-01T09:00:00Z")}).dump();
    repeated.replace(repeated.find("\"sha256\""), 8, "\"sha256\":\"x\",\"sha256\"");
    struct Case {
        const char* why;
        std::string text;
        std::size_t records;
    };
    // An unknown key is tolerated and attempts and next_retry_at may be absent, but a repeated
    // key, a missing required key or one stray bracket after the array voids the list.
    const Case cases[] = {
        {"complete", without({}), 1},
        {"no attempts or next try", without({"attempts", "next_retry_at"}), 1},
        {"an object instead of an array", record_json("j", "2026-03-01T09:00:00Z").dump(), 0},
        {"a record without sha256", without({"sha256"}), 0},
        {"a record without created_at", without({"created_at"}), 0},
        {"a repeated key", repeated, 0},
        {"an unknown key",
         [] {
             auto r = record_json("j", "2026-03-01T09:00:00Z");
             r["extra"] = 1;
             return ordered_json::array({r}).dump();
         }(),
         1},
        {"text after the array", without({}) + "]", 0},
        {"not JSON", "[{", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        test::TempDir tmp;
        test::write_all(records_file(tmp.path()), c.text);
        EXPECT_EQ(load_copies(tmp.path()).size(), c.records);
    }
    // Looks at the values behind the second case above: absent optional keys must read as zero
    // attempts and no retry time, not as leftovers or an error.
    test::TempDir tmp;
    test::write_all(records_file(tmp.path()), without({"attempts", "next_retry_at"}));
    const auto read = load_copies(tmp.path());
    ASSERT_EQ(read.size(), 1U);
    EXPECT_EQ(read[0].attempts, 0U);
    EXPECT_FALSE(read[0].next_retry_at);
    EXPECT_TRUE(load_copies(tmp.path() / "missing").empty());
}

TEST(StandaloneRetrievalCopies, SavedRecordsArePrettyWithNullForNoRetryAndReadBack) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "standalone";
    std::vector<RetrievalCopy> copies{copy_of("a", kNow), copy_of("b", kNow)};
    copies[1].attempts = 3;
    // 1500 ms after 08:00:00 is 08:00:01.5, and the test expects the fraction padded to three
    // digits, as 01.500Z. A whole second is written with no fraction.
    copies[1].next_retry_at = kNow + std::chrono::milliseconds(1500);
    ASSERT_TRUE(save_copies(dir, copies));
    const std::string text = test::read_all(records_file(dir));
    const auto j = ordered_json::parse(text);
    // Dumping the parsed text again with an indent of two must give the same bytes, which fixes
    // the whole layout, including no line feed at the end. It works because ordered_json keeps the
    // key order of the file.
    EXPECT_EQ(text, j.dump(2));
    std::vector<std::string> keys;
    for (const auto& [k, v] : j[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "segment_local_id", "file_name", "sha256",
                                              "request_token_hash", "expires_at", "created_at",
                                              "attempts", "next_retry_at"}));
    EXPECT_EQ(j[0]["next_retry_at"], nullptr);
    EXPECT_EQ(j[1]["next_retry_at"], "2026-03-01T08:00:01.500Z");
    EXPECT_EQ(j[0]["expires_at"], "2026-03-01T08:00:00Z");
    EXPECT_EQ(load_copies(dir), copies);
    struct stat st {};
    ASSERT_EQ(::stat(records_file(dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    // The byte 0xFF never occurs in UTF-8, and nlohmann's dump throws on it by default.
    // save_copies must hand that back as an error value with this prefix and let no exception out.
    copies[0].job_id = "bad\xff";
    auto bad = save_copies(dir, copies);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("副本清单序列化失败：")) << bad.error();
}

// The bound is inclusive: a copy that expires exactly at kNow goes, and one that expires a single
// nanosecond later stays.
TEST(StandaloneRetrievalCopies, TheSweepDeletesWhatExpiredAtOrBeforeNow) {
    test::TempDir tmp;
    const fs::path dir = tmp.path();
    fs::create_directories(copies_dir(dir));
    for (const char* name : {"past.mp4", "equal.mp4", "future.mp4", "orphan.mp4"})
        test::write_all(copies_dir(dir) / name, "clip");
    // "gone" expired with its file already missing.
    ASSERT_TRUE(
        save_copies(dir, {copy_of("past", kNow - std::chrono::seconds(1)),
                          copy_of("future", kNow + std::chrono::nanoseconds(1)),
                          copy_of("gone", kNow - std::chrono::hours(1)), copy_of("equal", kNow)}));
    // Counts records dropped, not files deleted: "past", "equal" and "gone" make three although
    // "gone" had no file.
    EXPECT_EQ(cleanup_expired_copies(dir, kNow), 3U);
    EXPECT_FALSE(fs::exists(copies_dir(dir) / "past.mp4"));
    EXPECT_FALSE(fs::exists(copies_dir(dir) / "equal.mp4"));
    EXPECT_TRUE(fs::exists(copies_dir(dir) / "future.mp4"));
    EXPECT_TRUE(fs::exists(copies_dir(dir) / "orphan.mp4"));  // no record: never swept
    const auto kept = load_copies(dir);
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].job_id, "future");
}

TEST(StandaloneRetrievalCopies, ASweepWithNothingExpiredLeavesTheFileAlone) {
    test::TempDir tmp;
    ASSERT_TRUE(save_copies(tmp.path(), {copy_of("future", kNow + std::chrono::hours(1))}));
    // An old modification time shows whether the file was written again.
    const timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    // Must come after save_copies, which sets a fresh time. If the sweep rewrote the list even
    // with the same content, the modification time would jump away from this value.
    ASSERT_EQ(::utimensat(AT_FDCWD, records_file(tmp.path()).c_str(), old_times, 0), 0);
    EXPECT_EQ(cleanup_expired_copies(tmp.path(), kNow), 0U);
    struct stat st {};
    ASSERT_EQ(::stat(records_file(tmp.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
    // No records file at all: nothing is made.
    EXPECT_EQ(cleanup_expired_copies(tmp.path() / "none", kNow), 0U);
    EXPECT_FALSE(fs::exists(tmp.path() / "none"));
}

// file_name is read from a file on disk, so it may hold path parts. From the copies folder,
// "../standalone-index.json" leads to the index file one level up and ".." to the parent folder
// itself.
TEST(StandaloneRetrievalCopies, ARecordNamingAPathOutsideTheFolderDeletesNothingThere) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "standalone";
    fs::create_directories(copies_dir(dir));
    test::write_all(dir / "standalone-index.json", "keep");
    test::write_all(copies_dir(dir) / "ok.mp4", "clip");
    auto escaping = copy_of("x", kNow);
    escaping.file_name = "../standalone-index.json";
    auto dot = copy_of("y", kNow);
    dot.file_name = "..";
    ASSERT_TRUE(save_copies(dir, {escaping, dot, copy_of("ok", kNow)}));
    // The two odd records still count and leave the list, so they do not come back at the next
    // sweep; just the deletion of their files is skipped.
    EXPECT_EQ(cleanup_expired_copies(dir, kNow), 3U);
    EXPECT_EQ(test::read_all(dir / "standalone-index.json"), "keep");
    EXPECT_FALSE(fs::exists(copies_dir(dir) / "ok.mp4"));
    EXPECT_TRUE(load_copies(dir).empty());
}

// What a crash or a restart in mid-retrieval leaves: parts, lists, staged
// copies and run folders that no record names. Old ones go; young ones (a
// retrieval may be running) and every recorded copy stay.
TEST(StandaloneRetrievalCopies, LeftoversOfCutShortRetrievalsAreSwept) {
    test::TempDir dir;
    const fs::path copies = copies_dir(dir.path());
    fs::create_directories(copies / ".run-Ab3xQ9");
    fs::create_directories(copies / "kept-folder");
    fs::create_directories(copies / ".run-young1");
    ASSERT_TRUE(save_copies(dir.path(), {copy_of("job1", kNow + std::chrono::hours(1))}));
    // Ten minutes is twice the five-minute limit passed to the sweep, so a slow test run cannot
    // blur which entries count as old.
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    for (const char* name : {"job1.mp4", "job2.part0.mp4", "job2.concat.txt", "job2.mp4.new",
                             ".run-Ab3xQ9/job3.part1.mp4", "young.part0.mp4"})
        test::write_all(copies / name, "x");
    // Ages are set after every file is written, because creating a file inside .run-Ab3xQ9
    // refreshes the folder's own modification time and would make it look young.
    for (const char* name : {"job1.mp4", "job2.part0.mp4", "job2.concat.txt", "job2.mp4.new",
                             ".run-Ab3xQ9/job3.part1.mp4", ".run-Ab3xQ9", "kept-folder"})
        fs::last_write_time(copies / name, old);
    // The four are job2.part0.mp4, job2.concat.txt, job2.mp4.new and the folder .run-Ab3xQ9, which
    // counts once, whatever it holds. job1.mp4 is as old but has a record, and kept-folder is as
    // old but is not named like a run folder.
    EXPECT_EQ(sweep_retrieval_leftovers(dir.path(), std::chrono::minutes(5)), 4u);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(copies)) left.insert(e.path().filename().string());
    EXPECT_EQ(left,
              (std::set<std::string>{".run-young1", "job1.mp4", "kept-folder", "young.part0.mp4"}));
    EXPECT_EQ(sweep_retrieval_leftovers(dir.path() / "missing", std::chrono::minutes(5)), 0u);
}

TEST(StandaloneRetrievalCopies, FileDigestsMatchTheByteDigest) {
    test::TempDir tmp;
    struct Case {
        const char* why;
        std::string bytes;
    };
    std::string big;
    // Since 7 is odd, the low byte of i * 7 runs through all 256 values, zero included, before it
    // repeats, so a digest that stopped at a zero byte would fail.
    for (int i = 0; i < 200'000; ++i) big += static_cast<char>(i * 7);
    const Case cases[] = {{"empty", ""}, {"abc", "abc"}, {"more than one block", big}};
    for (const Case& c : cases) {
        test::write_all(tmp.path() / "f", c.bytes);
        auto digest = sha256_file(tmp.path() / "f");
        ASSERT_TRUE(digest) << c.why << ": " << digest.error();
        EXPECT_EQ(*digest, sha256_hex(c.bytes)) << c.why;
    }
    // Published SHA-256 values anchor the comparison above, which would also pass if both
    // functions were wrong in the same way.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto missing = sha256_file(tmp.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "打开文件失败：No such file or directory");
    // A folder can be opened for reading on Linux but not read as a file, so the failure comes one
    // step later and carries the other prefix.
    auto folder = sha256_file(tmp.path());
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("读取文件失败：")) << folder.error();
}

}  // namespace
}  // namespace plenwarth::pv_standalone

/*
 * Pins down how the standalone state files reach the disk. write_atomic puts the new bytes in a
 * sibling file named by new_sibling and then moves it over the target, so a write that fails
 * before the move leaves the old content readable. append_local_audit adds one JSON line per call
 * to a log and returns nothing, so its tests judge it by the file alone. Both make missing folders
 * with mode 0700 and their files with mode 0600. Two small helpers for error texts and counters
 * are checked at their limits.
 */
#include "packvideo/pv_standalone/state_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::pv_standalone {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Returns 0 when stat fails, so a missing path shows up as a failed comparison of modes. The mask
// 07777 also covers the setuid, setgid and sticky bits, which a check with 0777 would miss.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// directory_iterator gives entries in no fixed order, so the names are sorted before they are
// compared.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A name without an extension gets .new appended, and "a.b.c" loses just its last part. Two
// targets in one folder that differ only in the last extension therefore share a sibling and must
// not be written at the same time.
TEST(StandaloneStateFiles, TheSiblingReplacesTheLastExtensionWithNew) {
    struct Case {
        const char* target;
        const char* sibling;
    };
    for (const Case& c : {Case{"/d/standalone-index.json", "/d/standalone-index.new"},
                          Case{"/d/standalone-outbox.jsonl", "/d/standalone-outbox.new"},
                          Case{"/d/standalone-fetch-jobs.json", "/d/standalone-fetch-jobs.new"},
                          Case{"/d/a.b.c", "/d/a.b.new"}, Case{"/d/plain", "/d/plain.new"}})
        EXPECT_EQ(new_sibling(c.target), fs::path(c.sibling)) << c.target;
}

TEST(StandaloneStateFiles, WriteAtomicMakesTheFolderPrivateAndLeavesNoSibling) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "data" / "standalone";  // neither exists yet
    ASSERT_TRUE(write_atomic(dir / "standalone-index.json", "{}"));
    EXPECT_EQ(test::read_all(dir / "standalone-index.json"), "{}");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"standalone-index.json"});
    EXPECT_EQ(mode_of(dir), 0700U);
    EXPECT_EQ(mode_of(tmp.path() / "data"), 0700U);
    EXPECT_EQ(mode_of(dir / "standalone-index.json"), 0600U);
}

TEST(StandaloneStateFiles, AStaleSiblingIsOverwrittenAndMovedOverTheTarget) {
    test::TempDir tmp;
    const fs::path target = tmp.path() / "standalone-index.json";
    test::write_all(target, "old");
    // Longer than the new text on purpose: a sibling opened without truncation would leave the
    // tail of the old text behind. The mode 0644 matters too, since the mode given to open applies
    // only when a file is created.
    test::write_all(tmp.path() / "standalone-index.new", "stale text longer than the new one");
    ::chmod((tmp.path() / "standalone-index.new").c_str(), 0644);
    ASSERT_TRUE(write_atomic(target, "new"));
    EXPECT_EQ(test::read_all(target), "new");
    EXPECT_FALSE(fs::exists(tmp.path() / "standalone-index.new"));
    EXPECT_EQ(mode_of(target), 0600U);  // not the stale sibling's mode
}

TEST(StandaloneStateFiles, WriteAtomicFailuresNameTheStepAndKeepTheTarget) {
    test::TempDir tmp;
    // A regular file where the folder should be.
    test::write_all(tmp.path() / "blocked", "x");
    // "blocked" is a regular file, so no folder can be made there and the call stops before it
    // writes a byte.
    auto no_dir = write_atomic(tmp.path() / "blocked" / "standalone-index.json", "{}");
    ASSERT_FALSE(no_dir);
    EXPECT_TRUE(no_dir.error().starts_with("建目录失败：")) << no_dir.error();

    // A folder where the sibling should be.
    const fs::path target = tmp.path() / "standalone-index.json";
    test::write_all(target, "old");
    // A folder with the sibling's name cannot be opened for writing, so the second step fails
    // while the target still holds "old".
    fs::create_directory(tmp.path() / "standalone-index.new");
    auto no_tmp = write_atomic(target, "new");
    ASSERT_FALSE(no_tmp);
    EXPECT_TRUE(no_tmp.error().starts_with("写临时文件失败：")) << no_tmp.error();
    EXPECT_EQ(test::read_all(target), "old");

    // A non-empty folder where the target should be.
    const fs::path busy = tmp.path() / "standalone-retrievals.json";
    // A file cannot be renamed over a folder. By then the sibling has been written, so the failing
    // call also has to remove it.
    fs::create_directories(busy / "inside");
    auto no_rename = write_atomic(busy, "[]");
    ASSERT_FALSE(no_rename);
    EXPECT_TRUE(no_rename.error().starts_with("原子替换失败：")) << no_rename.error();
    EXPECT_FALSE(fs::exists(tmp.path() / "standalone-retrievals.new"));
}

TEST(StandaloneStateFiles, AnAuditLineIsCompactWithKeysAscendingAndAnOffsetTime) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "standalone";
    struct Case {
        const char* at;
        const char* written;
    };
    // The fraction is written in groups of three digits, as few as keep the value: none, 3, 6 or
    // 9. So 120 microseconds become .000120 and 120 nanoseconds become .000000120.
    const Case cases[] = {
        {"2026-03-01T08:15:30Z", "2026-03-01T08:15:30+00:00"},
        {"2026-03-01T08:15:30.120Z", "2026-03-01T08:15:30.120+00:00"},
        {"2026-03-01T08:15:30.000120Z", "2026-03-01T08:15:30.000120+00:00"},
        {"2026-03-01T08:15:30.000000120Z", "2026-03-01T08:15:30.000000120+00:00"}};
    std::string expected;
    for (const Case& c : cases) {
        append_local_audit(dir, "index_load_failed",
                           {{"error", "坏了"}, {"bad_file_renamed", true}}, *parse_rfc3339(c.at));
        // Keys are sorted inside the detail as well: "error" is passed first but written after
        // "bad_file_renamed".
        expected += std::string(R"({"action":"index_load_failed","at":")") + c.written +
                    R"(","detail":{"bad_file_renamed":true,"error":"坏了"}})" + "\n";
    }
    // Every earlier line stays; the file is private.
    EXPECT_EQ(test::read_all(dir / "standalone-audit.jsonl"), expected);
    EXPECT_EQ(mode_of(dir / "standalone-audit.jsonl"), 0600U);
    EXPECT_EQ(mode_of(dir), 0700U);
}

TEST(StandaloneStateFiles, AnAuditLineThatCannotBeWrittenIsDroppedQuietly) {
    test::TempDir tmp;
    // The directory is a regular file: neither the folder nor the log can be made.
    test::write_all(tmp.path() / "standalone", "x");
    append_local_audit(tmp.path() / "standalone", "mode_conflict", {{"detail", "x"}},
                       *parse_rfc3339("2026-03-01T08:15:30Z"));
    EXPECT_EQ(test::read_all(tmp.path() / "standalone"), "x");

    // Text that is not UTF-8 inside the detail still gives a line.
    const fs::path dir = tmp.path() / "ok";
    // Unlike save_copies, which refuses such text, the audit log replaces the bad byte with
    // U+FFFD, the bytes EF BF BD, because a slightly altered line is still worth having.
    append_local_audit(dir, "command_failed", {{"error", std::string("a\xff")}},
                       *parse_rfc3339("2026-03-01T08:15:30Z"));
    EXPECT_EQ(test::read_all(dir / "standalone-audit.jsonl"),
              "{\"action\":\"command_failed\",\"at\":\"2026-03-01T08:15:30+00:00\","
              "\"detail\":{\"error\":\"a\xEF\xBF\xBD\"}}\n");
}

TEST(StandaloneStateFiles, ErrorTextsAreCutAtThreeHundredCharactersAndCountsSaturate) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += "错";
    // The limit counts characters, not bytes. Each of these takes three bytes in UTF-8, so 500
    // characters or 1500 bytes are cut to 300 characters or 900 bytes, and no character is split.
    const std::string cut = cut_error_text(text);
    EXPECT_EQ(cut.size(), 300U * 3);
    EXPECT_EQ(cut_error_text(std::string(500, 'e')), std::string(300, 'e'));
    EXPECT_EQ(cut_error_text("short"), "short");
    // A plain increment would wrap to 0 and make a long row of failures look like none.
    EXPECT_EQ(saturating_increment(UINT32_MAX), UINT32_MAX);
    EXPECT_EQ(saturating_increment(4), 5U);
}

}  // namespace
}  // namespace plenwarth::pv_standalone

/*
 * Feeds download_target a table of suggested file names, with a folder that already holds three
 * files, and checks the path it picks for each.
 */
#include "shell/main_window.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/core/temp_dir.hpp"

namespace plenwarth::shell {
namespace {

namespace fs = std::filesystem;

TEST(DownloadTarget, KeepsOnlyTheLastNamePartAndNeverReusesAFile) {
    test::TempDir tmp;
    const fs::path dir = tmp.path();
    // This name and the next are both occupied, so the suggestion taken.log has to count on to
    // taken (2).log.
    test::write_all(dir / "taken.log", "x");
    test::write_all(dir / "taken (1).log", "x");
    // Occupies the fallback name, so suggestions with nothing usable left, such as dir/ or a lone
    // 0x7f, come out as download (1).
    test::write_all(dir / "download", "x");
    const struct {
        const char* suggested;
        const char* want;
    } cases[] = {
        {"plenwarth-log-20261201-090507.log", "plenwarth-log-20261201-090507.log"},
        {"../../etc/passwd", "passwd"},
        {"..\\\\evil.bat", "evil.bat"},
        {"/abs/path/x.txt", "x.txt"},
        {"a\nb.log", "ab.log"},
        {"a\x7f"
         "b.log",
         "ab.log"},
        {"\x7f", "download (1)"},
        {"taken.log", "taken (2).log"},
        {"", "download (1)"},
        {"..", "download (1)"},
        {"dir/", "download (1)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download_target(dir, c.suggested), dir / c.want) << c.suggested;
}

}  // namespace
}  // namespace plenwarth::shell

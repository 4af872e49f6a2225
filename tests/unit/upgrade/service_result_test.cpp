// The final result file of the separate updater program as the station reads it.
#include "upgrade/service_result.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::updater_service_client {
namespace {

// Pins how the updater's result text becomes a LastResult and how the result file is read and
// removed. One test hands text straight to parse_last_result, the other goes through
// read_last_result and clear_last_result on a file in a temporary directory and counts the
// warnings logged. Both separate a record with default fields from std::nullopt, which stands for
// no readable result.
TEST(UpdaterServiceLastResult, FieldsByType) {
    struct Case {
        const char* text;
        LastResult want;
    };
    // A field of the wrong type falls back to its default alone, and a value that is not an object
    // still gives a default record. The exit code must be a whole number in the signed 64-bit
    // range: 9223372036854775807 is kept, one more gives the default.
    const Case cases[] = {
        {R"({"ok":false,"installer_exit_code":3,"error_code":"E_SIG","command_id":"c1","x":1})",
         {.installer_exit_code = 3, .error_code = "E_SIG", .command_id = "c1"}},
        {R"({"ok":true,"relaunched":true,"installer_exit_code":-9223372036854775808})",
         {.ok = true, .installer_exit_code = INT64_MIN, .relaunched = true}},
        {R"({"installer_exit_code":1.5})", {}},
        {R"({"installer_exit_code":9223372036854775808})", {}},
        {R"({"installer_exit_code":9223372036854775807})", {.installer_exit_code = INT64_MAX}},
        {R"({"ok":"true","error_code":5,"command_id":null})", {}},
        {"{}", {}},
        {"[1,2]", {}},
        {"\"text\"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_last_result(c.text), c.want) << c.text;
    EXPECT_EQ(parse_last_result("{oops"), std::nullopt);
}

TEST(UpdaterServiceLastResult, ReadAndClear) {
    test::TempDir dir;
    test::LogCapture log;
    const auto path = dir.path() / kLastResultFileName;
    EXPECT_EQ(read_last_result(dir.path()), std::nullopt);
    EXPECT_EQ(log.count("updater 终局结果文件"), 0u) << "a missing file logs nothing";
    clear_last_result(dir.path());  // missing: ignored

    std::ofstream(path) << "{not json";
    EXPECT_EQ(read_last_result(dir.path()), std::nullopt);
    EXPECT_EQ(read_last_result(dir.path()), std::nullopt);
    EXPECT_EQ(log.count("updater 终局结果文件解析失败（" + path.string() + "）："), 2u)
        << "one warning per reading";
    EXPECT_TRUE(std::filesystem::exists(path)) << "an unreadable file stays";

    std::filesystem::remove(path);
    // A directory under the file's name exists but cannot be read as text, so this reaches the
    // read failure and not the missing-file or parse case.
    std::filesystem::create_directory(path);
    EXPECT_EQ(read_last_result(dir.path()), std::nullopt);
    EXPECT_EQ(log.count("updater 终局结果文件读失败（"), 1u);
    std::filesystem::remove(path);

    std::ofstream(path) << R"({"ok":true})";
    EXPECT_EQ(read_last_result(dir.path()), (LastResult{.ok = true}));
    clear_last_result(dir.path());
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace plenwarth::updater_service_client

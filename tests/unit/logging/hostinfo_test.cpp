/*
 * Tests how facts about a Linux host are read, parsed and put into JSON. The parsers for
 * os-release, /proc/stat and /proc/meminfo get literal text, so their results do not depend on the
 * machine. The functions that touch files, commands or environment variables are steered through
 * temporary folders, shell scripts and scoped overrides. The collection test near the end runs
 * against the real machine, so it checks presence, ranges and agreement between functions instead
 * of fixed figures.
 */
#include "logging/hostinfo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "support/core/fake_tool.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HostInfo, ParsesOsRelease) {
    const std::string text =
        "# comment\n"
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "NAME='Debian GNU/Linux'\n"
        "VERSION_ID=\"12\"\n"
        "ID=debian\n"
        "ESCAPED=\"a\\\"b\\\\c\"\n"
        "BROKEN=\"never closed\n"
        "=no key\n"
        "\r\n";
    auto m = parse_os_release(text);
    EXPECT_EQ(m["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(m["NAME"], "Debian GNU/Linux");
    EXPECT_EQ(m["VERSION_ID"], "12");
    EXPECT_EQ(m["ID"], "debian");
    EXPECT_EQ(m["ESCAPED"], "a\"b\\c");
    // Uses count() because operator[] would insert an empty BROKEN entry and raise the size
    // checked next. Of the nine input lines, the comment, the unclosed quote, the line without a
    // key and the bare CRLF yield nothing, which leaves five.
    EXPECT_EQ(m.count("BROKEN"), 0u);
    EXPECT_EQ(m.size(), 5u);
}

TEST(HostInfo, OsVersionFromTheFirstReadableFile) {
    test::TempDir dir;
    auto a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
    test::write_all(b, "VERSION_ID=\"22.04\"\n");
    test::write_all(c, "ID=arch\n");
    EXPECT_EQ(read_os_version({a, b}), "22.04") << "missing first file: the second";
    EXPECT_EQ(read_os_version({c, b}), "") << "a readable file without VERSION_ID decides";
    EXPECT_EQ(read_os_version({a}), "");
}

TEST(HostInfo, ProcessorLoadFromTwoSamples) {
    auto a = parse_proc_stat_cpu("cpu  100 0 100 700 100 0 0 0 5 0\ncpu0 1 2 3 4\n");
    ASSERT_TRUE(a);
    // Busy is user 100 + system 100, and idle is idle 700 + iowait 100. The guest value 5 is not
    // added, since the kernel already counts guest time within user time.
    EXPECT_EQ(a->busy, 200u);
    EXPECT_EQ(a->idle, 800u);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case bad[] = {{"no cpu line", "intr 1 2\n"},
                        {"too few fields", "cpu 1 2 3\n"},
                        {"not a number", "cpu 1 x 3 4\n"}};
    for (const auto& c : bad) EXPECT_FALSE(parse_proc_stat_cpu(c.text)) << c.name;

    // Between the samples busy grows by 75 and idle by 25, so the load is 75 / (75 + 25) = 75%.
    EXPECT_FLOAT_EQ(*cpu_busy_percent({200, 800}, {275, 825}), 75.0f);
    EXPECT_FLOAT_EQ(*cpu_busy_percent({200, 800}, {200, 900}), 0.0f);
    EXPECT_FALSE(cpu_busy_percent({200, 800}, {200, 800})) << "no time passed";
    EXPECT_FALSE(cpu_busy_percent({200, 800}, {100, 800})) << "counters went back";
}

TEST(HostInfo, MemoryFromMeminfo) {
    auto m = parse_meminfo("MemTotal:       16384 kB\nMemFree:  1 kB\nMemAvailable:    4096 kB\n");
    EXPECT_EQ(m.total_bytes, 16384u * 1024);
    // Used memory is the total minus MemAvailable, not minus MemFree: 12288 kB here, where MemFree
    // would give 16383 kB.
    EXPECT_EQ(m.used_bytes, (16384u - 4096u) * 1024);
    auto no_avail = parse_meminfo("MemTotal: 100 kB\n");
    EXPECT_EQ(no_avail.total_bytes, 102400u);
    EXPECT_FALSE(no_avail.used_bytes);
    auto bad = parse_meminfo("MemTotal: abc kB\nMemAvailable: 1 kB\n");
    EXPECT_FALSE(bad.total_bytes);
    EXPECT_FALSE(bad.used_bytes) << "no total: no memory in use either";
}

TEST(HostInfo, RunCaptureFallsBackOnEveryFailure) {
    test::TempDir dir;
    // The lone 0xFF byte is not valid UTF-8 and comes back as U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(run_capture("printf", {"%s", "a\xff"}), std::optional<std::string>("a\xEF\xBF\xBD"));
    EXPECT_FALSE(run_capture("sh", {"-c", "echo out; exit 3"}));
    EXPECT_FALSE(run_capture((dir.path() / "missing").string(), {}));
    auto started = std::chrono::steady_clock::now();
    // Output written before the timeout is discarded. The 10 s bound is far below the 30 s sleep,
    // so waiting for the child to finish by itself would fail the next check.
    EXPECT_FALSE(run_capture("sh", {"-c", "echo partial; exec sleep 30"}, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(HostInfo, HostNameSources) {
    test::TempDir dir;
    auto marker = dir.path() / "ran";
    // The script uses shell builtins, so it still works once PATH holds nothing but this folder.
    // The marker file proves whether it ran.
    test::make_fake_tool(dir.path(), "hostname", ": > '" + marker.string() + "'; echo '  box-1  '");
    test::ScopedEnv path("PATH", dir.path().string());
    {
        // A variable holding just blanks counts as unset, so the lookup moves on to HOSTNAME,
        // whose value is trimmed.
        test::ScopedEnv a("COMPUTERNAME", "   ");
        test::ScopedEnv b("HOSTNAME", " station-7 ");
        EXPECT_EQ(resolve_hostname(), "station-7");
        EXPECT_FALSE(fs::exists(marker)) << "the tool is not run when a variable answers";
    }
    {
        test::ScopedEnv a("COMPUTERNAME", "desk-3");
        test::ScopedEnv b("HOSTNAME", "station-7");
        EXPECT_EQ(resolve_hostname(), "desk-3");
    }
    test::ScopedEnv a("COMPUTERNAME", std::nullopt);
    test::ScopedEnv b("HOSTNAME", std::nullopt);
    EXPECT_EQ(resolve_hostname(), "box-1");
    test::ScopedEnv empty_path("PATH", (dir.path() / "nothing").string());
    EXPECT_EQ(resolve_hostname(), "") << "no variable, no tool";
}

TEST(HostInfo, JsonForm) {
    HostInfo info{
        .hostname = "desk", .os_version = "12", .cpu_percent = 12.5f, .mem_total_bytes = 1024};
    // Absent optionals are written as null, not left out, and the keys come out in alphabetical
    // order.
    EXPECT_EQ(
        info.to_json().dump(),
        R"({"cpu_percent":12.5,"hostname":"desk","mem_total_bytes":1024,"mem_used_bytes":null,)"
        R"("os":"Linux","os_version":"12"})");
    // The load is a float: written as its shortest float text, never as the
    // double nearest to it (18.43f is 18.43000030517578 as a double).
    const std::pair<float, const char*> loads[] = {
        {18.43f, "18.43"}, {0.1f, "0.1"}, {33.333332f, "33.333332"}, {100.0f, "100.0"}};
    for (const auto& [v, text] : loads) {
        info.cpu_percent = v;
        EXPECT_EQ(info.to_json()["cpu_percent"].dump(), text) << text;
    }
}

TEST(HostInfo, CollectsFromThisMachine) {
    auto info = collect_host_info();
    EXPECT_EQ(info.os, "Linux");
    EXPECT_EQ(info.os_version, read_os_version());
    ASSERT_TRUE(info.mem_total_bytes);
    EXPECT_GT(*info.mem_total_bytes, 0u);
    ASSERT_TRUE(info.mem_used_bytes);
    EXPECT_LE(*info.mem_used_bytes, *info.mem_total_bytes);
    // The load may be absent, so its range is checked just when there is a value; both memory
    // figures must be there.
    if (info.cpu_percent) {
        EXPECT_GE(*info.cpu_percent, 0.0f);
        EXPECT_LE(*info.cpu_percent, 100.0f);
    }
    EXPECT_FALSE(info.hostname.empty());
    auto version = read_os_version();
    EXPECT_EQ(os_version_string(), version.empty() ? "Linux" : "Linux " + version);
}

}  // namespace
}  // namespace plenwarth

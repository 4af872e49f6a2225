/*
 * Checks how a station describes the machine it runs on, from single text parsers up to the cached
 * report. The parsers turn tool output into values, and the probes run a tool or a web request
 * under a time limit and give a fallback on failure. Collection runs the probes side by side and
 * puts their results into one report with a hash. The cache keeps that report for a day and
 * remembers for each target whether it was already reported. Fake tools are shell scripts and the
 * servers are local, but some tests need the real ffmpeg, python3 and df. Tests change environment
 * variables, so a probe must not outlive the test that started it.
 */
#include "logging/env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>

#include "base/build_info.hpp"
#include "base/http_client_testing.hpp"
#include "base/task_group.hpp"
#include "base/time.hpp"
#include "camera/video_source.hpp"
#include "config/config.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/tiny_http.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Limits roomy enough for the real tools on a busy machine.
const ProbeLimits kQuick{.ffmpeg = 10s, .python = 10s, .df = 10s, .http = 5s};
// Short limits for the tools that hang, so those cases stay quick.
const ProbeLimits kHang{.ffmpeg = 1s, .python = 1s, .df = 1s, .http = 1s};

// An HTTP date has whole seconds, so the fraction is dropped by rounding down: a time of
// 08:15:31.500 is sent as 08:15:31. Expected clock offsets in the tests below have to allow for
// that.
std::string http_date(UtcTime t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    std::time_t tt =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(secs));
    std::tm tm{};
    gmtime_r(&tt, &tm);
    // The finished text has 29 characters, so the buffer has room to spare; strftime would leave
    // its content undefined if it did not fit.
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// ---- pure helpers ----------------------------------------------------------

TEST(EnvHelpers, VersionParts) {
    using V = std::vector<std::uint64_t>;
    EXPECT_EQ(version_parts("14.5"), (V{14, 5}));
    EXPECT_EQ(version_parts("13"), (V{13}));
    EXPECT_EQ(version_parts("10.0.22631"), (V{10, 0, 22631}));
    EXPECT_EQ(version_parts(""), V{});
    EXPECT_EQ(version_parts("abc"), V{});
    // The first part does not fit in 64 bits and becomes 0 instead of being dropped, so the 1
    // after it stays in second place. Dropping it would shift the minor version into the major
    // one's position.
    EXPECT_EQ(version_parts("99999999999999999999.1"), (V{0, 1})) << "twenty digits count as 0";
}

// Versions are trimmed before they are judged or shown, and an empty one never meets the baseline.
TEST(EnvHelpers, OsBaselineAndShortText) {
    struct Case {
        std::string_view family, version;
        bool baseline;
        std::string short_text;
    };
    // The rows put the limit at 12 for both macOS and Linux, and the Windows version here does not
    // pass. With an empty version macOS keeps the space after its name, while Linux and Windows
    // show the bare name.
    const Case cases[] = {
        {"macOS", "11.7", false, "macOS 11.7"},
        {"macOS", "12.0", true, "macOS 12.0"},
        {"macOS", "15.1", true, "macOS 15.1"},
        {"macOS", "", false, "macOS "},
        {"macOS", " 14.5\n", true, "macOS 14.5"},
        {"Linux", "12", true, "Linux 12"},
        {"Linux", "11", false, "Linux 11"},
        {"Linux", "", false, "Linux"},
        {"Windows", "10.0.22631", false, "Windows 10.0.22631"},
        {"Windows", "  ", false, "Windows"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os_baseline_ok(c.family, c.version), c.baseline) << c.family << " " << c.version;
        EXPECT_EQ(os_version_short(c.family, c.version), c.short_text)
            << c.family << " " << c.version;
    }
}

TEST(EnvHelpers, FfmpegVersionLine) {
    using O = std::optional<std::string>;
    // A lower-case n before the number is dropped and a distribution's suffix is kept. Names of
    // development builds, such as N-113000-g1234, give no version rather than a misleading one.
    // The line must start with ffmpeg, so the ffprobe line gives nothing.
    const std::pair<std::string_view, O> cases[] = {
        {"ffmpeg version 6.1.1 Copyright (c) 2000-2023", "6.1.1"},
        {"ffmpeg version n7.0.2 Copyright", "7.0.2"},
        {"ffmpeg version n6.0 and more words", "6.0"},
        {"ffmpeg version 5.1.6-0+deb12u1 Copyright", "5.1.6-0+deb12u1"},
        {"ffmpeg version N-113000-g1234 Copyright", std::nullopt},
        {"ffmpeg version git-2024-01-01", std::nullopt},
        {"ffmpeg version ", std::nullopt},
        {"ffmpeg version", std::nullopt},
        {"ffprobe version 6.1.1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(parse_ffmpeg_version(line), expected) << line;
}

TEST(EnvHelpers, ClassifiesTheToolLocation) {
    // The first of these paths also contains "homebrew", so it shows that the program's own copies
    // are looked up before the general rule on path names.
    const std::vector<fs::path> own = {"/opt/homebrew/app/ffmpeg", "/opt/pw/bin/ffmpeg"};
    // The last path differs from its entry in the list only by a double slash and a dot, so paths
    // have to be normalised before they are compared.
    const std::pair<std::optional<fs::path>, std::string> cases[] = {
        {std::nullopt, "none"},
        {fs::path("/opt/homebrew/bin/ffmpeg"), "homebrew"},
        {fs::path("/home/x/homebrew/bin/ffmpeg"), "homebrew"},
        {fs::path("/usr/local/bin/ffmpeg"), "system"},
        {fs::path("/usr/bin/ffmpeg"), "system"},
        {fs::path("/opt/homebrew/app/ffmpeg"), "bundled"},
        {fs::path("/opt/pw//bin/./ffmpeg"), "bundled"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(classify_ffmpeg_path(path, own), expected) << (path ? path->string() : "none");
}

TEST(EnvHelpers, SidecarProbeOutput) {
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<std::string> version;
        bool numpy, scipy;
    };
    // Each line is read by itself, so a missing one leaves its field at none or false. A later
    // version line replaces an earlier one only if it has text: "3.9.0" followed by a blank stays
    // "3.9.0".
    const Case cases[] = {
        {"numpy only", "PYVER=3.11.4\nNUMPY=OK 1.26.0\nSCIPY=MISSING\n", "3.11.4", true, false},
        {"CRLF lines", "PYVER=3.12.1\r\nNUMPY=MISSING\r\nSCIPY=OK 1.11\r\n", "3.12.1", false, true},
        {"empty", "", std::nullopt, false, false},
        {"blank version is none, a later line replaces", "PYVER=  \nPYVER=3.9.0\n", "3.9.0", false,
         false},
        {"blank version line after a real one keeps it", "PYVER=3.9.0\nPYVER= \n", "3.9.0", false,
         false},
    };
    for (const auto& c : cases) {
        auto r = parse_sidecar_probe(c.text);
        EXPECT_EQ(r.version, c.version) << c.name;
        EXPECT_EQ(r.numpy, c.numpy) << c.name;
        EXPECT_EQ(r.scipy, c.scipy) << c.name;
    }
    // Pins the length of the script sent to the interpreter, so an edit that changes its size also
    // has to be made here.
    EXPECT_EQ(kSidecarProbeScript.size(), 254u);
}

TEST(EnvHelpers, DfOutput) {
    struct Case {
        const char* name;
        std::string_view text;
        // The pair is in the reverse of df's column order, where the total comes before the
        // available space.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;  // free, total
    };
    const std::string_view header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
    // df counts blocks of 1024 bytes, so 500 available and 1000 in total become 512000 and
    // 1024000. The first line is skipped whatever it says, as "h" shows. A count that would
    // overflow 64 bits when multiplied by 1024 gives nothing instead of a wrapped number.
    const Case cases[] = {
        {"one data line",
         "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 1000 400 500 45% /\n",
         std::pair<std::uint64_t, std::uint64_t>{512000, 1024000}},
        {"plus signs and CRLF", "h\r\n/dev/x +10 0 +5 0% /\r\n",
         std::pair<std::uint64_t, std::uint64_t>{5120, 10240}},
        {"header only", header, std::nullopt},
        {"three words", "h\n/dev/x 1000 400\n", std::nullopt},
        {"fourth word not a number", "h\n/dev/x 1000 400 abc 45% /\n", std::nullopt},
        {"too large to count in bytes", "h\n/dev/x 18446744073709551615 0 1 0% /\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_df_k(c.text);
        // Both sides must agree before the fields are read, as r and c.expected are dereferenced
        // below.
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.name;
        if (r) {
            EXPECT_EQ(r->free_bytes, c.expected->first) << c.name;
            EXPECT_EQ(r->total_bytes, c.expected->second) << c.name;
        }
    }
}

TEST(EnvHelpers, HttpDates) {
    const std::int64_t t = 784111751000;  // Sun, 06 Nov 1994 08:49:11 GMT
    // The first five rows name the same moment: 03:49:11 EST is five hours behind UTC, and the
    // year 94 is read as 1994. Missing seconds count as 0, hence 11000 ms less. A missing zone, an
    // impossible day or hour, and a control or non-ASCII byte each make the whole date invalid.
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"Sun, 06 Nov 1994 08:49:11 GMT", t},
        {"6 Nov 1994 08:49:11 +0000", t},
        {"Sun, 06 Nov 1994 09:49:11 +0100", t},
        {"Sun, 06 Nov 1994 03:49:11 EST", t},
        {"Sun, 06 Nov 94 08:49:11 UT", t},
        {"Sun,\t06 Nov 1994 08:49 GMT", t - 11000},
        {"Sun, 06 Nov 1994 08:49:11", std::nullopt},
        {"Sunday, 06-Nov-94 08:49:11 GMT", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:11 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 25:49:11 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:11 GMT\x01", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:11 G\xC3\xA9", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_rfc2822_millis(text), expected) << text;
}

TEST(EnvHelpers, ClockOffsetArithmetic) {
    // The local time is taken as the midpoint of start and end: (1000000 + 1000301) / 2 is
    // 1000150, and 1000000000 less that is 998999850. This assumes that the server wrote its date
    // halfway through the request.
    EXPECT_EQ(clock_offset_from(1'000'000'000, 1'000'000, 1'000'301), 998'999'850);
    EXPECT_EQ(clock_offset_from(0, 1001, 1002), -1001);
    // The sum of -3 and 0 halves to -1, which gives an offset of 1. Rounding down would make it -2
    // and the offset 2.
    EXPECT_EQ(clock_offset_from(0, -3, 0), 1) << "halving truncates toward zero";
}

TEST(EnvHelpers, SnapshotHashIsSipHash13OverTheFields) {
    // Reference value computed independently for SipHash-1-3 with zero keys.
    EXPECT_EQ(snapshot_hash("Linux 12", "x86_64", json{{"v", 1}}), 11008230191178047145ull);
    // nlohmann::json keeps object keys sorted, so the two literals build equal objects. A type
    // that kept insertion order would let the same report hash differently.
    const auto h = snapshot_hash("Linux 12", "x86_64", json{{"v", 1}, {"a", "x"}});
    EXPECT_EQ(h, snapshot_hash("Linux 12", "x86_64", json{{"a", "x"}, {"v", 1}}))
        << "key order does not matter";
    EXPECT_NE(h, snapshot_hash("Linux 12", "x86_64", json{{"v", 1}, {"a", "y"}}));
    // Joined without a border, both pairs would read "abc" and could not be told apart.
    EXPECT_NE(snapshot_hash("ab", "c", json::object()), snapshot_hash("a", "bc", json::object()))
        << "the separators keep field borders";
}

// The hash is used only inside the station: the value 7 set here does not appear in the segment
// that is sent.
TEST(EnvHelpers, SegmentAndMerge) {
    EnvSnapshot s{
        .os_version = "Linux 12", .arch = "x86_64", .env_report = json{{"v", 1}}, .hash = 7};
    EXPECT_EQ(s.segment().dump(),
              R"({"arch":"x86_64","env_report":{"v":1},"os_version":"Linux 12"})");

    json body = {{"status", "online"}, {"os_version", "old"}};
    // Keys of the segment replace those of the body, so "old" gives way to "Linux 12", and keys
    // that only the body has stay.
    auto merged = merge_env_segment(body, s.segment());
    EXPECT_EQ(merged["os_version"], "Linux 12");
    EXPECT_EQ(merged["status"], "online");
    EXPECT_EQ(merged["env_report"]["v"], 1);
    // Without a segment, or with one that is no object, the body comes back unchanged. The same
    // holds for a body that is an array or null, which has no place for the keys.
    EXPECT_EQ(merge_env_segment(body, std::nullopt), body);
    EXPECT_EQ(merge_env_segment(json::array({1}), s.segment()), json::array({1}));
    EXPECT_EQ(merge_env_segment(json(nullptr), s.segment()), json(nullptr));
    EXPECT_EQ(merge_env_segment(body, json("text")), body);
}

// The numbers 1 and 2 share one text. A number without a text of its own, like 9, and a missing
// number both become "unknown".
TEST(EnvHelpers, CameraPermissionText) {
    const std::pair<std::optional<int>, std::string> cases[] = {
        {0, "not_determined"}, {1, "denied"},  {2, "denied"},
        {3, "authorized"},     {9, "unknown"}, {std::nullopt, "unknown"}};
    for (const auto& [raw, text] : cases) EXPECT_EQ(camera_permission_from_raw(raw), text);
    // This machine has no video device.
    if (!fs::exists("/dev/video0")) {
        EXPECT_EQ(camera_permission_value(), "unknown");
    }
}

// ---- probes against real and fake tools -------------------------------------

TEST(EnvProbes, RealFfmpeg) {
    // Needs an ffmpeg at this path that was built with the drawtext filter, and whose version is a
    // release number and not a development name.
    auto p = probe_ffmpeg_candidates({"/usr/bin/ffmpeg"});
    EXPECT_EQ(p.path, fs::path("/usr/bin/ffmpeg"));
    ASSERT_TRUE(p.version);
    // The cast matters because isdigit is undefined for a negative char.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(p.version->front()))) << *p.version;
    EXPECT_TRUE(p.drawtext);
    EXPECT_EQ(classify_ffmpeg_path(p.path, bundled_ffmpeg_paths()), "system");

    // With the variable set, the lookup without a candidate list has to come to the same path.
    test::ScopedEnv env("TREVOLAN_FFMPEG", "/usr/bin/ffmpeg");
    EXPECT_EQ(probe_ffmpeg().path, fs::path("/usr/bin/ffmpeg"));
}

TEST(EnvProbes, FfmpegCandidatesInOrderAndOnlyTheChosenIsAskedForFilters) {
    test::TempDir dir;
    auto log = (dir.path() / "calls.log").string();
    // Each tool first appends its name and arguments to one shared log, so the log shows which
    // tools ran, in what order and with which question.
    auto tool = [&](std::string name, std::string body) {
        return test::make_fake_tool(dir.path(), name,
                                    "echo \"" + name + " $*\" >> '" + log + "'\n" + body);
    };
    // Fails on its version call, so the search has to move on to the next candidate.
    auto bad = tool("bad", "exit 1");
    auto good =
        tool("good",
             "if [ \"$1\" = -version ]; then echo 'ffmpeg version n6.1.1 Copyright'; exit 0; fi\n"
             "printf ' ... scale  V->V  x\\n T.. drawtext  V->V  Draw text\\n'; exit 1");
    auto later = tool("later", "exit 0");
    // The missing path cannot start, bad exits with 1, and good is the first to answer. The tool
    // after it must not be started at all.
    auto p = probe_ffmpeg_candidates({dir.path() / "missing", bad, good, later}, kQuick);
    EXPECT_EQ(p.path, good);
    EXPECT_EQ(p.version, std::optional<std::string>("6.1.1"));
    EXPECT_TRUE(p.drawtext) << "the listing's exit status is not examined";
    // Three lines and no more: the filter listing is asked only of the chosen tool, and later
    // never appears.
    EXPECT_EQ(test::read_all(log), "bad -version\ngood -version\ngood -hide_banner -filters\n");
}

TEST(EnvProbes, FfmpegFailureAndHangFallBack) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string body;
        bool chosen;
        std::optional<std::string> version;
        bool drawtext;
    };
    // In the hanging scripts exec replaces the shell with sleep, so that killing the tool ends the
    // sleep too and leaves no child behind. The -filters row prints a drawtext line before it
    // hangs, and that partial output must not count. In the last row the word stands in the
    // description and not in the name column.
    const Case cases[] = {
        {"-version hangs: not chosen", "exec sleep 30", false, std::nullopt, false},
        {"-filters hangs: no drawtext",
         "if [ \"$1\" = -version ]; then echo 'ffmpeg version 6.0'; exit 0; fi\n"
         "echo ' T.. drawtext V->V x'; exec sleep 30",
         true, "6.0", false},
        {"development build has no version", "echo 'ffmpeg version N-1234-gabc'", true,
         std::nullopt, false},
        {"empty output", "exit 0", true, std::nullopt, false},
        {"drawtext only in a description", "echo ' ... overlay VV->V uses drawtext'", true,
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto path = test::make_fake_tool(dir.path(), "ff", c.body);
        auto started = std::chrono::steady_clock::now();
        auto p = probe_ffmpeg_candidates({path}, kHang);
        // The bound lies well above the one-second limits of kHang and well below the 30 seconds
        // that the tools would sleep, so only a probe that was cut short passes.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
        EXPECT_EQ(p.path.has_value(), c.chosen) << c.name;
        EXPECT_EQ(p.version, c.version) << c.name;
        EXPECT_EQ(p.drawtext, c.drawtext) << c.name;
    }
    // An empty list of candidates is a normal input and gives the same result as finding no tool.
    auto none = probe_ffmpeg_candidates({}, kQuick);
    EXPECT_FALSE(none.path);
    EXPECT_FALSE(none.version);
    EXPECT_FALSE(none.drawtext);
}

TEST(EnvProbes, PythonSidecar) {
    test::TempDir dir;
    // A failed probe still gives a complete object, with a null version and false flags, so
    // readers of the report need not test for missing keys.
    const json failed = {{"mode", "none"},
                         {"present", false},
                         {"version", nullptr},
                         {"numpy", false},
                         {"scipy", false}};
    auto three_lines = "echo PYVER=3.11.4; echo NUMPY=OK 1.26.0; echo SCIPY=MISSING";
    auto ok = test::make_fake_tool(dir.path(), "py-ok", std::string(three_lines));
    auto crlf =
        test::make_fake_tool(dir.path(), "py-crlf", "printf 'PYVER=3.12.0\\r\\nSCIPY=OK 1\\r\\n'");
    auto exit1 =
        test::make_fake_tool(dir.path(), "py-exit1", std::string(three_lines) + "; exit 1");
    // Prints the same good lines and then hangs, which shows that output from an interpreter
    // killed at its limit is thrown away.
    auto hang =
        test::make_fake_tool(dir.path(), "py-hang", std::string(three_lines) + "; exec sleep 30");
    auto args = dir.path() / "args";
    // Stores its second argument with printf '%s', which adds no newline, so that the saved file
    // can be compared with the script character by character.
    auto echo_args = test::make_fake_tool(
        dir.path(), "py-args", "printf '%s' \"$2\" > '" + args.string() + "'; echo PYVER=3.0");

    EXPECT_EQ(probe_python_sidecar(ok.string(), kQuick), (json{{"mode", "system"},
                                                               {"present", true},
                                                               {"version", "3.11.4"},
                                                               {"numpy", true},
                                                               {"scipy", false}}));
    // Spaces around the configured interpreter are trimmed before it is started. NUMPY has no line
    // in this output, and its flag stays false.
    EXPECT_EQ(probe_python_sidecar("  " + crlf.string() + " ", kQuick), (json{{"mode", "system"},
                                                                              {"present", true},
                                                                              {"version", "3.12.0"},
                                                                              {"numpy", false},
                                                                              {"scipy", true}}));
    // All three lines arrive intact, yet the exit status of 1 makes the result worthless. The
    // ffmpeg filter listing and df are treated differently: their status is ignored.
    EXPECT_EQ(probe_python_sidecar(exit1.string(), kQuick), failed)
        << "non-zero exit after printing";
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_python_sidecar(hang.string(), kHang), failed) << "killed at its time-out";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(probe_python_sidecar("", kQuick), failed);
    EXPECT_EQ(probe_python_sidecar((dir.path() / "missing").string(), kQuick), failed);
    probe_python_sidecar(echo_args.string(), kQuick);
    EXPECT_EQ(test::read_all(args), kSidecarProbeScript);

    // A bare name has to be found through PATH, and this call runs under the default limits.
    auto real = probe_python_sidecar("python3");
    EXPECT_EQ(real["mode"], "system");
    EXPECT_EQ(real["present"], true);
    EXPECT_TRUE(real["version"].is_string());
}

TEST(EnvProbes, PythonInsideTheExecutableFolderIsEmbedded) {
    auto folder = executable_folder();
    ASSERT_TRUE(folder);
    // The folder of the test program may be shared with other runs at the same time, so the
    // process id keeps their file names apart.
    auto name = "fake-python-" + std::to_string(::getpid());
    auto path = test::make_fake_tool(*folder, name, "echo PYVER=3.11.4");
    auto r = probe_python_sidecar(path.string(), kQuick);
    // Removed before the checks, so that nothing stays beside the executable whatever they find.
    fs::remove(path);
    EXPECT_EQ(r["mode"], "embedded");
    EXPECT_EQ(r["version"], "3.11.4");
}

TEST(EnvProbes, StorageFromRealAndFakeDf) {
    test::TempDir dir;
    auto real = probe_storage(dir.path(), kQuick);
    ASSERT_TRUE(real);
    EXPECT_GT(real->total_bytes, 0u);
    EXPECT_LE(real->free_bytes, real->total_bytes);
    // A folder not made yet: its nearest existing parent's file system.
    auto fresh = probe_storage(dir.path() / "no" / "such" / "folder", kQuick);
    ASSERT_TRUE(fresh);
    // Only the totals are compared, because free space can change between the two calls.
    EXPECT_EQ(fresh->total_bytes, real->total_bytes);

    auto bin = dir.path() / "bin";
    fs::create_directories(bin);
    // From here on the folder holds the only df that can be found. The fake scripts therefore keep
    // to shell built-ins, and the hanging one names sleep by its full path.
    test::ScopedEnv path("PATH", bin.string());
    // The script prints its fourth argument as the first word of the data line. If df were called
    // with fewer arguments, the words would move up, "0%" would be read as the available space,
    // and the probe would give nothing.
    test::make_fake_tool(bin, "df", "echo header; echo \"$4 10 0 5 0% /\"; exit 1");
    auto fake = probe_storage("/recordings", kQuick);
    ASSERT_TRUE(fake) << "the exit status is not examined";
    EXPECT_EQ(fake->free_bytes, 5120u);

    test::make_fake_tool(bin, "df", "echo header; echo 'x 10 0 5 0% /'; exec /bin/sleep 30");
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_storage("/recordings", kHang)) << "killed at its time-out";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    fs::remove(bin / "df");
    EXPECT_FALSE(probe_storage("/recordings", kQuick)) << "df cannot be started";
}

TEST(EnvProbes, ClockOffsetAgainstALoopbackServer) {
    // This clock moves only when told to, so the start and end of a request read the same time and
    // the expected offsets can be exact.
    auto clock = std::make_shared<ManualClock>();
    // The handler captures this and send_date by reference, so one server can give different
    // answers as the test goes on.
    int ahead_ms = 2000;
    bool send_date = true;
    test::TinyHttpServer server([&](const test::TinyRequest&) {
        test::TinyReply reply{.status = 401, .body = "{}"};
        if (send_date)
            reply.headers.emplace_back(
                "Date", http_date(clock->now() + std::chrono::milliseconds(ahead_ms)));
        return reply;
    });
    // The base ends in two slashes on purpose; the request below must still go to /rest/v1/ with
    // no doubled slash.
    const CloudPair cloud{server.base_url() + "//", "anon-key"};
    EXPECT_EQ(measure_clock_offset_ms(cloud, *clock, kQuick), std::optional<std::int64_t>(2000))
        << "status 401 still measures";
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/rest/v1/");
    EXPECT_EQ(reqs[0].header("apikey"), "anon-key");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer anon-key");

    ahead_ms = -3000;
    EXPECT_EQ(measure_clock_offset_ms(cloud, *clock, kQuick), std::optional<std::int64_t>(-3000));
    // An answer without a Date header has nothing to measure, and the result is none rather than
    // zero, which would mean that the clocks agree.
    send_date = false;
    EXPECT_EQ(measure_clock_offset_ms(cloud, *clock, kQuick), std::nullopt);

    // Counted before the refused cases, so that the last check can show that none of them sent a
    // request.
    const auto before = server.requests().size();
    EXPECT_EQ(measure_clock_offset_ms(std::nullopt, *clock, kQuick), std::nullopt);
    EXPECT_EQ(measure_clock_offset_ms(CloudPair{server.base_url(), ""}, *clock, kQuick),
              std::nullopt);
    EXPECT_EQ(measure_clock_offset_ms(CloudPair{"", "k"}, *clock, kQuick), std::nullopt);
    auto with_user = "http://user@127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(measure_clock_offset_ms(CloudPair{with_user, "k"}, *clock, kQuick), std::nullopt)
        << "the key is not sent to a base with user information";
    EXPECT_EQ(server.requests().size(), before)
        << "no request without full coordinates or to a base with user information";
}

TEST(EnvProbes, ClockOfADataServiceOutsideTheMakersDomainsIsMeasured) {
    // A hosted data service answers under its own name, not under one of the
    // maker's domains; over https it receives the key and is measured.
    test::ScopedEnv ca("SSL_CERT_FILE", test::FakeCloud::ca_file().string());
    test::FakeCloud cloud;
    auto clock = std::make_shared<ManualClock>();
    cloud.set_date_clock([clock] {
        // The date is cut to whole seconds, as in a real header. The offset comes out as exactly
        // 2000 ms because the manual clock starts on a whole second.
        return std::chrono::system_clock::time_point(
            std::chrono::floor<std::chrono::seconds>(clock->now() + 2s).time_since_epoch());
    });
    const std::string port = std::to_string(cloud.port());
    // Points the test host name at the local machine, so the client handles it as a foreign name
    // while nothing leaves the machine.
    set_http_resolve_overrides_for_testing({"data.test:" + port + ":127.0.0.1"});
    // The overrides outlast this test unless they are cleared. A destructor does it even when the
    // ASSERT below returns early.
    struct ResetResolve {
        ~ResetResolve() { set_http_resolve_overrides_for_testing({}); }
    } reset;

    const CloudPair hosted{"https://data.test:" + port + "/", "anon-key"};
    EXPECT_EQ(measure_clock_offset_ms(hosted, *clock, kQuick), std::optional<std::int64_t>(2000));
    auto reqs = cloud.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/rest/v1/");
    EXPECT_EQ(reqs[0].header("apikey"), "anon-key");

    // Plain http goes only to a local server; user information never passes.
    for (const std::string& base : {"http://data.test:" + port, "https://k@data.test:" + port}) {
        // The first base fails because it would send the key in plain text to a name that is not
        // local, the second because it carries user information, even though it uses https.
        EXPECT_EQ(measure_clock_offset_ms(CloudPair{base, "anon-key"}, *clock, kQuick),
                  std::nullopt)
            << base;
    }
    // Only the one accepted measurement from above has arrived.
    EXPECT_EQ(cloud.requests().size(), 1u) << "the key went nowhere else";
}

TEST(EnvProbes, ClockTimingEndsWithTheHeadAndIgnoresALargeBody) {
    // The answer's body is far over any cap the station would read; only its
    // head matters, so the measurement neither fails nor waits for it.
    auto clock = std::make_shared<ManualClock>();
    // The body is 16 MiB, 16 shifted left by 20 bits. Reading it all would add to the measured
    // time and move the midpoint that the offset is based on.
    test::TinyHttpServer server([&](const test::TinyRequest&) {
        return test::TinyReply{.headers = {{"Date", http_date(clock->now() + 1s)}},
                               .body = std::string(16u << 20, 'x')};
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(measure_clock_offset_ms(CloudPair{server.base_url(), "k"}, *clock, kQuick),
              std::optional<std::int64_t>(1000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The Date header is valid, so only the time limit can explain an empty result: the answer takes
// 1500 ms and kHang allows 1 s.
TEST(EnvProbes, ClockRequestThatTimesOutGivesNothing) {
    test::TinyHttpServer server([](const test::TinyRequest&) {
        return test::TinyReply{.headers = {{"Date", "Sun, 06 Nov 1994 08:49:11 GMT"}},
                               .delay = 1500ms};
    });
    EXPECT_EQ(measure_clock_offset_ms(CloudPair{server.base_url(), "k"}, *system_clock(), kHang),
              std::nullopt);
}

TEST(EnvSnapshotCollection, FullReport) {
    test::TempDir dir;
    auto clock =
        std::make_shared<ManualClock>(UtcTime{std::chrono::seconds{1'740'816'930}} + 250ms);
    test::TinyHttpServer server([&](const test::TinyRequest&) {
        // The server's time is 08:15:31.500, which http_date cuts to 08:15:31. That is why the
        // offset below is 750 ms and not 1250.
        return test::TinyReply{.headers = {{"Date", http_date(clock->now() + 1250ms)}}};
    });
    auto py = test::make_fake_tool(dir.path(), "py",
                                   "echo PYVER=3.11.4; echo NUMPY=OK 1; echo SCIPY=MISSING");
    test::ScopedEnv ff("TREVOLAN_FFMPEG", "/usr/bin/ffmpeg");
    const EnvProbeConfig config{.python = py.string(), .recordings_dir = dir.path()};

    auto snap = collect_env_snapshot(config, CloudPair{server.base_url(), "k"},
                                     {.clock = clock, .limits = kQuick});
    const json& r = snap.env_report;
    std::vector<std::string> keys;
    // Objects are walked in sorted key order, so the list is alphabetical. A key added to the
    // report has to be entered here as well.
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"camera_permission", "clock_offset_ms",
                                              "collected_at", "ffmpeg", "os", "pdfium",
                                              "python_sidecar", "storage", "v"}));
    EXPECT_EQ(r["v"], 1);
    EXPECT_TRUE(r["os"]["build"].is_null());
    EXPECT_EQ(r["os"]["family"], "Linux");
    // The expected value is computed from the version in the report itself, so the test does not
    // depend on the Linux release it runs on.
    EXPECT_EQ(r["os"]["baseline_ok"],
              os_baseline_ok("Linux", r["os"]["version"].get<std::string>()));
    EXPECT_EQ(snap.os_version, os_version_short("Linux", r["os"]["version"].get<std::string>()));
    EXPECT_EQ(r["ffmpeg"]["resolved_from"], "system");
    EXPECT_TRUE(r["ffmpeg"]["version"].is_string());
    EXPECT_EQ(r["ffmpeg"]["drawtext"], true);
    EXPECT_EQ(r["pdfium"], (json{{"present", false}}));
    EXPECT_EQ(r["python_sidecar"]["version"], "3.11.4");
    EXPECT_EQ(r["collected_at"], "2025-03-01T08:15:30.250+00:00");
    EXPECT_EQ(r["clock_offset_ms"], 750) << "Date has whole seconds: 08:15:31 against 08:15:30.250";
    EXPECT_TRUE(r["storage"]["recordings_free_bytes"].is_number_unsigned());
    // Holds only on an x86-64 machine.
    EXPECT_EQ(snap.arch, "x86_64");
    // The hash covers exactly these three fields, so whoever holds the snapshot can compute it
    // again.
    EXPECT_EQ(snap.hash, snapshot_hash(snap.os_version, snap.arch, snap.env_report));

    // The time of collection is part of the hash, so a new snapshot counts as changed even if
    // every probe finds the same as before. The cache relies on this to offer each new collection
    // again.
    clock->advance(1s);
    auto second = collect_env_snapshot(config, std::nullopt, {.clock = clock, .limits = kQuick});
    EXPECT_FALSE(second.env_report.contains("clock_offset_ms"))
        << "no coordinates: no key, not null";
    EXPECT_NE(second.hash, snap.hash) << "a second later collected_at differs";
}

TEST(EnvSnapshotCollection, TheProbesRunSideBySide) {
    // The fake tools meet at named pipes: each open waits for the other end,
    // so they can only all answer when they run at the same time.
    test::TempDir dir;
    // The interpreter writes to both pipes, ffmpeg reads from one and df from the other. Run one
    // after another, in whatever order, the first tool would block until its limit and lose its
    // result.
    const fs::path to_ff = dir.path() / "to-ff", to_df = dir.path() / "to-df";
    ASSERT_EQ(::mkfifo(to_ff.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(to_df.c_str(), 0600), 0);
    // Only the version call reads from the pipe. The filter call must not, since nobody writes a
    // second time and it would wait until its limit.
    auto ff = test::make_fake_tool(dir.path(), "ff",
                                   "if [ \"$1\" = -version ]; then read x < '" + to_ff.string() +
                                       "'; echo 'ffmpeg version 6.0'; fi; exit 0");
    auto py = test::make_fake_tool(dir.path(), "py",
                                   "echo go > '" + to_ff.string() + "'; echo go > '" +
                                       to_df.string() + "'; echo PYVER=3.11.4");
    auto bin = dir.path() / "bin";
    fs::create_directories(bin);
    test::make_fake_tool(bin, "df",
                         "read x < '" + to_df.string() + "'; echo header; echo 'x 10 0 5 0% /'");
    test::ScopedEnv tool("TREVOLAN_FFMPEG", ff.string());
    // PATH now holds only the fake df; the other two tools are started by their full paths, and
    // all three use shell built-ins alone.
    test::ScopedEnv path("PATH", bin.string());
    // The limit for the whole collection is set above that of each probe, so it cannot be what
    // ends a blocked probe.
    const ProbeLimits limits{
        .ffmpeg = 10s, .python = 10s, .df = 10s, .http = 1s, .collection = 30s};
    auto snap = collect_env_snapshot({.python = py.string(), .recordings_dir = dir.path()},
                                     std::nullopt, {.limits = limits});
    const json& r = snap.env_report;
    EXPECT_EQ(r["ffmpeg"]["version"], "6.0");
    EXPECT_EQ(r["python_sidecar"]["version"], "3.11.4");
    ASSERT_TRUE(r.contains("storage")) << r.dump();
    EXPECT_EQ(r["storage"]["recordings_free_bytes"], 5120u);
}

TEST(EnvSnapshotCollection, AProbeStillRunningAtTheEndKeepsItsFallback) {
    test::TempDir dir;
    // Answers, but only after the collection has ended.
    auto ff = test::make_fake_tool(dir.path(), "ff", "sleep 3; echo 'ffmpeg version 6.0'");
    auto py = test::make_fake_tool(dir.path(), "py", "echo PYVER=3.11.4");
    test::ScopedEnv tool("TREVOLAN_FFMPEG", ff.string());
    // The collection may take 1 s, but ffmpeg answers after 3 s and has 10 s of its own, so its
    // probe is still running when the report is put together.
    const ProbeLimits limits{.ffmpeg = 10s, .python = 10s, .df = 10s, .http = 1s, .collection = 1s};
    auto snap = collect_env_snapshot({.python = py.string(), .recordings_dir = dir.path()},
                                     std::nullopt, {.limits = limits});
    // A late probe costs only its own entry: the results of the interpreter and of df, which were
    // ready in time, are in the report.
    EXPECT_EQ(snap.env_report["ffmpeg"]["resolved_from"], "none");
    EXPECT_EQ(snap.env_report["python_sidecar"]["version"], "3.11.4");
    EXPECT_TRUE(snap.env_report.contains("storage"));
    // The late probe ends by its own limit; nothing of it outlives the test
    // (a later test that sets a variable would race its read of the
    // environment).
    EXPECT_TRUE(env_probe_tasks().wait_idle(30s));
}

TEST(EnvSnapshotCollection, TheInterpreterIsProbedOnlyWhereItIsNeeded) {
    test::TempDir dir;
    // The fake interpreter creates this file when it runs, so its absence proves that the tool was
    // not started. The report alone could not show that, as a failed probe gives the same values.
    const fs::path ran = dir.path() / "ran";
    auto py = test::make_fake_tool(dir.path(), "py",
                                   "echo yes > '" + ran.string() + "'; echo PYVER=3.11.4");
    // With python_needed false the configured interpreter is ignored although it works, and the
    // entry takes the same form as after a failure.
    auto snap = collect_env_snapshot(
        {.python = py.string(), .python_needed = false, .recordings_dir = dir.path()}, std::nullopt,
        {.limits = kQuick});
    EXPECT_EQ(snap.env_report["python_sidecar"], (json{{"mode", "none"},
                                                       {"present", false},
                                                       {"version", nullptr},
                                                       {"numpy", false},
                                                       {"scipy", false}}));
    EXPECT_FALSE(fs::exists(ran));
}

TEST(EnvSnapshotCollection, NothingFoundLeavesFallbacks) {
    test::TempDir dir;
    auto missing = dir.path() / "missing";
    // Without the variable and without a usable PATH, neither ffmpeg nor df can be found by name.
    test::ScopedEnv ff("TREVOLAN_FFMPEG", std::nullopt);
    test::ScopedEnv path("PATH", missing.string());
    // With PATH empty of tools, df cannot start either.
    auto snap = collect_env_snapshot({.python = "", .recordings_dir = missing}, std::nullopt,
                                     {.limits = kQuick});
    const json& r = snap.env_report;
    // ffmpeg is also looked for at fixed places outside PATH, so its fallback can be checked only
    // on a machine that has none there.
    if (!fs::exists("/usr/bin/ffmpeg") && !fs::exists("/usr/local/bin/ffmpeg")) {
        EXPECT_EQ(r["ffmpeg"],
                  (json{{"drawtext", false}, {"resolved_from", "none"}, {"version", nullptr}}));
    }
    EXPECT_EQ(r["python_sidecar"]["mode"], "none");
    // Free space and clock offset are left out when unknown, while the ffmpeg and interpreter
    // entries stay and hold fallback values.
    EXPECT_FALSE(r.contains("storage"));
    EXPECT_FALSE(r.contains("clock_offset_ms"));
}

// ---- cache and change tracking ----------------------------------------------

class EnvCacheTest : public ::testing::Test {
protected:
    // The cache is given a collector that starts no tools, counts its calls and records the cloud
    // coordinates it received. Its report contains the time of the manual clock, so two
    // collections at different times have different hashes.
    EnvCacheTest()
        : clock_(std::make_shared<ManualClock>()),
          cache_(
              clock_, "1.2.3",
              [this](const EnvProbeConfig&, const std::optional<CloudPair>& cloud) {
                  ++collections_;
                  last_cloud_ = cloud;
                  json report = {{"v", 1}, {"collected_at", format_rfc3339_offset(clock_->now())}};
                  EnvSnapshot s{.os_version = "Linux 12", .arch = "x86_64", .env_report = report};
                  s.hash = snapshot_hash(s.os_version, s.arch, s.env_report);
                  return s;
              }) {}

    // Declared ahead of cache_ because members are initialised in this order and the cache takes
    // the clock in its constructor.
    std::shared_ptr<ManualClock> clock_;
    int collections_ = 0;
    std::optional<CloudPair> last_cloud_;
    EnvCache cache_;
    const EnvProbeConfig cfg_{};
};

TEST_F(EnvCacheTest, ReusedForADayUnderTheSameVersion) {
    auto first = cache_.ensure_snapshot(cfg_, CloudPair{"https://a", "k"});
    EXPECT_EQ(collections_, 1);
    EXPECT_EQ(last_cloud_->base_url, "https://a");
    clock_->advance(10s);
    // Leaving out the cloud coordinates this time does not cause a new collection; the snapshot
    // made with them is still handed out.
    EXPECT_EQ(cache_.ensure_snapshot(cfg_, std::nullopt).hash, first.hash);
    EXPECT_EQ(collections_, 1) << "ten seconds later: the cached copy";
    // Ten seconds have already passed, so this brings the age to 86,399 s, one second short of a
    // day. The next step reaches 86,400 s, which no longer counts as fresh.
    clock_->advance(86'399s - 10s);
    cache_.ensure_snapshot(cfg_, std::nullopt);
    EXPECT_EQ(collections_, 1) << "86,399 s: still fresh";
    clock_->advance(1s);
    auto renewed = cache_.ensure_snapshot(cfg_, std::nullopt);
    EXPECT_EQ(collections_, 2) << "86,400 s: collected anew";
    EXPECT_NE(renewed.hash, first.hash);
    EXPECT_EQ(cache_.state().cached_version, "1.2.3");
}

TEST_F(EnvCacheTest, InvalidationForcesTheNextCollection) {
    auto first = cache_.ensure_snapshot(cfg_, std::nullopt);
    // Without this step both collections would carry the same time, and the comparison at the end
    // could not tell them apart.
    clock_->advance(3s);
    cache_.invalidate_env_cache();
    // Only the time is cleared. That is enough to make the next call collect again, while the old
    // snapshot can still be read.
    EXPECT_FALSE(cache_.state().cached_at);
    EXPECT_TRUE(cache_.state().cached) << "the old snapshot stays until replaced";
    auto second = cache_.ensure_snapshot(cfg_, std::nullopt);
    EXPECT_EQ(collections_, 2);
    // The texts have the same layout and offset, so comparing them as strings puts them in order
    // of time.
    EXPECT_GT(second.env_report["collected_at"].get<std::string>(),
              first.env_report["collected_at"].get<std::string>());
    EXPECT_EQ(cache_.state().cached->hash, second.hash);
}

TEST_F(EnvCacheTest, SegmentOfferedUntilMarkedPerTarget) {
    // A mark refers to the snapshot in the cache. Before the first collection there is none, so
    // the call must do nothing; an entry made now could hold back the first report.
    cache_.mark_env_reported("row-a");
    EXPECT_TRUE(cache_.state().reported.empty()) << "no snapshot yet: nothing recorded";

    auto seg = cache_.env_segment_for("row-a", cfg_, std::nullopt);
    ASSERT_TRUE(seg);
    std::vector<std::string> keys;
    for (const auto& [k, v] : seg->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"arch", "env_report", "os_version"}));

    // A failed write is not marked: the same segment comes again.
    EXPECT_EQ(cache_.env_segment_for("row-a", cfg_, std::nullopt), seg);

    // Marking is a separate step for the caller, to be taken after the write has succeeded. It is
    // stored per target, so row-b is still offered the segment.
    cache_.mark_env_reported("row-a");
    EXPECT_FALSE(cache_.env_segment_for("row-a", cfg_, std::nullopt)) << "marked: nothing to send";
    EXPECT_EQ(cache_.env_segment_for("row-b", cfg_, std::nullopt), seg)
        << "targets are independent";

    // The segment for a marked target is none, and merging none leaves the body as it was, so
    // callers need no check of their own.
    json body = merge_env_segment({{"status", "online"}},
                                  cache_.env_segment_for("row-a", cfg_, std::nullopt));
    EXPECT_EQ(body, (json{{"status", "online"}})) << "unchanged snapshot adds no keys";

    // The clock has to move so that the new snapshot gets another hash; with the same hash, row-a
    // would still count as reported.
    clock_->advance(5s);
    cache_.invalidate_env_cache();
    auto fresh = cache_.env_segment_for("row-a", cfg_, std::nullopt);
    ASSERT_TRUE(fresh) << "a new collection is offered to every target";
    EXPECT_NE((*fresh)["env_report"]["collected_at"], (*seg)["env_report"]["collected_at"]);
    EXPECT_TRUE(cache_.env_segment_for("row-b", cfg_, std::nullopt));
    // Both targets were served from the same snapshots: one collection at the start and one after
    // the invalidation, however many times a segment was asked for.
    EXPECT_EQ(collections_, 2);
}

}  // namespace
}  // namespace plenwarth

namespace plenwarth {
namespace {

// The process-wide cache with the real collection behind it.
TEST(EnvStateSingleton, ForwardersShareOneCache) {
    // This cache belongs to the whole process, so the first check holds only if nothing has filled
    // it earlier in the same run. The collection behind it is the real one and starts the tools of
    // this machine.
    test::TempDir dir;
    const EnvProbeConfig cfg{.python = "python3", .recordings_dir = dir.path()};
    mark_env_reported("row-x");
    EXPECT_TRUE(env_state().state().reported.empty()) << "nothing cached: nothing marked";

    auto seg = env_segment_for("row-x", cfg, std::nullopt);
    ASSERT_TRUE(seg);
    EXPECT_EQ((*seg)["env_report"]["v"], 1);
    EXPECT_EQ(env_state().state().cached_version, build_version());
    mark_env_reported("row-x");
    EXPECT_FALSE(env_segment_for("row-x", cfg, std::nullopt));
    // The mark affects only what is offered to a target; asking for the snapshot itself still
    // returns the full contents.
    EXPECT_EQ(ensure_snapshot(cfg, std::nullopt).segment(), *seg) << "fresh: the same snapshot";
    // The next call collects again, and the new collected_at changes the hash, so the target
    // marked above is offered a segment once more.
    invalidate_env_cache();
    EXPECT_TRUE(env_segment_for("row-x", cfg, std::nullopt));
}

}  // namespace
}  // namespace plenwarth

namespace plenwarth {
namespace {

TEST(EnvProbeConfigFromConfig, TakesTheInterpreterAndTheSegmentsFolder) {
    test::TempDir home;
    // Keeps the default folder, which is derived from config_dir(), from depending on the account
    // that runs the test.
    test::ScopedEnv env("HOME", home.path().string());
    HubConfig cfg;
    cfg.dimensioning.python = "  /opt/py/bin/python3 \n";
    auto probe = env_probe_config(cfg);
    EXPECT_EQ(probe.python, "/opt/py/bin/python3");
    // The interpreter path is passed on even when it is not needed; the flag alone decides whether
    // it is started.
    EXPECT_FALSE(probe.python_needed) << "no dimensioning set up";
    cfg.dimensioning.station_code = "S1";
    EXPECT_TRUE(env_probe_config(cfg).python_needed);
    // The station code is taken away before the switch is set, which shows that either of the two
    // is enough by itself.
    cfg.dimensioning.station_code.reset();
    cfg.dimensioning.enabled = true;
    EXPECT_TRUE(env_probe_config(cfg).python_needed);
    // probe was made before a segments folder was configured, so it still holds the default.
    EXPECT_EQ(probe.recordings_dir, config_dir() / "dezizidado");
    // A configured folder is trimmed like the interpreter path and replaces the default
    // completely.
    cfg.dezizidado.segments_dir = " /srv/video ";
    EXPECT_EQ(env_probe_config(cfg).recordings_dir, std::filesystem::path("/srv/video"));
}

}  // namespace
}  // namespace plenwarth

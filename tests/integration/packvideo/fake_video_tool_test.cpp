// The fake video tool other tests point TREVOLAN_FFMPEG at: what it records,
// prints, writes and how it ends.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "base/process.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The quotes, the dollar sign, the spaces and the empty argument are there to catch a tool that
// lets a shell expand or split its input. The text must come back on stderr with $HOME unexpanded.
TEST(FakeVideoTool, RecordsArgumentsPrintsWritesAndExitsAsTold) {
    test::TempDir dir;
    const auto tool = test::make_fake_video_tool(dir.path(), "ffmpeg",
                                                 {.exit_codes = {1, 2, 0},
                                                  .stderr_text = "Server returned 401 'x' $HOME\n",
                                                  .file_bytes = "JPEG"});
    const auto out = dir.path() / "out dir";
    std::filesystem::create_directory(out);
    const Args runs[] = {
        {"-y", "-i", "in put.mp4", (out / "snap'shot.jpg").string()},
        {"-f", "segment", "-strftime", "1", (out / "seg-%Y%m%dT%H%M%S-2.mp4").string(),
         "tcp://127.0.0.1:9?listen"},
        {"argc 9", ""},  // an empty last argument names no file
        {"-version"},
    };
    // Three exit codes are given for four runs; the fourth run, past the end of the list, must end
    // with 0.
    const int codes[] = {1, 2, 0, 0};
    for (std::size_t i = 0; i < std::size(runs); ++i) {
        Args argv{tool.string()};
        argv.insert(argv.end(), runs[i].begin(), runs[i].end());
        auto r = run_process({.argv = argv, .timeout = 10s});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_code, codes[i]) << i;
        EXPECT_EQ(r->err, "Server returned 401 'x' $HOME\n");
    }
    // The tool's own path is left out of the record, so the runs compare equal to the argument
    // lists without argv[0], in the order they were started.
    EXPECT_EQ(test::fake_tool_runs(tool), (std::vector<Args>(std::begin(runs), std::end(runs))));
    EXPECT_EQ(test::read_all(out / "snap'shot.jpg"), "JPEG");
    std::size_t segments = 0;
    for (const auto& e : std::filesystem::directory_iterator(out)) {
        const auto name = e.path().filename().string();
        // A name such as seg-20270115T070000-2.mp4 has 4 + 15 + 6 = 25 characters. An unexpanded
        // pattern would start with "seg-%" and fail the first test.
        if (name.starts_with("seg-2") && name.ends_with("-2.mp4") && name.size() == 25) ++segments;
    }
    EXPECT_EQ(segments, 1u) << "the strftime pattern names one file";
}

TEST(FakeVideoTool, RunsStartedTogetherEachRecordWhole) {
    test::TempDir dir;
    const auto tool = test::make_fake_video_tool(dir.path(), "ffmpeg", {.writes_files = false});
    // Many arguments each: a record written a line at a time would interleave.
    std::vector<Args> expected;
    std::vector<Child> children;
    // All 24 children are spawned before any is waited for, so their writes to the shared record
    // can overlap.
    for (int i = 0; i < 24; ++i) {
        Args args;
        for (int a = 0; a < 200; ++a) args.push_back(fmt::format("run{}-arg{}", i, a));
        Args argv{tool.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = Child::spawn({.argv = argv});
        ASSERT_TRUE(child);
        children.push_back(std::move(*child));
        expected.push_back(std::move(args));
    }
    for (auto& c : children) ASSERT_TRUE(c.wait_for(10s));
    auto runs = test::fake_tool_runs(tool);
    // The order in which parallel runs get recorded is not fixed, so both lists are sorted before
    // comparing.
    std::ranges::sort(runs);
    std::ranges::sort(expected);
    EXPECT_EQ(runs, expected);
}

TEST(FakeVideoTool, SleepsAndEndsOnTermOrInterruptUnlessItIgnoresIt) {
    for (bool ignore : {false, true}) {
        test::TempDir dir;
        const auto tool = test::make_fake_video_tool(
            dir.path(), "ffmpeg",
            {.writes_files = false, .sleep_seconds = 30, .ignore_sigint = ignore});
        auto child = Child::spawn({.argv = {tool.string(), "-i", "x"}});
        ASSERT_TRUE(child);
        // Signals count from the moment the run is recorded.
        for (int i = 0; i < 100 && test::fake_tool_runs(tool).empty(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        child->signal_group(SIGINT);
        // The tool would sleep for 30 s, so an end within 2 s can only come from the signal. When
        // SIGINT is ignored the wait runs out empty, and SIGTERM must then end it.
        auto st = child->wait_for(2s);
        EXPECT_EQ(st.has_value(), !ignore) << "ignore " << ignore;
        if (!st) {
            child->signal_group(SIGTERM);
            st = child->wait_for(5s);
        }
        ASSERT_TRUE(st) << "ignore " << ignore;
        // Either signal leads to a normal exit with 255, not to death by signal, and a signalled
        // run leaves one record, not a second one on its way out.
        EXPECT_EQ(st->exit_code, 255);
        EXPECT_EQ(test::fake_tool_runs(tool).size(), 1u);
    }
}

}  // namespace
}  // namespace plenwarth

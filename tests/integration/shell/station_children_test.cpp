// No child outlives the station: a station with a camera under vision ingest
// (the real video tool replaying a file), a supervised relay push and a
// standalone retrieval cut in progress ends on SIGTERM, and separately on
// kill -9, and none of its processes is left afterwards.
//
// The run happens in a process-id namespace of its own: this program started
// again as its first process (the "namespace" case), which starts the station
// part (the "station" case, the station's own exit handling on its stop
// signals) and is the parent every orphan is handed to, so a tool that
// outlived the station shows in the namespace's /proc and nowhere else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "live/live_gateway/health_marks.hpp"
#include "live/live_gateway/relay_push.hpp"
#include "live/relay_gateway.hpp"
#include "logging/procutil.hpp"
#include "packvideo/pv_standalone/execute.hpp"
#include "shell/stop_signals.hpp"
#include "support/core/file_watch.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/proc_list.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/pattern_segments.hpp"
#include "support/video/segment_files.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDirEnv = "PLENWARTH_TEST_CHILDREN_DIR";
constexpr const char* kSignalEnv = "PLENWARTH_TEST_CHILDREN_SIGNAL";
constexpr const char* kSession = "5e551014-0000-4000-8000-0000000c41d0";
constexpr const char* kCamera = "11111111-2222-4333-8444-555555555555";
const UtcTime kT0{std::chrono::seconds{1'800'000'000}};

fs::path self_program() { return fs::read_symlink("/proc/self/exe"); }

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// A stand-in tool at `dir`/`name` that notes its pid in "<name>.pids" and on
// SIGINT waits `linger` seconds, notes "int" in "<name>.int" and exits. It
// starts no process of its own (bash's read waits on a FIFO), so whatever is
// left afterwards is a child of the station.
fs::path noting_tool(const fs::path& dir, const std::string& name, const fs::path& bin,
                     const char* linger) {
    const fs::path fifo = dir / "idle.fifo";
    if (!fs::exists(fifo)) EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string base = (dir / name).string();
    fs::create_directories(bin);
    const fs::path tool = bin / (name == "cut" ? "ffmpeg" : name);
    {
        std::ofstream out(tool);
        out << "#!/bin/bash\n"
            << "echo $$ >> '" << base << ".pids'\n"
            << "trap 'read -t " << linger << " <> \"" << fifo.string() << "\"; echo int >> \""
            << base << ".int\"; exit 0' INT\n"
            << "while :; do read -t 3600 <> '" << fifo.string() << "'; done\n";
    }
    fs::permissions(tool, fs::perms::owner_all);
    return tool;
}

// ---- The station part: run alone, in the namespace --------------------------

TEST(DISABLED_StationChildren, Station) {
    // As the station program does before any thread starts.
    shell::block_stop_signals();
    const char* dir_env = std::getenv(kDirEnv);
    ASSERT_NE(dir_env, nullptr);
    const fs::path dir(dir_env);
    shell::start_stop_signal_thread();

    // A camera under vision ingest: the real tool replaying a recorded segment.
    const fs::path replay = dir / "replay.mp4";
    { std::ofstream(replay, std::ios::binary) << pattern_segments()[0]; }
    IngestHooks hooks;
    hooks.resolve_tool = [] { return std::optional<fs::path>("/usr/bin/ffmpeg"); };
    static auto vision = VisionRuntime::create({dir / "vision-ring", 600, 2}, true, true,
                                               system_clock(), nullptr, hooks);
    VisionCameraRow row;
    row.id = kCamera;
    row.adapter_code = "file_replay";
    row.source_ref = replay.string();
    vision->set_rows({row});

    // A supervised relay push (a stand-in tool that ends on SIGINT at once).
    const auto push = noting_tool(dir, "push", dir / "tools", "0");
    live_gateway::stream_ffmpeg_check_begin();
    live_gateway::stream_ffmpeg_check_finish(push.string(), 0);
    live_gateway::tracker_note_started(kSession);
    ASSERT_TRUE(live_gateway::relay_push_start(kSession, kCamera, "https://r", "t"));

    // A standalone retrieval cut by "ffmpeg" from PATH, which takes 1.5 s to
    // end on SIGINT: the exit's sweep waits for it while the push's
    // supervisor would start its tool again.
    const fs::path segs = dir / "segs";
    write_segment_file(segs, kT0, pattern_segments()[1], kT0 + 2s);
    ASSERT_TRUE(fs::exists(dir / "bin" / "ffmpeg"));
    std::thread([&] {
        pv_standalone::RetrievalJob job{"job-1", "L1", "tok", kT0, kT0 + 2s, kT0 + 24h};
        (void)pv_standalone::produce_retrieval_copy(dir / "sa", segs, job, 2, kT0 + 1h);
    }).detach();

    ASSERT_TRUE(eventually(
        [&] {
            const auto st = vision->status(kCamera);
            return st && st->state == IngestState::Running && lines_of(dir / "push.pids").size() &&
                   lines_of(dir / "cut.pids").size();
        },
        30s));
    std::ofstream(dir / "ready") << "ready\n";
    // The stop signal's thread ends the process.
    for (;;) ::pause();
}

// ---- The namespace's first process --------------------------------------------

TEST(DISABLED_StationChildren, Namespace) {
    const fs::path dir(std::getenv(kDirEnv));
    const int sig = std::atoi(std::getenv(kSignalEnv));
    ASSERT_EQ(::getpid(), 1) << "runs as the first process of its own namespace";
    auto station =
        Child::spawn({.argv = {self_program().string(), "--gtest_also_run_disabled_tests",
                               "--gtest_filter=DISABLED_StationChildren.Station"},
                      .err = Stdio::Inherit});
    ASSERT_TRUE(station) << station.error();
    ASSERT_TRUE(wait_for_text(dir / "ready", "ready", 60s)) << "the station's parts never ran";

    // Every process of the station but itself, held before it goes.
    std::vector<ProcessRef> tools;
    for (const auto& p : list_processes()) {
        if (p.pid == 1 || p.pid == station->pid() || p.state == 'Z') continue;
        if (auto ref = ProcessRef::open(static_cast<std::uint32_t>(p.pid)))
            tools.push_back(std::move(*ref));
    }
    EXPECT_GE(tools.size(), 3u) << "the ingest's tool, the push tool and the cut";

    ::kill(station->pid(), sig);
    const auto ended = station->wait_for(30s);
    ASSERT_TRUE(ended) << "the station did not end";
    if (sig == SIGTERM) EXPECT_EQ(ended->exit_code, 0) << exit_status_text(*ended);
    for (const auto& t : tools)
        EXPECT_TRUE(t.wait_gone(10s)) << "process " << t.pid() << " outlived the station";
    for (const auto& p : list_processes()) {
        if (p.pid == 1 || p.state == 'Z') continue;
        ADD_FAILURE() << "left running: " << p.pid << " " << p.comm;
    }
    if (sig == SIGTERM) {
        // Ended in order by the exit handling, not by the kernel's kill: each
        // noted its SIGINT, and the push's supervisor started no tool again.
        EXPECT_EQ(lines_of(dir / "push.pids").size(), 1u) << "the push tool was started again";
        EXPECT_EQ(lines_of(dir / "push.int").size(), lines_of(dir / "push.pids").size());
        EXPECT_EQ(lines_of(dir / "cut.int").size(), 1u);
    }
}

// ---- The test ---------------------------------------------------------------

TEST(StationChildren, NoneOutlivesTheStationOnSigtermOrKill) {
    const auto probe =
        run_process({.argv = {"unshare", "-pf", "--mount-proc", "true"}, .timeout = 10s});
    if (!probe || !probe->success()) GTEST_SKIP() << "cannot make a process-id namespace here";
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "kill -9");
        TempDir dir;
        noting_tool(dir.path(), "cut", dir.path() / "bin", "1.5");
        auto run =
            run_process({.argv = {"unshare", "-pf", "--mount-proc", self_program().string(),
                                  "--gtest_also_run_disabled_tests",
                                  "--gtest_filter=DISABLED_StationChildren.Namespace"},
                         .env_set = {{kDirEnv, dir.path().string()},
                                     {kSignalEnv, std::to_string(sig)},
                                     {"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}},
                         .timeout = 120s,
                         .merge_stderr = true});
        ASSERT_TRUE(run) << run.error();
        EXPECT_TRUE(run->success()) << run->out;
        EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
    }
}

}  // namespace
}  // namespace plenwarth::test

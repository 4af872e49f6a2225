// The orphan sweep against real processes: captures it must end and
// processes it must leave alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "config/paths.hpp"
#include "logging/logging.hpp"
#include "logging/procutil.hpp"
#include "packvideo/dezizidado/capture_records.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/video/capture_children.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "s3cret-pw";

// Each test follows one path: start a process, store its pid as a folder's capture record, run the
// sweep on that folder, then check the process, the record file and the captured log lines.
class CaptureSweep : public test::SandboxTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(create_dirs(config_dir()));
        root_ = home() / "pv";
        fs::create_directories(root_ / "cam1");
        // "cam1" is a string prefix of "cam10", so the pair shows whether the sweep matches whole
        // folder names or just leading characters.
        fs::create_directories(root_ / "cam10");
    }

    // A process whose command line reads "<argv0> <args...>", without a
    // shell left in between.
    static Child spawn_named(const std::string& argv0, std::vector<std::string> args) {
        // With `bash -c`, the word after the script becomes `$0` and the rest `$@`. For argv0
        // "sleep" and args {"sleep", "30"}, bash replaces itself with the sleep program, shown as
        // "sleep 30". Since `exec` keeps the pid, the child's pid is that of the renamed process.
        std::vector<std::string> argv = {"/bin/bash", "-c", "exec -a \"$0\" \"$@\"", argv0};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = Child::spawn({.argv = argv});
        EXPECT_TRUE(child) << child.error();
        // Wait (bounded) until the exec has happened.
        for (int i = 0; i < 100; ++i) {
            // Until the exec the command line still begins with /bin/bash, and a sweep run then
            // would judge the wrong text. The loop polls up to 100 times, 20 ms apart, about 2 s.
            auto cmd = process_cmdline(static_cast<std::uint32_t>(child->pid()));
            if (cmd && cmd->starts_with(argv0)) break;
            std::this_thread::sleep_for(20ms);
        }
        return std::move(*child);
    }

    // Stores a record with a fixed spawn time, so tests can compare whole log lines: 00:00:01.5Z
    // is logged as 00:00:01.500+00:00. Loading it back proves the record is readable before the
    // sweep depends on it.
    void record(const fs::path& dir, std::uint32_t pid) {
        save_capture_pid_record(dir, {pid, dir.string(), *parse_rfc3339("2026-12-17T00:00:01.5Z")});
        ASSERT_TRUE(load_capture_pid_record(dir));
    }

    fs::path root_;
};

TEST_F(CaptureSweep, AnOwnedCaptureIsKilledAndConfirmed) {
    const fs::path dir = root_ / "cam1";
    // A real capture of the folder, holding a camera password on its command line.
    auto child =
        Child::spawn({.argv = {"/usr/bin/ffmpeg",
                               "-hide_banner",
                               "-loglevel",
                               "error",
                               "-re",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc2=size=160x90:rate=5",
                               "-metadata",
                               "comment=rtsp://cam:" + std::string(kPassword) + "@127.0.0.1:1/x",
                               "-c:v",
                               "mpeg4",
                               "-f",
                               "segment",
                               "-segment_time",
                               "2",
                               "-strftime",
                               "1",
                               (dir / "seg-%Y%m%dT%H%M%S.mp4").string()}});
    // The test source has no end and `-re` paces it at real time, so the capture doesn't finish by
    // itself; an exit seen below comes from the sweep.
    ASSERT_TRUE(child) << child.error();
    auto pid = static_cast<std::uint32_t>(child->pid());
    record(dir, pid);

    test::LogCapture logs;
    auto started = std::chrono::steady_clock::now();
    sweep_capture_orphan(dir, ChainCtx::fresh());
    auto took = std::chrono::steady_clock::now() - started;

    // Ended by SIGINT (the video tool closes its segment and exits on its
    // own), and seen gone while still a zombie of ours (not yet reaped).
    auto status = child->wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->signal == SIGKILL);
    EXPECT_LT(took, kCaptureGrace);  // gone within the grace, never killed
    EXPECT_FALSE(fs::exists(capture_pidfile_path(dir)));

    auto chain = logs.matching("step=camera_release");
    ASSERT_EQ(chain.size(), 1U);
    EXPECT_NE(chain[0].find("result=ok"), std::string::npos) << chain[0];
    EXPECT_NE(chain[0].find("孤儿清道：上代残留采集进程 pid " + std::to_string(pid) +
                            " 已直杀并确证死亡（发出＝true）"),
              std::string::npos)
        << chain[0];
    EXPECT_EQ(logs.count("warning dezizidado: 清道上代残留采集进程 pid " + std::to_string(pid) +
                         "（spawn 于 2026-12-17T00:00:01.500+00:00，直杀发出＝true，已确证死亡）"),
              1U);
    // The unexpanded "seg-%Y" pattern stands on the command line as the password does, so finding
    // either in a log line would mean the command line had leaked.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find("seg-%Y"), std::string::npos) << line;
    }
}

TEST_F(CaptureSweep, ACaptureDeafToSigintIsKilledAfterTheGrace) {
    const fs::path dir = root_ / "cam1";
    Child deaf = test::spawn_sigint_deaf((dir / "seg-%Y%m%dT%H%M%S.mp4").string());
    // The process must already ignore SIGINT when the sweep starts; otherwise the first signal
    // could end it and the SIGKILL check below would fail.
    ASSERT_TRUE(test::ignores_sigint(deaf.pid()));
    record(dir, static_cast<std::uint32_t>(deaf.pid()));
    test::LogCapture logs;
    sweep_capture_orphan(dir, ChainCtx::fresh());
    auto status = deaf.wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_FALSE(fs::exists(capture_pidfile_path(dir)));
    // A forced kill still counts as a successful release, just like an exit on SIGINT.
    EXPECT_EQ(logs.count("result=ok"), 1U);
}

TEST_F(CaptureSweep, ProcessesOfOtherFoldersAreLeftRunning) {
    // This path begins with both root/cam1 and root/, so a plain prefix test would wrongly claim
    // the process for either folder. Only cam10 directly holds the segments.
    const std::string cam10_pattern = (root_ / "cam10" / "seg-%Y%m%dT%H%M%S.mp4").string();
    struct Case {
        const char* why;
        fs::path dir;
        std::string argv0;
    };
    for (const Case& c : {
             Case{"a reused pid", root_ / "cam1", "sleep"},
             Case{"cam1 beside cam10", root_ / "cam1", cam10_pattern},
             Case{"the root beside a camera folder", root_, cam10_pattern},
         }) {
        // The real program is sleep in every case; only argv0 differs. Thirty seconds outlasts the
        // checks.
        Child child = spawn_named(c.argv0, {"sleep", "30"});
        auto pid = static_cast<std::uint32_t>(child.pid());
        record(c.dir, pid);
        test::LogCapture logs;
        sweep_capture_orphan(c.dir, ChainCtx::fresh());
        EXPECT_TRUE(child.running() && !child.try_wait()) << c.why;
        // The record goes even though the process lives on, so a later sweep of this folder won't
        // look at that pid again.
        EXPECT_FALSE(fs::exists(capture_pidfile_path(c.dir))) << c.why;
        EXPECT_EQ(logs.count("warning dezizidado: pidfile 残留 pid " + std::to_string(pid) +
                             " 存活但归属核验不通过（命令行与本台片段目录不符），只删登记不杀（防 "
                             "pid 复用误杀）"),
                  1U)
            << c.why;
        EXPECT_EQ(logs.count("camera_release"), 0U) << c.why;
        EXPECT_EQ(logs.count("cam10"), 0U) << c.why;  // the command line is never logged
        child.kill_and_wait();
    }
}

TEST_F(CaptureSweep, NoProcessLosesOnlyTheRecord) {
    const fs::path dir = root_ / "cam1";
    // An ended child not yet reaped (a zombie) counts as gone.
    auto zombie = Child::spawn({.argv = {"/bin/true"}});
    ASSERT_TRUE(zombie);
    // Polls without waiting on the child, because a wait would reap it and the zombie case would
    // be lost.
    for (int i = 0; i < 100; ++i) {
        auto ref = ProcessRef::open(static_cast<std::uint32_t>(zombie->pid()));
        if (!ref || ref->probe() == ProcessRef::State::Gone) break;
        std::this_thread::sleep_for(20ms);
    }
    // A child ended and reaped: its id names nothing now.
    auto reaped = Child::spawn({.argv = {"/bin/true"}});
    ASSERT_TRUE(reaped);
    auto reaped_pid = static_cast<std::uint32_t>(reaped->pid());
    ASSERT_TRUE(reaped->wait_for(5s));

    struct Case {
        const char* why;
        std::uint32_t pid;
    };
    for (const Case& c : {Case{"pid 0", 0U}, Case{"a dead pid", reaped_pid},
                          Case{"a zombie", static_cast<std::uint32_t>(zombie->pid())}}) {
        // Written anew for each case, since the sweep before it removed the record.
        record(dir, c.pid);
        test::LogCapture logs;
        sweep_capture_orphan(dir, ChainCtx::fresh());
        EXPECT_FALSE(fs::exists(capture_pidfile_path(dir))) << c.why;
        // The message after `<<` is evaluated only when the check fails, so `front()` is not
        // called on an empty list.
        EXPECT_TRUE(logs.lines().empty()) << c.why << ": " << logs.lines().front();
    }
    // The zombie was not signalled: it still reports its own exit.
    auto status = zombie->wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exit_code, 0);

    // Without a record the sweep does nothing at all.
    test::LogCapture logs;
    // The last case's sweep already removed the record, so the folder has none here.
    sweep_capture_orphan(dir, ChainCtx::fresh());
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace plenwarth

// Relay pushes: the argument vector and hook line, the relay base a row may
// use, and the supervisor run against scripts standing in for the push tool.
#include "live/live_gateway/relay_push.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/exit_list.hpp"
#include "live/live_gateway/health_marks.hpp"
#include "live/live_gateway/relay_evidence.hpp"
#include "live/relay_gateway.hpp"
#include "logging/procutil.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/process_gone.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::live_gateway {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
namespace rc = relay_class;

// 36 characters, all digits, a-f or hyphens, so percent-encoding leaves it as it is and the
// expected addresses can spell it out.
constexpr std::string_view kSession = "0f0e0d0c-0b0a-4909-8807-060504030201";
constexpr std::string_view kCamera = "11111111-2222-4333-8444-555555555555";

TEST(RelayPushLine, ArgumentsAndHookLineShareTheWhipAddress) {
    // The token is made of characters that need no escaping in a URL, among them - _ . and ~, so
    // it must appear unchanged.
    const std::string whip =
        "https://relay.example/live/0f0e0d0c-0b0a-4909-8807-060504030201/whip?token=t0k-_.~";
    // None, one or several trailing slashes on the base must give the same address, without a
    // double slash before live.
    for (std::string_view base :
         {"https://relay.example", "https://relay.example/", "https://relay.example///"}) {
        // The direct push reads the source it is given, here the camera's path, and takes one
        // argument per element, so the address has no quotes.
        const auto args = relay_push_args("rtsp://127.0.0.1:8554/cam/c", kSession, base, "t0k-_.~");
        EXPECT_EQ(args, (Args{"-loglevel", "warning", "-rtsp_transport", "tcp", "-i",
                              "rtsp://127.0.0.1:8554/cam/c", "-c", "copy", "-f", "whip", whip}))
            << base;
        // The hook form reads the session's own live path on the local server instead, and quotes
        // the address because the line is split into words later.
        EXPECT_EQ(relay_push_command_with_ca("ffmpeg", kSession, base, "t0k-_.~", std::nullopt),
                  "ffmpeg -loglevel warning -rtsp_transport tcp -i "
                  "rtsp://127.0.0.1:8554/live/0f0e0d0c-0b0a-4909-8807-060504030201 -c copy -f "
                  "whip \"" +
                      whip + "\"")
            << base;
    }
    // An empty token keeps the argument count at 11 and leaves a bare token= at the end of the
    // address; the parameter is not dropped.
    EXPECT_EQ(relay_push_args("f", "s", "https://r", "").size(), 11u);
    EXPECT_EQ(relay_push_args("f", "s", "https://r", "").back(), "https://r/live/s/whip?token=");
}

TEST(RelayPushLine, CloudValuesCannotAddWordsToTheHook) {
    // A session id or token with blanks, quotes or separators stays inside its
    // URL part: the media server splits the hook into words.
    const auto line = relay_push_command_with_ca("ffmpeg", "a b/../x", "https://r",
                                                 "t\" -y /tmp/out.mp4 \"&x=1", std::nullopt);
    // The id "a b/../x" becomes a%20b%2F..%2Fx in both addresses: the dots stay, but without real
    // slashes they are no path step. Each quote in the token becomes %22, so it cannot close the
    // quoted address, and & becomes %26, so no further parameter appears.
    EXPECT_EQ(
        line,
        "ffmpeg -loglevel warning -rtsp_transport tcp -i "
        "rtsp://127.0.0.1:8554/live/a%20b%2F..%2Fx -c copy -f whip "
        "\"https://r/live/a%20b%2F..%2Fx/whip?token=t%22%20-y%20%2Ftmp%2Fout.mp4%20%22%26x%3D1\"");
}

TEST(RelayPushLine, CaPrefixOnlyForANonEmptyPath) {
    // The line without a certificate path is the yardstick: an empty path must give exactly this,
    // and a real one the same line behind a prefix. The path is quoted there because it may
    // contain a blank.
    const auto bare = relay_push_command_with_ca("ffmpeg", "s", "https://r", "t", std::nullopt);
    EXPECT_EQ(relay_push_command_with_ca("ffmpeg", "s", "https://r", "t", ""), bare);
    EXPECT_EQ(relay_push_command_with_ca("ffmpeg", "s", "https://r", "t", "/etc/ca dir/ca.pem"),
              "/usr/bin/env SSL_CERT_FILE=\"/etc/ca dir/ca.pem\" " + bare);
}

TEST(RelayBase, RowValueFallsBackToTheConfiguredOneAndMustBeSafe) {
    const struct {
        std::optional<std::string> row;
        std::string configured;
        std::string want;
    } cases[] = {
        {" https://row.example/ ", "https://cfg.example", "https://row.example/"},
        {"   ", " https://cfg.example ", "https://cfg.example"},
        {std::nullopt, "https://cfg.example", "https://cfg.example"},
        {std::nullopt, "", ""},
        {"", "  ", ""},
        {"http://relay.example", "https://cfg.example", ""},
        {"http://127.0.0.1:8443", "", "http://127.0.0.1:8443"},
        {"http://localhost:8443/x", "", "http://localhost:8443/x"},
        {"http://[::1]:8443", "", "http://[::1]:8443"},
        {"http://127.0.0.1.evil.example", "", ""},
        {"https://user:pw@relay.example", "", ""},
        {"https://relay.example/a b", "", ""},
        {"https://relay.example/\"x", "", ""},
        {"https://relay.example/'x", "", ""},
        {"https://relay.example/\x01", "", ""},
        {"https://relay.example/\xe3\x80\x80x", "", ""},
        {"ftp://relay.example", "", ""},
        {"relay.example", "", ""},
        {"HTTPS://relay.example", "", "HTTPS://relay.example"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relay_base_for_row(c.row, c.configured), c.want)
            << (c.row ? *c.row : "<none>") << " | " << c.configured;
}

TEST(RelayFanout, PathBodies) {
    // The first id is the session being served and the second the one whose stream is reused: the
    // path pulls the second from the local server and pushes it to the relay under the first.
    const auto body =
        fanout_path_body(kSession, "22222222-0b0a-4909-8807-060504030201", "https://r", "tok");
    EXPECT_EQ(body.at("source"), "rtsp://127.0.0.1:8554/live/22222222-0b0a-4909-8807-060504030201");
    EXPECT_EQ(body.at("sourceProtocol"), "tcp");
    EXPECT_EQ(body.at("runOnReadyRestart"), true);
    // Exactly these four members; anything added to the body has to be added here as well.
    EXPECT_EQ(body.size(), 4u);
    EXPECT_EQ(body.at("runOnReady"), relay_push_command_auto(kSession, "https://r", "tok"));
}

// A supervised push against scripts in place of the push tool.
class RelayPushSupervisor : public ::testing::Test {
protected:
    // The gateway state is shared by the process, so pushes, evidence and ledgers of earlier tests
    // are dropped first.
    RelayPushSupervisor() { reset_gateway_for_tests(); }
    ~RelayPushSupervisor() override {
        // An empty list keeps no session, so this stops whatever push a test left behind. The
        // supervisors must have ended before the state is reset and before the members, the folder
        // with the scripts among them, are destroyed.
        relay_push_prune({});
        EXPECT_TRUE(relay_push_wait_supervisors_ended(10s));
        reset_gateway_for_tests();
        if (pid_fd_ >= 0) ::close(pid_fd_);
    }
    // A script as the checked push program.
    std::string script(std::string_view body) {
        // The counter gives each script its own name, so a second script does not overwrite one
        // that may still be running.
        const auto path = dir_.path() / ("tool-" + std::to_string(++n_) + ".sh");
        {
            // The inner block closes the file before it is run. Linux refuses to execute a file
            // that is still open for writing.
            std::ofstream f(path);
            f << "#!/bin/sh\n" << body << "\n";
        }
        ::chmod(path.c_str(), 0755);
        // Records the script as the result of the tool check, which is where relay_push_start
        // finds its program. The begin and finish calls belong together and must come before the
        // start.
        stream_ffmpeg_check_begin();
        stream_ffmpeg_check_finish(path.string(), 0);
        return path.string();
    }
    // A tool that hands its pid through a FIFO before it settles down (the
    // FIFO is opened read-write, so it never sees a hang-up).
    std::string pid_script() {
        const auto fifo = dir_.path() / "pids";
        // The FIFO is made once per test and stays open. As this end also reads, a tool's
        // redirection into it does not block waiting for a reader.
        if (pid_fd_ < 0) {
            EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            pid_fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            EXPECT_GE(pid_fd_, 0);
        }
        // exec replaces the shell with sleep under the same pid, so the number written is that of
        // the process the supervisor has to end.
        return script("echo $$ > '" + fifo.string() + "'\nexec sleep 60");
    }
    // The next pid a tool of pid_script() wrote, or -1 after 10 s.
    int next_pid() {
        // Reads until a whole line is there. Two tools may have written by then: with "412\n977\n"
        // pending, this call returns 412 and the next returns 977 without touching the FIFO.
        for (int i = 0; i < 100 && pending_.find('\n') == std::string::npos; ++i) {
            pollfd p{pid_fd_, POLLIN, 0};
            // Anything but one ready descriptor, a timeout included, ends the wait, and the
            // missing newline then gives -1.
            if (::poll(&p, 1, 10000) != 1) break;
            char buf[64];
            const auto n = ::read(pid_fd_, buf, sizeof buf);
            if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
        }
        const auto nl = pending_.find('\n');
        if (nl == std::string::npos) return -1;
        const int pid = std::atoi(pending_.substr(0, nl).c_str());
        pending_.erase(0, nl + 1);
        return pid;
    }
    // at() throws for an unknown session, so call this after a successful start and before a stop.
    // The shared pointer keeps the status readable after the entry has been replaced or removed.
    std::shared_ptr<RelayPushShared> shared_of(std::string_view session) {
        return with_gateway(
            [&](LiveGatewayState& s) { return s.relay_pushes.at(std::string(session)).shared; });
    }
    const std::string session_{kSession};
    test::TempDir dir_;
    int n_ = 0;
    int pid_fd_ = -1;
    std::string pending_;
};

TEST_F(RelayPushSupervisor, NoProgramIsAFailedStartWithoutSupervisor) {
    stream_ffmpeg_check_begin();
    // Ends the check without a path, which means that no usable push tool was found.
    stream_ffmpeg_check_finish(std::nullopt, 0);
    auto r = relay_push_start(session_, std::string(kCamera), "https://r", "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNoPushProgramText);
    EXPECT_EQ(r.error().size(), 101u);
    // The failure is visible in three places, the returned error, the status and the step ledger,
    // although no supervisor was ever started for it.
    EXPECT_EQ(relay_push_status(session_), (RelayPushStatus{rc::kMuxerMissing, 0, false, true}));
    EXPECT_EQ(relay_step_ledger(session_).push_failed, rc::kMuxerMissing);
    EXPECT_EQ(relay_push_supervisors(), 0u);
}

TEST_F(RelayPushSupervisor, AProgramThatCannotStartEndsTheSupervisor) {
    test::LogCapture log;
    stream_ffmpeg_check_begin();
    // The check names a path with nothing behind it. The start itself still succeeds, because the
    // spawn happens in the supervisor, and the failure appears later in the status.
    stream_ffmpeg_check_finish((dir_.path() / "missing-tool").string(), 0);
    // The session is tracked and stays so. The supervisor must therefore end because of the failed
    // spawn and not because the session has gone.
    tracker_note_started(session_);
    ASSERT_TRUE(relay_push_start(session_, std::string(kCamera), "https://r", "t"));
    ASSERT_TRUE(relay_push_wait_supervisors_ended(10s));
    EXPECT_EQ(relay_push_status(session_), (RelayPushStatus{rc::kSpawnFailed, 0, false, true}));
    const auto e = with_gateway([&](LiveGatewayState& s) { return s.relay_evidence.at(session_); });
    // A failed spawn is a verdict on its own, with no exits needed.
    EXPECT_EQ(relay_push_issue(e, gateway_now()), rc::kSpawnFailed);
    EXPECT_EQ(log.count("监督式直推 spawn 失败（相机 " + std::string(kCamera) + "）："), 1u);
}

TEST_F(RelayPushSupervisor, AFailingToolIsClassifiedAndRestartedWhileTracked) {
    test::LogCapture log;
    // The first line has no class, the second is a certificate failure and the third is harmless.
    // \377 makes printf write the byte 0xFF, so the line is not valid UTF-8 and must be classified
    // all the same.
    script(
        "echo 'frame=1 fps=0' >&2\n"
        "printf '[whip @ https://r/live/x/whip] POST failed: \\377 certificate verify failed\\n' "
        ">&2\n"
        "echo 'harmless line' >&2\n"
        "exit 1");
    // Tracked before the start, because the supervisor restarts a failed tool just as long as the
    // session is tracked.
    tracker_note_started(session_);
    ASSERT_TRUE(relay_push_start(session_, std::string(kCamera), "https://r", "t"));
    // A total of 2 needs a second run, so this line in the log proves the restart.
    ASSERT_TRUE(log.wait_for("exits_total=2（", 20s)) << "restarted after the first exit";
    // No stop is called here: the supervisor has to notice by itself that the session is no longer
    // tracked.
    tracker_note_stopped(session_);
    ASSERT_TRUE(log.wait_for("已离 tracker，监督式直推退出", 20s));
    ASSERT_TRUE(relay_push_wait_supervisors_ended(10s));
    const auto st = relay_push_status(session_);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->last_class, rc::kTlsVerifyFailed) << "a later harmless line keeps the class";
    // A lower bound, since another run may finish between the second exit and the moment the
    // supervisor sees the session gone.
    EXPECT_GE(st->exits, 2u);
    EXPECT_FALSE(st->running);
    EXPECT_FALSE(st->start_failed);
    const auto e = with_gateway([&](LiveGatewayState& s) { return s.relay_evidence.at(session_); });
    EXPECT_TRUE(e.tls_verify_failed);
    EXPECT_EQ(relay_push_issue(e, gateway_now()), rc::kTlsVerifyFailed);
    // The ledger has the start although no media server log was scanned, so the supervisor notes
    // it itself.
    EXPECT_TRUE(relay_step_ledger(session_).push_started);
    EXPECT_GE(log.count("转推件退出（相机 " + std::string(kCamera) +
                        "，class=Some(\"tls_verify_failed\")）"),
              2u);
}

TEST_F(RelayPushSupervisor, StopKillsARunningToolAndASecondStartReplacesTheFirst) {
    pid_script();
    tracker_note_started(session_);
    ASSERT_TRUE(relay_push_start(session_, std::string(kCamera), "https://r", "t"));
    // Fetched before the second start, which puts a new entry in the map; afterwards the first
    // push can be reached through this pointer alone.
    auto first = shared_of(session_);
    const int first_pid = next_pid();
    ASSERT_GT(first_pid, 0);
    ASSERT_TRUE(relay_push_start(session_, std::string(kCamera), "https://r", "t"));
    auto second = shared_of(session_);
    EXPECT_NE(first, second);
    const int second_pid = next_pid();
    ASSERT_GT(second_pid, 0);
    // The replaced supervisor ends its tool on its own time, so the test waits for the mark
    // instead of reading it at once.
    ASSERT_TRUE(first->wait_for([](const RelayPushStatus& s) { return !s.running; }, 10s));
    EXPECT_EQ(first->get().exits, 0u) << "a stop is no exit";
    // Signal 0 sends nothing and just asks whether the pid exists. A killed process that has not
    // been reaped still answers, so the supervisor must reap the tool before it clears the running
    // mark.
    EXPECT_NE(::kill(first_pid, 0), 0) << "the first tool still runs";
    // The second tool wrote its pid as soon as it ran; its supervisor marks
    // it running right after the spawn returns, maybe a moment later.
    EXPECT_TRUE(second->wait_for([](const RelayPushStatus& s) { return s.running; }, 10s));

    // The entry is gone as soon as the stop returns, while the supervisor may still be ending its
    // tool. Hence the wait before the kept status and the pid are checked.
    relay_push_stop(session_);
    EXPECT_FALSE(relay_push_status(session_));
    ASSERT_TRUE(relay_push_wait_supervisors_ended(10s));
    EXPECT_FALSE(second->get().running);
    EXPECT_NE(::kill(second_pid, 0), 0) << "the second tool still runs";
}

// A station that exits without stopping its live loop (SIGTERM, a restart)
// ends its push tools with the captures, in the exit's one sweep.
TEST_F(RelayPushSupervisor, TheExitSweepEndsARunningTool) {
    pid_script();
    tracker_note_started(session_);
    ASSERT_TRUE(relay_push_start(session_, std::string(kCamera), "https://r", "t"));
    const int pid = next_pid();
    ASSERT_GT(pid, 0);
    // Listed right after the spawn returns, before the running mark.
    ASSERT_TRUE(
        shared_of(session_)->wait_for([](const RelayPushStatus& s) { return s.running; }, 10s));
    // The push tool is in the same list as the captures, which is how one sweep can reach it.
    const auto listed = registered_capture_pids();
    EXPECT_NE(std::find(listed.begin(), listed.end(), static_cast<std::uint32_t>(pid)),
              listed.end());
    EXPECT_GE(end_all_registered_captures(*system_clock(), 2s), 1u);
    // Ended (its supervisor may not have reaped it yet).
    EXPECT_TRUE(test::wait_process_gone(pid, 0s)) << "the tool outlived the exit sweep";
    // The supervisor saw an exit and starts the tool again (the session is
    // still tracked); a stopped push takes its tool off the list.
    const int again = next_pid();
    ASSERT_GT(again, 0);
    relay_push_stop(session_);
    // The tool is off the list once its supervisor has ended, so the list is read after this wait.
    ASSERT_TRUE(relay_push_wait_supervisors_ended(10s));
    const auto after = registered_capture_pids();
    EXPECT_EQ(std::find(after.begin(), after.end(), static_cast<std::uint32_t>(again)),
              after.end());
}

// A restart whose exec failed: the exit's sweep ends the push tool, then the
// exit is called off and the station runs on. While the station exits the
// supervisor starts no tool, but it waits and looks again instead of ending,
// so the tracked session gets its push back.
TEST_F(RelayPushSupervisor, AnExitCalledOffStartsThePushAgain) {
    test::LogCapture log;
    pid_script();
    tracker_note_started(session_);
    ASSERT_TRUE(relay_push_start(session_, std::string(kCamera), "https://r", "t"));
    const int pid = next_pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(
        shared_of(session_)->wait_for([](const RelayPushStatus& s) { return s.running; }, 10s));
    // The exit is announced before the sweep. The other way round, the supervisor could see its
    // tool end and start a new one before it knew of the exit.
    begin_station_exit();
    // A failed ASSERT leaves the test early, and the exit mark would then stay set for later tests
    // in the process. On the normal path this makes a second cancel after the one below.
    struct CallOff {
        ~CallOff() { cancel_station_exit(); }
    } call_off;
    EXPECT_GE(end_all_registered_captures(*system_clock(), 2s), 1u);
    EXPECT_TRUE(test::wait_process_gone(pid, 0s));
    // This message shows that the supervisor has seen the end of its tool and chosen to wait;
    // checking the count before it would prove nothing.
    EXPECT_TRUE(log.wait_for("站点正在退出，监督式直推暂不重启", 20s));
    EXPECT_EQ(relay_push_supervisors(), 1u) << "the supervisor waits";

    cancel_station_exit();
    // Nothing calls relay_push_start again, so the new pid comes from the supervisor that waited.
    const int again = next_pid();
    ASSERT_GT(again, 0) << "the push is back";
    EXPECT_TRUE(
        shared_of(session_)->wait_for([](const RelayPushStatus& s) { return s.running; }, 10s));
    relay_push_stop(session_);
    ASSERT_TRUE(relay_push_wait_supervisors_ended(10s));
}

TEST_F(RelayPushSupervisor, PruneStopsPushesOfUnlistedSessions) {
    test::LogCapture log;
    script("exec sleep 60");
    // Both sessions are tracked, so the one that stops does so because of the list given to the
    // prune and not because the tracker lost it.
    tracker_note_started(session_);
    tracker_note_started("other");
    ASSERT_TRUE(relay_push_start(session_, std::string(kCamera), "https://r", "t"));
    ASSERT_TRUE(relay_push_start("other", std::string(kCamera), "https://r", "t"));
    // The list names the sessions to keep. The push of "other" goes on running and is ended by the
    // fixture's own prune with an empty list.
    relay_push_prune({"other"});
    EXPECT_FALSE(relay_push_status(session_));
    EXPECT_TRUE(relay_push_status("other"));
    EXPECT_EQ(log.count("live: 会话 " + session_ + " 已离 tracker，停监督式直推（prune 兜底）"),
              1u);
}

}  // namespace
}  // namespace plenwarth::live_gateway

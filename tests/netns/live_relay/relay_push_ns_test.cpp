// The push-tool stand-in and the WHIP relay stand-in, alone and with the
// media server: the muxer listing and TLS probe the station's self-check
// reads, the failure lines its push watcher classifies, and the picture of a
// forked camera reaching the relay both ways the station pushes (its own
// supervised push, and the media server's path hook).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/temp_dir.hpp"
#include "support/live/relay_harness.hpp"
#include "support/live/whip_relay.hpp"

namespace plenwarth::test {
namespace {

using namespace std::chrono_literals;

// The slash is part of the path name. The media server's API takes a path as one URL segment, so
// the requests below spell the same names with %2F.
std::string cam_path() { return "cam/" + std::string(relay::kCameraId); }
std::string live_path() { return "live/" + std::string(relay::kSessionId); }

// Waits for the tool to end and hands back its exit code and both outputs. If run_process yields
// no result, a default ProcessResult comes back, so a caller notices only through its own checks
// on the code and the text.
ProcessResult run_tool(std::vector<std::string> args, std::chrono::seconds timeout = 30s) {
    ProcessOptions opts;
    opts.argv = {relay::ffmpeg_stream_program().string()};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    // The tool trusts this CA alone for the run. The accepting relay passes the TLS check because
    // of it, and the ForeignCa relay fails the same check.
    opts.env_set = {{"SSL_CERT_FILE", FakeCloud::ca_file().string()}};
    opts.timeout = timeout;
    auto r = run_process(opts);
    return r ? *r : ProcessResult{};
}

// The station's supervised push arguments for `session` to `relay_base`.
std::vector<std::string> push_args(const std::string& relay_base, const std::string& session,
                                   const std::string& token) {
    // Copying the codec sends the camera's frames on as they are, with no re-encoding. The token
    // travels in the query, which is the part the failure-line test expects the tool to leave out
    // of its messages.
    return {"-loglevel",
            "warning",
            "-rtsp_transport",
            "tcp",
            "-i",
            relay::rtsp_url(cam_path()),
            "-c",
            "copy",
            "-f",
            "whip",
            relay_base + "/live/" + session + "/whip?token=" + token};
}

// The station's supervised push of the camera's fork for `session` to `relay`,
// its standard error as given.
Result<Child> spawn_push(const WhipRelay& relay, const std::string& session, Stdio err) {
    // Returns as soon as the tool is spawned, and the child belongs to the caller. With
    // Stdio::Pipe its messages can be read from stderr_fd(); with Stdio::Inherit they go to the
    // test's own standard error.
    SpawnOptions spawn;
    spawn.argv = {relay::ffmpeg_stream_program().string()};
    for (auto& a : push_args(relay.base_url(), session, relay.token())) spawn.argv.push_back(a);
    spawn.env_set = {{"SSL_CERT_FILE", FakeCloud::ca_file().string()}};
    spawn.err = err;
    return Child::spawn(spawn);
}

TEST(PushToolStandIn, ListsTheWhipMuxerAndProbesTheRelay) {
    PLENWARTH_REQUIRE_RELAY_NS();
    const auto muxers = run_tool({"-hide_banner", "-muxers"});
    EXPECT_TRUE(muxers.success());
    // The leading newline and the trailing space tie the match to one listing row, so a longer
    // muxer name that merely begins with whip does not count.
    EXPECT_NE(muxers.out.find("\n  E whip "), std::string::npos) << muxers.out;

    WhipRelay accepting;
    WhipRelay foreign({"relay-token", WhipRelay::Mode::ForeignCa});
    struct Row {
        const char* what;
        std::string url;
        const char* expected;  // in standard error
    } rows[] = {
        {"an HTTP answer", accepting.base_url() + "/", "Server returned 404 Not Found"},
        {"a certificate of another CA", foreign.base_url() + "/", "certificate verify failed"},
        {"a closed port", "https://127.0.0.1:1/", "Input/output error"},
    };
    // Each row fails at a different stage. A 404 needs a finished TLS handshake, the foreign
    // certificate stops the handshake, and the closed port never gets that far. The exit code is 1
    // in all three, so only the text tells them apart.
    for (const auto& row : rows) {
        // The relay's address is given as an input, so the probe needs neither a camera nor a
        // media server.
        const auto probe = run_tool({"-hide_banner", "-loglevel", "error", "-i", row.url});
        EXPECT_EQ(probe.exit_code, 1) << row.what;
        EXPECT_NE(probe.err.find(row.expected), std::string::npos) << row.what << ": " << probe.err;
    }
}

// The camera has to be publishing before any row runs, otherwise the tool would fail on its input
// and never reach the WHIP POST this test is about.
TEST(PushToolStandIn, FailedPushIsOneLineNamingTheUrlWithoutItsQuery) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    relay::ServerWithCamera rig(dir.path(), cam_path(), {320, 180, 15});
    ASSERT_TRUE(rig.publishing) << rig.server.log();

    WhipRelay refusing({"relay-token", WhipRelay::Mode::Refuse});
    WhipRelay accepting;
    WhipRelay foreign({"relay-token", WhipRelay::Mode::ForeignCa});
    WhipRelay silent({"relay-token", WhipRelay::Mode::Silent});
    struct Row {
        const char* what;
        // A reference, because posts() is read from the running relay after its push has ended.
        const WhipRelay& relay;
        std::string token;
        const char* why;
        std::uint64_t posts;  // that reached the relay's HTTP layer
    } rows[] = {
        {"refused", refusing, "relay-token", "WHIP POST failed: Server returned 403 Forbidden", 1},
        {"wrong token", accepting, "not-the-token",
         "WHIP POST failed: Server returned 401 Unauthorized", 1},
        {"foreign CA", foreign, "relay-token",
         "WHIP POST failed: error:0A000086:SSL routines::certificate verify failed", 0},
        {"silent", silent, "relay-token", "WHIP POST failed: Connection timed out", 0},
    };
    // The rows all push the same session id, but each one to its own relay, so one row's post
    // count cannot leak into another's.
    for (const auto& row : rows) {
        // The silent row ends only when the tool itself gives up waiting, and that has to happen
        // within run_tool's default limit of 30 s.
        const auto push =
            run_tool(push_args(row.relay.base_url(), std::string(relay::kSessionId), row.token));
        EXPECT_EQ(push.exit_code, 1) << row.what;
        // The expected address stops at /whip, with no ?token= after it. The comparison is for
        // equality, so a second line or a token in the message fails the row.
        const std::string expected = "[whip @ " + row.relay.base_url() + "/live/" +
                                     std::string(relay::kSessionId) + "/whip] " + row.why + "\n";
        EXPECT_EQ(push.err, expected) << row.what;
        EXPECT_EQ(row.relay.posts(std::string(relay::kSessionId)), row.posts) << row.what;
    }
}

// A push whose media server goes away while it streams ends as ffmpeg does
// at its input's end, so the station's supervisor sees it and acts.
TEST(PushToolStandIn, APushWhoseServerGoesAwayEnds) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    relay::ServerWithCamera rig(dir.path(), cam_path());
    ASSERT_TRUE(rig.publishing) << rig.server.log();
    WhipRelay relay;
    const std::string pushed = "0000aaaa-0000-4000-8000-000000000002";
    // Piped, because the tool's last words are compared at the end.
    auto push = spawn_push(relay, pushed, Stdio::Pipe);
    ASSERT_TRUE(push);
    ASSERT_GE(relay.wait_units(pushed, 30, 30s), 30u);

    // SIGKILL leaves the server no chance to close its sessions in an orderly way. The wait that
    // follows makes sure it is gone before the push's 20 s begin.
    ASSERT_EQ(::kill(rig.server.pid(), SIGKILL), 0);
    ASSERT_TRUE(rig.server.wait_exit(5s));
    // A pid fd turns readable when its process exits, so poll gives 1 once the push has ended and
    // 0 if the 20 s run out. It does not collect the exit status, which try_wait does next.
    pollfd ended{push->pid_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 20000), 1) << "the push still runs 20 s after its server went";
    const auto status = push->try_wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exit_code, 1);
    std::string err;
    char buf[4096];
    // The process has ended, so its end of the pipe is closed: read returns what is still buffered
    // and then 0, which ends the loop.
    for (ssize_t n; (n = ::read(push->stderr_fd(), buf, sizeof buf)) > 0;)
        err.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(err, "[whip @ " + relay.base_url() + "/live/" + pushed + "/whip] reading input " +
                       relay::rtsp_url(cam_path()) + " failed: End of file\n");
}

TEST(LiveRelaySmoke, ForkedCameraReachesTheRelayByPushAndByPathHook) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    relay::ServerWithCamera rig(dir.path(), cam_path());
    ASSERT_TRUE(rig.publishing) << rig.server.log();
    auto& server = rig.server;
    WhipRelay relay;

    // The station's own push of the camera's fork.
    const std::string pushed = "0000aaaa-0000-4000-8000-000000000001";
    // Inherited, since nothing here checks the tool's messages and they help when the wait for
    // frames fails.
    auto push = spawn_push(relay, pushed, Stdio::Inherit);
    ASSERT_TRUE(push);
    EXPECT_GE(relay.wait_units(pushed, 90, 30s), 90u);
    // Asked while the push is still running, because the one reader expected on the camera's path
    // is the push itself.
    const auto cam = HttpClient().send(
        HttpRequest{.url = relay::api_url("paths/get/cam%2F" + std::string(relay::kCameraId)),
                    .timeout = 3s,
                    .no_proxy = true});
    ASSERT_TRUE(cam);
    EXPECT_EQ(nlohmann::json::parse(cam->body)["readers"].size(), 1u);
    // Ended after the readers were counted and before the hook is set up, so the two ways of
    // pushing do not overlap.
    push->kill_and_wait();
    {
        // What the relay counted, as its stats route reports it.
        ScopedEnv ca{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
        // The relay speaks HTTPS with a certificate of the fake cloud's CA, so the test's own
        // client needs the variable too. The inner block keeps the setting away from the hook's
        // part, whose command line names the CA itself.
        const auto stats = HttpClient().send(
            HttpRequest{.url = relay.base_url() + "/stats", .timeout = 3s, .no_proxy = true});
        ASSERT_TRUE(stats) << stats.error().message;
        ASSERT_EQ(stats->status, 200);
        const auto session = nlohmann::json::parse(stats->body)["sessions"][pushed];
        // One push makes one WHIP POST, so this count is exact. Frames go on arriving until the
        // push is killed, so the units have only a lower bound.
        EXPECT_EQ(session["posts"], 1);
        EXPECT_GE(session["units"].get<std::uint64_t>(), 90u);
    }

    // The media server's hook on a session path pulling the fork, with the
    // station's hook command line.
    const std::string hook =
        "/usr/bin/env SSL_CERT_FILE=\"" + FakeCloud::ca_file().string() + "\" " +
        relay::ffmpeg_stream_program().string() + " -loglevel warning -rtsp_transport tcp -i " +
        relay::rtsp_url(live_path()) + " -c copy -f whip \"" + relay.base_url() + "/" +
        live_path() + "/whip?token=" + relay.token() + "\"";
    // The session's path pulls the camera's path from the same server, and once it is ready the
    // hook reads the session's path and pushes it to the relay. The restart flag has the server
    // run the command again if it exits.
    const nlohmann::json body = {{"source", relay::rtsp_url(cam_path())},
                                 {"sourceProtocol", "tcp"},
                                 {"runOnReady", hook},
                                 {"runOnReadyRestart", true}};
    HttpRequest add{
        .method = "POST",
        .url = relay::api_url("config/paths/add/live%2F" + std::string(relay::kSessionId)),
        .body = body.dump(),
        .timeout = 3s,
        .no_proxy = true};
    add.headers.emplace_back("Content-Type", "application/json");
    const auto added = HttpClient().send(add);
    ASSERT_TRUE(added);
    // A 200 says only that the path's configuration was accepted. That the pull and the hook work
    // is shown by the frames counted next.
    ASSERT_EQ(added->status, 200);
    EXPECT_GE(relay.wait_units(std::string(relay::kSessionId), 90, 30s), 90u) << server.log();
    // The log speaks of runOnAvailable although the path was set up with runOnReady. One second is
    // enough, since frames that have already arrived mean the command has started.
    EXPECT_TRUE(server.wait_log("[path " + live_path() + "] runOnAvailable command started", 1s));
}

}  // namespace
}  // namespace plenwarth::test

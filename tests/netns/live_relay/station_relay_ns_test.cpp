// The station's own relay code against the stand-ins: its session-path
// operations on the media server, a publish path whose hook pushes to the
// relay (seen by the station's log scan), its supervised push, and the push
// tool's self-check.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "cloudsync/live_relay/housekeeping.hpp"
#include "cloudsync/live_relay/live_sessions_task.hpp"
#include "cloudsync/live_relay/push_check.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_live_sessions.hpp"
#include "live/capture_outputs.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/live_gateway/health_marks.hpp"
#include "live/live_gateway/mediamtx.hpp"
#include "live/live_gateway/path_ops.hpp"
#include "live/live_gateway/relay_evidence.hpp"
#include "live/live_gateway/relay_push.hpp"
#include "live/relay_gateway.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/hub_state.hpp"
#include "support/core/file_watch.hpp"
#include "support/core/temp_dir.hpp"
#include "support/live/relay_harness.hpp"
#include "support/live/whip_relay.hpp"

namespace plenwarth::test {
namespace {

using namespace std::chrono_literals;
namespace gw = live_gateway;

// Used next to relay::kSessionId wherever two session paths must exist side by side.
constexpr std::string_view kOtherSession = "5e551014-0000-4000-8000-00000000b22f";

// The station as it runs with the stand-ins: the push tool and the CA named
// through its environment, the gateway's books empty.
class StationRelay : public ::testing::Test {
protected:
    StationRelay() { gw::reset_gateway_for_tests(); }
    // Pushes are pruned and their supervisors awaited before the reset, so that none of them
    // reports into books already emptied for the next test.
    ~StationRelay() override {
        gw::relay_push_prune({});
        EXPECT_TRUE(gw::relay_push_wait_supervisors_ended(20s));
        gw::reset_gateway_for_tests();
    }
    // The self-check's outcome as the gateway keeps it: the stand-in push tool.
    static void push_tool_checked() {
        // The constructor's reset clears the gateway's books, so a test that starts a supervised
        // push calls this first. Begin comes before finish, as in the real check.
        gw::stream_ffmpeg_check_begin();
        gw::stream_ffmpeg_check_finish(relay::ffmpeg_stream_program().string(), 0);
    }
    ScopedEnv tool_{"TREVOLAN_FFMPEG_STREAM", relay::ffmpeg_stream_program().string()};
    ScopedEnv ca_{"TREVOLAN_FFMPEG_CA_FILE", FakeCloud::ca_file().string()};
};

std::string live_path(std::string_view session) { return "live/" + std::string(session); }

// Walks one session path through its life: no server, added, refused while it exists, deleted, and
// deleted again. The answers must keep "no server" apart from "no such path".
TEST_F(StationRelay, SessionPathOperationsAndTheirRefusals) {
    PLENWARTH_REQUIRE_RELAY_NS();
    const std::string session(relay::kSessionId);
    {
        // No server: the add names the failure, nothing is armed.
        const auto r = gw::mediamtx_add_publish_path(session, "https://127.0.0.1:1", "t");
        ASSERT_FALSE(r);
        // Only the start is compared, as the rest of a connection failure's text varies. The
        // refusals further down carry an HTTP status and are compared whole.
        EXPECT_TRUE(r.error().starts_with("mediamtx 加发布 path 失败：")) << r.error();
        EXPECT_FALSE(gw::relay_step_ledger(session).push_armed.has_value());
        // Without a server the answer is NoAnswer, not Missing, and the list is nullopt, not
        // empty. A caller could otherwise take an unreachable server for one whose paths are gone.
        EXPECT_EQ(gw::mediamtx_path_get(live_path(session)).kind, gw::PathAnswer::Kind::NoAnswer);
        EXPECT_EQ(gw::mediamtx_paths_list(), std::nullopt);
    }
    TempDir dir;
    relay::MediaServer server(dir.path());
    ASSERT_TRUE(server.ready()) << server.log();
    // The relay address has no listener, which doesn't matter here: without a publisher the path's
    // hook has nothing to push.
    ASSERT_TRUE(gw::mediamtx_add_publish_path(session, "https://127.0.0.1:1", "t"));
    // The ledger is marked only once the server has accepted the path; the failed add above left
    // it unset.
    EXPECT_TRUE(gw::relay_step_ledger(session).push_armed.has_value());
    const auto got = gw::mediamtx_path_get(live_path(session));
    EXPECT_EQ(got.kind, gw::PathAnswer::Kind::Found);
    EXPECT_FALSE(got.info.ready) << "no publisher yet";
    EXPECT_TRUE(gw::mediamtx_path_registered(session));
    EXPECT_EQ(gw::mediamtx_paths_list(), (std::vector<std::string>{live_path(session)}));

    // Every way of adding a session path is refused once the path exists.
    const struct {
        const char* what;
        std::function<std::expected<void, std::string>()> add;
        // The full expected text. Each way of adding has its own wording before the shared status,
        // so the error tells which operation was refused.
        std::string error;
    } refused[] = {
        {"publish", [&] { return gw::mediamtx_add_publish_path(session, "https://r", "t"); },
         "mediamtx 加发布 path 被拒：400 Bad Request"},
        {"pull",
         [&] {
             // The pull and the fan-out are made for the same session as the publish path, so all
             // three collide on its one path name.
             return gw::mediamtx_add_vision_path(session, relay::rtsp_url("cam/x"), "https://r",
                                                 "t");
         },
         "mediamtx 加拉源 path 被拒：400 Bad Request"},
        {"fan-out",
         [&] {
             return gw::post_fanout_path(
                 session, gw::fanout_path_body(session, kOtherSession, "https://r", "t"));
         },
         "mediamtx 加扇出 path 被拒：400 Bad Request"},
    };
    for (const auto& row : refused) {
        const auto r = row.add();
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(r.error(), row.error) << row.what;
    }

    // Delete returns true only when it removed something. The second call finds no path and
    // returns false, which is an answer and not a crash.
    EXPECT_TRUE(gw::mediamtx_path_delete(live_path(session)));
    EXPECT_EQ(gw::mediamtx_path_get(live_path(session)).kind, gw::PathAnswer::Kind::Missing);
    EXPECT_FALSE(gw::mediamtx_path_registered(session));
    EXPECT_FALSE(gw::mediamtx_path_delete(live_path(session))) << "already gone";
    // An empty list and not nullopt: the server answered and has no paths left.
    EXPECT_EQ(gw::mediamtx_paths_list(), std::vector<std::string>{});
}

TEST_F(StationRelay, ServerErrorsAreRefusalsWithTheirStatus) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    relay::MediaServer server(dir.path(), {.env = {{"PLENWARTH_STANDIN_MTX", "api_500"}}});
    ASSERT_TRUE(server.ready()) << server.log();
    const auto r = gw::mediamtx_add_publish_path(std::string(relay::kSessionId), "https://r", "t");
    ASSERT_FALSE(r);
    // The server was reached, so this is worded as a refusal with its status, unlike the
    // connection failure of an absent server.
    EXPECT_EQ(r.error(), "mediamtx 加发布 path 被拒：500 Internal Server Error");
    // A 500 on the query counts as NoAnswer. Reading it as Missing would declare a path gone on
    // the word of a server that is only failing.
    EXPECT_EQ(gw::mediamtx_path_get(live_path(relay::kSessionId)).kind,
              gw::PathAnswer::Kind::NoAnswer);
}

// Two sessions share one media server and one log, one relay accepting and the other refusing. The
// scan must credit each session with its own lines only.
TEST_F(StationRelay, PublishPathHookPushesAndTheLogScanSeesIt) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    relay::MediaServer server(dir.path());
    ASSERT_TRUE(server.ready()) << server.log();
    WhipRelay accepting;
    WhipRelay refusing({"relay-token", WhipRelay::Mode::Refuse});
    const std::string pushed(relay::kSessionId);
    const std::string refused(kOtherSession);
    // Both paths are added before their cameras start, because a publisher's arrival sets off the
    // hook.
    ASSERT_TRUE(gw::mediamtx_add_publish_path(pushed, accepting.base_url(), accepting.token()));
    ASSERT_TRUE(gw::mediamtx_add_publish_path(refused, refusing.base_url(), refusing.token()));
    relay::ForkPublisher camera(live_path(pushed), {320, 180, 15});
    relay::ForkPublisher other(live_path(refused), {320, 180, 15});

    EXPECT_GE(accepting.wait_units(pushed, 30, 30s), 30u) << server.log();
    const std::string prefix = "[path " + live_path(refused) + "] runOnAvailable command ";
    // The last argument asks for two such lines. A second exit can only come from a second run, so
    // this also proves that the hook was restarted.
    ASSERT_TRUE(server.wait_log(prefix + "exited (exit status 1)", 30s, 2)) << server.log();
    EXPECT_GE(refusing.posts(refused), 2u) << "restarted after its exit";

    // One copy serves all the checks below. The refused hook keeps restarting, so reading the log
    // again could give other counts and another length.
    const auto log = server.log();
    // The push tool's own failure line (its standard error) names the relay
    // address of the session, never its token.
    EXPECT_NE(log.find("[whip @ " + refusing.base_url() + "/live/" + refused +
                       "/whip] WHIP POST failed: Server returned 403"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(refusing.token()), std::string::npos) << log;
    const auto seen = gw::scan_relay_log_text(log, pushed, log.size());
    EXPECT_TRUE(seen.push_started) << log;
    // The other session's exits stand in the same text, so a zero here shows that the scan goes by
    // path name.
    EXPECT_EQ(seen.exits, 0u) << log;
    EXPECT_EQ(seen.push_class, std::nullopt) << log;
    const auto failing = gw::scan_relay_log_text(log, refused, log.size());
    EXPECT_TRUE(failing.push_started);
    // At least two, since the wait above ended at the second exit and more may have followed
    // before the copy was taken.
    EXPECT_GE(failing.exits, 2u);
    EXPECT_EQ(failing.log_offset, log.size());
    EXPECT_EQ(failing.push_class, gw::relay_class::kWhipPushFailed) << log;
    // A plain HTTP refusal must set the push class alone; one of these flags would point the
    // verdict at a different cause.
    EXPECT_FALSE(failing.tls_verify_failed || failing.dtls_handshake_failed ||
                 failing.muxer_missing)
        << log;
    EXPECT_EQ(gw::mediamtx_path_get(live_path(pushed)).info.readers, 1u) << "the hook's push";
}

// Starting a push for a session that already has one must stop the old one and leave a single
// reader on the camera's fork, without the stop looking like a failure.
TEST_F(StationRelay, SupervisedPushReachesTheRelayAndASecondStartReplacesIt) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    const std::string camera(relay::kCameraId);
    relay::ServerWithCamera rig(dir.path(), gw::camera_fork_path_name(camera), {320, 180, 15});
    ASSERT_TRUE(rig.publishing) << rig.server.log();
    WhipRelay relay;
    push_tool_checked();
    const std::string session(relay::kSessionId);
    gw::tracker_note_started(session);

    ASSERT_TRUE(gw::relay_push_start(session, camera, relay.base_url(), relay.token()));
    const auto first = relay.wait_units(session, 30, 30s);
    ASSERT_GE(first, 30u);
    // Compared as a whole: a push that works is running and has no exits.
    EXPECT_EQ(gw::relay_push_status(session), (gw::RelayPushStatus{std::nullopt, 0, true, false}));
    EXPECT_TRUE(gw::relay_step_ledger(session).push_started.has_value());

    ASSERT_TRUE(gw::relay_push_start(session, camera, relay.base_url(), relay.token()));
    // The target lies 60 above the count already seen, for example 90 when the first wait ended at
    // 30, so units must go on arriving after the replacement.
    EXPECT_GE(relay.wait_units(session, first + 60, 30s), first + 60);
    // One POST for each start. A third would mean that a push had died and been restarted in
    // between.
    EXPECT_EQ(relay.posts(session), 2u);
    const auto status = gw::relay_push_status(session);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->running);
    EXPECT_EQ(status->exits, 0u);
    EXPECT_EQ(gw::relay_step_ledger(session).exits_total, 0u)
        << "the replaced push is stopped, not counted as an exit";
    EXPECT_EQ(gw::mediamtx_path_get(gw::camera_fork_path_name(camera)).info.readers, 1u)
        << "only the second push reads the fork";

    gw::relay_push_stop(session);
    // Stop asks the supervisor to end, and this waits until it has. The relay and the server, both
    // locals, are torn down only after that.
    EXPECT_TRUE(gw::relay_push_wait_supervisors_ended(20s));
    EXPECT_EQ(gw::relay_push_status(session), std::nullopt);
    gw::tracker_note_stopped(session);
}

// The check answers two separate questions: which tool to use and what the relay's certificate is
// worth. The tool must be found in every row, whatever the relay does.
TEST_F(StationRelay, SelfCheckFindsTheToolAndJudgesTheRelayCertificate) {
    PLENWARTH_REQUIRE_RELAY_NS();
    WhipRelay accepting;
    WhipRelay foreign({"relay-token", WhipRelay::Mode::ForeignCa});
    const struct {
        const char* what;
        std::string base;
        cloud::live_relay::RelayTlsClass tls;
        // Only a rejected certificate raises an event. A closed port says nothing about the
        // certificate, and an empty address leaves nothing to probe, so both stay quiet.
        std::size_t events;
    } rows[] = {
        {"the test CA's relay", accepting.base_url(), cloud::live_relay::RelayTlsClass::Reached, 0},
        {"a certificate of another CA", foreign.base_url(),
         cloud::live_relay::RelayTlsClass::CertificateRejected, 1},
        {"a closed port", "https://127.0.0.1:1", cloud::live_relay::RelayTlsClass::Inconclusive, 0},
        {"no relay yet", "", cloud::live_relay::RelayTlsClass::NotProbed, 0},
    };
    for (const auto& row : rows) {
        // Each row starts from empty books, so the tool found at the end of a row can't be left
        // over from the row before.
        gw::reset_gateway_for_tests();
        ASSERT_TRUE(gw::stream_ffmpeg_check_begin()) << row.what;
        std::vector<DiagEventInput> events;
        const auto out = cloud::live_relay::push_tool_self_check(
            row.base, [&](DiagEventInput e) { events.push_back(std::move(e)); });
        EXPECT_EQ(out.program, relay::ffmpeg_stream_program().string()) << row.what;
        EXPECT_EQ(out.tls, row.tls) << row.what;
        ASSERT_EQ(events.size(), row.events) << row.what;
        if (row.events) {
            EXPECT_EQ(events[0].error_code, "LIVE_WHIP_PUBLISH_FAILED");
            EXPECT_NE(events[0].message.find(row.base), std::string::npos) << events[0].message;
        }
        // Holds for the rejected certificate as well: the TLS result doesn't take the tool out of
        // use.
        EXPECT_EQ(gw::relay_push_program_path(), relay::ffmpeg_stream_program().string())
            << row.what << ": later pushes use the checked tool";
    }
}

TEST_F(StationRelay, LiveSwitchKeepsTheMediaServerUpAndARoundRestartsAKilledOne) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv server_env{"PLENWARTH_MEDIAMTX_PATH", relay::mediamtx_program().string()};
    FakeCloud cloud;
    // OpenSSL takes its default CA file from this variable; with it the station's cloud requests
    // accept the fake cloud's certificate.
    ScopedEnv cloud_ca{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    cloud.set_credentials({.key = "anon-key"});
    FakeLiveSessions live{cloud};
    const std::string camera(relay::kCameraId);
    HubConfig config;
    LocalCameraEntry cam;
    cam.local_key = "cloud:" + camera;
    cam.camera_id = camera;
    config.dezizidado.cameras.push_back(cam);
    auto state = HubState::with_base_dir(config, home.path());
    cloud::CloudCfg snap;
    snap.supabase_url = cloud.base_url();
    // Must equal the key given to the fake cloud above.
    snap.anon_key = "anon-key";
    snap.organization_id = "org-1";
    snap.hub_row_id = "row-1";
    // The first round returns this address as its result. Nothing listens there, and the real push
    // further down is given its own relay.
    live.set_platform_config("vision_live.relay_url", "https://127.0.0.1:1");
    live.set_platform_config("dezizidado.live_enabled", true);
    // Gives -1 when the gateway holds no child, so a caller must check the value before using it
    // as a process id.
    const auto server_pid = [] {
        return gw::with_gateway([](gw::LiveGatewayState& s) {
            return s.mediamtx_child ? s.mediamtx_child->pid() : pid_t{-1};
        });
    };

    // Carried from the first round to the second, as in a station that keeps running; the restart
    // must work with what the first round remembered.
    cloud::live_relay::LiveRoundMemory memory;
    EXPECT_EQ(cloud::live_relay::sync_live_sessions(state, snap, memory), "https://127.0.0.1:1");
    EXPECT_EQ(state->dezizidado_handle->live_cloud_enabled(), true);
    ASSERT_TRUE(gw::mediamtx_api_healthy()) << "the switch started the station's own server";
    const pid_t first = server_pid();
    // This has to stop the test, not just note a failure: the pid goes to kill() below, and
    // kill(-1, SIGKILL) would hit every process the user may signal.
    ASSERT_GT(first, 0);
    // With the switch on, the camera's fork is directed to the path on the station's own server.
    EXPECT_EQ(state->dezizidado_handle->effective_fork_url(camera),
              gw::camera_fork_rtsp_url(camera));

    {
        // The camera's fork publishes into the server the round keeps, and a
        // session's push carries it to the relay (restarted each second until
        // the fork is there).
        ASSERT_TRUE(wait_for_text(gw::mediamtx_log_path(), "[RTSP] listener opened", 20s));
        relay::ForkPublisher fork(gw::camera_fork_path_name(camera), {320, 180, 15});
        WhipRelay relay;
        push_tool_checked();
        const std::string session(relay::kSessionId);
        gw::tracker_note_started(session);
        ASSERT_TRUE(gw::relay_push_start(session, camera, relay.base_url(), relay.token()));
        EXPECT_GE(relay.wait_units(session, 30, 30s), 30u)
            << gw::read_log_window(gw::mediamtx_log_path(), 0).first
            << (fork.wait_exit(1s) ? fork.errors() : "");
        // value_or(0) turns a missing byte count into a failure here.
        EXPECT_GT(gw::mediamtx_path_get(gw::camera_fork_path_name(camera))
                      .info.bytes_received.value_or(0),
                  0u);
        gw::tracker_note_stopped(session);
        // The push is ended before the server is killed, so that only the server's restart is at
        // stake below.
        gw::relay_push_stop(session);
        EXPECT_TRUE(gw::relay_push_wait_supervisors_ended(20s));
    }

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Waits for the process to end before the next round. A round that came too soon could still
    // find the old server there and leave it be.
    EXPECT_TRUE(gw::with_gateway([](gw::LiveGatewayState& s) {
        return s.mediamtx_child && s.mediamtx_child->wait_for(10s);
    })) << "the killed server ended";
    cloud::live_relay::sync_live_sessions(state, snap, memory);
    EXPECT_TRUE(gw::mediamtx_api_healthy()) << "the next round started it again";
    // A different pid shows a new process, and the check below rules out -1, which would also
    // differ.
    EXPECT_NE(server_pid(), first);
    EXPECT_GT(server_pid(), 0);
}

// Session paths belong to sessions and go when the station is idle; a camera's fork path has to
// outlive them, since its camera goes on publishing.
TEST_F(StationRelay, IdleSweepRemovesSessionPathsAndKeepsCameraForks) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    const std::string fork_path = gw::camera_fork_path_name(std::string(relay::kCameraId));
    relay::ServerWithCamera rig(dir.path(), fork_path, {320, 180, 15});
    ASSERT_TRUE(rig.publishing) << rig.server.log();
    // Neither session is entered in the tracker, so the paths exist on the server without a
    // running session behind them.
    for (const std::string_view session : {relay::kSessionId, kOtherSession})
        ASSERT_TRUE(gw::mediamtx_add_publish_path(std::string(session), "https://r", "t"));
    auto before = gw::mediamtx_paths_list().value_or(std::vector<std::string>{});
    // The order of the server's list isn't relied on. The expected list is written in sorted
    // order: the fork path first, then the two session paths.
    std::ranges::sort(before);
    ASSERT_EQ(before, (std::vector<std::string>{fork_path, live_path(relay::kSessionId),
                                                live_path(kOtherSession)}));

    // Idle long enough: the check asked for a sweep.
    gw::with_gateway([](gw::LiveGatewayState& s) { s.idle_sweep_requested = true; });
    // Acts on the request flag set just above, so the test needs no real idle time.
    gw::idle_check_and_sweep();
    EXPECT_EQ(gw::mediamtx_paths_list(), std::vector<std::string>{fork_path});
    const auto fork = gw::mediamtx_path_get(fork_path);
    EXPECT_EQ(fork.kind, gw::PathAnswer::Kind::Found);
    // Being found isn't enough: ready shows that the sweep left the camera's publishing connection
    // alone.
    EXPECT_TRUE(fork.info.ready) << "the camera still publishes";
}

}  // namespace
}  // namespace plenwarth::test

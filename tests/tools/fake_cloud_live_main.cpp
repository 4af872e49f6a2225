// The cloud side of a relay session for the station program itself
// (tools/try_live_relay.sh runs both in the relay tests' namespaces):
//
//   plenwarth_fake_cloud_live --dir DIR [--station-home HOME]
//
// On 127.0.0.1 it serves the fake cloud over HTTPS (its throw-away CA copied
// to DIR/ca.pem) with one paired station on the legacy cloud slot, the live
// switch on, the relay address and one packing camera in the registry; the
// WHIP relay stand-in; and a network camera (the RTSP test server) that the
// packing camera records. With --station-home it writes that station's
// config.toml (and a live-debug.toml with a short fallback claim pause)
// under HOME, as the station reads them with HOME set there.
//
// DIR/facts then holds "name=value" lines (cloud_url, ca_file, relay_url,
// status_url, camera_id, camera_url, session_id, hub_row_id, config_file);
// "ready DIR/facts" goes to standard output. A tiny HTTP server at
// status_url answers
//   GET /status     "name=value" lines: the session's stored status, the
//                   claims and receipts the cloud got, the relay's posts and
//                   frames for the session, and the media server's answer
//                   for the camera's fork path (cam/<camera id>);
//   POST /session   stores the session in "starting" for the camera (once)
//                   and inserts a "vision.session" signal row for the
//                   station's hub row, as the cloud does when a viewer asks.
// It runs until SIGTERM or SIGINT and then ends everything it started.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "config/config.hpp"
#include "config/live_debug.hpp"
#include "config/pairing.hpp"
#include "config/paths.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_live_sessions.hpp"
#include "fakecloud/fake_machine_api.hpp"
#include "fakecloud/fake_pack_cameras.hpp"
#include "live/capture_outputs.hpp"
#include "live/live_gateway/path_ops.hpp"
#include "live/relay_gateway.hpp"
#include "support/core/tiny_http.hpp"
#include "support/live/relay_harness.hpp"
#include "support/live/whip_relay.hpp"
#include "support/video/rtsp_lavfi.hpp"
#include "tools/stop_signals.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace plenwarth;
using namespace plenwarth::test;

constexpr const char* kKey = "try-live-anon-key";
constexpr const char* kOrg = "org-try-live";
constexpr const char* kRow = "hub-row-try-live";
constexpr const char* kHubId = "7a1c0de5-0000-4000-8000-00000000beef";
constexpr const char* kSignals = "plenwarth_sync_signals";
constexpr const char* kCameraPath = "/ch1";  // 640x360 at 15 fps

struct Args {
    fs::path dir;
    std::optional<fs::path> station_home;
};

std::optional<Args> parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        if (arg == "--dir")
            a.dir = argv[++i];
        else if (arg == "--station-home")
            a.station_home = fs::path(argv[++i]);
        else
            return std::nullopt;
    }
    if (a.dir.empty()) return std::nullopt;
    return a;
}

// The configuration of a paired station on the legacy cloud slot of `cloud`,
// recording `camera_url` as the bound packing camera.
HubConfig station_config(const FakeCloud& cloud, const std::string& camera_url,
                         const fs::path& home) {
    HubConfig cfg;
    cfg.hub.hub_id = kHubId;
    cfg.hub.token_salt = "try-live-salt";
    cfg.hub.token_hash = hash_token(cfg.hub.token_salt, "try-live-page-token");
    cfg.hub.pairing_code = "345678";
    cfg.hub.pairing_code_rotated_at = system_clock()->now();
    // A loopback base passes the machine-API address rule of every build.
    cfg.cloud = cloud.section({.key = kKey,
                               .organization_id = kOrg,
                               .hub_row_id = kRow,
                               .enabled = true,
                               .api_base = true});
    auto& pv = cfg.dezizidado;
    pv.enabled = true;
    pv.segment_seconds = 2;
    pv.segments_dir = (home / "segments").string();
    LocalCameraEntry camera;
    camera.local_key = "cloud:" + std::string(relay::kCameraId);
    camera.camera_id = std::string(relay::kCameraId);
    camera.source_type = "rtsp";
    camera.device_ref = camera_url;
    camera.width = 640;
    camera.height = 360;
    camera.fps = 15;
    pv.cameras.push_back(std::move(camera));
    return cfg;
}

std::string status_text(const FakeLiveSessions& live, const WhipRelay& relay) {
    const std::string session(relay::kSessionId);
    std::ostringstream out;
    out << "session_status=" << live.session_status(session).value_or("none") << "\n";
    out << "claims=" << live.claim_proofs().size() << "\n";
    std::string outcomes;
    for (const auto& r : live.receipts()) {
        if (r.body.value("session_id", "") != session) continue;
        if (!outcomes.empty()) outcomes += ",";
        outcomes += r.body.value("outcome", "?");
        if (const auto code = r.body.find("fail_code"); code != r.body.end() && code->is_string())
            outcomes += ":" + code->get<std::string>();
    }
    out << "receipts=" << outcomes << "\n";
    out << "refused_receipts=" << live.refused_receipts().size() << "\n";
    out << "relay_posts=" << relay.posts(session) << "\n";
    out << "relay_frames=" << relay.units(session) << "\n";
    const auto fork = live_gateway::mediamtx_path_get(
        live_gateway::camera_fork_path_name(std::string(relay::kCameraId)));
    const char* kind = fork.kind == live_gateway::PathAnswer::Kind::Found     ? "found"
                       : fork.kind == live_gateway::PathAnswer::Kind::Missing ? "missing"
                                                                              : "no_answer";
    out << "fork_path=" << kind << "\n";
    out << "fork_ready=" << (fork.info.ready ? 1 : 0) << "\n";
    out << "fork_bytes=" << fork.info.bytes_received.value_or(0) << "\n";
    return out.str();
}

int run(const Args& args) {
    fs::create_directories(args.dir);
    FakeCloud cloud;
    cloud.set_credentials({.key = kKey, .hub_row_id = kRow});
    // The registry first: the live side keeps a table that is already there.
    FakePackCameras cameras(cloud);
    FakeLiveSessions live(cloud);
    WhipRelay relay;
    RtspLavfi camera;
    if (!camera.ready()) throw std::runtime_error("the RTSP test camera did not start");
    const std::string camera_url = camera.url(kCameraPath);

    json row = FakePackCameras::camera_row(std::string(relay::kCameraId), kRow, true,
                                           "2026-01-01T00:00:00Z");
    row["organization_id"] = kOrg;
    row["name"] = "try-live camera";
    row["source_type"] = "rtsp";
    row["source_ref"] = camera_url;
    row["station_id"] = "station-try-live";
    cameras.put_cameras(json::array({row}));
    live.set_platform_config("dezizidado.live_enabled", true);
    live.set_platform_config("vision_live.relay_url", relay.base_url());
    cloud.put_table(kSignals, json::array());

    std::mutex session_mu;
    bool session_opened = false;  // guarded by session_mu
    TinyHttpServer status([&](const TinyRequest& req) -> TinyReply {
        if (req.method == "GET" && req.target == "/status")
            return {200, {{"Content-Type", "text/plain"}}, status_text(live, relay)};
        if (req.method == "POST" && req.target == "/session") {
            std::lock_guard lock(session_mu);
            if (session_opened) return {200, {{"Content-Type", "text/plain"}}, "exists\n"};
            session_opened = true;
            const std::string session(relay::kSessionId);
            live.put_sessions({{{"id", session},
                                {"status", "starting"},
                                {"hub_row_id", kRow},
                                {"camera_source", "pack"},
                                {"camera_id", relay::kCameraId},
                                {"hub_token", relay.token()}}});
            cloud.insert_row(kSignals, {{"id", "signal-1"},
                                        {"hub_id", kRow},
                                        {"domain", "vision.session"},
                                        {"trace_id", "try-live-trace"},
                                        {"payload",
                                         {{"change", "live_requested"},
                                          {"camera_id", relay::kCameraId},
                                          {"session_id", session}}}});
            return {200, {{"Content-Type", "text/plain"}}, "created\n"};
        }
        return {404, {{"Content-Type", "text/plain"}}, "unknown\n"};
    });

    const fs::path ca = args.dir / "ca.pem";
    fs::copy_file(FakeCloud::ca_file(), ca, fs::copy_options::overwrite_existing);
    std::string config_file;
    if (args.station_home) {
        // HOME was set to the station's home at start: config_dir() is its.
        const auto cfg = station_config(cloud, camera_url, *args.station_home);
        if (auto st = cfg.save(); !st) throw std::runtime_error(st.error());
        config_file = config_path().string();
        // Short fallback pauses between claim rounds while the signal channel
        // is healthy (the knob's smallest value), so a killed media server is
        // started again within a bounded wait.
        if (auto st = write_file_atomic(config_dir() / kLiveDebugFile,
                                        "claim_fallback_interval_secs = 30\n", 0600);
            !st)
            throw std::runtime_error(st.error());
    }
    std::ostringstream facts;
    facts << "cloud_url=" << cloud.base_url() << "\n"
          << "ca_file=" << ca.string() << "\n"
          << "relay_url=" << relay.base_url() << "\n"
          << "status_url=" << status.base_url() << "\n"
          << "camera_id=" << relay::kCameraId << "\n"
          << "camera_url=" << camera_url << "\n"
          << "session_id=" << relay::kSessionId << "\n"
          << "hub_row_id=" << kRow << "\n"
          << "config_file=" << config_file << "\n";
    announce_and_wait(args.dir / "facts", facts.str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    if (!args) {
        std::cerr << "usage: plenwarth_fake_cloud_live --dir DIR [--station-home HOME]\n";
        return 2;
    }
    // Before any thread of ours: the configuration paths follow HOME.
    if (args->station_home) {
        fs::create_directories(*args->station_home);
        ::setenv("HOME", args->station_home->c_str(), 1);
    }
    try {
        return run(*args);
    } catch (const std::exception& e) {
        std::cerr << "plenwarth_fake_cloud_live: " << e.what() << "\n";
        return 1;
    }
}

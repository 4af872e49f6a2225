// A data service for a test desk (docs/localapi.md, "play a recording on a
// test desk" and the first example): the fake cloud's table REST, storage,
// realtime and machine API over HTTPS on 127.0.0.1, with the tables a
// station's cloud rounds and a local play use.
//
//   plenwarth_fake_data_service --dir DIR [--key KEY]
//
// It accepts KEY ("test-desk-key" when not given) as the data-service key, the
// one a page hands the station in hub.cloud_bind. The tables: "plenwarths"
// (empty; the station's cloud round makes its row there), "devices" (empty),
// "pack_video_windows" and "pack_video_fetch_requests" (empty; a test desk
// adds a packing window and a play session with POST, as the cloud's web app
// does); and the tables a bound station's rounds read and write, empty: the
// recorder and camera status rows, the packing-camera registry and the
// cameras it reports, the vision cameras and switches, the measurement
// requests. A binding that a page pairs with this service as api_base
// becomes one of its rows when the station activates it (any row id and
// device token the page chose), and the machine routes then take that
// binding's device token and row. Its throw-away CA goes to DIR/ca.pem (the station trusts it
// through SSL_CERT_FILE), and DIR/env holds shell lines for the rest:
//
//   SUPABASE_URL='https://127.0.0.1:PORT'
//   SUPABASE_ANON_KEY='KEY'
//   SSL_CERT_FILE='/absolute/DIR/ca.pem'
//
// Then "ready DIR/env" goes to standard output. It runs until SIGTERM or
// SIGINT. Not a test: ctest never runs it.
#include <signal.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "fakecloud/fake_bindings.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_dim_requests.hpp"
#include "fakecloud/fake_machine_api.hpp"
#include "fakecloud/fake_pack_cameras.hpp"
#include "fakecloud/fake_pack_video.hpp"
#include "fakecloud/fake_pv_play.hpp"
#include "fakecloud/fake_vision_sync.hpp"
#include "tools/stop_signals.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace plenwarth;
using namespace plenwarth::test;

constexpr const char* kUsage = "usage: plenwarth_fake_data_service --dir DIR [--key KEY]\n";

struct Args {
    fs::path dir;
    std::string key = "test-desk-key";
};

std::optional<Args> parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        if (arg == "--dir")
            a.dir = argv[++i];
        else if (arg == "--key")
            a.key = argv[++i];
        else
            return std::nullopt;
    }
    if (a.dir.empty() || a.key.empty()) return std::nullopt;
    return a;
}

// `text` as one word for a POSIX shell.
std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int run(const Args& args) {
    fs::create_directories(args.dir);
    const fs::path dir = fs::absolute(args.dir);
    FakeCloud cloud;
    cloud.set_credentials({.key = args.key});
    // A page pairs the station through this service (its address as
    // api_base): the binding it names becomes one of the service's rows.
    // Its station row as well, which the station's rounds for the binding
    // write into and never create themselves.
    cloud.bindings().adopt_unknown_rows(true, [&cloud](const std::string& row) {
        cloud.insert_row("plenwarths", {{"id", row}, {"binding_state", "active"}});
    });
    cloud.machine_api().set_authoriser([&cloud](const FakeRequest& r) {
        const auto row = cloud.bindings().row(r.header("x-hub-id").value_or(""));
        return row && !row->device_token.empty() &&
               r.header("authorization") == "Bearer " + row->device_token;
    });
    // The columns the station's cloud round writes into its own row.
    cloud.set_table_schema(
        "plenwarths",
        {"id", "organization_id", "warehouse_id", "name", "platform", "hub_version",
         "last_heartbeat_at", "binding_state", "arch", "env_report", "os_version", "node_class",
         "supports_nvr_discovery", "dim_status_report", "live_status_report"});
    cloud.put_table("plenwarths", json::array());
    cloud.put_table("devices", json::array());
    FakePackVideo pack_video(cloud);
    FakePackCameras pack_cameras(cloud);
    FakeVisionSync vision(cloud);
    FakeDimRequests dim_requests(cloud);
    FakePvPlay play(cloud);  // after FakePackVideo: it sets the session table's schema

    const fs::path ca = dir / "ca.pem";
    fs::copy_file(FakeCloud::ca_file(), ca, fs::copy_options::overwrite_existing);
    std::ostringstream env;
    env << "SUPABASE_URL=" << shell_quoted(cloud.base_url()) << "\n"
        << "SUPABASE_ANON_KEY=" << shell_quoted(args.key) << "\n"
        << "SSL_CERT_FILE=" << shell_quoted(ca.string()) << "\n";
    announce_and_wait(dir / "env", env.str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    if (!args) {
        std::cerr << kUsage;
        return 2;
    }
    try {
        return run(*args);
    } catch (const std::exception& e) {
        std::cerr << "plenwarth_fake_data_service: " << e.what() << "\n";
        return 1;
    }
}

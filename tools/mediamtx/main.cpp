// A stand-in of the media server the station runs in relay mode:
//
//   mediamtx --version        prints a version, exits 0
//   mediamtx [CONFIG]         serves the configuration (default mediamtx.yml)
//
// It reads the listener addresses and path declarations of the station's
// configuration file, serves RTSP publishers and readers over TCP, answers
// the /v3 control API and runs the paths' runOnReady commands. It exits 1
// when the configuration cannot be read or a listener cannot be opened.
//
// PLENWARTH_STANDIN_MTX makes it misbehave for tests:
//   exit        exits 1 at once
//   api_silent  the API accepts connections and never answers
//   api_500     the API answers every request with 500
//   hooks_off   runOnReady commands are never started
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api.hpp"
#include "config.hpp"
#include "log.hpp"
#include "media.hpp"
#include "standin/gst_registry.hpp"

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--version") {
        std::puts("v1.9.3");
        return 0;
    }
    standin::keep_gst_registry_beside_program();
    const char* fault_env = std::getenv("PLENWARTH_STANDIN_MTX");
    const std::string fault = fault_env ? fault_env : "";
    if (fault == "exit") {
        mtx::log_error("exiting at once (PLENWARTH_STANDIN_MTX=exit)");
        return 1;
    }
    mtx::log_info("MediaMTX v1.9.3");
    const std::string file = first.empty() ? "mediamtx.yml" : first;
    auto loaded = mtx::load_config(file);
    if (!loaded.config) {
        mtx::log_error("configuration " + file + ": " + loaded.error);
        return 1;
    }
    const auto& config = *loaded.config;
    mtx::log_info("configuration loaded from " + file);
    const auto api_fault = fault == "api_silent" ? mtx::ApiFault::Silent
                           : fault == "api_500"  ? mtx::ApiFault::Error
                                                 : mtx::ApiFault::None;
    mtx::Faults faults;
    faults.hooks_off = fault == "hooks_off";
    // The RTSP listener first: a station that saw the API answer its health
    // probe starts a publisher at once.
    if (!mtx::media_start(config, faults)) return 1;
    if (config.api && !mtx::api_start(config.api_address, api_fault)) return 1;
    mtx::media_run();
    return 0;
}

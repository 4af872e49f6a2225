#pragma once
// The station program's start-up: the process entry and the pieces of its
// sequence that can be looked at on their own.
//
// Order: instance check (a second launch hands over and exits 0 here,
// before any thread, probe or file write), logging, panic handler,
// configuration (fatal on failure: status 101), port probe and verdict
// (normal, takeover, yield), brand stamp, updater launch step, shared state,
// worker threads (normal and takeover), updater service, command table,
// main loop. A trial start (trial_start_requested()) skips the updater and
// every worker but the local API.
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace plenwarth::shell {

// The running version ("0.2.32") and the build's brand id ("trevolan").
std::string_view app_version();
std::string_view app_brand_id();

// Whether any argument, the program path included, is exactly "--minimized".
bool minimized_requested(const std::vector<std::string>& args);

// The brand stamp: outside yield, a `hub.brand` that is not exactly the
// build's id is set and the configuration saved (a failed save is logged
// "写入品牌标识失败（不影响启动）: {}" and start-up goes on). Yield changes
// nothing. True when the record was changed.
bool stamp_brand(HubConfig& cfg, bool yielded, std::string_view brand_id);

// Whether this is the trial start of a staged release: the environment's
// PLENWARTH_TRIAL_START is "1".
bool trial_start_requested();

// The process entry: never returns. Expects the stop signals blocked in
// every thread (shell/stop_signals.hpp: the program does it before main()).
[[noreturn]] void run_station(int argc, char** argv);

}  // namespace plenwarth::shell

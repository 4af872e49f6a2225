#pragma once
// The scheduled update check with its automatic installation, and the
// window's manual download-and-install.
//
// The check timer runs one tick 30 s after start-up and then 43,200 s after
// the end of each tick, on the service's clock. A tick that finds a newer
// version tells the window and, with automatic updates on, starts an attempt
// of its own: download, then either wait for the operator's confirmation or
// install, tried up to 12 times 300 s apart (as 60 waits of 5 s) while the
// station prints. Attempts are told apart by install_generation: the newest
// wins, and a superseded one clears only what it stored.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "updater/service.hpp"
#include "upgrade/release_updater.hpp"

namespace plenwarth::updater {

inline constexpr std::chrono::seconds kFirstCheckDelay{30};
inline constexpr std::chrono::seconds kCheckInterval{43'200};
inline constexpr std::chrono::seconds kPrintRetryWait{300};
inline constexpr std::chrono::seconds kSupersedeStep{5};
inline constexpr unsigned kPrintRetries = 12;

// One tick of the timer. When it starts an automatic attempt, the attempt's
// thread (the timer lets it run on its own; a test joins it).
std::optional<std::thread> scheduled_check(const std::shared_ptr<UpdaterService>& service);

// The automatic attempt `generation` for `update`; `confirm`: the
// confirm-before-install switch as the tick read it.
void auto_install_flow(UpdaterService& service, const upgrade::ReleaseUpdate& update,
                       std::uint64_t generation, bool confirm);

// The timer: ticks until `stop` is requested (the first after
// kFirstCheckDelay, each next kCheckInterval after the end of the last).
void run_check_timer(const std::shared_ptr<UpdaterService>& service, std::stop_token stop);

// The manual command: "deferred" or "superseded", or an error text; it does
// not answer when the installation restarts the station.
Result<std::string> download_and_install_update(UpdaterService& service);

}  // namespace plenwarth::updater

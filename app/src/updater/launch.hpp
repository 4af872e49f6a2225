#pragma once
// The launch bookkeeping of a newly installed version and its health
// confirmation.
//
// Each launch of the pending version is counted in update-state.json; the
// third unconfirmed one rolls back to the backup. The confirmation needs the
// window's (or, headless, the start-up's) ready signal, 45 s of running and
// a good self check; it clears the pending keys once, however many callers
// race for it.
#include <chrono>

#include "updater/service.hpp"

namespace plenwarth::updater {

inline constexpr unsigned kBootLimit = 3;
inline constexpr std::chrono::seconds kHealthGrace{45};

// The bookkeeping of this launch (main thread, before any worker starts):
// the launch lock, a finished rollback, the first good version, a pending
// version that never took effect, the count of launches and, at the third,
// the automatic rollback through `app` (which starts the restored program in
// place of this one). Never returns after a rollback started; a rollback
// that failed clears the pending keys, so the station goes on with this
// version and no later launch tries again.
void launch_bookkeeping(UpdaterApp& app);

// The three health answers: configuration, local service, cloud.
HealthCheck self_check(const UpdaterService& service);

}  // namespace plenwarth::updater

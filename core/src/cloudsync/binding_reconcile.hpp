#pragma once
// The binding reconcile round: brings the local roster in line with the
// cloud's roster of this station. Deletion is fenced by a self-consistent
// answer, an age rule and a second identical review with an unchanged store.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "base/clock.hpp"

namespace plenwarth {

class HubState;

namespace cloud {

// Rounds since the last good roster fetch in which every fetch was refused
// for authentication.
std::atomic<std::uint32_t>& roster_auth_fail_rounds();

// One round; blocks for its requests. Never fails; everything goes to the log.
void bindings_reconcile_round(const std::shared_ptr<HubState>& state, std::stop_token stop = {});

}  // namespace cloud
}  // namespace plenwarth

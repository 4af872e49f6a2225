#pragma once
// Timed checks of the relay loop: fork frame probes, stream-health marks,
// soft signals and the once-per-process push-tool check gate. The loop does
// the probing; these keep the marks and say when a check is due. Knobs are
// read anew at every call; nothing here logs or touches files or network.
//
// Inner to the live area: other areas include live/relay_gateway.hpp, which
// declares the part of this that the relay loop uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/live_gateway/gateway_state.hpp"

namespace plenwarth::live_gateway {

// Session age below which stream health is rechecked at the relay pace.
inline constexpr std::uint64_t kEarlyWindowSecs = 120;

void fork_probe_prune(const std::vector<std::string>& active_session_ids);

// Keeps only listed sessions in the stream-health, evidence, health-report,
// soft-signal and step books (one hold of the lock).
void stream_health_prune(const std::vector<std::string>& active_session_ids);

}  // namespace plenwarth::live_gateway

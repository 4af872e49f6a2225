#pragma once
// Standalone packing-video mode's pairing state: the hash of the station's
// pairing code and when it was issued, kept in "standalone-pairing.json" of
// the standalone data directory. The code itself is never written there.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "packvideo/desk_types.hpp"  // IWYU pragma: export

namespace plenwarth::pv_standalone {

inline constexpr std::string_view kPairingFile = "standalone-pairing.json";

// The state (PairingState) and its issue (issue_pairing_code,
// ensure_pairing_code) are declared in packvideo/desk.hpp.

// {"pairing_code_hash": …, "issued_at": "…Z"} indented by two spaces, keys in
// that order.
std::string pairing_state_json(const PairingState& state);

// The stored state of `dir`, or nothing when the file is missing, unreadable,
// not JSON, or lacks either key (other keys are ignored).
std::optional<PairingState> load_pairing_state(const std::filesystem::path& dir);

// Deletes the state file; every failure (a missing file included) is ignored.
void clear_pairing_state(const std::filesystem::path& dir);

}  // namespace plenwarth::pv_standalone

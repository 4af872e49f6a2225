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

namespace plenwarth::pv_standalone {

inline constexpr std::string_view kPairingFile = "standalone-pairing.json";

struct PairingState {
    std::string pairing_code_hash;  // lower-case hex SHA-256 of the code's UTF-8 bytes
    UtcTime issued_at{};
    bool operator==(const PairingState&) const = default;
};

// {"pairing_code_hash": …, "issued_at": "…Z"} indented by two spaces, keys in
// that order.
std::string pairing_state_json(const PairingState& state);

// Hashes `code`, stamps `now` and writes the state into `dir` through
// write_atomic (folder 0700 and file 0600, created when missing). Errors:
// "配对状态序列化失败：{}", or write_atomic's.
Result<PairingState> issue_pairing_code(const std::filesystem::path& dir, std::string_view code,
                                        UtcTime now);
Result<PairingState> issue_pairing_code(const std::filesystem::path& dir, std::string_view code);

// The stored state of `dir`, or nothing when the file is missing, unreadable,
// not JSON, or lacks either key (other keys are ignored).
std::optional<PairingState> load_pairing_state(const std::filesystem::path& dir);

// Deletes the state file; every failure (a missing file included) is ignored.
void clear_pairing_state(const std::filesystem::path& dir);

// Age below which a stored state for the same code is kept as it is.
inline constexpr std::chrono::seconds kPairingStateFresh{600};

// Keeps the stored state when it holds this code's hash and is younger than
// kPairingStateFresh at `now` (an issue time in the future counts as fresh):
// nothing is written and the answer is empty. Otherwise issues anew and
// answers the new state, or the issue's error.
Result<std::optional<PairingState>> ensure_pairing_code(const std::filesystem::path& dir,
                                                        std::string_view code, UtcTime now);

}  // namespace plenwarth::pv_standalone

#pragma once
// Standalone packing-video mode's pairing state: the hash of the station's
// pairing code and when it was issued, kept in "standalone-pairing.json" of
// the standalone data directory. The code itself is never written there.
#include <filesystem>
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

// Hashes `code`, stamps `now` and writes the state atomically into `dir`
// (created when missing). Errors: "配对状态序列化失败：{}", or the write's
// system text.
Result<PairingState> issue_pairing_code(const std::filesystem::path& dir, std::string_view code,
                                        UtcTime now);
Result<PairingState> issue_pairing_code(const std::filesystem::path& dir, std::string_view code);

}  // namespace plenwarth::pv_standalone

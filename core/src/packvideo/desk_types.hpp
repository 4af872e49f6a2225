#pragma once
// The records that the desk's face (desk.hpp) and the packing-video code
// behind it share: the camera card's settings form, the local play's answers
// and the standalone pairing state.
#include <cstdint>
#include <string>

#include "base/clock.hpp"

namespace plenwarth {

// The form of the packing camera's settings as the page sends it.
struct PvSettingsForm {
    bool enabled = false;  // accepted, never applied: the cloud switches recording
    std::string source_type;
    std::string device;
    std::int64_t ring_hours = 0;
    std::uint64_t disk_cap_gb = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    bool capture_auto = false;
};

// A refused play request: a code ("unsupported", "INTERNAL", "unauthorized",
// "file_missing", "BAD_REQUEST", "hub_busy") and an operator sentence.
struct PlayReject {
    std::string code;
    std::string message;
    bool operator==(const PlayReject&) const = default;
};

// What an accepted play start answers with.
struct PlayStarted {
    std::string stream_id;
    std::string file_name;
    std::uint64_t total_bytes = 0;
    std::uint64_t start_byte = 0;
    bool operator==(const PlayStarted&) const = default;
};

}  // namespace plenwarth

namespace plenwarth::pv_standalone {

// The pairing state of standalone mode: the hash of the station's pairing
// code and when it was issued, kept in the standalone data directory (the
// code itself is never written there; packvideo/pv_standalone/pairing_local.hpp).
struct PairingState {
    std::string pairing_code_hash;  // lower-case hex SHA-256 of the code's UTF-8 bytes
    UtcTime issued_at{};
    bool operator==(const PairingState&) const = default;
};

}  // namespace plenwarth::pv_standalone

#pragma once
// The [hub] table of config.toml: the station's identity and local pairing state.
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/record.hpp"

namespace plenwarth {

struct HubSection {
    std::string token_salt;                               // salt of every local token hash
    std::optional<std::string> token_hash;                // hash of the direct-pairing token
    std::string pairing_code;                             // current code; empty: none yet
    std::optional<std::string> pairing_code_prev;         // code before the last rotation
    std::optional<UtcTime> pairing_code_prev_expires_at;  // end of the previous code's grace
    std::optional<UtcTime> pairing_code_rotated_at;       // when the current code was made
    std::optional<std::string> display_name;
    bool setup_done = false;
    bool lan_mode = false;  // local API on all interfaces
    std::string hub_id;     // UUID v4 text
    bool debug_logging = true;
    std::optional<std::string> brand;
    std::optional<std::string> last_run_version;

    bool operator==(const HubSection&) const = default;
    static const rec::Schema<HubSection>& schema();
};

// Grace of the previous code after a rotation.
inline constexpr std::chrono::seconds kPairingCodeGrace{86'400};
// Age at which the current code is due for rotation.
inline constexpr std::chrono::seconds kPairingCodeRotationPeriod{7'776'000};

// Whether the current code is due for rotation at `now`: never with no code;
// at once with no rotation time; otherwise after 90 days (a rotation time in
// the future is not due).
bool pairing_code_rotation_due(const HubSection& hub, UtcTime now);

// Draws a new code; the replaced one becomes the previous code, accepted for
// 24 hours. Returns the replaced code, or nothing (and changes nothing) when
// there was no code. Does not save.
std::optional<std::string> rotate_pairing_code(HubSection& hub, UtcTime now);

// Whether an offered code is accepted at `now`: the current code, or the
// previous code while its grace runs. An empty offer is never accepted.
bool pairing_code_accepted(const HubSection& hub, std::string_view offered, UtcTime now);

}  // namespace plenwarth

/*
 * Ties the [hub] keys to their struct and carries the pairing code through its life: when it is
 * due, how it is replaced and which codes open a pairing. The functions work on the struct and the
 * time handed to them, so saving is left to the caller.
 */
#include "config/hub_section.hpp"

#include "base/crypto.hpp"
#include "config/pairing.hpp"

namespace plenwarth {

const rec::Schema<HubSection>& HubSection::schema() {
    using S = HubSection;
    // Never quoted in a reading error: they open or prove pairings.
    constexpr rec::FieldOpts secret{.secret = true};
    static const rec::Schema<S> s{
        "HubSection",
        {
            rec::field("token_salt", &S::token_salt, secret),
            rec::field("token_hash", &S::token_hash, secret),
            rec::field("pairing_code", &S::pairing_code, secret),
            rec::field("pairing_code_prev", &S::pairing_code_prev, secret),
            rec::field("pairing_code_prev_expires_at", &S::pairing_code_prev_expires_at),
            rec::field("pairing_code_rotated_at", &S::pairing_code_rotated_at),
            rec::field("display_name", &S::display_name),
            rec::field("setup_done", &S::setup_done),
            rec::field("lan_mode", &S::lan_mode),
            rec::field("hub_id", &S::hub_id),
            rec::field("debug_logging", &S::debug_logging),
            rec::field("brand", &S::brand),
            rec::field("last_run_version", &S::last_run_version),
        }};
    return s;
}

bool pairing_code_rotation_due(const HubSection& hub, UtcTime now) {
    if (hub.pairing_code.empty()) return false;
    // With no rotation time the age is unknown, so the code counts as due, and the rotation then
    // stamps a time.
    if (!hub.pairing_code_rotated_at) return true;
    // Exactly 90 days is already due. A future rotation time gives a negative age, which stays
    // below the period.
    return now - *hub.pairing_code_rotated_at >= kPairingCodeRotationPeriod;
}

std::optional<std::string> rotate_pairing_code(HubSection& hub, UtcTime now) {
    if (hub.pairing_code.empty()) return std::nullopt;
    std::string replaced = std::exchange(hub.pairing_code, generate_code());
    // Only one previous code is kept, so a second rotation within 24 hours ends the older code's
    // grace early.
    hub.pairing_code_prev = replaced;
    hub.pairing_code_prev_expires_at = now + kPairingCodeGrace;
    hub.pairing_code_rotated_at = now;
    return replaced;
}

bool pairing_code_accepted(const HubSection& hub, std::string_view offered, UtcTime now) {
    if (offered.empty()) return false;
    // Evaluate both comparisons so the time taken does not tell which code matched.
    bool current = constant_time_equal(offered, hub.pairing_code);
    // The previous code needs both a value and an expiry, and is refused at the expiry instant
    // itself.
    bool previous = hub.pairing_code_prev && !hub.pairing_code_prev->empty() &&
                    hub.pairing_code_prev_expires_at && now < *hub.pairing_code_prev_expires_at &&
                    constant_time_equal(offered, *hub.pairing_code_prev);
    return current || previous;
}

}  // namespace plenwarth

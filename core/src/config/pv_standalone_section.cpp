/*
 * Names the section's stored keys for the record code, and derives the data directory and a usable
 * heartbeat interval from what is configured.
 */
#include "config/pv_standalone_section.hpp"

#include "config/paths.hpp"

namespace plenwarth {

std::string default_timing_mode() { return "seal_scan"; }

const rec::Schema<StandaloneSection>& StandaloneSection::schema() {
    using S = StandaloneSection;
    static const rec::Schema<S> s{
        "StandaloneSection",
        {
            rec::field("enabled", &S::enabled),
            rec::field("supabase_url", &S::supabase_url),
            rec::field("supabase_anon_key", &S::supabase_anon_key, {.secret = true}),
            rec::field("api_base", &S::api_base),
            rec::field("station_name", &S::station_name),
            rec::field("scan_timing_mode", &S::scan_timing_mode),
            rec::field("lan_retrieval_port", &S::lan_retrieval_port),
            rec::field("organization_id", &S::organization_id),
            rec::field("hub_row_id", &S::hub_row_id),
            rec::field("device_token_hash", &S::device_token_hash),
            rec::field("heartbeat_db_throttle_minutes", &S::heartbeat_db_throttle_minutes),
        }};
    return s;
}

// Sits beside config.toml and follows HOME in the same way; the path is only computed, not
// created.
std::filesystem::path StandaloneSection::data_dir() { return config_dir() / "standalone"; }

std::int64_t StandaloneSection::heartbeat_throttle_minutes() const {
    const auto m = heartbeat_db_throttle_minutes;
    // An absent, zero, negative or too large value gives the default; it is not clamped to the
    // nearest bound. The maximum itself is still accepted.
    return m && *m > 0 && *m <= kMaxThrottleMinutes ? *m : kDefaultThrottleMinutes;
}

}  // namespace plenwarth

#pragma once
// The [standalone] table of config.toml: the switch of standalone packing-video
// mode, the coordinates of the cloud data service it talks to, the identity of
// the station's hub row once bound, the LAN retrieval port and the heartbeat
// throttle.
//
// Reading: every key may be missing and takes the default shown beside its
// member; a wrong type or a port outside 0..65535 fails the read. Also
// accepted as a positional array in field order. Writing: fields in the order
// below, absent optionals left out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/record.hpp"

namespace plenwarth {

// The value a missing `scan_timing_mode` takes ("seal_scan").
std::string default_timing_mode();

// A default-constructed section is the default section (also what an absent
// table reads as).
struct StandaloneSection {
    bool enabled = false;                 // standalone mode on
    std::string supabase_url;             // base address of the cloud data service
    std::string supabase_anon_key;        // client key sent with every table request
    std::optional<std::string> api_base;  // kept in the file only
    std::string station_name;             // kept in the file only
    std::string scan_timing_mode = default_timing_mode();  // kept in the file only
    std::uint16_t lan_retrieval_port = 18444;              // TCP port of the LAN retrieval listener
    std::optional<std::string> organization_id;    // adopted cloud organisation; present: bound
    std::optional<std::string> hub_row_id;         // id of the station's hub row
    std::optional<std::string> device_token_hash;  // kept in the file only
    std::optional<std::int64_t> heartbeat_db_throttle_minutes;  // cloud's heartbeat throttle

    bool operator==(const StandaloneSection&) const = default;
    static const rec::Schema<StandaloneSection>& schema();

    // The standalone data directory: config_dir() / "standalone", the same
    // for every section value. Creates nothing.
    static std::filesystem::path data_dir();

    // The heartbeat period in minutes: `heartbeat_db_throttle_minutes` when it
    // is above 0 and at most kMaxThrottleMinutes, else 5.
    std::int64_t heartbeat_throttle_minutes() const;
};

// The largest whole number of minutes whose length in milliseconds fits a
// signed 64-bit count; a longer heartbeat throttle is refused like 0.
inline constexpr std::int64_t kMaxThrottleMinutes = 153'722'867'280'912;
// The heartbeat period when no usable throttle is known.
inline constexpr std::int64_t kDefaultThrottleMinutes = 5;

}  // namespace plenwarth

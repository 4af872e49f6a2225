#pragma once
// The standalone heartbeat: `last_heartbeat_at` (with the environment segment
// when it changed) written onto the station's hub row in "plenwarths", and a
// "hub.heartbeat" event queued, each at most once per throttle period. The
// period in minutes comes from the cloud's "pack_config" key
// "hub.heartbeat_db_throttle_minutes" (the organisation's row first, then the
// global one), is remembered in the section's `heartbeat_db_throttle_minutes`
// and is 5 while nothing better is known.
//
// Nothing here logs: failures fall back or are retried at the next cloud
// part. All of it runs on the supervisor's thread; the configuration's write
// lock is taken only to compare, set and save the one field.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "config/pv_standalone_section.hpp"
#include "packvideo/pv_standalone/config_port.hpp"
#include "packvideo/pv_standalone/sa_client.hpp"

namespace plenwarth {
class EnvCache;
}

namespace plenwarth::pv_standalone {

inline constexpr std::string_view kPackConfigTable = "pack_config";
inline constexpr std::string_view kHubRowsTable = "plenwarths";
inline constexpr std::string_view kThrottleConfigKey = "hub.heartbeat_db_throttle_minutes";

// The `value` member of the first global row of `key` (organisation and
// station null), or nothing (request failed, no row, no member).
std::optional<nlohmann::json> read_pack_config(const SaClient& client, std::string_view key);
// With a non-empty organisation: its row's `value` when the request succeeds
// and the member exists; in every other case read_pack_config.
std::optional<nlohmann::json> read_pack_config_scoped(const SaClient& client, std::string_view key,
                                                      const std::optional<std::string>& org_id);

// Minutes from a cloud value: a JSON integer, or a string holding a decimal
// integer (white space around it trimmed, an optional sign), above 0 and at
// most kMaxThrottleMinutes. Nothing for anything else (floats, booleans, null,
// "5 min", "0", "-3", longer periods).
std::optional<std::int64_t> parse_throttle_value(const nlohmann::json& value);

// read_pack_config_scoped of the throttle key, then parse_throttle_value.
std::optional<std::int64_t> pull_heartbeat_throttle(const SaClient& client,
                                                    const std::optional<std::string>& org_id);

// Due without a last write; otherwise when at least max(minutes, 1) minutes
// have passed since it (a last write in the future: not until the clock
// passes it by a whole period).
bool heartbeat_due(std::optional<UtcTime> last, UtcTime now, std::int64_t minutes);

// "{hub local id}:heartbeat:{period}", the period being the Unix seconds of
// `now` divided by max(minutes, 1) × 60, cut towards zero.
std::string heartbeat_event_key(std::string_view hub_local_id, UtcTime now, std::int64_t minutes);

// What the supervisor keeps between cloud parts.
struct HeartbeatState {
    std::optional<std::int64_t> cloud_throttle;  // last value accepted this process
    std::int64_t in_effect = kDefaultThrottleMinutes;
    std::optional<UtcTime> last_db_heartbeat;  // last successful hub row write
};

// The cloud part's throttle step: pulls the throttle for the section's
// organisation; a newly accepted value different from the one held is kept
// and, when the shared section does not hold it yet, stored there and saved.
// Then the throttle in effect: the cloud's value when one was accepted during
// this process, else the section copy's heartbeat_throttle_minutes().
void throttle_step(const SaClient& client, const StandaloneSection& section, HeartbeatState& state,
                   const ConfigPort& config);

// The cloud part's heartbeat step at `now`, when due: with the section's
// `hub_row_id`, PATCHes the hub row (only while its binding is active) with
// `last_heartbeat_at` and the environment segment due for that row (from
// `env`, over a fresh copy of the configuration); any 2xx answer marks the
// segment reported and records the write. Then, written or not,
// `queue_event` gets the period's event key.
void heartbeat_step(const SaClient& client, const StandaloneSection& section,
                    std::string_view hub_local_id, const ConfigPort& config, HeartbeatState& state,
                    UtcTime now, EnvCache& env,
                    const std::function<void(const std::string& key)>& queue_event);

}  // namespace plenwarth::pv_standalone

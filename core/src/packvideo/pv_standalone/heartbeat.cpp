/*
 * Keeps a station's cloud row marked as alive without writing it on each call. Control comes in
 * two steps that share HeartbeatState: throttle_step settles the period in minutes and leaves it
 * in in_effect, then heartbeat_step reads that field to decide whether anything is due, so the
 * throttle step belongs first. Config values flow from a cloud row through first_value and
 * parse_throttle_value, and a value refused on the way counts the same as no answer. A failed row
 * write leaves last_db_heartbeat as it was, which makes the next call due again.
 */
#include "packvideo/pv_standalone/heartbeat.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "base/time.hpp"
#include "cloud/sb_client.hpp"
#include "ledger/hub_status.hpp"
#include "logging/env.hpp"

namespace plenwarth::pv_standalone {

using nlohmann::json;

namespace {

// The `value` member of the first row of an answer, when there is one.
std::optional<json> first_value(const json& rows) {
    // An answer that is not an array, an empty one and a row that is not an object all end here,
    // so front() and find() below are only reached on values that support them.
    if (!rows.is_array() || rows.empty() || !rows.front().is_object()) return std::nullopt;
    const auto it = rows.front().find("value");
    if (it == rows.front().end()) return std::nullopt;
    return *it;
}

std::optional<std::int64_t> accepted(std::uint64_t minutes) {
    // The bound is checked while the number is still unsigned, so a huge value is refused before
    // the cast below could turn it negative.
    if (minutes == 0 || minutes > static_cast<std::uint64_t>(kMaxThrottleMinutes))
        return std::nullopt;
    return static_cast<std::int64_t>(minutes);
}

// Raises zero and negative periods to one minute, which also keeps the division in
// heartbeat_event_key from dividing by zero.
constexpr std::int64_t period_minutes(std::int64_t minutes) {
    return std::max<std::int64_t>(minutes, 1);
}

}  // namespace

std::optional<json> read_pack_config(const SaClient& client, std::string_view key) {
    const auto rows = client.get(kPackConfigTable, cloud::RestQuery()
                                                       .eq("key", key)
                                                       .is_null("organization_id")
                                                       .is_null("station_id")
                                                       .select("value")
                                                       .str());
    if (!rows) return std::nullopt;
    return first_value(*rows);
}

std::optional<json> read_pack_config_scoped(const SaClient& client, std::string_view key,
                                            const std::optional<std::string>& org_id) {
    if (org_id && !org_id->empty()) {
        const auto rows = client.get(kPackConfigTable, cloud::RestQuery()
                                                           .eq("key", key)
                                                           .eq("organization_id", *org_id)
                                                           .is_null("station_id")
                                                           .select("value")
                                                           .str());
        // A failed request, no row and a row without the member all fall through to the global
        // row. A member that is present but null counts as found: it is returned here and the
        // global row is not asked.
        if (rows)
            if (auto v = first_value(*rows)) return v;
    }
    return read_pack_config(client, key);
}

std::optional<std::int64_t> parse_throttle_value(const json& value) {
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // numbers, and reading one above the signed range as int64 would wrap it.
    if (value.is_number_unsigned()) return accepted(value.get<std::uint64_t>());
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        // The sign is tested before the cast, since -3 as an unsigned number would become a huge
        // count.
        return n > 0 ? accepted(static_cast<std::uint64_t>(n)) : std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    const auto text = trim(value.get_ref<const std::string&>());
    // A leading "-" can only give 0 or less (or an overflow): refused either way.
    if (text.starts_with('-')) return std::nullopt;
    const auto n = parse_u64_plus(text);
    return n ? accepted(*n) : std::nullopt;
}

std::optional<std::int64_t> pull_heartbeat_throttle(const SaClient& client,
                                                    const std::optional<std::string>& org_id) {
    const auto value = read_pack_config_scoped(client, kThrottleConfigKey, org_id);
    return value ? parse_throttle_value(*value) : std::nullopt;
}

bool heartbeat_due(std::optional<UtcTime> last, UtcTime now, std::int64_t minutes) {
    if (!last) return true;
    // In a wide count: the longest period overflows a nanosecond duration.
    const __int128 elapsed_ns = static_cast<__int128>(now.time_since_epoch().count()) -
                                static_cast<__int128>(last->time_since_epoch().count());
    // With 5 minutes the period is 300'000'000'000 ns; an elapsed time of exactly that much is
    // already due.
    const __int128 period_ns = static_cast<__int128>(period_minutes(minutes)) * 60'000'000'000;
    return elapsed_ns >= period_ns;
}

std::string heartbeat_event_key(std::string_view hub_local_id, UtcTime now, std::int64_t minutes) {
    // Calls within one period give the same key. With 5 minutes the divisor is 300, so seconds 900
    // to 1199 all give period 3 and second 1200 gives 4. The periods are counted from the Unix
    // epoch, not from the last heartbeat.
    const std::int64_t period = unix_seconds(now) / (period_minutes(minutes) * 60);
    return fmt::format("{}:heartbeat:{}", hub_local_id, period);
}

void throttle_step(const SaClient& client, const StandaloneSection& section, HeartbeatState& state,
                   const ConfigPort& config) {
    // An empty pull changes nothing, so a value accepted earlier stays in force through a cloud
    // failure. An unchanged value skips the configuration update altogether.
    if (const auto v = pull_heartbeat_throttle(client, section.organization_id);
        v && state.cloud_throttle != v) {
        state.cloud_throttle = v;
        config.update([&](HubConfig& c) {
            // Compared again on the shared configuration, which may already hold the value;
            // returning None then avoids a needless save.
            if (c.standalone.heartbeat_db_throttle_minutes == v) return ConfigChange::None;
            c.standalone.heartbeat_db_throttle_minutes = v;
            return ConfigChange::Save;
        });
    }
    state.in_effect = state.cloud_throttle.value_or(section.heartbeat_throttle_minutes());
}

void heartbeat_step(const SaClient& client, const StandaloneSection& section,
                    std::string_view hub_local_id, const ConfigPort& config, HeartbeatState& state,
                    UtcTime now, EnvCache& env,
                    const std::function<void(const std::string& key)>& queue_event) {
    // last_db_heartbeat moves only after a successful row write. Without a hub row, or while the
    // PATCH keeps failing, each call is therefore due and queues the event again, under the same
    // key as long as the period lasts.
    if (!heartbeat_due(state.last_db_heartbeat, now, state.in_effect)) return;
    if (section.hub_row_id) {
        const auto& row = *section.hub_row_id;
        const auto copy = config.read();
        const auto segment = env.env_segment_for(row, env_probe_config(copy),
                                                 CloudPair{client.base_url(), client.anon_key()});
        const json body =
            merge_env_segment(json{{"last_heartbeat_at", format_rfc3339_offset(now)}}, segment);
        // The segment is marked as reported only once the PATCH has succeeded; marking it earlier
        // would lose the change when the write fails.
        if (client.patch(kHubRowsTable, cloud::hub_row_patch_query(row), body)) {
            if (segment) env.mark_env_reported(row);
            state.last_db_heartbeat = now;
        }
    }
    if (queue_event) queue_event(heartbeat_event_key(hub_local_id, now, state.in_effect));
}

}  // namespace plenwarth::pv_standalone

/*
 * Reads and changes the dimensioning station's settings and undoes its cloud pairing. Hub state is
 * copied under short read locks and changed under write locks. Unbinding and the factory reset
 * both go through station_cloud_unbind, which gathers credentials, calls the cloud with no lock
 * held and then settles the roster. Both read the station label beforehand, since settling the
 * roster may remove the binding that carries it. The command rows at the end hand their action to
 * blocking, which runs it on the executor and turns its json into the command's answer.
 */
#include "commands/station_settings.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/crypto.hpp"
#include "base/json_access.hpp"
#include "base/text.hpp"
#include "config/paths.hpp"
#include "dimensioning/desk_commands.hpp"
#include "dimensioning/status_snapshot.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::commands {
namespace {

using json = nlohmann::json;

constexpr std::string_view kStationBrand = "morvanta";
// Both arrays are sent in the settings record and checked by the setters, so an added entry is
// offered and accepted at once.
constexpr std::array<const char*, 3> kSceneTypes = {"packing_station", "dock", "wrapping"};
constexpr std::array<std::int64_t, 4> kRetentionChoices = {30, 90, 180, 365};

// The pointer reaches into `roster`, so the caller must keep that vector alive and unchanged while
// using it. Null when no brand matches.
const BindingEntry* station_binding(const std::vector<BindingEntry>& roster) {
    for (const auto& e : roster)
        if (e.brand == kStationBrand) return &e;
    return nullptr;
}

// The binding's display name when it has one, else the hub's name.
std::optional<std::string> station_label(const std::vector<BindingEntry>& roster,
                                         const std::optional<std::string>& hub_name) {
    const BindingEntry* b = station_binding(roster);
    // Only presence is tested, not content: a display name stored as "" still hides the hub's
    // name, and the factory reset then treats the station as having no label.
    if (b && b->display_name) return b->display_name;
    return hub_name;
}

// The label now: the configuration and the roster each copied under its own
// read lock, one after the other (never both held).
std::optional<std::string> label_now(const HubState& state) {
    const auto hub_name = state.config.read([](const HubConfig& c) { return c.hub.display_name; });
    const auto roster = state.bindings.read([](const BindingsStore& s) { return s.entries(); });
    return station_label(roster, hub_name);
}

using json_access::or_null;

// The member of an object `params`; null for a null `params` or a missing
// key. Nothing when `params` is neither an object nor null.
std::optional<json> param(const json& params, const char* key) {
    if (params.is_null()) return json(nullptr);
    if (!params.is_object()) return std::nullopt;
    return json_access::member_or_null(params, key);
}

struct Credentials {
    std::string base;
    std::optional<std::string> row;
    std::optional<std::string> proof;
};

// A binding supplies all three values by itself. Whatever it lacks is not filled in from the
// configuration, so address, row and proof never mix the two sources.
Credentials credentials_for(const BindingEntry* b, const HubConfig& c) {
    if (b) return {b->api_base, b->hub_row_id, b->device_token_hash};
    Credentials out;
    // The dimensioning address wins over the cloud one. With neither set `base` stays empty, and
    // station_cloud_unbind then skips the call.
    if (c.dimensioning.api_base)
        out.base = *c.dimensioning.api_base;
    else if (c.cloud.api_base)
        out.base = *c.cloud.api_base;
    out.row = c.cloud.hub_row_id;
    const auto& token = c.dimensioning.device_token;
    // A blank token gives no proof, because the hash of an empty string would look like any other.
    // Trimming serves only this test: the hash covers the token as stored, so " abc" and "abc"
    // give different proofs.
    if (token && !trim(*token).empty()) out.proof = sha256_hex(*token);
    return out;
}

// `out` and `body` are captured by reference, so run_blocking must be done with them by the time
// it returns.
template <class F>
CommandResult blocking(CommandExecutor& exec, F body) {
    // The result needs a starting value; this error stands until the body's own result replaces
    // it.
    Result<json> out = fail("Station 设置动作失败");
    auto ran = exec.run_blocking([&] { out = body(); });
    // Failure has two layers: the executor's own error first, then the error the body returned.
    if (!ran) return std::unexpected(ran.error());
    if (!out) return std::unexpected(out.error());
    // nlohmann::json keeps object keys sorted and ordered_json keeps the order it is given, so the
    // answer's keys stay ascending.
    return nlohmann::ordered_json(std::move(*out));
}

}  // namespace

bool station_cloud_unbind(HubState& state, const MachineHttpOptions& opts) {
    const HubConfig config = state.config.snapshot();
    const auto roster = state.bindings.read([](const BindingsStore& s) { return s.entries(); });
    const BindingEntry* found = station_binding(roster);
    const std::optional<BindingEntry> binding =
        found ? std::optional<BindingEntry>(*found) : std::nullopt;
    const Credentials cred = credentials_for(found, config);

    bool revoked = false;
    // Without a row, a proof or a non-blank address no call is made and `revoked` stays false,
    // just as after a call that failed.
    if (cred.row && cred.proof && !trim(cred.base).empty())
        revoked =
            post_device_action(cred.base,
                               MachineAuth{config.cloud.supabase_anon_key, *cred.row, *cred.proof},
                               "unbind", opts)
                .has_value();
    // Without a binding the roster has nothing to settle, so the cloud's answer is the whole
    // result.
    if (!binding) return revoked;

    // The roster may have changed during the cloud call, so the entry is addressed again by key or
    // row instead of through the earlier pointer.
    state.bindings.write([&](BindingsStore& s) {
        if (revoked || !binding->hub_row_id) {
            (void)s.remove(binding->key());
            return;
        }
        // Reached only when the cloud did not accept and the binding has a row, so the dereference
        // holds. The row id both selects the entry and becomes its single pending item: row "r7"
        // gives the pending list {"r7"}.
        const std::string& row = *binding->hub_row_id;
        (void)s.set_state(row, BindingState::Revoking);
        (void)s.set_pending_revoke_row_ids(row, {row});
    });
    return revoked;
}

Result<json> station_unbind(HubState& state, const MachineHttpOptions& opts) {
    // Must come before the cloud half: an accepted unbind removes the binding, and the label would
    // then fall back to the hub's name.
    const auto name = label_now(state);
    const bool revoked = station_cloud_unbind(state, opts);
    // The clear-out and the save share one write lock, so no other writer can change the
    // configuration between them.
    return state.config.write([&](HubConfig& c) -> Result<json> {
        // Without the full reset the clear-out touches no file and cannot fail.
        (void)dim_commands::clear_station_domain(c, config_dir(), name, false);
        if (auto saved = c.save(); !saved) return fail("解绑本地清场保存失败：" + saved.error());
        return json{{"cloud_revoked", revoked}, {"pending_revoke", !revoked}, {"unbound", true}};
    });
}

json station_settings_record(const HubState& state) {
    // The sweep comes before the storage count, so the sizes below leave out what it removed.
    dim_commands::station_retention_sweep_best_effort();
    const HubConfig config = state.config.snapshot();
    const auto roster = state.bindings.read([](const BindingsStore& s) { return s.entries(); });
    // Built from the copies already taken, not through label_now, so the label and the other
    // fields come from one configuration snapshot.
    const auto label = station_label(roster, config.hub.display_name);

    const json snapshot = dimensioning::status_snapshot(config);
    const auto dir = config_dir();
    const auto settings = dim_commands::load_station_settings(dir);
    json storage = json::array();
    std::uint64_t total = 0;
    // The total covers exactly the entries listed: 100 and 250 bytes give two rows and a
    // storage_total of 350.
    for (const auto& [name, bytes] : dim_commands::station_storage_usage(dir)) {
        storage.push_back({{"bytes", bytes}, {"name", name}});
        total += bytes;
    }
    const auto& dim = config.dimensioning;
    return {
        {"calibration_state", json_access::member_or_null(snapshot, "calibration_state")},
        {"camera_mode", dim.camera_mode},
        {"capture_serial_set", json_access::member_or_null(
                                   json_access::member_or_null(snapshot, "capture"), "serial_set")},
        {"organization_name", or_null(config.cloud.org_name)},
        {"printers_count", config.printers.size()},
        {"queued_uploads", json_access::member_or_null(snapshot, "queued_uploads")},
        {"retention_choices", kRetentionChoices},
        {"retention_days", dim_commands::effective_retention_days(settings)},
        {"scales_count", config.scales.size()},
        {"scene_type", or_null(dim.scene_type)},
        {"scene_types", kSceneTypes},
        {"sidecar_found", json_access::member_or_null(snapshot, "sidecar_found")},
        {"station_code", or_null(dim.station_code)},
        {"station_label", or_null(label)},
        {"storage", std::move(storage)},
        {"storage_total", total},
    };
}

// A missing, null or blank value clears the stored scene type. " dock " is stored as "dock", while
// "Dock" is refused because the comparison is exact.
Result<json> set_station_scene_type(HubState& state, const json& params) {
    const auto given = param(params, "scene_type");
    if (!given) return fail(kSceneTypeInvalid);
    std::optional<std::string> value;
    if (given->is_string()) {
        const std::string trimmed(trim(given->get_ref<const std::string&>()));
        if (!trimmed.empty()) value = trimmed;
    } else if (!given->is_null()) {
        return fail(kSceneTypeInvalid);
    }
    if (value && std::find(kSceneTypes.begin(), kSceneTypes.end(), *value) == kSceneTypes.end())
        return fail(kSceneTypeInvalid);
    return state.config.write([&](HubConfig& c) -> Result<json> {
        c.dimensioning.scene_type = value;
        if (auto saved = c.save(); !saved) return fail("保存场景类型失败：" + saved.error());
        return json{{"scene_type", or_null(value)}};
    });
}

Result<json> set_station_retention(const json& params) {
    const auto given = param(params, "days");
    std::optional<std::int64_t> days;
    if (given && (given->is_number_unsigned() || given->is_number_integer())) {
        // is_number_integer is also true for unsigned numbers, so those are split off first. A
        // value above INT64_MAX is held at INT64_MAX, which is no listed choice and so is refused;
        // a plain cast would turn 18446744073709551615 into -1. A float, even 30.0, never gets
        // here and leaves `days` empty.
        const std::int64_t n = given->is_number_unsigned()
                                   ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                         given->get<std::uint64_t>(), INT64_MAX))
                                   : given->get<std::int64_t>();
        if (std::find(kRetentionChoices.begin(), kRetentionChoices.end(), n) !=
            kRetentionChoices.end())
            days = n;
    }
    if (!days) return fail(kRetentionDaysInvalid);
    const auto dir = config_dir();
    dim_commands::StationLocalSettings settings;
    settings.history_retention_days = *days;
    // The setting is saved before the sweep runs, so an error from the sweep leaves the new
    // retention stored.
    if (auto saved = dim_commands::save_station_settings(dir, settings); !saved)
        return fail(saved.error());
    auto swept = dim_commands::run_retention_sweep(dir, *days, dim_commands::station_today_local());
    if (!swept) return fail(swept.error());
    return json{{"removed_calibration", swept->calibration_removed},
                {"removed_history", swept->history_removed},
                {"retention_days", *days}};
}

Result<json> station_factory_reset(HubState& state, const json& params,
                                   const MachineHttpOptions& opts) {
    const auto label = label_now(state);
    const bool has_label = label && !trim(*label).empty();
    const auto given_label = param(params, "confirm_label");
    const auto checked = param(params, "confirm_checked");
    // A station with a label is confirmed by typing it. Both sides are trimmed, so "Dock 3 "
    // passes for "Dock 3", but case must match. A missing or non-text value becomes "", which
    // cannot equal a non-blank label. Without a label, confirm_checked must be the boolean true; 1
    // or "true" do not count.
    if (has_label) {
        const std::string typed = given_label && given_label->is_string()
                                      ? given_label->get<std::string>()
                                      : std::string();
        if (trim(typed) != trim(*label)) return fail(kResetLabelMismatch);
    } else if (!checked || !checked->is_boolean() || !checked->get<bool>()) {
        return fail(kResetNotConfirmed);
    }

    // Nothing has changed up to here, so a refused confirmation has no effect. From here on, a
    // later local error does not take the cloud unbind back.
    const bool revoked = station_cloud_unbind(state, opts);
    // A running flush pass ends first and none starts until the files are
    // gone, so no pass writes the old station's queues or sync state back.
    // Taken outside the configuration lock: a pass may wait on the network.
    const auto no_flush = dim_commands::hold_flush_gate();
    return state.config.write([&](HubConfig& c) -> Result<json> {
        // `true` asks for the full reset, which removes files and can fail, unlike the call in
        // station_unbind. On failure the function returns before saving the configuration.
        auto cleared = dim_commands::clear_station_domain(c, config_dir(), label, true);
        if (!cleared) return fail(cleared.error());
        if (auto saved = c.save(); !saved) return fail("恢复出厂保存失败：" + saved.error());
        return json{{"cloud_revoked", revoked},
                    {"pending_cloud_revoke", !revoked},
                    {"removed_files", cleared->removed_files},
                    {"reset", true}};
    });
}

std::vector<CommandSpec> station_settings_commands(std::shared_ptr<HubState> state,
                                                   MachineHttpOptions opts) {
    const std::vector<ArgSpec> params{{"params", ArgType::Json}};
    std::vector<CommandSpec> rows;
    // Handlers that use the hub state hold the shared pointer by value, so the state lives at
    // least as long as the rows.
    rows.push_back(async_row("cmd_station_settings", {"state"}, {},
                             [state](CommandExecutor& exec, const json&) -> CommandResult {
                                 // The record is plain json; the explicit return type wraps it in
                                 // a Result so that it fits blocking like the other actions.
                                 return blocking(exec, [&]() -> Result<json> {
                                     return station_settings_record(*state);
                                 });
                             }));
    rows.push_back(async_row("cmd_station_set_scene_type", {"state"}, params,
                             [state](CommandExecutor& exec, const json& args) -> CommandResult {
                                 return blocking(exec, [&] {
                                     return set_station_scene_type(
                                         *state, json_access::member_or_null(args, "params"));
                                 });
                             }));
    rows.push_back(async_row("cmd_station_set_retention", {"state"}, params,
                             [](CommandExecutor& exec, const json& args) -> CommandResult {
                                 // The retention is saved under config_dir() and not in the hub
                                 // state, so this handler captures nothing from outside.
                                 return blocking(exec, [&] {
                                     return set_station_retention(
                                         json_access::member_or_null(args, "params"));
                                 });
                             }));
    rows.push_back(async_row("cmd_station_unbind", {"state"}, {},
                             [state, opts](CommandExecutor& exec, const json&) -> CommandResult {
                                 return blocking(exec,
                                                 [&] { return station_unbind(*state, opts); });
                             }));
    rows.push_back(
        async_row("cmd_station_factory_reset", {"state"}, params,
                  [state, opts](CommandExecutor& exec, const json& args) -> CommandResult {
                      return blocking(exec, [&] {
                          return station_factory_reset(
                              *state, json_access::member_or_null(args, "params"), opts);
                      });
                  }));
    return rows;
}

}  // namespace plenwarth::commands

/*
 * Builds the JSON that tells the page who this station is: its label, codes, organizations and
 * duties. get_identity_view() gathers the inputs from the state and the host, and identity_view()
 * then works from that set alone. One binding, the primary, is chosen first and goes before the
 * stored configuration for the short code, the display name and the rename key.
 */
#include "commands/identity_view.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "commands/hub_info.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::commands {

namespace {

using nlohmann::json;

// Characters of a hub code and of the machine name's id part.
constexpr std::size_t kShortChars = 8;

std::string first8(std::string_view s) { return std::string(utf8::first_chars(s, kShortChars)); }

json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// A name of nothing but whitespace counts as missing, so the next candidate is used.
bool present_not_blank(const std::optional<std::string>& s) { return s && !trim(*s).empty(); }

// The first active binding, else the first of any state; null on an empty roster.
const BindingEntry* primary_binding(const std::vector<BindingEntry>& roster) {
    // The result points into roster, which must therefore outlive it.
    for (const auto& b : roster)
        if (b.state == BindingState::Active) return &b;
    return roster.empty() ? nullptr : &roster.front();
}

bool names_a_station(const BindingEntry& b) {
    return b.features && b.features->dezizidado && b.features->dezizidado->station_id;
}

}  // namespace

json identity_view(const IdentityInputs& in) {
    const HubConfig& cfg = in.config;
    const BindingEntry* primary = primary_binding(in.roster);

    std::string short_code;
    bool short_is_local = false;
    // Three sources in order: the primary binding's row id, the cloud section's, then the hub's
    // own id, which alone sets the local flag. An id "0a1b2c3d-4e5f" gives "hub-0a1b2c3d".
    if (primary && primary->hub_row_id)
        short_code = first8(*primary->hub_row_id);
    else if (cfg.cloud.hub_row_id)
        short_code = first8(*cfg.cloud.hub_row_id);
    else {
        short_code = first8(cfg.hub.hub_id);
        short_is_local = true;
    }
    const std::string short_id = fmt::format("hub-{}", short_code);
    const std::string machine_name = fmt::format("{}-{}", in.host.hostname, first8(cfg.hub.hub_id));

    std::optional<std::string> display_name;
    if (primary && present_not_blank(primary->display_name))
        display_name = primary->display_name;
    else if (present_not_blank(cfg.hub.display_name))
        display_name = cfg.hub.display_name;
    // A display name "Dock 2" with the short id "hub-0a1b2c3d" gives "Dock 2（hub-0a1b2c3d）". The
    // machine name is built from hub_id even when the short code came from a row id.
    const std::string label =
        display_name ? fmt::format("{}（{}）", *display_name, short_id) : machine_name;

    json rename_key = nullptr;
    // A binding with no row id is named by its local_key; with an empty roster the key stays null.
    if (primary) rename_key = primary->hub_row_id ? *primary->hub_row_id : primary->local_key;

    json org_lines = json::array();
    for (const auto& b : in.roster)
        if (b.state == BindingState::Active)
            org_lines.push_back(
                {{"org_name", b.org_name}, {"warehouse_name", opt_text(b.warehouse_name)}});
    // The cloud section's organization steps in only when no binding is active, so it is not
    // listed beside the bindings' own.
    if (org_lines.empty() && cfg.cloud.org_name)
        org_lines.push_back({{"org_name", *cfg.cloud.org_name},
                             {"warehouse_name", opt_text(cfg.cloud.warehouse_name)}});

    json station_line = nullptr;
    // Being enabled, having a camera id or being named in a binding is each enough to show the
    // line; otherwise it stays null.
    const bool station_duty = cfg.dezizidado.enabled || cfg.dezizidado.camera_id.has_value() ||
                              std::any_of(in.roster.begin(), in.roster.end(), names_a_station);
    if (station_duty) {
        station_line = {
            {"enabled", in.cloud_desired.value_or(false)},
            {"station_name", in.hint ? opt_text(in.hint->station_name) : json(nullptr)},
            {"camera_name", in.hint ? json(in.hint->name) : json(nullptr)},
            {"camera_linked", cfg.dezizidado.camera_id.has_value()},
        };
    }

    json dim_line = nullptr;
    const auto& dim = cfg.dimensioning;
    if (dim.enabled || dim.device_id || dim.station_code)
        dim_line = {{"enabled", dim.enabled}, {"station_code", opt_text(dim.station_code)}};

    json j;
    j["label"] = label;
    j["shortId"] = short_id;
    j["shortIdIsLocal"] = short_is_local;
    j["state"] = identity_conn_state(in.roster, cfg.hub.token_hash.has_value());
    j["platform"] = in.host.os;
    j["version"] = std::string(build_version());
    j["machineName"] = machine_name;
    j["displayName"] = opt_text(display_name);
    j["renameKey"] = std::move(rename_key);
    j["orgLines"] = std::move(org_lines);
    j["stationLine"] = std::move(station_line);
    j["dimensioningLine"] = std::move(dim_line);
    return j;
}

json get_identity_view(const HubState& state, CommandExecutor& exec,
                       const std::function<HostInfo()>& collect) {
    // Braced initializers run left to right, so both read locks have been taken and released by
    // the time the host collection starts and waits on the pool.
    IdentityInputs in{state.config.read([](const HubConfig& c) { return c.clone(); }),
                      state.bindings.read([](const BindingsStore& s) { return s.entries(); }),
                      collect_host_info_on(exec, collect), std::nullopt, std::nullopt};
    in.hint = state.dezizidado_handle->cloud_camera_hint();
    in.cloud_desired = state.dezizidado_handle->cloud_desired();
    return identity_view(in);
}

}  // namespace plenwarth::commands

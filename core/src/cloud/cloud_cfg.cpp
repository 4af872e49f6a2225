/*
 * Builds the coordinates of one cloud channel, or nothing when that channel is not ready.
 * scope_snap picks the route: without a scope cloud_ready reads the [cloud] section; with one
 * binding_snap finds the roster entry, tests it and goes through BindingSyncContext. Both routes
 * take URL, key, printers, scales and warehouse from the configuration and differ in organisation,
 * row id and API base. The results own copies of their texts, so they outlive the configuration
 * they were read from.
 */
#include "cloud/cloud_cfg.hpp"

#include "base/utf8.hpp"
#include "config/api_base.hpp"

namespace plenwarth::cloud {

std::string station_display_name(std::string_view hostname, std::string_view hub_id) {
    std::string out(hostname);
    out += '-';
    // Counted in characters, so a multi-byte one is not cut in half: "shop1" with "0123456789ab"
    // gives "shop1-01234567".
    out += utf8::first_chars(hub_id, 8);
    return out;
}

std::optional<CloudCfg> cloud_ready(const HubConfig& cfg, std::string_view hostname) {
    const auto& c = cfg.cloud;
    // The token hash is tested for presence only, while the four texts' own rule is that they must
    // not be empty.
    if (!c.enabled || c.supabase_url.empty() || c.supabase_anon_key.empty() ||
        c.organization_id.empty() || !cfg.hub.token_hash)
        return std::nullopt;
    CloudCfg out;
    out.supabase_url = c.supabase_url;
    out.anon_key = c.supabase_anon_key;
    out.organization_id = c.organization_id;
    out.display_name = station_display_name(hostname, cfg.hub.hub_id);
    out.platform = std::string(kPlatform);
    out.printers = cfg.printers;
    out.scales = cfg.scales;
    out.warehouse_id = c.warehouse_id;
    out.hub_row_id = c.hub_row_id;
    // A stored base that fails validation leaves api_base absent; the channel still counts as
    // ready.
    if (c.api_base) out.api_base = validate_diag_api_base(*c.api_base);
    return out;
}

bool binding_cloud_ready(const BindingEntry& e) {
    return e.state == BindingState::Active && e.hub_row_id && !e.hub_row_id->empty() &&
           e.device_token_hash && !e.device_token_hash->empty() &&
           validate_diag_api_base(e.api_base).has_value();
}

std::optional<BindingSyncContext> BindingSyncContext::from_entry(const HubConfig& cfg,
                                                                 const BindingEntry& e) {
    if (cfg.cloud.supabase_url.empty() || cfg.cloud.supabase_anon_key.empty()) return std::nullopt;
    // Presence is enough here and the state is not looked at: binding_snap has already refused
    // empty values and inactive entries through binding_cloud_ready.
    if (!e.hub_row_id || !e.device_token_hash) return std::nullopt;
    BindingSyncContext ctx;
    ctx.supabase_url = cfg.cloud.supabase_url;
    ctx.anon_key = cfg.cloud.supabase_anon_key;
    ctx.binding_key = e.key();
    ctx.org_id = e.org_id;
    ctx.hub_row_id = *e.hub_row_id;
    ctx.api_base = e.api_base;
    ctx.brand = e.brand;
    ctx.device_token_hash = *e.device_token_hash;
    return ctx;
}

CloudCfg BindingSyncContext::to_cloud_cfg(const HubConfig& cfg, std::string_view hostname) const {
    CloudCfg out;
    out.supabase_url = supabase_url;
    out.anon_key = anon_key;
    out.organization_id = org_id;
    out.display_name = station_display_name(hostname, cfg.hub.hub_id);
    out.platform = std::string(kPlatform);
    out.printers = cfg.printers;
    out.scales = cfg.scales;
    out.warehouse_id = cfg.cloud.warehouse_id;
    out.hub_row_id = hub_row_id;
    // Validated again because the context keeps the base as stored; after binding_cloud_ready has
    // accepted the same entry, this gives a value.
    out.api_base = validate_diag_api_base(api_base);
    return out;
}

std::optional<CloudCfg> binding_snap(const HubConfig& cfg, const std::vector<BindingEntry>& roster,
                                     std::string_view binding_key, std::string_view hostname) {
    for (const auto& e : roster) {
        if (e.key() != binding_key) continue;
        // Only the first entry with that key counts.
        if (!binding_cloud_ready(e)) return std::nullopt;
        auto ctx = BindingSyncContext::from_entry(cfg, e);
        if (!ctx) return std::nullopt;
        return ctx->to_cloud_cfg(cfg, hostname);
    }
    return std::nullopt;
}

std::optional<CloudCfg> scope_snap(const HubConfig& cfg, const std::vector<BindingEntry>& roster,
                                   const std::optional<std::string>& scope,
                                   std::string_view hostname) {
    if (!scope) return cloud_ready(cfg, hostname);
    return binding_snap(cfg, roster, *scope, hostname);
}

std::string origin_of_api_base(std::string_view base) {
    auto sep = base.find("://");
    if (sep == std::string_view::npos) return {};
    auto scheme = base.substr(0, sep);
    auto rest = base.substr(sep + 3);
    auto host = rest.substr(0, rest.find_first_of("/?#"));
    if (scheme.empty() || host.empty()) return {};
    return std::string(scheme) + "://" + std::string(host);
}

std::optional<std::string> pairing_api_base(const HubConfig& cfg,
                                            const std::vector<BindingEntry>& roster) {
    // An entry whose base does not validate is passed over, so one bad entry does not hide a good
    // one after it.
    for (const auto& e : roster)
        if (auto b = validate_diag_api_base(e.api_base)) return b;
    if (cfg.cloud.api_base)
        if (auto b = validate_diag_api_base(*cfg.cloud.api_base)) return b;
    return derive_machine_api_base();
}

}  // namespace plenwarth::cloud

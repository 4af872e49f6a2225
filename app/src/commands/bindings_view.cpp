/*
 * Builds the JSON record of the bindings card from copies of the configuration and roster. Each
 * entry becomes one row, combining brand presentation, a cached icon and a state worked out from
 * the stored state and last-seen time. Icon lookups share one need_sync flag, which can only be
 * raised on the way; the command reads it at the end to decide whether to start a background
 * download. The fallback brand keys are filled only when the roster is empty.
 */
#include "commands/bindings_view.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "bindings/binding_logo.hpp"
#include "commands/brand.hpp"
#include "config/paths.hpp"
#include "localapi/origin.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::commands {

namespace {

using nlohmann::json;

json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The icon of one lookup: a data address for a ready icon, null otherwise;
// a stale manifest or a wanted download raises `need_sync`.
json icon_of(const PackState& st, bool& need_sync) {
    switch (st.kind) {
        case PackState::Kind::Ready: {
            // A stale icon is still shown; the flag only asks for a newer pack in the background.
            if (st.stale) need_sync = true;
            return opt_text(read_logo_data_url(st.path));
        }
        // No icon is available yet, so this row shows null until a later call finds the downloaded
        // one.
        case PackState::Kind::NeedsSync: need_sync = true; return nullptr;
        case PackState::Kind::NotListed:
        case PackState::Kind::RecentMiss:
        case PackState::Kind::Unavailable: return nullptr;
    }
    return nullptr;
}

// Picks the displayed state by precedence: the cloud-missing note beats the stored state, and
// last-seen time matters only for an active binding.
std::string derived_state(const BindingEntry& e, UtcTime now) {
    if (e.cloud_missing_note) return "cloud_missing";
    switch (e.state) {
        case BindingState::Pending: return "pending";
        case BindingState::Revoking: return "revoking";
        case BindingState::Active: break;
    }
    if (!e.last_seen_at) return "offline";
    // The bound is exclusive: 299 seconds ago is online, exactly 300 is offline. A last-seen time
    // ahead of the clock gives a negative difference and also counts as online.
    return now - *e.last_seen_at < kOnlineWindow ? "online" : "offline";
}

json row_of(const BindingEntry& e, const std::filesystem::path& dir, UtcTime now, bool& need_sync) {
    std::string brand = e.brand;
    // An entry stored as "legacy" gets its brand from its site's origin, and stays "legacy" if the
    // origin matches none. Everything below uses this resolved brand.
    if (brand == "legacy") brand = brand_for_origin(e.origin).value_or("legacy");
    PackState st = pack_state(dir, e.origin, now);
    // Only an origin that is not listed falls back to the brand's icon. Other outcomes, such as a
    // recent miss, are kept.
    if (st.kind == PackState::Kind::NotListed) st = pack_state_by_brand(dir, brand, now);
    const BrandPresentation p = brand_presentation(brand);

    json row;
    row["brand"] = brand;
    row["brandShortName"] = p.short_name;
    row["brandAccent"] = p.accent;
    row["brandLetter"] = brand_letter(p.short_name);
    row["brandIcon"] = icon_of(st, need_sync);
    row["orgName"] = e.org_name;
    row["warehouseName"] = opt_text(e.warehouse_name);
    row["state"] = derived_state(e, now);
    row["stateRaw"] = std::string(rec::enum_text(e.state));
    row["lastSeenAt"] =
        e.last_seen_at ? json(format_rfc3339_offset(*e.last_seen_at)) : json(nullptr);
    row["lastSeenMs"] = e.last_seen_at ? json(unix_millis(*e.last_seen_at)) : json(nullptr);
    row["openUrl"] = e.origin;
    row["unbindKey"] = e.local_key;
    row["cloudMissingNote"] =
        e.cloud_missing_note ? json("cloud_missing_pending_cleanup") : json(nullptr);
    return row;
}

}  // namespace

BindingsViewResult bindings_view(const HubConfig& cfg, const std::vector<BindingEntry>& roster,
                                 const std::filesystem::path& dir, UtcTime now) {
    BindingsViewResult out;
    out.need_sync = startup_sync_pending();
    json rows = json::array();
    for (const auto& e : roster) rows.push_back(row_of(e, dir, now, out.need_sync));

    json& v = out.view;
    v["bindings"] = std::move(rows);
    v["legacyOnly"] = false;
    // These keys are present as null even when unused, so the record has the same keys in both
    // cases.
    for (const char* key : {"legacyBrand", "legacyBrandShortName", "legacyBrandAccent",
                            "legacyBrandLetter", "legacyBrandIcon"})
        v[key] = nullptr;
    // The fallback needs an empty roster and a stored token hash; a single roster entry of any
    // state turns it off.
    if (roster.empty() && cfg.hub.token_hash) {
        const std::string brand = cfg.hub.brand && !trim(*cfg.hub.brand).empty()
                                      ? *cfg.hub.brand
                                      : std::string("trevolan");
        const BrandPresentation p = brand_presentation(brand);
        v["legacyOnly"] = true;
        v["legacyBrand"] = brand;
        v["legacyBrandShortName"] = p.short_name;
        v["legacyBrandAccent"] = p.accent;
        v["legacyBrandLetter"] = brand_letter(p.short_name);
        v["legacyBrandIcon"] = icon_of(pack_state_by_brand(dir, brand, now), out.need_sync);
    }
    return out;
}

json get_bindings_view(HubState& state) {
    const HubConfig cfg = state.config.read([](const HubConfig& c) { return c.clone(); });
    // The configuration lock is already released here, so the two read locks are not held
    // together.
    const auto roster = state.bindings.read([](const BindingsStore& s) { return s.entries(); });
    const UtcTime now = state.clock->now();
    const auto dir = cache_dir(config_dir());
    BindingsViewResult r = bindings_view(cfg, roster, dir, now);
    // The path is captured by value because the task can outlive this call. A fresh miss
    // suppresses the download but not the record.
    if (r.need_sync && !miss_is_fresh(dir, now)) state.tasks.spawn([dir] { sync_icon_pack(dir); });
    // The member is moved explicitly, since returning a member of a local would otherwise copy the
    // whole JSON tree.
    return std::move(r.view);
}

}  // namespace plenwarth::commands

#pragma once
// One channel's cloud coordinates and the readiness rules of the two kinds of
// channel: the legacy slot (the configuration's [cloud] section) and each
// binding of the roster.
//
// These functions take copies of the configuration and the roster; the
// adapters that read them out of the shared station state (under its read
// locks, one at a time) live above, with the tasks that use them.
// Pure: no I/O, no logging; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/bindings.hpp"
#include "config/config.hpp"

namespace plenwarth::cloud {

// The platform text of this station.
inline constexpr std::string_view kPlatform = "linux";

struct CloudCfg {
    std::string supabase_url;
    std::string anon_key;
    std::string organization_id;
    std::string display_name;  // "{hostname}-{first 8 characters of hub_id}"
    std::string platform;      // kPlatform
    std::vector<PrinterEntry> printers;
    std::vector<ScaleEntry> scales;
    std::optional<std::string> warehouse_id;
    std::optional<std::string> hub_row_id;
    std::optional<std::string> api_base;  // validated machine-API base, else absent

    bool operator==(const CloudCfg&) const = default;
};

struct BindingSyncContext {
    std::string supabase_url;
    std::string anon_key;
    std::string binding_key;
    std::string org_id;
    std::string hub_row_id;
    std::string api_base;  // as stored, not validated
    std::string brand;
    std::string device_token_hash;

    bool operator==(const BindingSyncContext&) const = default;

    // None when the [cloud] URL or key is empty, or the entry lacks its row
    // id or device proof.
    static std::optional<BindingSyncContext> from_entry(const HubConfig& cfg,
                                                        const BindingEntry& entry);
    CloudCfg to_cloud_cfg(const HubConfig& cfg, std::string_view hostname) const;
};

// "{hostname}-{first 8 characters of hub_id}".
std::string station_display_name(std::string_view hostname, std::string_view hub_id);

// The legacy slot's coordinates when it is ready: enabled, URL, key and
// organisation non-empty, and the station paired ([hub] token_hash present).
std::optional<CloudCfg> cloud_ready(const HubConfig& cfg, std::string_view hostname);

// Active, with a non-empty row id and device proof, and an api base that
// passes validate_diag_api_base.
bool binding_cloud_ready(const BindingEntry& entry);

// The first roster entry whose key is `binding_key`, when it is usable.
std::optional<CloudCfg> binding_snap(const HubConfig& cfg, const std::vector<BindingEntry>& roster,
                                     std::string_view binding_key, std::string_view hostname);

// cloud_ready without a scope, binding_snap with one.
std::optional<CloudCfg> scope_snap(const HubConfig& cfg, const std::vector<BindingEntry>& roster,
                                   const std::optional<std::string>& scope,
                                   std::string_view hostname);

// "scheme://host[:port]" of a base, "" when it has no "://" or either part is empty.
std::string origin_of_api_base(std::string_view base);

// The machine-API base for pairing calls: the first roster entry's base that
// validates (any state), else the [cloud] api_base when it validates, else the
// built-in default.
std::optional<std::string> pairing_api_base(const HubConfig& cfg,
                                            const std::vector<BindingEntry>& roster);

}  // namespace plenwarth::cloud

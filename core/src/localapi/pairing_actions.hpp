#pragma once
// Pairing actions of the local API: "hub.pair" (code gives the legacy token),
// "hub.pair_begin" (code gives a one-time presence proof bound to the origin)
// and "hub.pair_complete" (proof plus the cloud's identity gives a roster
// binding and its page token). Both code-checking actions share one attempt
// limiter. Also the cloud hub id that "hub.info" reports.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bindings/bindings.hpp"
#include "localapi/handler.hpp"

namespace plenwarth {

struct HubConfig;

Response handle_pair(const std::shared_ptr<HubState>& state, const Request& req,
                     const RequestCtx& ctx);
Response handle_pair_begin(const std::shared_ptr<HubState>& state, const Request& req,
                           const RequestCtx& ctx);
Response handle_pair_complete(const std::shared_ptr<HubState>& state, const Request& req,
                              const RequestCtx& ctx);

bool pair_limiter_locked(HubState& state, std::string_view key);
void pair_limiter_failure(HubState& state, std::string_view key);
void pair_limiter_success(HubState& state, std::string_view key);

// Cloud data-service coordinates a pairing may bring along.
struct CloudCoords {
    std::string supabase_url;       // checked, without trailing "/"
    std::string supabase_anon_key;  // trimmed
    bool operator==(const CloudCoords&) const = default;
};
struct InvalidCoords {
    bool operator==(const InvalidCoords&) const = default;
};
// No coordinates (either text absent), the coordinates, or invalid.
using CoordsResult = std::variant<std::monostate, CloudCoords, InvalidCoords>;
CoordsResult cloud_coords_from_params(const std::optional<std::string>& url,
                                      const std::optional<std::string>& key);

// cloud.enabled = true and the two texts; nothing else changes. The caller
// holds the configuration write lock and saves.
void apply_cloud_coords(HubConfig& config, const CloudCoords& coords);

// The cloud hub row the station stands for, as "hub.info" reports it.
std::optional<std::string> derive_cloud_hub_id(const std::optional<std::string>& origin,
                                               const std::optional<std::string>& configured_row_id,
                                               std::string_view configured_org_id,
                                               const std::vector<BindingEntry>& entries,
                                               const std::optional<std::string>& last_pair_org);

}  // namespace plenwarth

#pragma once
// The device ledger of one cloud channel: the hub-row heartbeat helpers, the
// read-only fall-back mapping and the inventory round.
//
// So far the round only probes the hub row and, on an active row, gives the
// read-only mapping; it writes nothing, creates no row and clears no slot.
// Every call blocks for its requests.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "cloud/cloud_cfg.hpp"
#include "cloud/sb_client.hpp"

namespace plenwarth::cloud {

// Pairs (cloud device row id, configured printer name).
using DeviceMap = std::vector<std::pair<std::string, std::string>>;

// "?id=eq.{}&binding_state=eq.active".
std::string hub_row_patch_query(std::string_view hub_row_id);

// Sets last_seen_at of every device row of the hub to now; failures are
// logged. Nothing with an empty hub row id.
void refresh_devices_seen(const SbClient& client, std::string_view hub_row_id,
                          const Clock& clock = *system_clock());

struct Fallback {
    SbClient client;
    std::string hub_row_id;  // empty when the row is unknown
    DeviceMap mapping;
};

// The mapping rebuilt read-only from the hub's device rows; never writes.
// Fails only when no client can be built for the channel.
std::expected<Fallback, std::string> fallback_mapping(const CloudCfg& cfg);
// The same through a client the caller already has (its copy is returned),
// so its connection serves these requests too.
Fallback fallback_mapping(const SbClient& client, const CloudCfg& cfg);

struct Inventory {
    SbClient client;
    DeviceMap mapping;
};

// One ledger round for the channel; `roster_path` for a roster binding.
std::expected<Inventory, std::string> sync_inventory(const CloudCfg& cfg, bool roster_path);
// The same through a client the caller already has for these coordinates
// (its copy is returned): a loop that syncs again and again keeps one
// connection instead of opening new ones.
std::expected<Inventory, std::string> sync_inventory(const SbClient& client, const CloudCfg& cfg,
                                                     bool roster_path);

}  // namespace plenwarth::cloud

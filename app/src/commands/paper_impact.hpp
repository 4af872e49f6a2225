#pragma once
// What a paper change would affect: queued cloud jobs of the printer that the
// new paper does not fit, and jobs waiting in its spooler queue. Reads only;
// every trouble makes its figure absent.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/command.hpp"
#include "commands/config_store.hpp"

namespace plenwarth::commands {

// One cloud channel's coordinates of the data service.
struct CloudCoords {
    std::string url;
    std::string anon_key;
    std::string organization_id;
    std::optional<std::string> hub_row_id;
};

// The coordinates of the legacy cloud slot when it is enabled and names a
// service address, a key and an organisation; nothing otherwise.
std::optional<CloudCoords> legacy_cloud_coords(const HubConfig& cfg);

struct PaperImpact {
    std::optional<std::uint64_t> cloud_unfit;
    std::optional<std::uint64_t> spool_pending;
};

struct PaperImpactDeps {
    std::shared_ptr<ConfigStore> store;
    // Where the cloud coordinates come from; null: legacy_cloud_coords().
    std::function<std::optional<CloudCoords>(const HubConfig&)> cloud;
};

// Never fails.
PaperImpact paper_change_impact(const PaperImpactDeps& deps, const std::string& device_id,
                                float w_in, float h_in);

// cmd_get_paper_change_impact (asynchronous; deviceId, wIn, hIn).
CommandSpec paper_impact_command(PaperImpactDeps deps);

}  // namespace plenwarth::commands

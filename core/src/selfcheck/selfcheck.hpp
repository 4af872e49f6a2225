#pragma once
// The station's self-check. This build runs no check yet: run_and_persist()
// only makes the cached environment snapshot stale and gives an empty report.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bindings/bindings.hpp"
#include "config/config.hpp"

namespace plenwarth {

// The self-check report {"ran_at", "hub_version", "overall", "items"}.
struct SelfCheckReport {
    std::string ran_at;
    std::string hub_version;
    std::string overall;
    nlohmann::json items = nlohmann::json::array();
};

// Runs every self-check with the configuration copy, the binding entries and
// the data directory, saves the report there and returns it; the cached
// environment snapshot is made stale either way. Blocking.
SelfCheckReport run_and_persist(const HubConfig& config, const std::vector<BindingEntry>& bindings,
                                const std::filesystem::path& data_dir);

}  // namespace plenwarth

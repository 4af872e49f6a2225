#pragma once
// How standalone mode reaches the shared configuration: a copy taken under
// the read lock, and a change made under the write lock. The station's port
// (station_standalone_deps, packvideo/station.hpp) wraps the configuration
// lock the station hands over; tests wrap a plain record.
#include <functional>

#include "config/config.hpp"

namespace plenwarth::pv_standalone {

// What a change asks for once it has looked at the record.
enum class ConfigChange {
    None,    // nothing changed
    Memory,  // changed in memory; the file follows with the next save
    Save,    // changed: save the configuration now (its result is ignored)
};

struct ConfigPort {
    // A copy of the whole configuration, taken under the read lock.
    std::function<HubConfig()> read;
    // Runs `change` under the write lock and saves the record when it answers
    // Save; the lock is held only for the change and the save.
    std::function<void(const std::function<ConfigChange(HubConfig&)>& change)> update;
};

}  // namespace plenwarth::pv_standalone

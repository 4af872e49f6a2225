#pragma once
// Face of the dimensioning area. Used by: localapi/dimensioning_actions.cpp
// ("dimensioning.status"), app/src/commands/station_settings.cpp (the station
// settings page).
//
// The whole dimensioning state of the station in one JSON object, for the
// local API's "dimensioning.status" and the desktop window: the main settings
// of [dimensioning], the calibration states of both cameras and of their
// alignment, readiness of the fused route, the offline queues and dead
// letters, whether the sidecar script is present, the first configuration
// warning, the high-precision gate, this month's counters and the local
// output switches. Keys ascending; non-finite numbers null; the device token
// never appears (only whether it is set).
//
// Never fails and changes nothing, except that reading the counters moves a
// corrupt counter file aside. Blocks for its file reads and takes the queue
// locks while it counts; the caller keeps `config` unchanged meanwhile.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/clock.hpp"

namespace plenwarth {
struct HubConfig;
struct DimensioningSection;
}  // namespace plenwarth

namespace plenwarth::dimensioning {

// The files the snapshot reads.
struct SnapshotFiles {
    std::filesystem::path queue;                       // queue_path()
    std::filesystem::path evidence_queue;              // evidence_queue_path()
    std::filesystem::path stats;                       // stats_file()
    std::optional<std::filesystem::path> sidecar_dir;  // resolve_sidecar_dir()
};

// The snapshot at `now` (one instant for every age and the month).
nlohmann::json status_snapshot_at(const HubConfig& config, UtcTime now, const SnapshotFiles& files);

// The snapshot of the station's own files at the current UTC time.
nlohmann::json status_snapshot(const HubConfig& config);

// "sidecar_main.py" is a regular file in `dir` (a folder of that name is not).
bool sidecar_found(const std::optional<std::filesystem::path>& dir);

}  // namespace plenwarth::dimensioning

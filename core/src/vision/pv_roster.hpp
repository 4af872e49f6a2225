#pragma once
// The packing-camera roster: every 30 s (or at once on a discovery refresh)
// the station reads its rows of the cloud's packing-camera table, publishes
// them into the packing-video handle (identity, hint, the wish to record, the
// rows), binds them to the listed video devices in config.toml, writes stable
// device ids back to rows that lack one, reports the devices it sees and
// leaves a readout of the cycle in the log directory.
//
// One cycle (pv_camera_cycle) after the caller resolved the packing-video
// cloud coordinates:
//   no coordinates          -> identity cleared, identity-skip readout
//   legacy coordinates      -> identity cleared first, then the round
//   roster coordinates      -> the round, which sets the identity
// The round (sync_dezizidado_cloud_cameras), in order:
//   pull (with stable_id, else without) -> publish identity, hint, desired,
//   rows -> list devices -> under the configuration's write lock: re-read
//   config.toml, identity entries, plans, apply or back-fill, save, mirror the
//   two sections into the live record -> "camera_bind" lines -> stable id
//   write-back -> discovery report -> "pv-chain step=roster_sync" line when
//   its signature changed -> round readout -> closing chain line.
// A failed pull leaves the handle as it was; a failed re-read skips to the
// closing line; a failed save ends the round at once.
//
// Safety: texts from the cloud or a device go through log_field in log
// lines; no line, summary, readout or error carries the data-service key or a
// stream address (source references are never logged).
//
// Blocking: the cloud calls and the device listing wait; run it on a thread
// of its own (the orchestrator's slot). One cycle at a time per process: the
// signature, the once flags and the cycle counter are process-wide.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "camera/video_source.hpp"
#include "cloud/cloud_camera_row.hpp"
#include "cloud/cloud_cfg.hpp"
#include "cloud/sb_client.hpp"
#include "config/config.hpp"
#include "vision/pv_cloud.hpp"

namespace plenwarth {
class DeziZidadoHandle;
}

namespace plenwarth::cloud {

inline constexpr std::string_view kPackCamerasTable = "pack_cameras";
inline constexpr std::string_view kDiscoveredCamerasTable = "pack_hub_discovered_cameras";
inline constexpr std::string_view kDiscoveredConflict = "hub_id,local_key";
inline constexpr std::string_view kPvCycleReadoutFile = "pv-cycle-latest.json";

// ---- cycle ids and readouts --------------------------------------------------

// "pvcyc-<UTC %Y%m%d%H%M%S>-<N>", N counting cycles of the process from 1.
std::string next_pv_cycle_id(const Clock& clock);

// The three readout shapes ("at" written with +00:00).
nlohmann::json identity_skip_readout(UtcTime at, std::string_view cycle_id);
nlohmann::json pull_failure_readout(UtcTime at, std::string_view cycle_id,
                                    std::string_view hub_row_id);

// While the debug-logging switch is on: the readout, two-space indented with
// the keys ascending, written in place to log_dir()/pv-cycle-latest.json.
// Otherwise nothing. Failures are ignored.
void write_pv_cycle_readout(const nlohmann::json& readout);

// ---- discovery report ----------------------------------------------------------

struct DiscoveryReport {
    std::vector<nlohmann::json> sent;  // rows sent, in order, the refused one included
    std::vector<std::string> dropped;  // "<label>（…）" per device left out
    std::size_t upsert_ok = 0;         // rows the cloud accepted
    std::optional<std::string> error;  // the refusal that ended the report
};

// One upsert per resolved device (keyed on hub row and local key) into the
// discovered-cameras table, stopping at the first refusal. A device without
// a local key, then a screen-capture input, is dropped. `listed` only counts
// in the summary line.
DiscoveryReport report_discovered_devices(const SbClient& client, const Clock& clock,
                                          std::string_view cycle_id, std::string_view org_id,
                                          std::string_view hub_row_id,
                                          const std::vector<DiscoveredDevice>& listed,
                                          const std::vector<DiscoveredDevice>& resolved);

// The round readout.
nlohmann::json round_readout(UtcTime at, std::string_view cycle_id, std::string_view hub_row_id,
                             std::size_t rows, const std::vector<DiscoveredDevice>& listed,
                             const DiscoveryReport& report);

// ---- the roster round -------------------------------------------------------------

// The round's neighbours: the live configuration (write lock for the re-read
// and save), the packing-video handle and the clock of cycle ids, readouts
// and chain durations.
struct PvRoster {
    Locked<HubConfig>& config;
    DeziZidadoHandle& handle;
    std::shared_ptr<Clock> clock;
};

// The pair to publish as the handle's identity: present exactly for roster
// coordinates.
std::optional<std::pair<std::string, std::string>> pv_identity_slot_write(
    bool from_roster, std::string_view org_id, std::string_view hub_row_id);

// The first call of the process with rows but no devices warns; the rest are quiet.
void warn_roster_enum_empty_once(std::size_t rows);

// The rows of the station's hub row: the query with stable_id, else the one
// without. A failed try: an error, or an answer that is not a JSON array
// ("响应不是 JSON 数组"). Both failing give the second error.
std::expected<std::vector<CloudCameraRow>, std::string> pull_cloud_camera_rows(
    const SbClient& client, std::string_view hub_row_id);

// The configuration as config.toml holds it now, for the round to reconcile
// and save: the file read and parsed as it is (nothing filled in, nothing
// saved); a missing file gives `live`. The hub id, token salt and pairing code
// (with its rotation time) are always `live`'s, so a save never changes the
// station's identity. Errors: "读取配置失败: …", "解析配置失败: …".
std::expected<HubConfig, std::string> reread_config_for_roster(const HubConfig& live);

// One round on coordinates with a hub row id. `client` is the data-service
// client for them, or why there is none (then both pulls fail with it).
void sync_dezizidado_cloud_cameras(const PvRoster& env, const CloudCfg& snap,
                                   std::string_view cycle_id, bool from_roster,
                                   const std::expected<SbClient, std::string>& client);

// The client for a snapshot's coordinates.
using PvClientFor = std::function<std::expected<SbClient, std::string>(const CloudCfg&)>;

// One cycle of the roster loop on the coordinates the caller resolved (with
// `cycle_id` taken before resolving).
void pv_camera_cycle(const PvRoster& env, std::string_view cycle_id, const PvCloudSnap& snap,
                     const PvClientFor& client_for);

// Forgets the last logged signature and lowers the two once flags (tests
// only: a station never does).
void reset_roster_memory_for_tests();

}  // namespace plenwarth::cloud

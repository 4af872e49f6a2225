#pragma once
// The still-frame pipeline's cloud roster: every round reads the switch from
// `platform_config` (the organisation's key, then the global one), the
// station's vision and packing camera rows, turns them into frame camera
// entries, notes a capture for each camera whose enabled state changed, and
// replaces the pipeline's cloud roster. A round that fails a read keeps the
// roster it had (a roster answer that is not a JSON array is a failed read).
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "cloud/cloud_cfg.hpp"
#include "config/framepipe_section.hpp"
#include "vision/framepipe/books.hpp"

namespace plenwarth {
struct DeziZidadoSection;
}

namespace plenwarth::cloud {

class SbClient;

// Logs `message` at info level unless `key` is the key last logged here
// (process-wide); then remembers `key`. Thread-safe.
void frame_roster_log_once(const std::string& key, const std::string& message);
void reset_frame_roster_log_for_tests();

// The entries of a round: one per vision row (frame_entry_for_vision_row), in
// row order, then one per packing row whose camera has a local snapshot file.
std::vector<FrameCameraEntry> frame_roster_entries(const nlohmann::json& vision_rows,
                                                   const nlohmann::json& pack_rows,
                                                   const DeziZidadoSection& dezizidado);

// Notes "roster_enable" / "roster_disable" captures for the entries of
// `next` whose enabled state differs from the same key in `current` (or that
// are new and enabled). Nothing without a current roster.
void note_roster_triggers(const std::optional<CloudFrameRoster>& current,
                          const std::vector<FrameCameraEntry>& next, UtcTime now);

// The coordinates of a round and what it needs of the station.
struct FrameRosterRound {
    std::optional<std::pair<CloudCfg, bool>> snap;  // (coordinates, from the roster)
    std::function<Result<SbClient>(const CloudCfg&)> client;
    std::function<DeziZidadoSection()> dezizidado;  // a copy, taken after the reads
    const Clock* clock = nullptr;
};

// One round. Blocking.
void sync_frame_pipeline_roster(const FrameRosterRound& round);

}  // namespace plenwarth::cloud

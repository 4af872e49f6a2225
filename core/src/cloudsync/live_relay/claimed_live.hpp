#pragma once
// Starting the live sessions a claim round hands the station: each claimed
// row is read into a ClaimedLiveRow, checked (relay and token, can the
// camera's picture be forked, does another session hold the camera), gated
// by the cloud's live switch, completed (NVR channels resolved), given a
// running media server and reported "active"; then its picture is started:
// a fan-out from an always-on drive, a supervised push from a packing
// camera's fork, a publish path for a vision USB camera, or a pulled path.
//
// Every failure ends in a failed receipt or a throttled skip report; nothing
// reaches the caller. Rows of one camera run one after the other, cameras
// side by side on threads of their own, at most kMaxCameraGroupsAtOnce at a
// time. Calls block (cloud requests, the media server's start): run them on
// the live loop's thread.
//
// The rows themselves and the small rules around a claim (the effective hub
// row, the device proof, the grouping by camera, the id lists) are in
// claimed_rows.hpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "cloudsync/live_relay/claimed_rows.hpp"

namespace plenwarth {
class HubState;
struct LocalCameraEntry;
}  // namespace plenwarth

namespace plenwarth::cloud {
class MachineApi;
}

namespace plenwarth::cloud::live_relay {

// Whether the media server takes publishers for this id: 36 characters of
// 0-9, a-f and "-".
bool media_server_takes_id(std::string_view id);

// The most camera groups of one claim reply that start at the same time.
inline constexpr std::size_t kMaxCameraGroupsAtOnce = 8;

// The non-empty camera ids of the station's local cameras (an id list the
// loop reads; input order kept).
std::vector<std::string> local_camera_ids(const std::vector<LocalCameraEntry>& entries);

// ---- starting rows -----------------------------------------------------------

// What one round hands its rows. `claimed_at` is the gateway-clock instant the
// claim's reply came; the packing push counts its claim_to_push_ms from it.
struct ClaimedRowsContext {
    std::shared_ptr<HubState> state;
    const MachineApi* api = nullptr;  // carries the device proof; never null
    std::string hub_row_id;
    std::string relay_base_cfg;
    std::optional<bool> live_switch;  // dezizidado.live_enabled as last read
    MonoTime claimed_at{};
};

// Starts one claimed row (see the header's note). Never throws.
void process_claimed_live_row(const ClaimedRowsContext& ctx, const nlohmann::json& row);

// Starts the rows of a claim reply: rows of one camera in order, camera
// groups side by side (at most kMaxCameraGroupsAtOnce at a time, the next
// group starting as one ends); returns when every row is done.
void process_claimed_live_rows(const ClaimedRowsContext& ctx,
                               const std::vector<nlohmann::json>& rows);

// Runs `run` for the row positions of `groups`: each group's positions in
// order on one worker, at most `max_at_once` workers, a worker taking the
// next group when its own is done. Returns when every position has run.
void run_claim_groups(const std::vector<std::vector<std::size_t>>& groups, std::size_t max_at_once,
                      const std::function<void(std::size_t)>& run);

// The last stage of a row, after its "active" receipt: starts the picture,
// undoing it and posting a failed receipt when that fails, and registers an
// always-on drive.
void start_claimed_live_stream(const ClaimedRowsContext& ctx, const ClaimedLiveRow& row);

}  // namespace plenwarth::cloud::live_relay

#pragma once
// Claimed live rows as the station reads them: the claim reply's rows, the
// working record of one row, the grouping of rows by camera, and the small
// rules of a claim round (effective hub row, device proof, id lists). Pure:
// nothing here logs, locks or touches the network.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/relay_gateway.hpp"

namespace plenwarth::cloud::live_relay {

// Where the station claims its live sessions.
inline constexpr std::string_view kVisionLiveClaimPath = "/api/wms/vision/live-sessions/hub/claim";

// The outcome of a row's admission gates, in their order of precedence.
enum class LiveGate : std::uint8_t { Pass, LiveDisabled, SourceNoFork, BoxBusy };

// The recorder's status of a packing camera: its state and reason.
struct RecorderStatus {
    std::string state;
    std::optional<std::string> reason;
    bool operator==(const RecorderStatus&) const = default;
};

// One claimed row while it is started.
struct ClaimedLiveRow {
    std::string session_id;
    std::string camera_source;  // "pack", "vision" or anything else
    std::string camera_id;
    std::string hub_token;                  // a credential: never logged
    std::string relay_base;                 // may be empty
    std::optional<std::string> source_ref;  // may carry a login: log it masked only
    bool has_fork = true;
    bool usb_hub = false;
    bool nvr_channel = false;
    bool nvr_resolved = false;
    std::optional<RecorderStatus> recorder_status;
    std::optional<live_gateway::AlwaysOnDrive> adopted_drive;
    bool busy = false;
    LiveGate gate = LiveGate::Pass;

    // Reads a claimed row (the fields the row itself gives); none when `row`
    // is not an object or its "id" is missing or not a string. The relay base
    // is the row's "relay_base_url" when not blank, else `relay_base_cfg`,
    // trimmed; empty when the chosen one is not an acceptable relay base.
    // "camera_source_type" is read only for "vision" and "camera_source_ref"
    // only for "direct_rtsp"; a direct_rtsp address that is not rtsp:// or
    // rtsps:// is not taken (the row then ends as "source_ref_missing").
    static std::optional<ClaimedLiveRow> from_row(const nlohmann::json& row,
                                                  std::string_view relay_base_cfg);

    bool operator==(const ClaimedLiveRow&) const = default;
};

// Whether an address the media server would pull is rtsp:// or rtsps://
// (scheme compared without regard to case).
bool pull_source_allowed(std::string_view url);

// The rows of a claim reply: the elements of its "sessions" when that is an
// array; nothing for anything else.
std::vector<nlohmann::json> claim_reply_rows(const nlohmann::json& reply);

// Row positions grouped by camera: the key is "camera_id" when it is a
// string, else "" (rows without one form one group). Groups in the order
// their key first occurs, positions ascending.
std::vector<std::vector<std::size_t>> claim_row_groups(const std::vector<nlohmann::json>& rows);

// `roster_row` when present and not empty, else `single_slot_row` when
// present and not empty, else none. Nothing is trimmed.
std::optional<std::string> live_effective_hub_row_id(
    const std::optional<std::string>& single_slot_row,
    const std::optional<std::string>& roster_row);

// `roster_proof` when present and not blank (returned untrimmed); else
// `slot_proof` when not blank and `single_slot_row`, trimmed, equals
// `effective_row`; else none.
std::optional<std::string> resolve_live_device_proof(
    const std::optional<std::string>& roster_proof,
    const std::optional<std::string>& single_slot_row, std::string_view effective_row,
    const std::optional<std::string>& slot_proof);

// ---- id lists the loop reads (input order kept) -----------------------------
// The string "id" of every object of a JSON array (the always-on pack cameras).
std::vector<std::string> always_on_camera_ids(const nlohmann::json& rows);
// The string "id" of every row whose "status" is "active" or "starting".
std::set<std::string> live_session_ids(const std::vector<nlohmann::json>& rows);
// The session of every always-on drive.
std::vector<std::string> drive_session_ids(
    const std::vector<std::pair<std::string, live_gateway::AlwaysOnDrive>>& drives);

}  // namespace plenwarth::cloud::live_relay

#pragma once
// Records kept in the shared packing-video handle (packvideo/dezizidado/handle.hpp)
// and the small pure status helpers the recorder, the cloud tick and the
// status rows share.
//
// The supervisor's decisions over these records live beside the files and
// settings they read: `camera_gate` in packvideo/dezizidado_settings.hpp,
// `effective_segment_baseline` and `current_generation_stalled` in
// packvideo/dezizidado/capture_records.hpp.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/enum_text.hpp"
#include "base/record.hpp"
#include "live/capture_outputs.hpp"
#include "packvideo/dezizidado/recorder_state.hpp"

namespace plenwarth {

struct ChainCtx;
struct HubConfig;

// The detail of a fresh handle's status, until the recorder says otherwise.
inline constexpr std::string_view kRecorderIdleDetail = "打包录像未开启（在云端启用）";

// The recorder status. A fresh status is Stopped with the idle detail; the
// handle stamps `updated_at` with its clock when it is built.
struct RecorderStatus {
    RecorderState state = RecorderState::Stopped;
    std::string detail{kRecorderIdleDetail};
    UtcTime updated_at{};                    // last change or refresh
    std::optional<UtcTime> last_segment_at;  // start of the newest live segment
    std::uint64_t disk_used_bytes = 0;       // summed size of the live segments
    std::uint64_t disk_cap_bytes = 0;        // disk_cap_gb * 2^30, saturating
    bool over_cap_protected = false;         // protected recordings exceed the cap

    bool operator==(const RecorderStatus&) const = default;
};

// Whether "recording" really produces pictures.
enum class HonestyVerdict : std::uint8_t {
    None,                       // nothing to report
    PermissionDenied,           // the system refuses the camera
    NoFrames,                   // a child runs but wrote nothing real in time
    NoFramesDespitePermission,  // the same while camera access is granted
};
template <>
struct rec::EnumTexts<HonestyVerdict> {
    static constexpr std::string_view name = "HonestyVerdict";
    static constexpr rec::TextTable<HonestyVerdict, 4> values{{
        {HonestyVerdict::None, "None"},
        {HonestyVerdict::PermissionDenied, "PermissionDenied"},
        {HonestyVerdict::NoFrames, "NoFrames"},
        {HonestyVerdict::NoFramesDespitePermission, "NoFramesDespitePermission"},
    }};
};
static_assert(rec::enum_texts_complete(HonestyVerdict::NoFramesDespitePermission));

// The status of one configured camera. All values are texts; absent optional
// members are left out of the JSON object (never null).
struct CameraRuntimeStatus {
    std::string local_key;
    std::optional<std::string> camera_id;
    std::string state;
    std::optional<std::string> reason;
    std::optional<std::string> detail;
    std::optional<std::string> station_id;
    std::optional<std::string> last_snapshot_at;  // already formatted
    std::optional<std::string> snapshot_degraded_reason;
    std::optional<std::string> snapshot_reason;

    bool operator==(const CameraRuntimeStatus&) const = default;
};
// {"local_key", "camera_id", "state", "reason", "detail", "station_id",
//  "last_snapshot_at", "snapshot_degraded_reason", "snapshot_reason"} in this
// order, absent members left out.
nlohmann::ordered_json to_json(const CameraRuntimeStatus& status);
// A JSON array of the objects above, in list order.
nlohmann::ordered_json to_json(const std::vector<CameraRuntimeStatus>& statuses);

// The (state word, reason code, detail) triple in which the recorder explains
// itself to the status rows.
struct ModuleReport {
    std::string state;        // "recording", "stopped", "error", ...
    std::string reason_code;  // stable lower-snake code
    std::string detail;       // operator sentence

    bool operator==(const ModuleReport&) const = default;
};

// A capture process told to stop whose end is not confirmed yet.
struct ReleaseDebt {
    std::string reason;                // "kill_unconfirmed", "task_stop_timeout", ...
    std::optional<std::uint32_t> pid;  // the capture's process id, when known
    UtcTime since{};                   // the first note
    std::uint32_t attempts = 0;        // notes so far

    bool operator==(const ReleaseDebt&) const = default;
};

// Failed-attempt bookkeeping of one event keyframe.
struct KfAttempt {
    UtcTime first_failed_at{};   // first recorded failure; never changed afterwards
    UtcTime next_try_at{};       // not tried again before this
    std::uint32_t attempts = 0;  // failures so far

    bool operator==(const KfAttempt&) const = default;
};

// The summary of the station's cloud camera rows the status views show.
struct CloudCameraHint {
    std::string name;                         // the chosen row's camera name
    std::string source_type;                  // its source type
    std::optional<std::string> station_id;    // its packing station
    std::optional<std::string> station_name;  // that station's name
    std::size_t row_count = 0;                // cloud camera rows of the station

    bool operator==(const CloudCameraHint&) const = default;
};

// The local play session in progress: its stream, its session and the flag
// its play task watches.
struct ActivePlay {
    std::string stream_id;
    std::string session_id;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// The remote-session claim records, read from the machine API's receipts
// with the rules of cloud/machine_records.hpp (required keys below; every
// other field optional, null meaning absent; the array form accepted).
// The watermark burnt into a remote download. Required: "text".
struct B3Watermark {
    std::string text;
    bool operator==(const B3Watermark&) const = default;
    static const rec::Schema<B3Watermark>& schema();
};
// The relay a remote stream goes through. Required: all three.
struct RelayInfo {
    std::string url;
    std::string hub_token;
    std::string expires_at;
    bool operator==(const RelayInfo&) const = default;
    static const rec::Schema<RelayInfo>& schema();
};
// One remote viewing session claimed from the cloud (times as sent).
// Required: "session_id", "window_id", "watermark", "expires_at".
struct ClaimedSession {
    std::string session_id;
    std::optional<std::string> mode;
    std::optional<std::string> download_kind;
    std::string window_id;
    std::optional<std::string> window_opened_at;
    std::optional<std::string> window_closed_at;
    std::optional<std::string> range_start_at;
    std::optional<std::string> range_end_at;
    std::optional<std::string> event_id;
    std::optional<std::string> event_type;
    std::optional<std::string> event_at;
    std::optional<std::string> shipment_no;
    B3Watermark watermark;
    std::optional<RelayInfo> relay;
    std::string expires_at;

    bool operator==(const ClaimedSession&) const = default;
    static const rec::Schema<ClaimedSession>& schema();
};

// A preview picture with the time it was captured.
struct SnapshotPicture {
    std::string jpeg;
    UtcTime captured_at;
    bool operator==(const SnapshotPicture&) const = default;
};
// The fresher of two pictures: the second only when strictly later (the
// first wins a tie); whichever is present when one is missing.
std::optional<SnapshotPicture> pick_fresher_snapshot(std::optional<SnapshotPicture> first,
                                                     std::optional<SnapshotPicture> second);
// The local API's preview reply: {"captured_at", "image_base64"} for a
// picture (time with "+00:00", Base64 with padding), or nulls and a "detail"
// text without one. Keys sorted.
nlohmann::json snapshot_data(const std::optional<SnapshotPicture>& picture);

// The outcome of the preview production: the last failure text and the time
// of the last good picture.
struct PreviewState {
    std::optional<std::string> last_error;
    std::optional<UtcTime> last_ok;
    bool operator==(const PreviewState&) const = default;
};

// The port and path prefix of an armed camera's local fork on the media server.
inline constexpr std::uint16_t kArmedForkPort = 8554;

// The live request book, shared by a handle and its children. The caller
// holds the book's lock: read for effective_fork_url, write for bump and for
// every change. A change of a key's effective fork URL is followed by one
// bump of that key (the handle's operations do that).
struct LiveRequestBook {
    std::map<std::string, LiveRequest> requests;      // camera key -> live request
    std::map<std::string, std::int64_t> generations;  // camera key -> change counter
    std::set<std::string> armed;                      // keys whose local fork is armed
    bool suppressed = false;                          // while true no key forks

    // Absent while suppressed; else the key's request's URL; else, for an
    // armed key, "rtsp://127.0.0.1:8554/cam/<key>" (the key as it is); else absent.
    std::optional<std::string> effective_fork_url(std::string_view key) const;
    // Adds 1 to the key's counter (a missing counter starts at 0).
    void bump(const std::string& key);

    bool operator==(const LiveRequestBook&) const = default;
};

// ---- status helpers (pure) ---------------------------------------------------

// Whether the last good preview is too old: false without one; else whether
// segment_seconds + 20 is less than the whole seconds (toward zero) from
// `last_ok` to `now`. With 60 s segments: stale after more than 80 s.
bool preview_stale(std::optional<UtcTime> last_ok, UtcTime now, std::uint32_t segment_seconds);

// "error", "camera_release_failed" and "<fixed sentence>（子因：<reason>，采集进程
// pid <n>|pid 未知 自 <since, RFC 3339 with +00:00> 起未确认退出）".
ModuleReport release_failed_report(const ReleaseDebt& debt);

// A fresh chain context for the recorder: a new trace id, the cloud slot's
// organization id when not empty, its hub row id when present and not empty,
// no device.
ChainCtx recorder_chain_ctx(const HubConfig& config);

}  // namespace plenwarth

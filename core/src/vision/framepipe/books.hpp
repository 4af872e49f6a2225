#pragma once
// The still-frame pipeline's shared state: the latest-frame queue of one loop
// run, and the process-wide books through which other parts steer and watch
// the pipeline (capture requests, per-camera status, health, the cloud
// roster), with the helpers that build the cloud roster.
//
// A camera is named by its key "origin:camera_id". Every book is behind its
// own mutex, held only for the in-memory change; none is ever held across a
// wait or while another is taken. An update of the trigger book, the health
// record or the cloud roster that fails half-way leaves that book broken for
// good: its notes are dropped, the drain gives no request, the roster reads
// absent and the health segment is absent; no caller hears of it. Times are UTC; as text RFC 3339
// with
// "+00:00" (format_rfc3339_offset).
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "config/framepipe_section.hpp"

namespace plenwarth {

struct VisionCameraRow;
struct DeziZidadoSection;

// "origin:camera_id".
std::string frame_camera_key(std::string_view origin, std::string_view camera_id);

// ---- the latest-frame queue ------------------------------------------------

struct QueuedFrame {
    std::string origin;
    std::string camera_id;
    std::string jpeg;
    UtcTime captured_at;
    bool delayed = false;  // a flush failed while it waited
    bool operator==(const QueuedFrame&) const = default;
};

// At most one frame per camera: the newest. Not locked itself: the loop
// keeps it behind its own mutex.
class LatestFrameQueue {
public:
    // Replaces the camera's frame unless the held one is newer (an equal time
    // replaces it).
    void offer(QueuedFrame frame);
    // Removes the camera's frame only when its time is exactly `captured_at`.
    void ack(std::string_view origin, std::string_view camera_id, UtcTime captured_at);
    // Copies, oldest capture first (stable).
    std::vector<QueuedFrame> snapshot() const;
    void mark_all_delayed();
    bool empty() const { return frames_.empty(); }
    std::size_t size() const { return frames_.size(); }

private:
    std::map<std::string, QueuedFrame> frames_;
};

// ---- capture requests -----------------------------------------------------

struct FrameTrigger {
    std::string origin;
    std::string camera_id;
    std::string reason;
    bool operator==(const FrameTrigger&) const = default;
};

struct TriggerBook {
    struct Pending {
        std::string reason;
        UtcTime requested_at;
    };
    std::map<std::string, Pending> pending;
    std::map<std::string, UtcTime> last_fired;
};

// The release rule: a request waits while at most 4 whole seconds (truncated)
// have passed since its camera's last release; a released one is removed and
// its last release set to `now`; a key without ":" is dropped unreturned.
std::vector<FrameTrigger> drain_frame_triggers_from(TriggerBook& book, UtcTime now);

// The process-wide book: the latest reason of a camera wins and restarts its
// request time.
void note_frame_trigger(std::string_view origin, std::string_view camera_id,
                        std::string_view reason, UtcTime now = system_clock()->now());
std::vector<FrameTrigger> drain_frame_triggers(UtcTime now = system_clock()->now());

// ---- per-camera status ------------------------------------------------------

struct CameraFrameStatus {
    std::optional<UtcTime> last_ok_at;
    std::optional<UtcTime> last_err_at;
    std::optional<std::string> last_err_code;
    bool operator==(const CameraFrameStatus&) const = default;
};

class FrameStatusBook {
public:
    void note_err(std::string_view origin, std::string_view camera_id, std::string_view code,
                  UtcTime at);
    void note_ok(std::string_view origin, std::string_view camera_id, UtcTime at);
    std::optional<CameraFrameStatus> get(std::string_view key) const;
    // All entries sorted by key, or nothing when the book is locked right now.
    std::optional<std::vector<std::pair<std::string, CameraFrameStatus>>> try_list() const;
    // Holds the book's lock (tests of the locked book).
    std::unique_lock<std::mutex> lock_for_tests() { return std::unique_lock(mutex_); }
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, CameraFrameStatus> entries_;  // guarded by mutex_
};
FrameStatusBook& status_book();

// ---- health -------------------------------------------------------------------

struct PipelineHealth {
    bool enabled = false;
    std::string roster_source;  // "cloud" or "local"; empty before the first tick
    std::uint64_t roster_count = 0;
    std::optional<UtcTime> last_roster_sync_at;
    std::optional<UtcTime> last_flush_ok_at;
    bool operator==(const PipelineHealth&) const = default;
};
PipelineHealth pipeline_health();
void note_pipeline_state(bool enabled, std::string_view roster_source, std::uint64_t roster_count);
void note_roster_synced(UtcTime at);
void note_flush_ok(UtcTime at);

// The status row's "framepipe" object: nothing while the pipeline never ran
// and no camera was noted; else {"v": 1, "enabled", "roster_source",
// "roster_count", "last_roster_sync_at", "last_flush_ok_at", "cameras": the
// first 50 cameras by key, each {"camera", "last_err_at", "last_err_code",
// "last_ok_at"}}, keys sorted. A locked status book lists no camera.
std::optional<nlohmann::json> framepipe_health_segment();
std::optional<nlohmann::json> framepipe_health_segment_from(
    const PipelineHealth& health,
    const std::vector<std::pair<std::string, CameraFrameStatus>>& cameras);
inline constexpr std::size_t kHealthCamerasMax = 50;

// ---- the roster -----------------------------------------------------------------

struct CloudFrameRoster {
    std::vector<FrameCameraEntry> cameras;
    UtcTime synced_at;
    bool enabled = false;
    bool operator==(const CloudFrameRoster&) const = default;
};
std::optional<CloudFrameRoster> cloud_roster();
// Replaces the cloud roster; when its switch or cameras changed (its sync time
// aside), notifies `cloud_roster_changed`.
void set_cloud_roster(std::optional<CloudFrameRoster> roster);
// Notified on each change of the cloud roster: the loop sleeps on it while
// the roster in force gives it nothing to do.
Notify& cloud_roster_changed();

struct EffectiveRoster {
    std::vector<FrameCameraEntry> cameras;
    bool enabled = false;
    std::string source;  // "cloud" or "local"
};
// A cloud roster wins (even with no cameras); else the local section.
EffectiveRoster effective_roster(const FramePipelineSection& section,
                                 const std::optional<CloudFrameRoster>& cloud);

// A cloud vision camera row as a pipeline camera (origin "vision").
FrameCameraEntry frame_entry_for_vision_row(const VisionCameraRow& row);
// The cloud's switch value: a boolean, "true"/"false" (trimmed, any case), or
// an object's boolean "enabled"; nothing for anything else.
std::optional<bool> parse_frame_switch_value(const nlohmann::json& value);
// The snapshot file a local packing camera's recorder keeps, or nothing when
// no effective camera carries the id.
std::optional<std::filesystem::path> pack_snapshot_path(const DeziZidadoSection& section,
                                                        std::string_view camera_id);

// Empties every process-wide book and mends a broken one (tests only).
void reset_framepipe_books_for_tests();
// Breaks one book as a failed update would (tests only).
enum class FramepipeBook { Triggers, Health, Roster };
void break_framepipe_book_for_tests(FramepipeBook which);

}  // namespace plenwarth

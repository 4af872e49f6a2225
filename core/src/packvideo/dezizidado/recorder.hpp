#pragma once
// The recorder: one task per packing camera that keeps the video tool writing
// time-named segment files into the camera's folder.
//
// In rounds, forever: find the video tool, check that the camera is there and
// that the station may use it, start the tool as a child (its own process
// group), watch it every 5 s (preview cut about every 10 s, disk refresh,
// frame gate), and when it ends classify the end, move the reopen ladder and
// the fuses, and start it again after a growing delay. Everything the station
// learns about the recording comes through the RecorderPort (the shared
// packing-video handle in the station). The task ends by itself only when
// the camera folder cannot be made, the source type is unknown, the argument
// list cannot be built, or a fuse trips; each time with state Error first.
//
// A stop request ends it at its next wait: the running capture gets SIGINT
// (the tool then closes its segment with an index), 2 s to go, then SIGKILL.
// A stop seen between the waits (during the tool check, the listing or the
// spawn) starts no capture: a supervisor that gave up waiting may already run
// a replacement on the same handle, whose pid and pid record stay untouched.
//
// Every wait reads the injected Clock and ends on a stop request. The task
// never holds a lock across a wait or a child; the port's calls each take and
// release their own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "base/stoppable_task.hpp"
#include "camera/camera_access.hpp"
#include "camera/video_source.hpp"
#include "config/camera_secrets.hpp"
#include "config/dezizidado_section.hpp"
#include "live/capture_outputs.hpp"
#include "packvideo/dezizidado/recorder_state.hpp"
#include "packvideo/dezizidado/records.hpp"
#include "packvideo/dezizidado/segments.hpp"

namespace plenwarth {

class DeziZidadoHandle;

// What the recorder writes and reads of the station's packing-video state.
// Each call takes and releases its own lock; the recorder calls them from its
// own thread. Tests put a recording fake here.
class RecorderPort {
public:
    virtual ~RecorderPort() = default;
    virtual void set_segments_dir(const std::filesystem::path& dir) = 0;
    // State and operator text; the time stamp is the port's.
    virtual void set_status(RecorderState state, const std::string& detail) = 0;
    virtual void set_honesty(HonestyVerdict verdict) = 0;
    virtual void set_camera_access(CameraAccess access) = 0;
    virtual void set_capture_pid(std::optional<std::uint32_t> pid) = 0;
    virtual std::optional<std::uint32_t> capture_pid() = 0;
    // A preview was cut (clears the preview note).
    virtual void note_snapshot_ok(UtcTime at) = 0;
    // The preview note: why the preview is getting old.
    virtual void set_preview_error(const std::string& text) = 0;
    // The fuse latch: the supervisor does not restart this fingerprint.
    virtual void block_recorder(const std::string& fingerprint) = 0;
    // The cached listing of local cameras.
    virtual std::vector<DiscoveredDevice> discovered_devices() = 0;
    // The cached capture modes of a local camera (empty when unknown).
    virtual std::vector<VideoMode> cached_video_modes(const std::string& device) = 0;
    // The live fork for a camera id: its live request, or the always-on fork.
    virtual std::optional<LiveRequest> live_fork(const std::string& camera_id) = 0;
    // Publishes the folder's disk use and newest segment; returns its live
    // segments sorted by start.
    virtual std::vector<SegmentFile> refresh_status_from_disk(const std::filesystem::path& folder,
                                                              const DeziZidadoSection& section) = 0;
};

// The recorder's outside world that tests replace. Empty members take the
// station's own (noted beside each).
struct RecorderOptions {
    // Every wait and time stamp (default: system_clock()).
    std::shared_ptr<const Clock> clock;
    // The verified video tool, looked up afresh each round
    // (default: resolve_ffmpeg_program_verified()).
    std::function<std::optional<std::filesystem::path>()> resolve_tool;
    // The source registered for a type (default: source_by_type).
    std::function<std::shared_ptr<const VideoSource>(std::string_view)> source_for;
    // The camera permission of local cameras, in the platform's raw numbering
    // (default: camera_access_status_raw_in(dev_dir)); its request and the
    // request's outcome (default: request_camera_access_in(dev_dir) and
    // camera_request_outcome()).
    std::filesystem::path dev_dir = "/dev";
    std::function<std::optional<int>()> camera_access_raw;
    std::function<void()> request_camera_access;
    std::function<std::uint32_t()> camera_request_outcome;
    // The wall time the video tool names its files by (default: the system's;
    // segment names and file times are the tool's, not the injected clock's).
    std::function<UtcTime()> tool_now;
};

// Runs the recorder of one camera until `stop` is requested or a terminal
// case (see above). `section` is the camera's copy of the packing-video
// section (overlaid with its camera entry; its segments folder is the camera
// folder). Blocks: run it on a thread of its own (start_recorder).
void run_recorder_on(DeziZidadoSection section, std::optional<RtspCredentials> credentials,
                     std::shared_ptr<RecorderPort> port, RecorderOptions options,
                     std::stop_token stop);

// The same over the station's shared handle (its clock unless the options
// name one).
void run_recorder(DeziZidadoSection section, std::optional<RtspCredentials> credentials,
                  std::shared_ptr<DeziZidadoHandle> handle, RecorderOptions options,
                  std::stop_token stop);

// run_recorder / run_recorder_on on a StoppableTask of their own. The
// supervisor's stop is request_stop() and a bounded wait_finished().
StoppableTask start_recorder(DeziZidadoSection section, std::optional<RtspCredentials> credentials,
                             std::shared_ptr<DeziZidadoHandle> handle,
                             RecorderOptions options = {});
StoppableTask start_recorder_on(DeziZidadoSection section,
                                std::optional<RtspCredentials> credentials,
                                std::shared_ptr<RecorderPort> port, RecorderOptions options = {});

// ---- the restart ladder (pure) ----------------------------------------------

// Seconds before the next start after `failures` failures in a row: 3 for 0
// and 1, then 3 << min(n - 1, 5) capped at 60 (3, 3, 6, 12, 24, 48, 60, ...).
std::uint32_t restart_delay_secs(std::uint32_t failures);

// A child that ran this long (whole seconds) was healthy.
inline constexpr std::uint32_t kHealthyRunSecs = 120;
// Ends in a row that trip a fuse.
inline constexpr std::uint32_t kPermissionFuse = 5;
inline constexpr std::uint32_t kRtspFuse = 30;

enum class RecorderFuse { None, Permission, Rtsp };

// The counters of one recorder task across its children.
struct RecorderLadder {
    std::uint32_t failures = 0;         // in a row
    std::uint32_t permission_fuse = 0;  // permission-type ends in a row
    std::uint32_t rtsp_fuse = 0;        // network input ends in a row
    bool healthy_run = false;           // some child ran kHealthyRunSecs; never cleared
    std::uint8_t stage = 0;             // reopen stage 0..2; never lowered

    struct End {
        RecorderFuse fuse = RecorderFuse::None;
        std::optional<std::uint8_t> stage_from;  // set when the stage moved
        bool healthy_retry = false;              // the "was recording fine" text applies
    };
    // One child ended after `run_secs` whole seconds with `kind`.
    End on_end(std::uint64_t run_secs, FfmpegFailureKind kind, bool is_rtsp, bool capture_auto);
    // A spawn failed.
    void on_spawn_failure() { ++failures; }
    // Stopped below 3 failures in a row, Error from there on.
    RecorderState failure_state() const {
        return failures >= 3 ? RecorderState::Error : RecorderState::Stopped;
    }
};

// The reopen stage after a FormatUnsupported (or post-healthy DeviceBusy)
// end: 0 -> 1 -> 2 without capture_auto, 0/1 -> 2 with it; 2 stays.
std::uint8_t next_reopen_stage(std::uint8_t stage, bool capture_auto);

// The quality label of a child (first rule that holds): "摄像头端画质" for a
// network camera; "<w>x<h>@<fps> · 已自动降档" at stage 2 with a mode other
// than the configured one; "驱动默认画质" when the driver picks; else
// "<w>x<h>@<fps>".
std::string quality_label(bool is_rtsp, std::uint8_t stage, const CaptureSetting& used,
                          const CaptureSetting& configured, bool capture_auto);

// The reader of a child's standard error (StderrReader) is declared in
// packvideo/segment_files.hpp.

}  // namespace plenwarth

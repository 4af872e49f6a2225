#pragma once
// The network camera ingest runtime, shared by the station state: every
// registered vision camera records into a rolling ring of MP4 segments under
// "<data dir>/vision-ring/<camera>", one ingest task (and one video tool) per
// camera; ONVIF cameras also get an hourly clock reading. The vision camera
// sync hands it the settings, the logins and the camera rows; the live relay
// records live requests and asks which stream to pull.
//
// Built once from the configuration; no operation fails. Thread-safe: one
// mutex guards the rows, task slots, logins, clock readings and live
// requests, and is never held across a wait; the settings and the clock
// callback have a lock each, never taken while another is held. A task is a
// StoppableTask: stopping a camera asks its task to stop (its video tool is
// killed at once) and lets it go.
//
// The task bodies live in vision/vision_ingest/ (runtime, args, ring, live,
// source ingest, clock).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "camera/vision_source.hpp"
#include "live/capture_outputs.hpp"

namespace plenwarth {

struct HubConfig;
class StoppableTask;

// One registered vision camera as the cloud lists it.
struct VisionCameraRow {
    std::string id;
    std::string source_type = "direct_rtsp";
    std::string adapter_code = "generic_onvif_rtsp";
    std::string status = "registered";
    std::optional<std::string> nvr_host;
    std::optional<std::string> source_ref;
    std::optional<std::string> stream_sub;
    std::optional<std::string> stream_main;
    // Set when the cloud's address carries a login: such a row is never
    // ingested or analysed.
    std::optional<std::string> refusal_note;
    std::optional<std::int32_t> channel_no;
    bool credential_set = false;

    bool operator==(const VisionCameraRow&) const = default;

    // The camera source of the row: texts copied as they are; a blank
    // adapter code becomes "generic_onvif_rtsp".
    VisionSourceSpec to_spec(std::optional<RtspCredentials> credentials) const;
};

// The note a row parser sets when a cloud address carries a login.
inline constexpr std::string_view kRowLoginRefusalNote =
    "云端登记的流地址带了账号密码，已拒绝使用，请改登记不带凭证的地址";

// Whether a cloud stream address (trimmed) carries a user name: an "@"
// before the first "/" after "://" (without "://", before the first "/").
bool row_address_has_login(std::string_view address);
// kRowLoginRefusalNote when source_ref, stream_sub or stream_main has a
// login (row_address_has_login), else nothing. The parser of the cloud rows
// stores it as the row's refusal_note.
std::optional<std::string> row_refusal_note(const VisionCameraRow& row);

// The ring root and timing, copied by value into every task.
struct IngestSettings {
    std::filesystem::path ring_root;     // <data dir>/vision-ring; fixed for the runtime's life
    std::int64_t ring_seconds = 600;     // the ring's window
    std::uint32_t segment_seconds = 60;  // one segment's length

    bool operator==(const IngestSettings&) const = default;
};

enum class IngestState : std::uint8_t { Running = 0, Starting = 1, Stopped = 2, Error = 3 };

// One camera's ingest status, kept current by its task.
struct VisionSourceStatus {
    std::string camera_id;
    std::string adapter_code;
    std::string detail = "正在启动";  // for the operator
    std::string ring_dir;
    std::string analysis_note;
    std::optional<UtcTime> last_segment_start;  // newest non-stub segment
    IngestState state = IngestState::Starting;

    bool operator==(const VisionSourceStatus&) const = default;
};

// One camera clock reading.
struct ClockReport {
    std::string camera_id;
    std::int64_t offset_ms = 0;  // camera minus station, whole milliseconds
    UtcTime device_time;
    UtcTime measured_at;

    bool operator==(const ClockReport&) const = default;
};
// Where readings are handed on; must return quickly and be thread-safe.
using ClockCallback = std::function<void(ClockReport)>;

// ---- ring folders and fingerprints ------------------------------------------

// ASCII letters, digits, "-" and "_" kept, every other character (a whole
// UTF-8 sequence counts as one) becomes "_"; empty gives "unknown".
std::string ring_dir_name(std::string_view camera_id);
std::filesystem::path ring_dir_for(const std::filesystem::path& ring_root,
                                   std::string_view camera_id);

// 16 lowercase hex digits of a SipHash-1-3 (zero keys) over the camera source and the
// settings; the login enters only as a salted hash_token. Compared within
// one run only.
std::string spec_fingerprint(const VisionSourceSpec& spec, const IngestSettings& settings);

// ---- live stream resolution -----------------------------------------------

enum class LiveResolveKind : std::uint8_t {
    NotRegisteredLocally,
    EnumerationFailed,
    ChannelUnmatched,
    CredentialMissing,
    H265TranscodeUnavailable,
};
// The subreason code the live claim reports for a kind.
std::string_view live_resolve_subreason(LiveResolveKind kind);

struct LiveResolveFailure {
    LiveResolveKind kind = LiveResolveKind::ChannelUnmatched;
    std::string text;
    bool operator==(const LiveResolveFailure&) const = default;
};

struct LiveStreamPick {
    std::string url;  // carries the login: never log it unmasked
    std::optional<std::string> codec;
    bool main = false;  // role: "main" when true, else "sub"
    bool cache_hit = false;
    bool operator==(const LiveStreamPick&) const = default;
};

// How long an evidence clip's cut may run.
inline constexpr std::chrono::seconds kClipCutLimit{120};
// The largest clip refused as too small.
inline constexpr std::uintmax_t kClipMinRefusedBytes = 4096;

// ---- the runtime -----------------------------------------------------------

// The ingest's outside world that tests replace; empty members take the
// station's own.
struct IngestHooks {
    // The verified video tool, looked up afresh for each attempt
    // (default: resolve_ffmpeg_program_verified()).
    std::function<std::optional<std::filesystem::path>()> resolve_tool;
    // The wall time the tool names and dates its files by (default: the
    // system's): segment names, the prune window and the ring status use it,
    // while every wait follows the runtime's clock.
    std::function<UtcTime()> tool_now;
};

class VisionRuntime : public std::enable_shared_from_this<VisionRuntime> {
public:
    // Ring root <config_dir>/vision-ring, the `vision` section's values, and
    // the ONVIF adapter persisted in the data directory. Creates nothing on
    // disk. `clock` paces every wait of the tasks and stamps the readings.
    static std::shared_ptr<VisionRuntime> from_hub_config(
        const HubConfig& config, std::shared_ptr<Clock> clock = system_clock());
    // An in-memory ONVIF adapter; no task runs before the first set_rows.
    static std::shared_ptr<VisionRuntime> create(IngestSettings settings, bool enabled,
                                                 bool dev_sources,
                                                 std::shared_ptr<Clock> clock = system_clock(),
                                                 std::shared_ptr<OnvifAdapter> onvif = nullptr,
                                                 IngestHooks hooks = {});
    ~VisionRuntime();
    VisionRuntime(const VisionRuntime&) = delete;
    VisionRuntime& operator=(const VisionRuntime&) = delete;

    bool is_enabled() const { return enabled_.load(); }
    bool dev_sources() const { return dev_sources_.load(); }
    static bool analysis_enabled() { return true; }
    static std::string analysis_note();
    const Clock& clock() const { return *clock_; }
    const std::shared_ptr<Clock>& shared_clock() const { return clock_; }
    const std::shared_ptr<OnvifAdapter>& onvif() const { return onvif_; }
    std::optional<std::filesystem::path> resolve_tool() const;
    UtcTime tool_now() const;
    IngestSettings settings() const;

    // The shared ONVIF adapter for "generic_onvif_rtsp" (trimmed), else
    // vision_adapter_by_code; nothing for an unknown code.
    std::shared_ptr<const VisionAdapter> adapter_for(std::string_view code, bool dev_sources) const;

    // New timing and switches; running tasks keep their copy (a changed value
    // restarts them at the next set_rows through the fingerprint).
    void configure(std::int64_t ring_seconds, std::uint32_t segment_seconds, bool enabled,
                   bool dev_sources);
    void set_secrets(std::map<std::string, RtspCredentials> secrets);
    void set_clock_callback(ClockCallback callback);

    // Keeps the rows and reconciles the tasks: with ingest on, each row not
    // exactly "disabled" and without a refusal note is wanted (a later row
    // of the same id wins); a slot not wanted, with another fingerprint, or
    // whose task has ended is stopped; each wanted id without a slot starts.
    void set_rows(std::vector<VisionCameraRow> rows);
    // A copy of the rows last set (empty before the first).
    std::vector<VisionCameraRow> rows() const;

    // Stores the reading, then hands it to the callback (outside the lock).
    void report_clock(ClockReport report);
    std::optional<ClockReport> clock_report(std::string_view camera_id) const;

    // A copy of a running slot's status; nothing without a slot.
    std::optional<VisionSourceStatus> status(std::string_view camera_id) const;
    // The ids with a slot, sorted.
    std::vector<std::string> slot_ids() const;
    // Whether the camera's task has ended (nothing without a slot).
    std::optional<bool> task_finished(std::string_view camera_id) const;

    // The live request book.
    void set_live_request(std::string_view camera_id, LiveRequest request);
    std::optional<LiveRequest> live_request(std::string_view camera_id) const;
    void clear_live_request_by_session(std::string_view session_id);
    // Empties the book (the media server has gone: no ingest forks).
    void clear_all_live_requests();

    // A copy of the first row of the camera and its local login, if any
    // (nothing without a row).
    struct RowWithLogin {
        VisionCameraRow row;
        std::optional<RtspCredentials> credentials;
    };
    std::optional<RowWithLogin> row_with_login(std::string_view camera_id) const;

    // The video tool's input arguments of the camera's sub stream, or why
    // there are none.
    Result<std::vector<std::string>> analysis_args_for(const VisionSourceSpec& spec) const;

    // Cuts the camera's evidence clip for [start, end] into `clip` by stream
    // copy of the finished ring segments overlapping the window (a
    // "<clip stem>.concat.txt" list beside it is removed after the run).
    // The video tool gets kClipCutLimit of the runtime's clock; past it its
    // group is killed and the cut fails with "固化失败（timeout）：{last line}".
    // A failed or too small (4096 bytes or less) clip is removed. Blocking.
    Result<std::filesystem::path> freeze_clip_for(std::string_view camera_id,
                                                  const std::filesystem::path& clip, UtcTime start,
                                                  UtcTime end) const;

    // One stream address a live relay can pull, with the login, preferring
    // the sub stream unless it is H.265. Blocking (ONVIF requests): call it
    // from a worker thread.
    std::expected<LiveStreamPick, LiveResolveFailure> resolve_live_stream(
        std::string_view camera_id) const;

    // Stops every task and waits for their ends (at most `limit` each).
    // The station never calls it; tests do.
    void shutdown_for_tests(std::chrono::milliseconds limit = std::chrono::seconds{10});

    struct Slot;  // a running task; private to the .cpp

private:
    VisionRuntime(IngestSettings settings, bool enabled, bool dev_sources,
                  std::shared_ptr<Clock> clock, std::shared_ptr<OnvifAdapter> onvif,
                  IngestHooks hooks);

    std::shared_ptr<Clock> clock_;
    IngestHooks hooks_;
    std::shared_ptr<OnvifAdapter> onvif_;
    std::atomic<bool> enabled_;
    std::atomic<bool> dev_sources_;

    mutable std::shared_mutex settings_mutex_;
    IngestSettings settings_;  // guarded by settings_mutex_

    mutable std::shared_mutex callback_mutex_;
    ClockCallback callback_;  // guarded by callback_mutex_

    mutable std::mutex mutex_;
    std::vector<VisionCameraRow> rows_;                                // guarded by mutex_
    std::map<std::string, std::unique_ptr<Slot>, std::less<>> slots_;  // guarded by mutex_
    std::map<std::string, RtspCredentials, std::less<>> secrets_;      // guarded by mutex_
    std::map<std::string, ClockReport, std::less<>> clocks_;           // guarded by mutex_
    std::map<std::string, LiveRequest, std::less<>> live_requests_;    // guarded by mutex_
};

}  // namespace plenwarth

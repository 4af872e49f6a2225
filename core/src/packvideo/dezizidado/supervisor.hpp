#pragma once
// The recording supervisor: one thread for the life of the station that, every
// 5 s, decides whether the station may record (readiness and the cloud's
// wish) and which cameras may (their cloud gates), and keeps exactly one
// recorder running per recording camera with its current parameters.
//
// The first effective camera is the primary camera and records through the
// station's packing-video handle; every further camera records through a child
// handle of its own, made on its first start and kept for the supervisor's
// life. Recorders are stopped only through the confirmed stop, restarted when
// their fingerprint (settings, login, live generation) changes or their task
// has ended, and a primary recorder whose fuse tripped stays down while its
// latch matches. Each round also retries release debts, runs the stall
// watchdog, schedules the cloud ticks, publishes the camera statuses, writes
// the recorder-state chain line and starts the status beacon, whose write runs
// on a task of its own, one at a time, so a slow cloud never holds up a round
// (the writes take turns on one kept thread, "pv_beacon").
//
// Everything the supervisor calls of its neighbours goes through
// `SupervisorDeps`, so tests replace the recorder, the stops, the sweeps and
// the cloud work with fakes; the station's own set is made by
// `station_supervisor_deps` (packvideo/station.hpp).
//
// Thread safety: a `RecordingSupervisor` is driven by one thread (its `run`
// or a test calling `round`); the handles it shares are locked per field.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/stoppable_task.hpp"
#include "camera/camera_access.hpp"
#include "config/config.hpp"
#include "logging/logging.hpp"
#include "packvideo/dezizidado/capture_records.hpp"
#include "packvideo/dezizidado/cloud_gate.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado/module_report.hpp"

namespace plenwarth {

// Texts the supervisor shows as the recorder's detail.
inline constexpr std::string_view kCloudOffText =
    "打包录像未开启（在云端为这台摄像头打开 Enabled 后自动开始）";
inline constexpr std::string_view kCloudUnknownText = "等待云端状态同步（Hub 尚未连上云端名册）";
inline constexpr std::string_view kStationNotBoundText =
    "这台摄像头已启用但还没绑定打包工位，先在云端绑定工位后自动开始录像";

// The status detail for a closed gate: the cloud gate's text when it is not
// Open, else the primary camera gate's (1: not bound to a station, 2: not
// enabled).
std::string_view gate_off_text(CloudGate gate, std::uint8_t primary_gate);

// Whether the station can reach its cloud rows (`addressable`) and knows its
// own hub row (`ready`), and the first reason that applies:
// "coords_missing_url", "coords_missing_anon_key", "coords_missing_org",
// "registry_row_absent", "binding_not_ready" or "ready". `cloud` is the slot
// after the handle's identity override.
struct Readiness {
    bool addressable = false;
    bool ready = false;
    std::string reason_code;
    bool operator==(const Readiness&) const = default;
};
Readiness readiness_of(const CloudSection& cloud,
                       const std::optional<std::string>& handle_hub_row_id,
                       const std::optional<std::string>& token_hash);

// The gate word of a camera for its gate line: "not_bound" for a camera
// without a cloud id, else the gate's reason ("record", "station_not_bound",
// "cloud_disabled").
std::string gate_word(const LocalCameraEntry& camera, std::uint8_t gate);

// The fingerprint a fused recorder latches: the section's recorder
// fingerprint, "|secret:", the login's fingerprint.
std::string secret_qualified_fingerprint(const DeziZidadoSection& section,
                                         const std::optional<RtspCredentials>& credentials);
// The fingerprint a running recorder is kept for: the secret-qualified one,
// "|live:", the camera's live generation in decimal.
std::string supervisor_fingerprint(std::string_view secret_qualified,
                                   std::uint64_t live_generation);

// The login stored for a camera id; none without an id or an entry.
std::optional<RtspCredentials> camera_credentials(const HubConfig& config,
                                                  const std::optional<std::string>& camera_id);

// Moves a single-camera preview left in the segments root aside, as
// "snapshot.jpg.legacy-<UTC %Y%m%d%H%M%S>" (with "-2", "-3", ... when taken).
// Nothing without a root preview; the outcome is logged. Returns the new path
// when the rename happened.
std::optional<std::filesystem::path> archive_legacy_snapshot(const std::filesystem::path& root,
                                                             UtcTime now);

// One running extra recorder.
struct ChildCameraRuntime {
    std::string fingerprint;  // supervisor fingerprint it was started with
    std::string folder;       // its segments folder
    StoppableTask task;
    UtcTime spawned_at;                         // the round time of its start
    std::optional<UtcTime> stall_segment_time;  // newest segment when a stall was declared
};

// What the round gives the cloud steps (ticks and beacon).
struct CloudRoundInput {
    bool ready = false;                               // the station's readiness of this round
    const CloudSection& cloud;                        // after the identity override
    const std::optional<std::string>& brand;          // the hub section's brand id
    const DeziZidadoSection& section;                 // the packing-video section
    const std::shared_ptr<DeziZidadoHandle>& handle;  // the primary handle
    std::stop_token stop{};                           // the beacon task's stop (else none)
};

// The supervisor's neighbours. `station_supervisor_deps` fills them with the
// station's own; tests put fakes here. An empty step is skipped; without
// `stop_confirmed` a recorder is asked to stop and counts as unconfirmed.
struct SupervisorDeps {
    std::shared_ptr<Clock> clock = system_clock();
    // A copy of the whole configuration, taken under its read lock.
    std::function<HubConfig()> read_config;
    std::function<CameraAccess()> camera_access = [] { return camera_access_status(); };
    // Starts the live-view manager of the process, to run until `stop`
    // (called at most once per process, by the first supervisor).
    std::function<void(std::stop_token stop)> start_live_manager;
    // Starts a recorder for the camera's section on its handle.
    std::function<StoppableTask(const DeziZidadoSection&, std::optional<RtspCredentials>,
                                std::shared_ptr<DeziZidadoHandle>)>
        start_recorder;
    // Stops a recorder and confirms its capture child is gone (true), else
    // notes a release debt in the handle (false).
    std::function<bool(StoppableTask, const std::filesystem::path& folder, std::string_view reason,
                       const std::shared_ptr<DeziZidadoHandle>&, const ChainCtx&)>
        stop_confirmed;
    // Removes the stub segments of every folder of the section.
    std::function<void(const DeziZidadoSection&)> sweep_stub_segments;
    // Retries a release debt of the handle.
    std::function<void(const std::shared_ptr<DeziZidadoHandle>&, const std::filesystem::path&,
                       const ChainCtx&)>
        retry_release_debt;
    // Ends a capture left writing the folder by an earlier run.
    std::function<void(const std::filesystem::path&, const ChainCtx&)> sweep_orphan =
        [](const std::filesystem::path& folder, const ChainCtx& ctx) {
            sweep_capture_orphan(folder, ctx);
        };
    // The stall watchdog's primary step over the run state (generation,
    // stalled generation, stall segment time, spawned-at, the running task or
    // null); true when it stopped the primary, which the supervisor drops.
    std::function<bool(DeziZidadoHandle&, std::uint32_t segment_seconds, std::uint64_t generation,
                       std::optional<std::uint64_t>& stalled_generation,
                       std::optional<UtcTime>& stall_segment_time,
                       std::optional<UtcTime>& spawned_at, StoppableTask* task, const Clock&)>
        primary_watchdog;
    // The watchdog's step for one open extra camera.
    std::function<void(DeziZidadoHandle&, std::uint32_t segment_seconds,
                       const std::string& local_key, UtcTime spawned_at,
                       std::optional<UtcTime>& stall_segment_time, UtcTime round_time)>
        extra_watchdog;
    // The tick steps: the full tick (gate Open), the retrieval tick (gate
    // closed) and the end of a running full tick (first step when closed).
    std::function<void(const CloudRoundInput&)> full_tick_step;
    std::function<void(const CloudRoundInput&)> retrieval_tick_step;
    std::function<void()> full_tick_end;
    // Composes the per-camera statuses and stores them in the primary handle.
    std::function<void(const DeziZidadoSection&, const std::shared_ptr<DeziZidadoHandle>& primary,
                       const CameraHandles& children, const std::vector<CloudCameraRow>& rows)>
        publish_camera_statuses;
    // The reason code of the module report for these facts.
    std::function<std::string(CloudGate, RecorderState, std::string_view detail, bool blocked,
                              bool stalled, bool ready, HonestyVerdict)>
        module_reason_code;
    // Writes the recorder status row once. Runs on the beacon's own task
    // (never on the supervisor's thread), with that task's stop token.
    std::function<void(const CloudRoundInput&)> beacon_status_write;
};

// The process-wide flag of the live manager's start.
std::atomic<bool>& live_manager_started();

class RecordingSupervisor {
public:
    static constexpr std::chrono::seconds kRoundPause{5};
    static constexpr std::chrono::seconds kBeaconPeriod{20};
    // How long the supervisor's end waits for a beacon write it asked to stop.
    static constexpr std::chrono::seconds kBeaconStopWait{3};
    static constexpr std::chrono::seconds kReadinessPeriod{300};

    RecordingSupervisor(std::shared_ptr<DeziZidadoHandle> primary, SupervisorDeps deps);
    // Asks every recorder to stop (without the stop protocol).
    ~RecordingSupervisor();
    RecordingSupervisor(const RecordingSupervisor&) = delete;
    RecordingSupervisor& operator=(const RecordingSupervisor&) = delete;

    // The once-per-task steps before the first round: the live manager
    // (running until `stop`) and the stored segment baseline.
    void start_up(std::stop_token stop = {});
    // One round, without its pause.
    void round();
    // start_up, then rounds with their pauses until `stop` is requested.
    void run(std::stop_token stop);

    // Views for tests and diagnostics.
    std::uint64_t generation() const { return generation_; }
    bool primary_running() const { return primary_.has_value(); }
    std::optional<std::string> primary_fingerprint() const;
    std::vector<std::string> extra_keys() const;
    std::shared_ptr<DeziZidadoHandle> child_handle(const std::string& local_key) const;
    // Whether a status beacon's write is still running.
    bool beacon_running() const;

private:
    struct Primary {
        std::string fingerprint;
        StoppableTask task;
    };
    struct ReadinessSnapshot {
        std::string reason_code;
        bool ready;
        bool addressable;
        std::string gate;
        std::string desired;
        bool org_from_roster;
        bool operator==(const ReadinessSnapshot&) const = default;
    };
    struct RoundCtx;

    std::shared_ptr<DeziZidadoHandle> primary_handle_;
    SupervisorDeps deps_;

    std::optional<Primary> primary_;
    std::optional<UtcTime> primary_spawned_at_;
    std::uint64_t generation_ = 0;
    std::optional<std::uint64_t> stalled_generation_;
    std::optional<UtcTime> stall_segment_time_;
    std::map<std::string, ChildCameraRuntime> extra_;
    std::map<std::string, std::string> extra_folders_;
    CameraHandles children_;
    std::map<std::string, std::string> gate_words_;
    // The status beacon: one write at a time, on a task of its own; the 20 s
    // count runs from the end of the last write (`beacon_ended_`, set by the
    // task from the clock as it returns). Its thread is kept from write to
    // write; it ends with the supervisor, after the task has been let go.
    TurnThreads beacon_threads_{"pv_beacon"};
    StoppableTask beacon_task_;
    std::shared_ptr<Guarded<std::optional<MonoTime>>> beacon_ended_;
    bool beacon_sent_ = false;
    std::string beacon_last_key_;
    std::optional<std::string> state_line_;
    std::optional<ReadinessSnapshot> readiness_last_;
    std::optional<MonoTime> readiness_logged_at_;
    bool orphan_sweep_done_ = false;
    bool legacy_archived_ = false;

    void log_gate_words(const std::vector<LocalCameraEntry>& cameras,
                        const std::vector<CloudCameraRow>& rows);
    void log_readiness(const RoundCtx& r);
    void orphan_sweep(const RoundCtx& r);
    void retry_debts(const RoundCtx& r);
    void gate_off_path(RoundCtx& r);
    void primary_gate_off_path(RoundCtx& r);
    void primary_open_path(RoundCtx& r);
    void extra_cameras(RoundCtx& r);
    void set_stopped_status(std::string_view text);
    void recorder_state_line(std::string_view key_state, std::string_view reason,
                             std::string_view text, const RoundCtx& r);
    void status_beacon(const RoundCtx& r, const std::string& key);
    bool stop_task(StoppableTask task, const std::filesystem::path& folder, std::string_view reason,
                   const std::shared_ptr<DeziZidadoHandle>& handle, const RoundCtx& r);
    bool stop_extra(const std::string& key, ChildCameraRuntime rt, std::string_view reason,
                    const RoundCtx& r);
};

}  // namespace plenwarth

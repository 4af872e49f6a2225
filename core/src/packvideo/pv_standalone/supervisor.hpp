#pragma once
// The standalone supervisor: the one long-running task of standalone mode.
// Every 5 s its local part reads the configuration and, while the
// [standalone] section is enabled (and the packing-video section is not),
// keeps the recorder running with the packing-video settings, closes the
// index segments a crash left open (once), keeps the pairing-code cache
// current, applies segment retention and expires retrieval copies. At most
// every 30 s, when the section names a data service and its key, a cloud
// part starts on a thread of its own: the heartbeat throttle, the upload of
// queued hub events, the pairing stamp and binding adoption while unbound,
// the heartbeat, the attachment of cloud packing windows to index segments
// and one command intake pass.
//
// The local part never waits for the cloud part: while a cloud part runs
// (requests that hang until their time-out, a long retrieval cut) the
// recorder, retention and the copies' expiry keep their 5 s round, and no
// second cloud part starts. Retention then keeps the files that the index
// held when the cloud part last looked at it (between the pass's rows and
// the video tool's runs), and the pairing-code cache waits for the part's
// end. During the intake pass the heartbeat keeps its 30 s rhythm. The event
// upload acknowledges as it goes and logs one warning per pass. After a
// time-out, failed exchange or 5xx answer it tries the next event once: when
// that one fails the same way the service is out, the pass ends and no event
// is blamed (an outage reorders nothing); otherwise the failure was the
// event's own and counts like a refusal. The upload also ends after
// kFlushBudget. An event that failed on its own kSetAsideAttempts times is
// set aside (logged once, kept on disk) and tried after the others, so it
// blocks none of them.
//
// Switching the mode off (or on both modes at once) also asks a running
// cloud part to stop: it ends before its next row or step and kills a tool
// it runs, instead of going on with the configuration it started with.
//
// Both modes at once is a conflict: the supervisor refuses to work, says so
// once (audit line "mode_conflict" and an error line) until a round finds the
// conflict over, and stops its recorder.
//
// The recorder is the packing-video recorder of the section's first
// effective camera, started and stopped through `StandaloneDeps` (the station
// gives the real recorder and its confirmed stop, so no capture outlives a
// stop). A coordinate the table client may not use (an address failing the
// data service's check, a key no header can carry) skips the cloud part with
// one error line until the coordinates change.
//
// Thread safety: the local part is driven by one thread (`run`, or a test
// calling `round`); the cloud part runs on its own thread. The index and the
// outbox belong to the cloud part once the first round has loaded them; the
// local part reads only the published set of kept file names. The views
// below are for a caller that waited for `wait_cloud_idle`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/stoppable_task.hpp"
#include "config/camera_secrets.hpp"
#include "config/config.hpp"
#include "logging/logging.hpp"
#include "packvideo/dezizidado/retention.hpp"
#include "packvideo/dezizidado/segments.hpp"
#include "packvideo/dezizidado/supervisor.hpp"
#include "packvideo/pv_standalone/config_port.hpp"
#include "packvideo/pv_standalone/execute.hpp"
#include "packvideo/pv_standalone/heartbeat.hpp"
#include "packvideo/pv_standalone/local_index.hpp"
#include "packvideo/pv_standalone/outbox.hpp"
#include "packvideo/pv_standalone/sa_client.hpp"

namespace plenwarth {
class DeziZidadoHandle;
class EnvCache;
}  // namespace plenwarth

namespace plenwarth::pv_standalone {

inline constexpr std::string_view kEventInboxTable = "pack_event_inbox";
inline constexpr std::string_view kModeConflictDetail =
    "独立模式与 WMS 模式同时开启，已拒绝启动独立监督任务；请在本机配置里二选一";

// "standalone|{source_type}|{device}|{camera_id}|{w}x{h}@{fps}|cap{disk_cap_gb}|
// ring{ring_hours}|seg{segment_seconds}" of the recorder's section (camera id
// empty when absent). Holds no login: a new password alone keeps the recorder.
std::string standalone_recorder_fingerprint(const DeziZidadoSection& section);

// The recorder's section: the packing-video section overlaid with its first
// effective camera, recording into that camera's folder (the root while the
// section lists no cameras); the section itself when there is no camera.
DeziZidadoSection standalone_recorder_section(const DeziZidadoSection& section);

// The listed segments that retention must keep: those whose relative name
// ("cam1/seg-….mp4") or bare file name is among the `file_names` of an index
// segment that still holds its files (not expired; open, pending_bind, bound
// or abnormal).
ProtectedSet protected_segments(const LocalIndex& index, const std::vector<SegmentFile>& listed);

// The `file_names` of the index segments that still hold their files.
using HeldNames = std::set<std::string, std::less<>>;
HeldNames held_file_names(const LocalIndex& index);
// The listed segments whose relative or bare file name is among `names`.
ProtectedSet protected_segments(const HeldNames& names, const std::vector<SegmentFile>& listed);

// "?hub_id=eq.{row}&started_at=gte.{now − 1 day}&started_at=lt.{now}&select=
// id,started_at,tracking_id,status&order=started_at.asc&limit=500", times with
// the offset "+00:00", values percent-encoded.
std::string window_query(std::string_view hub_row_id, UtcTime now);

// Attaches each usable window row (a non-empty text id, a readable RFC 3339
// started_at) to the first index segment without a window whose start lies
// less than 3 whole seconds (cut towards zero) from the window's; a pending
// segment takes a window's non-empty tracking id and becomes bound. Rows
// that are not an array change nothing. Returns how many attached.
std::size_t attach_windows(LocalIndex& index, const nlohmann::json& rows);

// What the supervisor calls of its neighbours; the station's set is made by
// station_standalone_deps (packvideo/station.hpp), tests put their own.
struct StandaloneDeps {
    std::shared_ptr<Clock> clock = system_clock();
    ConfigPort config;
    // The packing-video handle the recorder reports through.
    std::shared_ptr<DeziZidadoHandle> handle;
    // Starts a recorder for a section on the handle, and stops one with the
    // confirmed stop (true when its capture is confirmed gone): the
    // packing-video supervisor's own seams.
    decltype(SupervisorDeps::start_recorder) start_recorder;
    decltype(SupervisorDeps::stop_confirmed) stop_confirmed;
    // The environment snapshot cache of the heartbeat (null: the process's).
    EnvCache* env = nullptr;
    // The standalone data directory (empty: StandaloneSection::data_dir(),
    // computed each round).
    std::filesystem::path data_dir;
    // Starts the LAN retrieval listener for the data directory and port; the
    // first enabled round calls it once, and the supervisor keeps what it
    // gives for the rest of its life. Empty: no listener.
    std::function<std::shared_ptr<void>(const std::filesystem::path& data_dir, std::uint16_t port)>
        start_lan_listener;
    // Limits of the command executor (the video tool's run time, the free
    // space reserve). The copies' total is set each pass from disk_cap_gb.
    ExecOptions exec;
    // Time-out of one request to the data service.
    std::chrono::milliseconds request_timeout = kSaRequestTimeout;
};

// The copies' total: a quarter of the recorder's disk cap (a cap of 0 GB
// counting as 1).
std::uint64_t copies_cap_bytes(std::uint64_t disk_cap_gb);

class StandaloneSupervisor {
public:
    static constexpr std::chrono::seconds kRoundPause{5};
    static constexpr std::chrono::seconds kCloudPeriod{30};
    // Longest event upload of one cloud part; the rest waits for the next.
    static constexpr std::chrono::seconds kFlushBudget{20};
    // Acknowledged events are dropped from the outbox file this many at a time.
    static constexpr std::size_t kAckBatch = 50;
    // Refused uploads after which an event is set aside: tried after all
    // others, so a service that always refuses it holds none of them back.
    // A failed exchange, a time-out or a service that cannot serve counts none.
    static constexpr std::uint32_t kSetAsideAttempts = 5;

    explicit StandaloneSupervisor(StandaloneDeps deps);
    // Asks a running recorder to stop (run() ends it with the confirmed stop);
    // asks a running cloud part to stop and waits for its end.
    ~StandaloneSupervisor();
    StandaloneSupervisor(const StandaloneSupervisor&) = delete;
    StandaloneSupervisor& operator=(const StandaloneSupervisor&) = delete;

    // One round, without its pause.
    void round();
    // Rounds with their 5 s pauses until `stop`; then the end of a running
    // cloud part (a tool it runs is killed, the rest of its pass skipped)
    // and the recorder's confirmed stop.
    void run(std::stop_token stop);
    // Waits at most `timeout` (real time) for a running cloud part to end;
    // true when none runs.
    bool wait_cloud_idle(std::chrono::nanoseconds timeout) const;

    // Views for tests and diagnostics.
    std::optional<std::string> recorder_fingerprint() const;
    const std::optional<LocalIndex>& index() const { return index_; }
    const std::optional<Outbox>& outbox() const { return outbox_; }
    const HeartbeatState& heartbeat() const { return heartbeat_; }
    bool listener_started() const { return listener_started_; }
    // Waits at most `timeout` (real time) for the recorder's task to end;
    // true when it has, or when there is none.
    bool wait_recorder_ended(std::chrono::nanoseconds timeout) const;

private:
    struct Recorder {
        std::string fingerprint;
        std::filesystem::path folder;
        StoppableTask task;
    };

    StandaloneDeps deps_;
    std::optional<Recorder> recorder_;
    // Loaded by the first enabled round; then the cloud part's.
    std::optional<LocalIndex> index_;
    std::optional<Outbox> outbox_;
    MonoTime last_cloud_;  // the local part's: when the last cloud part started
    HeartbeatState heartbeat_;
    bool recovery_done_ = false;
    bool listener_started_ = false;
    std::shared_ptr<void> lan_listener_;
    bool leftovers_swept_ = false;
    // When leftovers are swept once more: a cut that a stop ended shortly
    // before this start was too young to go at the first sweep.
    std::optional<MonoTime> sweep_again_at_;
    bool conflict_reported_ = false;
    // The cloud part's: when the heartbeat last ran; whether the rows left
    // "fetching" (by an earlier run, or by a pass that a stop ended) were
    // taken up again.
    MonoTime last_heartbeat_{};
    bool fetching_resumed_ = false;
    std::optional<std::string> unusable_reported_;  // the coordinates last refused
    mutable std::mutex held_mutex_;
    HeldNames held_;       // guarded by held_mutex_: the files retention keeps
    StoppableTask cloud_;  // the running (or last) cloud part

    std::filesystem::path data_dir() const;
    void stop_recorder(std::string_view reason, const HubConfig& config);
    void keep_recorder(const HubConfig& config);
    void recover(const HubConfig& config, const std::filesystem::path& dir, UtcTime now);
    void pairing_cache(const HubConfig& config, const std::filesystem::path& dir, UtcTime now);
    void retention(const HubConfig& config, UtcTime now);
    void publish_held_names();
    void finish_cloud_part();
    void cloud_part(const HubConfig& config, const std::filesystem::path& dir,
                    std::stop_token stop);
    void heartbeat(const SaClient& client, const HubConfig& config);
    // Called during a long cloud part (between the pass's rows and tool
    // runs): publishes the kept file names for retention, and the heartbeat
    // every cloud period, so it does not wait for the pass.
    void keep_up(const SaClient& client, const HubConfig& config);
    void flush_outbox(const SaClient& client);
};

}  // namespace plenwarth::pv_standalone

#pragma once
// The standalone supervisor: the one long-running task of standalone mode.
// Every 5 s it reads the configuration and, while the [standalone] section is
// enabled (and the packing-video section is not), keeps the recorder running
// with the packing-video settings, closes the index segments a crash left
// open (once), keeps the pairing-code cache current, applies segment
// retention and expires retrieval copies. At most every 30 s, when the
// section names a data service and its key, a cloud part follows: the
// heartbeat throttle, the upload of queued hub events, the pairing stamp and
// binding adoption while unbound, the heartbeat, the attachment of cloud
// packing windows to index segments and one command intake pass.
//
// A slow or failing data service holds nothing else: the event upload ends
// at the first time-out, failed exchange or 5xx answer and after
// kFlushBudget, acknowledging as it goes and logging one warning per pass;
// during the intake pass (between its rows and the video tool's runs) the
// recorder, retention and the copies' expiry keep their 5 s rhythm and the
// heartbeat its 30 s one.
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
// Thread safety: driven by one thread (`run`, or a test calling `round`).
// The index and the outbox are the supervisor's alone.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/stoppable_task.hpp"
#include "config/camera_secrets.hpp"
#include "config/config.hpp"
#include "logging/logging.hpp"
#include "packvideo/cloud/segment_sync.hpp"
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
inline constexpr std::string_view kWindowsTable = "pack_video_windows";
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

    explicit StandaloneSupervisor(StandaloneDeps deps);
    // Asks a running recorder to stop (run() ends it with the confirmed stop).
    ~StandaloneSupervisor();
    StandaloneSupervisor(const StandaloneSupervisor&) = delete;
    StandaloneSupervisor& operator=(const StandaloneSupervisor&) = delete;

    // One round, without its pause.
    void round();
    // Rounds with their 5 s pauses until `stop`; then the recorder's
    // confirmed stop.
    void run(std::stop_token stop);

    // Views for tests and diagnostics.
    std::optional<std::string> recorder_fingerprint() const;
    const std::optional<LocalIndex>& index() const { return index_; }
    const std::optional<Outbox>& outbox() const { return outbox_; }
    const HeartbeatState& heartbeat() const { return heartbeat_; }
    bool listener_started() const { return listener_started_; }

private:
    struct Recorder {
        std::string fingerprint;
        std::filesystem::path folder;
        StoppableTask task;
    };

    StandaloneDeps deps_;
    std::optional<Recorder> recorder_;
    std::optional<LocalIndex> index_;
    std::optional<Outbox> outbox_;
    MonoTime last_cloud_;
    HeartbeatState heartbeat_;
    bool recovery_done_ = false;
    bool listener_started_ = false;
    std::shared_ptr<void> lan_listener_;
    bool leftovers_swept_ = false;
    bool conflict_reported_ = false;
    // While a cloud part runs: when the local work and the heartbeat last ran.
    MonoTime last_local_{};
    MonoTime last_heartbeat_{};
    std::optional<std::string> unusable_reported_;  // the coordinates last refused

    std::filesystem::path data_dir() const;
    void stop_recorder(std::string_view reason, const HubConfig& config);
    void keep_recorder(const HubConfig& config);
    void recover(const HubConfig& config, const std::filesystem::path& dir, UtcTime now);
    void pairing_cache(const HubConfig& config, const std::filesystem::path& dir, UtcTime now);
    void retention(const HubConfig& config, UtcTime now);
    void cloud_part(const HubConfig& config, const std::filesystem::path& dir);
    void heartbeat(const SaClient& client, const HubConfig& config);
    // Called during a long cloud part (between the pass's rows and tool
    // runs): the recorder, retention and the copies' expiry every round
    // pause, the heartbeat every cloud period, so none waits for the pass.
    void keep_up(const SaClient& client, const HubConfig& config, const std::filesystem::path& dir);
    void flush_outbox(const SaClient& client);
};

}  // namespace plenwarth::pv_standalone

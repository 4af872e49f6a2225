#pragma once
// The one self-update object of the process: its shared fields, the pending
// install that the window shows while an update is downloaded, waits or is
// installed, and the "update-progress" event.
//
// Thread-safe. Each field has its own lock, taken for a copy or a short
// change, never held together with another one or across a wait; events are
// sent with no lock held.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/broadcast.hpp"
#include "base/clock.hpp"
#include "base/json_access.hpp"
#include "base/locked.hpp"
#include "base/result.hpp"
#include "state/hub_event.hpp"
#include "upgrade/release_updater.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::updater {

class SilentInstallExecutor;
enum class InstallOutcome;

// What the updater needs of the desktop shell. The shell implements it; tests
// record what it is asked.
class UpdaterApp {
public:
    virtual ~UpdaterApp() = default;
    // Sends a named event to the window (fails when there is none yet, or it
    // cannot be delivered).
    virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // Runs `program` in place of this process with the start arguments (same
    // pid; port and instance lock released). Returns only on failure, with
    // the reason.
    virtual std::string restart_into(const std::filesystem::path& program) = 0;
};

// The pending installation as the window sees it.
struct PendingSnapshot {
    std::string version;
    std::string phase;                 // "downloading", "installing" or "postponed"
    std::uint64_t seconds_left = 0;    // until a postponed step is tried again
    std::uint32_t postpones_left = 0;  // postponements still allowed
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> total_bytes;    // announced package size
    std::optional<std::string> postpone_reason;  // "print_busy", "awaiting_confirm", ...
    std::optional<std::int64_t> resume_at;       // Unix seconds

    bool operator==(const PendingSnapshot&) const = default;
};

// The window's compact record: "version", "phase", "secondsLeft",
// "postponesLeft", "downloadedBytes", "totalBytes", "postponeReason",
// "resumeAt", every key present.
nlohmann::ordered_json pending_snapshot_json(const PendingSnapshot& snapshot);

// A downloaded, verified package waiting to be installed. The package stays
// in its file; the installation hashes it again before unpacking.
struct PendingInstall {
    PendingSnapshot snapshot;
    std::string version;
    std::optional<std::string> notes;
    std::filesystem::path package;  // the verified package file
    std::string sha256;             // its digest, lower-case hex
    std::uint64_t size = 0;
};

// The answer of an update check, as the window shows it.
struct CheckResult {
    bool available = false;
    std::string current_version;  // the running version
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<std::string> published_at;  // "2025-03-01 8:05:00.0 +00:00:00"
    bool operator==(const CheckResult&) const = default;
};

// The health facts of the last confirmation attempt.
struct HealthCheck {
    bool config_ok = false;
    bool local_service_ok = false;
    bool cloud_ok = false;
    bool operator==(const HealthCheck&) const = default;
};

class UpdaterService {
public:
    UpdaterService(std::shared_ptr<UpdaterApp> app, std::shared_ptr<HubState> hub,
                   std::shared_ptr<const Clock> clock, upgrade::UpdateSettings settings);

    const std::shared_ptr<UpdaterApp> app;
    const std::shared_ptr<HubState> hub;
    const std::shared_ptr<const Clock> clock;
    const MonoTime started_at;  // taken at creation

    Guarded<std::optional<MonoTime>> last_print_activity;
    Locked<upgrade::UpdateSettings> settings;
    // Download-and-install attempts; an attempt whose number is no longer the
    // counter's stops as superseded.
    std::atomic<std::uint64_t> install_generation{0};
    Guarded<std::optional<CheckResult>> last_check;  // the last successful check's answer
    Guarded<std::optional<HealthCheck>> last_health;
    std::atomic<bool> ui_ready{false};
    std::atomic<bool> health_settled{false};
    // The installer back end, set at start-up.
    std::shared_ptr<SilentInstallExecutor> executor;

    // Asks the application's release manifest for a newer version and
    // records the answer (last_check, update-state.json, tray). Errors:
    // "更新服务没准备好：{}", "检查更新失败，请确认网络通畅后重试。（{}）".
    Result<std::optional<upgrade::ReleaseUpdate>> do_check();
    // Downloads and proves `update`'s package into <data>/updates/, counting
    // every piece with on_download_progress; the verified package, to be
    // held with store_pending_install. The error is the download's text.
    Result<PendingInstall> download_update(const upgrade::ReleaseUpdate& update);
    // Installs the held package for attempt `generation` and restarts into
    // the new release; returns only when it did not (install.hpp).
    InstallOutcome install_pending_inner_ex(std::uint64_t generation, bool auto_postpone,
                                            bool record_auto);
    // Confirms the running pending version once the window is ready, 45 s
    // have passed and the self check is good (launch.hpp).
    void try_confirm_health();

    // The two pending slots: a held installation hides the progress snapshot
    // from every operation below. Each slot remembers the attempt (the
    // install_generation value) that filled it.

    // Replaces the held installation's snapshot when the same attempt holds
    // it; without one, fills the progress slot with `snapshot` for attempt
    // `generation`. An older attempt's snapshot is dropped; a newer attempt's
    // drops the held installation first.
    void set_pending_snapshot(PendingSnapshot snapshot, std::uint64_t generation);
    // Applies `change` to the snapshot found (installation first), if any.
    void update_pending_snapshot(const std::function<void(PendingSnapshot&)>& change);
    // A copy of the snapshot found, or nothing.
    std::optional<PendingSnapshot> pending_snapshot() const;
    // Holds `install` for attempt `generation`, replacing any held one.
    void store_pending_install(PendingInstall install, std::uint64_t generation);
    // Takes the held installation out of its slot.
    std::optional<PendingInstall> take_pending_install();
    // Empties both slots.
    void clear_pending();
    // Empties the slots that attempt `generation` filled, leaving a newer
    // attempt's alone.
    void clear_pending_if(std::uint64_t generation);

    // A chunk of `chunk` bytes of `version` arrived (`content_length`: the
    // size the server announced). Counts it in the snapshot found and sends
    // "update-progress" {"downloadedBytes","percent","totalBytes","version"}.
    void on_download_progress(std::string_view version, std::uint64_t chunk,
                              std::optional<std::uint64_t> content_length);

    // Whether the station is printing: a completed job on the event bus in
    // the last 120 s, a print line of hub.log from the last 120 s, or a job
    // of hub.log's last 300 lines started (within 600 s) and not ended.
    bool print_busy() const;

private:
    struct HeldInstall {
        PendingInstall install;
        std::uint64_t generation;
    };
    struct HeldSnapshot {
        PendingSnapshot snapshot;
        std::uint64_t generation;
    };
    mutable std::mutex install_mutex_;
    std::optional<HeldInstall> pending_install_;  // guarded by install_mutex_
    mutable std::mutex progress_mutex_;
    std::optional<HeldSnapshot> progress_snapshot_;  // guarded by progress_mutex_
};

// Records the time of every "print.job_completed" event of `events` in
// `service.last_print_activity` until the bus closes or `stop` is requested;
// events lost to a lagging receiver are not counted.
void watch_print_activity(UpdaterService& service, BroadcastReceiver<HubEvent> events,
                          std::stop_token stop);

}  // namespace plenwarth::updater

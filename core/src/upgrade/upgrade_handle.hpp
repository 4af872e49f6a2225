#pragma once
// The hand-over between the cloud side's remote upgrade command poll and the
// updater side that carries the commands out. The two sides never call each
// other: the poll submits a validated command into a one-slot mailbox and
// wakes the updater; the updater advances the status the window shows.
//
// One handle per process, made empty with the station state; nothing of it is
// kept across a restart. Thread-safe: each field has its own mutex, held only
// for a copy or a replacement; submit_execution() takes the status mutex
// while it holds the mailbox mutex, and nothing takes them the other way.
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/notify.hpp"

namespace plenwarth {

class Clock;

// One validated command handed to the updater side.
struct UpgradeExecutionRequest {
    std::string command_id;
    std::string kind;  // "upgrade" or "rollback"; anything but "rollback" upgrades
    std::string target_version;
    std::string origin;                     // who issued it, as the cloud says
    std::optional<std::string> hub_row_id;  // the target that delivered it: receipts go there
    bool force = false;                     // carried along, not read by the execution

    bool operator==(const UpgradeExecutionRequest&) const = default;
};

// The remote upgrade in progress, as the window shows it.
struct RemoteUpgradeStatus {
    std::string command_id;
    std::string kind;
    std::string target_version;
    std::string origin;
    std::string stage;                  // "acked", "installing", "downloading", "failed", ...
    std::optional<std::string> detail;  // a reason code qualifying the stage

    bool operator==(const RemoteUpgradeStatus&) const = default;
};

// The status's compact JSON form, keys in the order "command_id", "kind",
// "target_version", "origin", "stage", "detail" (null when there is none).
std::string remote_status_json(const RemoteUpgradeStatus& status);

// The release manifest the command poll validates against when the updater
// has set none: <download base>/downloads/hub/latest.json.
std::string default_hub_manifest_url();

struct UpgradeHandle {
    static std::shared_ptr<UpgradeHandle> create() { return std::make_shared<UpgradeHandle>(); }

    // Makes the remote upgrade poll run a round at once.
    void request_poll() { poll_wake.notify(); }
    // A poll asked for by another moment than a "hub.upgrade" signal: `line`
    // names it in the poll's log ("" writes none).
    void request_poll(std::string_view line) { poll_wake.notify(line); }
    // Awaited by the remote upgrade poll (raced against its round timer).
    Notify poll_wake;
    // Wakes the updater's execution task; raised by an accepted submission.
    Notify execution_notify;

    // Puts `request` into the empty mailbox, makes it the current status with
    // stage "acked" and wakes the updater; false (the request dropped,
    // nothing changed) when the mailbox already holds one.
    bool submit_execution(UpgradeExecutionRequest request);
    // Empties the mailbox, returning what it held.
    std::optional<UpgradeExecutionRequest> take_execution();
    // The updater side's wait: the next request, in the order accepted;
    // nothing once `stop` is requested.
    std::optional<UpgradeExecutionRequest> await_execution(const Clock& clock,
                                                           std::stop_token stop);

    // A copy of the current status.
    std::optional<RemoteUpgradeStatus> current() const;
    // Replaces the current status.
    void set_current(RemoteUpgradeStatus status);
    // When the current status is `command_id`'s: sets its stage and replaces
    // its detail (none clears it). Otherwise nothing.
    void update_current_stage(const std::string& command_id, std::string stage,
                              std::optional<std::string> detail);
    // When the current status is `command_id`'s, removes it.
    void clear_current_if(const std::string& command_id);

    // The manifest address set by the updater, else default_hub_manifest_url().
    std::string manifest_endpoint() const;
    void set_manifest_endpoint(std::string url);

private:
    mutable std::mutex mailbox_mutex_;
    std::optional<UpgradeExecutionRequest> pending_execution_;  // guarded by mailbox_mutex_
    mutable std::mutex status_mutex_;
    std::optional<RemoteUpgradeStatus> current_status_;  // guarded by status_mutex_
    mutable std::mutex manifest_mutex_;
    std::optional<std::string> manifest_url_;  // guarded by manifest_mutex_
};

}  // namespace plenwarth

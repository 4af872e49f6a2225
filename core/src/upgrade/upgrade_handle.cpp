/*
 * Carries one upgrade request at a time from the command poll to the updater, together with the
 * status shown for it and the manifest address in use. submit_execution() stores the request and
 * its "acked" status as one step, and await_execution() hands the request out once. Later status
 * changes name a command id and are dropped when another command has become current.
 */
#include "upgrade/upgrade_handle.hpp"

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "base/stop_wait.hpp"
#include "upgrade/download_base.hpp"

namespace plenwarth {

std::string remote_status_json(const RemoteUpgradeStatus& status) {
    nlohmann::ordered_json j;
    j["command_id"] = status.command_id;
    j["kind"] = status.kind;
    j["target_version"] = status.target_version;
    j["origin"] = status.origin;
    j["stage"] = status.stage;
    // An absent detail is written as null, so the key is present either way.
    j["detail"] = status.detail ? nlohmann::ordered_json(*status.detail) : nullptr;
    // Cloud texts that are not UTF-8 come out with U+FFFD rather than failing.
    return json_access::compact_text(j);
}

std::string default_hub_manifest_url() {
    return upgrade::download_base() + std::string(upgrade::kHubManifestPath);
}

bool UpgradeHandle::submit_execution(UpgradeExecutionRequest request) {
    {
        std::lock_guard lock(mailbox_mutex_);
        // Refusing before set_current() keeps the status of the request that is still waiting.
        if (pending_execution_) return false;
        // Set while mailbox_mutex_ is held: take_execution() cannot return the request before
        // "acked" is in place, so this cannot overwrite a stage the updater sets after taking it.
        set_current(RemoteUpgradeStatus{.command_id = request.command_id,
                                        .kind = request.kind,
                                        .target_version = request.target_version,
                                        .origin = request.origin,
                                        .stage = "acked",
                                        .detail = std::nullopt});
        pending_execution_ = std::move(request);
    }
    execution_notify.notify();
    return true;
}

std::optional<UpgradeExecutionRequest> UpgradeHandle::take_execution() {
    std::lock_guard lock(mailbox_mutex_);
    // The exchange leaves the slot disengaged. A plain move would leave it engaged with a
    // moved-from request, and submit_execution() would go on refusing.
    return std::exchange(pending_execution_, std::nullopt);
}

std::optional<UpgradeExecutionRequest> UpgradeHandle::await_execution(const Clock& clock,
                                                                      std::stop_token stop) {
    // Each pass ends on a wake-up, a stop or a day's timer; the mailbox is
    // looked into after each.
    while (!stop.stop_requested()) {
        // Looked at before the first wait, so a request submitted before this call is returned at
        // once.
        if (auto request = take_execution()) return request;
        if (wait_timer_or_wake(clock, std::chrono::hours(24), &execution_notify, stop) ==
            WaitEnd::Stopped)
            break;
    }
    return std::nullopt;
}

std::optional<RemoteUpgradeStatus> UpgradeHandle::current() const {
    std::lock_guard lock(status_mutex_);
    return current_status_;
}

void UpgradeHandle::set_current(RemoteUpgradeStatus status) {
    std::lock_guard lock(status_mutex_);
    current_status_ = std::move(status);
}

void UpgradeHandle::update_current_stage(const std::string& command_id, std::string stage,
                                         std::optional<std::string> detail) {
    std::lock_guard lock(status_mutex_);
    // A late "failed" for command "a" must not land on command "b" that has since replaced it.
    if (!current_status_ || current_status_->command_id != command_id) return;
    current_status_->stage = std::move(stage);
    current_status_->detail = std::move(detail);
}

void UpgradeHandle::clear_current_if(const std::string& command_id) {
    std::lock_guard lock(status_mutex_);
    if (current_status_ && current_status_->command_id == command_id) current_status_.reset();
}

std::string UpgradeHandle::manifest_endpoint() const {
    {
        std::lock_guard lock(manifest_mutex_);
        if (manifest_url_) return *manifest_url_;
    }
    // Worked out anew on each call and never stored, so manifest_url_ stays empty until the
    // updater sets it.
    return default_hub_manifest_url();
}

void UpgradeHandle::set_manifest_endpoint(std::string url) {
    std::lock_guard lock(manifest_mutex_);
    manifest_url_ = std::move(url);
}

}  // namespace plenwarth

/*
 * Runs remote commands one after another on the calling thread. remote_upgrade_task blocks on the
 * hand-over, and execute_remote picks the rollback or the upgrade path by the request's kind. Both
 * paths report through one receipt callback bound to the command id and hub row, and a failing
 * path ends with clear_current_if for its own command. An upgrade finishes with the package held
 * in the service under its attempt number, while a successful rollback replaces the process.
 */
#include "updater/remote.hpp"

#include <spdlog/spdlog.h>

#include "base/log_field.hpp"
#include "cloudsync/upgrade_poll_task.hpp"
#include "state/hub_state.hpp"
#include "updater/rollback.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {

using nlohmann::json;

namespace {

void execute_upgrade(UpdaterService& service, InstallSide& install,
                     const UpgradeExecutionRequest& request, UpgradeHandle& handle,
                     const std::function<void(const std::string&, json)>& receipt) {
    const std::string& target = request.target_version;
    auto checked = install.do_check();
    if (!checked) {
        receipt("failed", {{"error", checked.error()}, {"reason_code", "check_failed"}});
        handle.clear_current_if(request.command_id);
        return;
    }
    // No newer version and a different version end the same way: a command for 1.4.0 while the
    // manifest offers 1.5.0 fails here, before anything is downloaded.
    if (!*checked || (*checked)->version != target) {
        receipt("failed", {{"reason_code", "manifest_moved"}, {"target_version", target}});
        handle.clear_current_if(request.command_id);
        return;
    }
    // The pre-increment yields the new number, so a counter at 4 gives attempt 5, and both the
    // snapshot and the package carry 5. The snapshot must be set before the download, because
    // progress is counted only into an existing one.
    const std::uint64_t generation = ++service.install_generation;
    service.set_pending_snapshot({.version = target, .phase = "downloading"}, generation);
    auto package =
        install.download(**checked, [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
            service.on_download_progress(target, chunk, total);
        });
    if (!package) {
        spdlog::error("远程升级下载失败: {}", log_field(package.error(), 400));
        receipt("failed", {{"fail_detail", package.error()}, {"reason_code", "download_failed"}});
        service.clear_pending();
        handle.clear_current_if(request.command_id);
        return;
    }
    package->snapshot = {.version = target, .phase = "downloading"};
    // The package is stored first because a held installation hides the progress slot. In the
    // reverse order the change to "postponed" would land in the hidden snapshot and the window
    // would keep seeing "downloading".
    service.store_pending_install(std::move(*package), generation);
    service.update_pending_snapshot([](PendingSnapshot& s) {
        s.phase = "postponed";
        s.postpone_reason = kManualInstallRequired;
        s.resume_at.reset();
    });
    receipt("downloading", {{"downloaded", true},
                            {"reason_code", kManualInstallRequired},
                            {"target_version", target}});
    handle.update_current_stage(request.command_id, "downloading", kManualInstallRequired);
}

void execute_rollback(InstallSide& install, const UpgradeExecutionRequest& request,
                      UpgradeHandle& handle,
                      const std::function<void(const std::string&, json)>& receipt) {
    const std::string& target = request.target_version;
    receipt("installing", {{"kind", "rollback"}, {"target_version", target}});
    const RollbackInfo info = rollback_info();
    // A backup with no recorded version is refused too, since an empty optional never equals the
    // target.
    if (!info.available || info.version != target) {
        receipt("failed", {{"reason_code", "rollback_target_mismatch"}});
        handle.clear_current_if(request.command_id);
        return;
    }
    // Recorded before the rollback starts, because after a successful restart no later line of
    // this function runs.
    upgrade::with_state([&](upgrade::UpdateState& s) {
        s.pending_command_id = request.command_id;
        s.pending_origin = request.origin;
    });
    // Returns only when the restored program did not start.
    const Status started =
        install.rollback([] { spdlog::info("远程回滚已启动，退出当前进程完成回滚"); });
    if (started) return;
    receipt("failed", {{"error", started.error()}, {"reason_code", "rollback_failed"}});
    handle.clear_current_if(request.command_id);
}

}  // namespace

void execute_remote(UpdaterService& service, InstallSide& install,
                    const UpgradeExecutionRequest& request) {
    UpgradeHandle& handle = *service.hub->upgrade_handle;
    auto receipt = [&](const std::string& stage, json detail) {
        upgrade::enqueue_receipt(service.hub, request.command_id, stage, std::move(detail),
                                 request.hub_row_id);
    };
    if (request.kind == "rollback")
        execute_rollback(install, request, handle, receipt);
    else
        execute_upgrade(service, install, request, handle, receipt);
}

void remote_upgrade_task(UpdaterService& service, InstallSide& install, std::stop_token stop) {
    UpgradeHandle& handle = *service.hub->upgrade_handle;
    while (!stop.stop_requested()) {
        // An empty result ends the task. Stop is looked at between requests, so a request already
        // taken is run to its end.
        auto request = handle.await_execution(*service.clock, stop);
        if (!request) return;
        execute_remote(service, install, *request);
    }
}

}  // namespace plenwarth::updater

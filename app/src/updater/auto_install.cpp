/*
 * Runs update attempts: a timer that checks repeatedly and may start an automatic install, and an
 * install on request. An attempt takes its number by incrementing install_generation, and once a
 * newer number exists it gives up at its next check. Progress is published through the service's
 * pending snapshot. The downloaded package is stored in the service before
 * install_pending_inner_ex is called, which gets the same number.
 */
#include "updater/auto_install.hpp"

#include <spdlog/spdlog.h>

#include "base/stop_wait.hpp"
#include "updater/install.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {

namespace {

PendingSnapshot downloading(const std::string& version) {
    return PendingSnapshot{.version = version, .phase = "downloading"};
}

bool superseded(const UpdaterService& service, std::uint64_t generation) {
    return service.install_generation.load() != generation;
}

}  // namespace

std::optional<std::thread> scheduled_check(const std::shared_ptr<UpdaterService>& service) {
    // Settings are read once before the check, so a change made while it runs counts from the next
    // check.
    const upgrade::UpdateSettings settings = service->settings.snapshot();
    const bool full_auto = settings.auto_update;
    const bool confirm = settings.confirm_before_install;
    auto found = service->do_check();
    if (!found) {
        spdlog::warn("定时检查更新失败: {}", found.error());
        return std::nullopt;
    }
    if (!*found) {
        spdlog::debug("定时检查更新：已是最新版本");
        return std::nullopt;
    }
    const upgrade::ReleaseUpdate update = **found;
    nlohmann::ordered_json payload;
    payload["notes"] = json_access::or_null<nlohmann::ordered_json>(update.notes);
    payload["version"] = update.version;
    // The result is dropped on purpose: with no window attached emit fails, and the attempt still
    // goes on.
    if (service->app) (void)service->app->emit("update-available", payload);
    if (!full_auto) {
        spdlog::info("发现新版本 v{}，全自动升级已关闭，等用户手动更新", update.version);
        return std::nullopt;
    }
    // Just the exact version that was held back is skipped, so a later release installs
    // automatically again. The page has already been told of this one by the event above.
    if (upgrade::UpdateState::load().held_back_version == update.version) {
        spdlog::info("新版本 v{} 曾健康检查未过并已回滚，不再自动安装，等用户手动更新",
                     update.version);
        return std::nullopt;
    }
    // The number is taken after the early returns, so a check that starts no install leaves a
    // running attempt undisturbed.
    const std::uint64_t generation = ++service->install_generation;
    // The captures are copies and the shared_ptr keeps the service alive, since run_check_timer
    // detaches this thread.
    return std::thread([service, update, generation, confirm] {
        auto_install_flow(*service, update, generation, confirm);
    });
}

void auto_install_flow(UpdaterService& service, const upgrade::ReleaseUpdate& update,
                       std::uint64_t generation, bool confirm) {
    const std::string& v = update.version;
    if (confirm) {
        // A version already waiting for confirmation is not downloaded again at each check; a
        // different version goes on.
        const auto held = service.pending_snapshot();
        if (held && held->version == v && held->postpone_reason == "awaiting_confirm") return;
    }
    service.set_pending_snapshot(downloading(v), generation);
    auto package = service.download_update(update);
    if (!package) {
        spdlog::error("自动更新下载失败: {}", package.error());
        service.clear_pending_if(generation);
        return;
    }
    if (superseded(service, generation)) {
        service.clear_pending_if(generation);
        return;
    }
    package->snapshot = downloading(v);
    service.store_pending_install(std::move(*package), generation);
    // With confirmation on, the thread ends here with the package stored. The "awaiting_confirm"
    // reason set below is what the early return at the top looks for.
    if (confirm) {
        service.update_pending_snapshot([](PendingSnapshot& s) {
            s.phase = "postponed";
            s.postpone_reason = "awaiting_confirm";
            s.seconds_left = 0;
            s.postpones_left = 0;
            s.resume_at.reset();
        });
        spdlog::info("新版本 v{} 已下载，停在等确认态（安装前确认已开）", v);
        return;
    }
    service.update_pending_snapshot([](PendingSnapshot& s) {
        s.phase = "installing";
        s.seconds_left = 0;
        s.postpones_left = 0;
    });
    for (unsigned n = 1; n <= kPrintRetries; ++n) {
        if (superseded(service, generation)) {
            service.clear_pending_if(generation);
            return;
        }
        const InstallOutcome outcome = service.install_pending_inner_ex(generation, true, true);
        // Only Deferred, the print-busy outcome, is retried; a failed or superseded install ends
        // the attempt here.
        if (outcome != InstallOutcome::Deferred) return;
        spdlog::info("全自动更新 v{}：打印忙，第 {} 次推迟 5 分钟后重试", v, n);
        // The wait is cut into kSupersedeStep slices so that a newer attempt stops this one after
        // about one slice, not after the whole wait.
        for (auto waited = std::chrono::seconds{0}; waited < kPrintRetryWait;
             waited += kSupersedeStep) {
            service.clock->sleep_for(kSupersedeStep);
            if (superseded(service, generation)) {
                service.clear_pending_if(generation);
                return;
            }
        }
    }
    spdlog::warn("全自动更新 v{}：打印忙重试 {} 次仍未空闲，本轮放弃（下次定时检查再试）", v,
                 kPrintRetries);
    service.clear_pending_if(generation);
}

void run_check_timer(const std::shared_ptr<UpdaterService>& service, std::stop_token stop) {
    if (!sleep_for(*service->clock, kFirstCheckDelay, stop)) return;
    while (!stop.stop_requested()) {
        // The check runs on this thread, but the download and the print-busy waits run on the
        // detached one, so they do not delay the next check.
        if (auto attempt = scheduled_check(service)) attempt->detach();
        if (!sleep_for(*service->clock, kCheckInterval, stop)) return;
    }
}

Result<std::string> download_and_install_update(UpdaterService& service) {
    // Taken before the check, unlike in scheduled_check, so a request supersedes a running
    // automatic attempt even if it then finds no new version.
    const std::uint64_t generation = ++service.install_generation;
    auto found = service.do_check();
    if (!found) return fail(found.error());
    if (!*found) return fail("现在已经是最新版本了");
    const upgrade::ReleaseUpdate update = **found;
    if (service.print_busy()) {
        postpone_for_printing(service, update.version, generation);
        // "deferred" and "superseded" are returned as values, not errors; the error side carries
        // text for the user.
        return std::string("deferred");
    }
    service.set_pending_snapshot(downloading(update.version), generation);
    auto package = service.download_update(update);
    if (!package) {
        // This attempt's own "downloading" snapshot would otherwise stay for ever.
        service.clear_pending_if(generation);
        return fail(fmt::format("下载更新失败，请检查网络后重试。（{}）", package.error()));
    }
    if (superseded(service, generation)) {
        service.clear_pending_if(generation);
        return std::string("superseded");
    }
    // Asked a second time because printing may have started during the download.
    if (service.print_busy()) {
        postpone_for_printing(service, update.version, generation);
        return std::string("deferred");
    }
    package->snapshot = PendingSnapshot{.version = update.version, .phase = "installing"};
    service.store_pending_install(std::move(*package), generation);
    switch (service.install_pending_inner_ex(generation, false, false)) {
        case InstallOutcome::Deferred: return std::string("deferred");
        case InstallOutcome::Superseded: return std::string("superseded");
        // Leaves the switch for the general message below. RestartFailed has its own text because
        // that update is already installed and just needs the program reopened.
        case InstallOutcome::Failed: break;
        case InstallOutcome::RestartFailed:
            return fail(fmt::format("更新 v{} 已装好，但没能自动重启，请退出后重新打开应用。",
                                    update.version));
    }
    return fail("安装没有完成，详情请看下方提示或运行日志。");
}

}  // namespace plenwarth::updater

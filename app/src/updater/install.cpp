/*
 * Turns a downloaded package into the release the next start runs, and records the stages so that
 * a later launch can confirm or undo it. install_pending_inner_ex drives the sequence under the
 * install lock: generation check, print guard, taking the pending install, pending keys and
 * backup, the executor, then the restart. The pending keys are written before the executor touches
 * the installation, and report_failure takes them back if it fails. A successful restart replaces
 * this program, so the outcomes returned stand for attempts that did not get that far.
 */
#include "updater/install.hpp"

#include <spdlog/spdlog.h>

#include <system_error>
#include <utility>

#include "base/time.hpp"
#include "config/paths.hpp"
#include "diag/diag_report.hpp"
#include "updater/rollback.hpp"
#include "upgrade/download_base.hpp"
#include "upgrade/package_check.hpp"
#include "upgrade/receipts.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {

namespace fs = std::filesystem;

namespace {

// Asks the kernel which file this process runs from. An empty path stands for failure; the
// error_code overload does not throw for it.
std::filesystem::path running_executable() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

// Rounds down to the whole second, so 10.9 s becomes 10.
std::int64_t unix_seconds(const Clock& clock) {
    return std::chrono::floor<std::chrono::seconds>(clock.now()).time_since_epoch().count();
}

// Records the start of the installation of `install` (step 5 of the
// installation): the pending keys, then the backup of the running release.
void prepare_install(const PendingInstall& install, bool record_auto, const Clock& clock) {
    upgrade::refresh_rollback_cache(upgrade::download_base() +
                                    std::string(upgrade::kHubManifestPath));
    const std::string since = format_rfc3339(clock.now());
    upgrade::with_state([&](upgrade::UpdateState& s) {
        // The last confirmed version is preferred over the running one, which may itself still be
        // unconfirmed: with 1.4 last good and 1.5 running, the update counts as coming from 1.4.
        s.pending_from = s.last_good_version ? *s.last_good_version : upgrade::current_version();
        s.pending_version = install.version;
        // launch_bookkeeping counts launches of the pending version here. A count left by an
        // earlier update would bring the rollback on too soon.
        s.boot_attempts = 0;
        s.pending_since = since;
        s.pending_auto = record_auto;
        // An id left from an earlier remote command would otherwise receive the receipt for this
        // installation.
        s.pending_command_id.reset();
        s.pending_origin.reset();
        // The package's own notes come first. Those of the last check serve only if they describe
        // the same version: installing 2.0 while the check recorded 2.1 leaves no notes.
        if (install.notes)
            s.auto_updated_notes = install.notes;
        else if (s.available_version == install.version)
            s.auto_updated_notes = s.available_notes;
        else
            s.auto_updated_notes.reset();
        s.auto_updated_to.reset();
        s.last_install_failure.reset();
    });
    // The copy is made outside the state lock, which is taken only for the short save after it. A
    // failed backup does not stop the installation, and mac_backup_version then keeps its earlier
    // value.
    if (auto backed = backup_current_app(); backed) {
        std::lock_guard lock(upgrade::state_lock());
        upgrade::UpdateState s = upgrade::UpdateState::load();
        s.mac_backup_version = *backed;
        s.save();
    } else {
        spdlog::warn("备份当前 .app 失败（回滚将不可用）: {}", backed.error());
    }
}

// Step 9: the failure recorded in the state file, a receipt for a remote
// command, the diagnostic event and the window told.
void report_failure(UpdaterService& service, const std::string& version, const std::string& error,
                    std::uint64_t generation) {
    spdlog::error("安装更新 v{} 失败: {}", version, error);
    if (auto queued = diag_report::record_event(
            DiagEventInput::error("update_install", "install_failed",
                                  fmt::format("v{} 安装失败: {}", version, error)),
            "trevolan");
        !queued)
        spdlog::warn("安装失败 diag 事件入队失败（不影响业务）: {}", queued.error());
    const std::string at = format_rfc3339(service.clock->now());
    std::optional<std::string> command_id;
    upgrade::with_state([&](upgrade::UpdateState& s) {
        s.last_install_failure = upgrade::LastInstallFailure{
            .version = version, .code = "install_failed", .error = error, .at = at};
        // The pending keys are dropped only if they belong to the version that failed; those of
        // another version stay as they are.
        if (s.pending_version == version) {
            s.pending_version.reset();
            s.pending_from.reset();
            s.pending_since.reset();
            s.pending_origin.reset();
            s.boot_attempts = 0;
            s.pending_auto = false;
            // Moves the id out and empties the key in one step, so the receipt can be queued after
            // the state work and the file no longer names the command.
            command_id = std::exchange(s.pending_command_id, std::nullopt);
        }
    });
    if (command_id)
        (void)upgrade::enqueue_receipt_file(
            config_dir(), *command_id, "failed",
            {{"reason_code", "install_failed"}, {"version", version}, {"fail_detail", error}});
    nlohmann::ordered_json payload;
    payload["version"] = version;
    payload["error"] = "安装失败：" + error;
    if (service.app) (void)service.app->emit("update-install-failed", payload);
    // Tied to the generation, so a newer attempt that has stored its own install meanwhile keeps
    // it.
    service.clear_pending_if(generation);
}

}  // namespace

PluginInstallExecutor::PluginInstallExecutor()
    : PluginInstallExecutor(Options{.running_release = current_app_bundle,
                                    .trial_home = {},
                                    .clock = system_clock(),
                                    .limits = {}}) {}

PluginInstallExecutor::PluginInstallExecutor(Options options) : options_(std::move(options)) {
    // Only a missing function or clock is replaced, so a caller may supply one and leave the other
    // out. The trial home and limits are kept as given.
    if (!options_.running_release) options_.running_release = current_app_bundle;
    if (!options_.clock) options_.clock = system_clock();
}

Status PluginInstallExecutor::install(const PendingInstall& update) {
    // Installed or refused, the package has served: a later attempt downloads afresh.
    struct RemovePackage {
        const fs::path& package;
        ~RemovePackage() {
            // The error_code overload matters here: an exception leaving a destructor would end
            // the process.
            std::error_code ec;
            fs::remove(package, ec);
        }
    } remove_package{update.package};
    const auto running = options_.running_release();
    if (!running) return fail("not running from an installation");
    // The file was proved when it was downloaded; it is read again here, so
    // what is unpacked is what was proved.
    auto digest = upgrade::file_sha256_hex(update.package);
    // An unreadable file and a changed one are refused alike, with the same text, before anything
    // is unpacked.
    if (!digest || *digest != update.sha256) return fail("package digest mismatch");
    const fs::path home =
        options_.trial_home.empty() ? config_dir() / "updates" / "trial-home" : options_.trial_home;
    auto program = upgrade::install_release(*running, update.package, update.version, home,
                                            *options_.clock, options_.limits);
    if (!program) return fail(program.error());
    return {};
}

// Without an installation the answer is false, which sends the caller down the ordinary install
// path, where install reports the reason.
bool PluginInstallExecutor::installed_for_next_start(const std::string& version) const {
    const auto running = options_.running_release();
    return running && upgrade::installed_for_next_start(*running, version);
}

void postpone_for_printing(UpdaterService& service, const std::string& version,
                           std::uint64_t generation) {
    // Clearing has to come before the new snapshot is set, or it would remove the "postponed"
    // entry as well. The entry gives the wait twice, as 3600 s left and as a Unix time: at
    // 1,700,000,000 the resume time is 1,700,003,600.
    service.clear_pending_if(generation);
    service.set_pending_snapshot(PendingSnapshot{.version = version,
                                                 .phase = "postponed",
                                                 .seconds_left = 3600,
                                                 .postpones_left = 0,
                                                 .downloaded_bytes = 0,
                                                 .total_bytes = std::nullopt,
                                                 .postpone_reason = "print_busy",
                                                 .resume_at = unix_seconds(*service.clock) + 3600},
                                 generation);
}

fs::path start_program(const fs::path& executable) {
    // Two parents up from the release folder is the installation root: /opt/p/releases/2.0 gives
    // /opt/p, hence /opt/p/current/bin/plenwarth. Going through "current" is what makes a restart
    // reach the newly installed release rather than the folder this process came from.
    if (const auto release = app_bundle_of(executable))
        return release->parent_path().parent_path() / "current" / "bin" / "plenwarth";
    return executable;
}

// `auto_postpone` chooses how a print in progress is handled. `record_auto` ends up in
// pending_auto, which try_confirm_health reads after the restart to decide whether to record an
// automatic update.
InstallOutcome UpdaterService::install_pending_inner_ex(std::uint64_t generation,
                                                        bool auto_postpone, bool record_auto) {
    // A second attempt waits here; by then its generation may be stale.
    std::lock_guard one_at_a_time(install_lock());
    if (install_generation.load() != generation) {
        clear_pending_if(generation);
        return InstallOutcome::Superseded;
    }
    // Checked after the wait for the lock, as printing may have begun meanwhile, and before the
    // pending install is taken, so an automatic attempt still holds its package for the next try.
    if (print_busy()) {
        spdlog::info("安装前发现打印活动，本次自动安装取消");
        if (app) (void)app->emit("update-deferred", {{"reason", "printing"}});
        const std::int64_t now = unix_seconds(*clock);
        if (auto_postpone) {
            update_pending_snapshot([&](PendingSnapshot& s) {
                s.phase = "postponed";
                s.seconds_left = 300;
                s.postpone_reason = "print_busy";
                s.resume_at = now + 300;
            });
        } else {
            // The manual path needs a version to show as postponed. With no snapshot, or one
            // without a version, there is nothing to announce and the slots are just cleared.
            const auto held = pending_snapshot();
            if (held && !held->version.empty())
                postpone_for_printing(*this, held->version, generation);
            else
                clear_pending_if(generation);
        }
        return InstallOutcome::Deferred;
    }
    auto taken = take_pending_install();
    if (!taken) return InstallOutcome::Superseded;
    const std::string version = taken->version;
    set_pending_snapshot(PendingSnapshot{.version = version, .phase = "installing"}, generation);

    // Both signs are needed. The pending key alone could come from an attempt that ended after
    // prepare_install but before the executor finished.
    if (upgrade::UpdateState::load().pending_version == version && executor &&
        executor->installed_for_next_start(version)) {
        // Installed by an earlier attempt whose restart failed: the next start
        // runs it as a pending version (its launches counted). Installing it
        // again would fail and drop those keys; the restart is what is left.
        std::error_code ec;
        // The executor normally removes the package, but it is not called on this branch.
        fs::remove(taken->package, ec);
        spdlog::info("更新 v{} 已安装，尚未重启，重新尝试重启应用", version);
    } else {
        prepare_install(*taken, record_auto, *clock);
        spdlog::info("开始安装更新 v{}", version);
        // A station without an executor fails here like any refused installation, so the pending
        // keys just written are taken back by report_failure.
        const Status installed =
            executor ? executor->install(*taken) : Status(fail("no installer in this station"));
        if (!installed) {
            report_failure(*this, version, installed.error(), generation);
            return InstallOutcome::Failed;
        }
        spdlog::info("更新 v{} 安装完成，重启应用", version);
    }
    const std::string why =
        app ? app->restart_into(start_program(running_executable())) : "no application";
    // Still here: the new release is current, and the next start runs it
    // (still pending, so its launches are counted).
    spdlog::error("更新 v{} 已装好，但重启失败: {}", version, why);
    const std::string at = format_rfc3339(clock->now());
    // Only the failure is recorded; the pending keys stay. Another attempt at the same version can
    // then take the restart-only branch above.
    upgrade::with_state([&](upgrade::UpdateState& s) {
        s.last_install_failure = upgrade::LastInstallFailure{
            .version = version, .code = "restart_failed", .error = why, .at = at};
    });
    clear_pending_if(generation);
    return InstallOutcome::RestartFailed;
}

}  // namespace plenwarth::updater

/*
 * Turns the updater's condition into JSON for the window and offers its actions as command rows.
 * The facts come from two places: live values held by UpdaterService, and the update state file,
 * which is loaded afresh on each call. Switch changes go through change_switch, and changes to the
 * state file are made under the state lock. status_commands ties these functions to command names;
 * check, installation and rollback are async rows that hand their work to run_blocking, the others
 * are sync rows that work directly in the handler.
 */
#include "updater/status_commands.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "base/log_field.hpp"
#include "state/hub_state.hpp"
#include "updater/check.hpp"
#include "upgrade/release_updater.hpp"
#include "upgrade/update_state.hpp"
#include "upgrade/upgrade_handle.hpp"

namespace plenwarth::updater {

using commands::CommandResult;
using nlohmann::ordered_json;

namespace {

// Keeps one switch change from running between another one's copy and store.
std::mutex g_switch_mutex;

// The version can be unset: report_service_failure stores the pending version, else the available
// one, and the state may hold neither.
ordered_json failure_json(const upgrade::LastInstallFailure& f) {
    ordered_json j;
    j["version"] = json_access::or_null<nlohmann::ordered_json>(f.version);
    j["code"] = f.code;
    j["error"] = f.error;
    j["at"] = f.at;
    return j;
}

template <class F>
void change_switch(UpdaterService& service, F&& change) {
    std::lock_guard lock(g_switch_mutex);
    upgrade::UpdateSettings copy = service.settings.snapshot();
    change(copy);
    copy.save();
    service.settings.write([&](upgrade::UpdateSettings& s) { s = copy; });
}

}  // namespace

ordered_json rollback_info_json(const RollbackInfo& info) {
    ordered_json j;
    j["available"] = info.available;
    j["version"] = json_access::or_null<nlohmann::ordered_json>(info.version);
    j["reason"] = json_access::or_null<nlohmann::ordered_json>(info.reason);
    return j;
}

ordered_json update_settings_json(const upgrade::UpdateSettings& s) {
    ordered_json j;
    j["autoUpdate"] = s.auto_update;
    j["confirmBeforeInstall"] = s.confirm_before_install;
    j["settingsV"] = s.settings_v;
    return j;
}

// Builds the record from separate reads, not from one locked snapshot, so fields can stem from
// slightly different moments. The service and install side must both be set. Absent values are
// sent as null under their key instead of being left out.
ordered_json update_status(UpdaterService& service, InstallSide& install) {
    const upgrade::UpdateState state = upgrade::UpdateState::load();
    ordered_json j;
    j["currentVersion"] = upgrade::current_version();
    j["autoUpdate"] = service.settings.read([](const auto& s) { return s.auto_update; });
    // The pending install, the last check and the remote status are each read once into a local,
    // so the null test and the conversion see the same value even if a background task changes the
    // original in between.
    const auto pending = service.pending_snapshot();
    j["pendingInstall"] = pending ? pending_snapshot_json(*pending) : ordered_json(nullptr);
    const auto check = service.last_check.get();
    j["availableUpdate"] = check ? check_result_json(*check) : ordered_json(nullptr);
    j["rollback"] = rollback_info_json(rollback_info());
    j["dismissedVersion"] = json_access::or_null<nlohmann::ordered_json>(state.dismissed_version);
    j["printBusy"] = service.print_busy();
    // Loaded a second time because gathering the fields above takes time: a state change made
    // meanwhile shows in pendingHealth. The fields after this block still use the first load.
    const upgrade::UpdateState again = upgrade::UpdateState::load();
    if (!again.pending_version) {
        j["pendingHealth"] = nullptr;
    } else {
        const auto recorded = service.last_health.get();
        // The self-check runs inside this call, so the status answer waits for it; a recorded
        // result avoids that.
        const HealthCheck health = recorded ? *recorded : install.self_check();
        ordered_json h;
        h["version"] = *again.pending_version;
        h["fromVersion"] = json_access::or_null<nlohmann::ordered_json>(again.pending_from);
        h["bootAttempts"] = again.boot_attempts;
        h["configOk"] = health.config_ok;
        h["wsOk"] = health.local_service_ok;
        h["cloudOk"] = health.cloud_ok;
        j["pendingHealth"] = std::move(h);
    }
    j["autoUpdatedTo"] = json_access::or_null<nlohmann::ordered_json>(state.auto_updated_to);
    j["autoUpdatedNotes"] = json_access::or_null<nlohmann::ordered_json>(state.auto_updated_notes);
    j["autoUpdatedOrigin"] =
        json_access::or_null<nlohmann::ordered_json>(state.auto_updated_origin);
    const auto remote = service.hub->upgrade_handle->current();
    // remote_status_json gives text, which is parsed back so that it nests as an object and not as
    // a quoted string. ordered_json keeps the key order of that text. parse throws on malformed
    // JSON, so the text has to be valid.
    j["remoteUpgrade"] =
        remote ? ordered_json::parse(remote_status_json(*remote)) : ordered_json(nullptr);
    j["lastInstallFailure"] = state.last_install_failure ? failure_json(*state.last_install_failure)
                                                         : ordered_json(nullptr);
    // Why this build cannot check for updates at all (the window must not
    // call it up to date), or null.
    j["checkUnavailable"] =
        upgrade::update_pubkey() ? ordered_json(nullptr) : ordered_json("no_update_key");
    return j;
}

void set_auto_update(UpdaterService& service, bool on) {
    change_switch(service, [&](upgrade::UpdateSettings& s) { s.auto_update = on; });
    spdlog::info("全自动升级开关已设置为: {}", on);
}

void set_confirm_before_install(UpdaterService& service, bool on) {
    change_switch(service, [&](upgrade::UpdateSettings& s) { s.confirm_before_install = on; });
    spdlog::info("安装前确认已设置为: {}", on);
}

// The version is stored as given, without comparing it to the available one; log_field is applied
// to the logged text alone.
void dismiss_update_banner(const std::string& version) {
    upgrade::with_state([&](upgrade::UpdateState& s) { s.dismissed_version = version; });
    spdlog::info("用户关掉了 v{} 的更新提示横幅", log_field(version));
}

// Takes the state lock itself so that it can leave without saving when there is nothing to clear.
// The load must come after the lock, otherwise a change saved by another holder in between would
// be undone by the save here.
void clear_auto_update_notice() {
    std::lock_guard lock(upgrade::state_lock());
    upgrade::UpdateState s = upgrade::UpdateState::load();
    // One set field is enough to go on, and then all three are cleared together, so no notes or
    // origin stay behind without their version.
    if (!s.auto_updated_to && !s.auto_updated_notes && !s.auto_updated_origin) return;
    s.auto_updated_to.reset();
    s.auto_updated_notes.reset();
    s.auto_updated_origin.reset();
    s.save();
}

std::optional<std::string> take_boot_notice() {
    std::lock_guard lock(upgrade::state_lock());
    upgrade::UpdateState s = upgrade::UpdateState::load();
    // The exchange empties the field in the loaded copy and hands out the old value. With "1.4.0"
    // stored, the first call returns "1.4.0" and saves the emptied state; the second finds
    // nothing, skips the save and returns nullopt.
    std::optional<std::string> notice = std::exchange(s.rolled_back_from, std::nullopt);
    if (notice) s.save();
    return notice;
}

// Tests for printing first, then for a usable backup; both refusals return before anything is
// changed. The error text goes to the window as it stands.
Status do_rollback(UpdaterService& service, InstallSide& install) {
    if (service.print_busy())
        return std::unexpected("刚有打印任务，怕打断出纸，请等 2 分钟后再回滚。");
    const RollbackInfo info = rollback_info();
    // The fallback text covers an unavailable rollback that comes without a reason, so the window
    // gets a message either way.
    if (!info.available) return std::unexpected(info.reason.value_or("现在还不能回滚。"));
    // Raised after both refusals, so a refused rollback leaves the number alone, and before
    // install.rollback, so it is already new while the rollback runs. It stays raised if the
    // rollback then fails.
    ++service.install_generation;
    return install.rollback([] { spdlog::info("回滚已启动，退出当前进程完成回滚"); });
}

// Each row gives a command name, the contexts it needs, its arguments and the handler. Handlers
// capture the shared pointers by value, so the rows keep the service and install side alive. Rows
// are also built when the pointers are null and no handler tests them: a row that uses either
// pointer must list needs, while the rows with an empty list touch the state file or rollback
// information alone.
std::vector<commands::CommandSpec> status_commands(StatusCommandDeps deps) {
    using commands::ArgType;
    using commands::async_row;
    using commands::sync_row;
    const auto service = deps.service;
    const auto install = deps.install;
    const std::vector<std::string> needs{"service"};
    std::vector<commands::CommandSpec> rows;
    rows.push_back(sync_row("cmd_get_update_status", needs, {},
                            [service, install](const nlohmann::json&) -> CommandResult {
                                return update_status(*service, *install);
                            }));
    rows.push_back(sync_row("cmd_mark_app_ready", needs, {},
                            [service, install](const nlohmann::json&) -> CommandResult {
                                // Set before the next call, so that this confirmation attempt
                                // already runs with the flag up.
                                service->ui_ready = true;
                                install->try_confirm_health();
                                return nullptr;
                            }));
    rows.push_back(
        sync_row("cmd_get_rollback_info", {}, {}, [](const nlohmann::json&) -> CommandResult {
            return rollback_info_json(rollback_info());
        }));
    rows.push_back(sync_row("cmd_clear_auto_update_notice", {}, {},
                            [](const nlohmann::json&) -> CommandResult {
                                clear_auto_update_notice();
                                return nullptr;
                            }));
    rows.push_back(sync_row("cmd_dismiss_update_banner", {}, {{"version", ArgType::Text}},
                            [](const nlohmann::json& args) -> CommandResult {
                                auto version = commands::text_arg(args, "version");
                                // A missing or wrongly typed argument ends the command here,
                                // before any state is touched; the switch rows below do the same.
                                if (!version) return std::unexpected(version.error());
                                dismiss_update_banner(*version);
                                return nullptr;
                            }));
    rows.push_back(sync_row("cmd_set_confirm_before_install", needs,
                            {{"enabled", ArgType::Boolean}},
                            [service](const nlohmann::json& args) -> CommandResult {
                                auto on = commands::bool_arg(args, "enabled");
                                if (!on) return std::unexpected(on.error());
                                set_confirm_before_install(*service, *on);
                                return nullptr;
                            }));
    rows.push_back(sync_row("cmd_set_update_settings", needs, {{"autoUpdate", ArgType::Boolean}},
                            [service](const nlohmann::json& args) -> CommandResult {
                                auto on = commands::bool_arg(args, "autoUpdate");
                                if (!on) return std::unexpected(on.error());
                                set_auto_update(*service, *on);
                                return nullptr;
                            }));
    rows.push_back(sync_row("cmd_get_update_settings", needs, {},
                            [service](const nlohmann::json&) -> CommandResult {
                                return update_settings_json(service->settings.snapshot());
                            }));
    rows.push_back(
        sync_row("cmd_get_boot_notice", {}, {}, [](const nlohmann::json&) -> CommandResult {
            // Reading uses the notice up: the window gets it from one call and null from the next,
            // so a caller must keep what it receives.
            auto notice = take_boot_notice();
            return notice ? ordered_json(*notice) : ordered_json(nullptr);
        }));
    rows.push_back(async_row(
        "cmd_check_update", needs, {},
        [install](commands::CommandExecutor& exec, const nlohmann::json&) -> CommandResult {
            // Three layers to unwrap: the outer optional is filled once the closure has run, the
            // Result tells whether the check worked, and the inner optional is empty when there is
            // no update. The closure writes to this local by reference, so run_blocking must have
            // finished it before returning success.
            std::optional<Result<std::optional<upgrade::ReleaseUpdate>>> checked;
            if (auto ran = exec.run_blocking([&] { checked = install->do_check(); }); !ran)
                return std::unexpected(ran.error());
            if (!*checked) return std::unexpected((*checked).error());
            return check_result_json(check_result_of(**checked));
        }));
    rows.push_back(async_row(
        "cmd_download_and_install_update", needs, {},
        [install](commands::CommandExecutor& exec, const nlohmann::json&) -> CommandResult {
            // Two errors are kept apart: ran fails when the work could not be run, *answer when
            // the installation itself failed. Dereferencing answer is valid only after ran has
            // been tested.
            std::optional<Result<std::string>> answer;
            if (auto ran = exec.run_blocking([&] { answer = install->download_and_install(); });
                !ran)
                return std::unexpected(ran.error());
            if (!*answer) return std::unexpected((*answer).error());
            return ordered_json(**answer);
        }));
    rows.push_back(async_row(
        "cmd_do_rollback", needs, {},
        [service, install](commands::CommandExecutor& exec,
                           const nlohmann::json&) -> CommandResult {
            std::optional<Status> done;
            // do_rollback makes its refusal tests inside the closure, so they reflect the moment
            // the work runs, not the moment the command arrived.
            if (auto ran = exec.run_blocking([&] { done = do_rollback(*service, *install); }); !ran)
                return std::unexpected(ran.error());
            if (!*done) return std::unexpected((*done).error());
            return nullptr;
        }));
    return rows;
}

}  // namespace plenwarth::updater

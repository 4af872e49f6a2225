#pragma once
// The self-update as the window sees and changes it: the update status record
// and the desktop commands of the self-update, as rows of the command table.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "updater/install_side.hpp"
#include "updater/rollback.hpp"
#include "updater/service.hpp"

namespace plenwarth::updater {

// {"available","version","reason"}.
nlohmann::ordered_json rollback_info_json(const RollbackInfo& info);
// {"autoUpdate","confirmBeforeInstall","settingsV"}.
nlohmann::ordered_json update_settings_json(const upgrade::UpdateSettings& settings);

// The window's update status: "currentVersion", "autoUpdate",
// "pendingInstall", "availableUpdate", "rollback", "dismissedVersion",
// "printBusy", "pendingHealth", "autoUpdatedTo", "autoUpdatedNotes",
// "autoUpdatedOrigin", "remoteUpgrade", "lastInstallFailure". Without a
// recorded health result, a pending version's health is checked on the spot.
nlohmann::ordered_json update_status(UpdaterService& service, InstallSide& install);

// The two switches: copy, change, save update-settings.json (a failed save
// is not reported), keep; logged "全自动升级开关已设置为: {}" and
// "安装前确认已设置为: {}". Switch changes never interleave.
void set_auto_update(UpdaterService& service, bool on);
void set_confirm_before_install(UpdaterService& service, bool on);

// The state-file commands, each a read-modify-write under the state lock.
void dismiss_update_banner(const std::string& version);
void clear_auto_update_notice();
// The version rolled back from, once: the next call gives nothing.
std::optional<std::string> take_boot_notice();

// The window's rollback: refused while printing or without a usable backup;
// else the rollback (the process is replaced) or its error.
Status do_rollback(UpdaterService& service, InstallSide& install);

struct StatusCommandDeps {
    // Both set together by the updater's start-up; the rows that need them
    // list the context "service", which is registered only then.
    std::shared_ptr<UpdaterService> service;
    std::shared_ptr<InstallSide> install;
};

// The twelve command rows of the self-update.
std::vector<commands::CommandSpec> status_commands(StatusCommandDeps deps);

}  // namespace plenwarth::updater

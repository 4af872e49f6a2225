#pragma once
// Carrying out the remote upgrade commands that the command poll hands over:
// an upgrade checks the manifest, downloads and proves the package and parks
// it for a manual installation; a rollback starts the rollback to the local
// backup. Every outcome is a receipt, a stage of the hand-over's status and
// the service's pending state.
#include <stop_token>

#include "updater/install_side.hpp"
#include "updater/service.hpp"
#include "upgrade/upgrade_handle.hpp"

namespace plenwarth::updater {

// The reason a parked download waits: the operator installs it from the window.
inline constexpr const char* kManualInstallRequired = "macos_manual_install_required";

// Runs `request` to its end (one at a time). Receipts go to the request's
// hub row through the station's receipt path.
void execute_remote(UpdaterService& service, InstallSide& install,
                    const UpgradeExecutionRequest& request);

// Takes the hand-over's requests in order and runs each to its end, until
// `stop` is requested.
void remote_upgrade_task(UpdaterService& service, InstallSide& install, std::stop_token stop);

}  // namespace plenwarth::updater

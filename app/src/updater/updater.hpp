#pragma once
// The self-updater as the shell uses it: the launch bookkeeping, the
// service's start-up with its install side and tasks, the registered service
// the command rows use; the tray text is tray_text.hpp's.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "updater/status_commands.hpp"
#include "updater/tray_text.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::updater {

// The launch bookkeeping (before any worker starts; normal and takeover
// only): launch_bookkeeping() with `app`, which restarts into a restored
// program at the third unconfirmed launch of a new version.
void on_app_launch(UpdaterApp& app);
// The updater of the running station (main thread, once, after HubState and
// before the command table is built): start_updater() with the install side
// over the service and this platform's installer back end
// (PluginInstallExecutor), then register_service(). The tasks run for the
// life of the process. Later calls do nothing.
void init(std::shared_ptr<UpdaterApp> app, const std::shared_ptr<HubState>& state, bool yielded);

// The service and its install side as the start-up registered them (both
// null before): the command rows that need them, and the dispatcher's
// "service" context, which exists only once they are registered.
void register_service(std::shared_ptr<UpdaterService> service,
                      std::shared_ptr<InstallSide> install);
StatusCommandDeps registered_service();

// Makes the service's install side once the service exists.
using InstallSideMaker =
    std::function<std::shared_ptr<InstallSide>(const std::shared_ptr<UpdaterService>&)>;

// The updater's background tasks: the remote upgrade task, the print-activity
// watch, the health watch (every 5 s until settled) and the periodic update
// timer (30 s after start, then 43,200 s after each tick ends). Stopped and
// joined when destroyed.
struct UpdaterTasks {
    std::vector<std::jthread> threads;
    ~UpdaterTasks();
};

struct StartedUpdater {
    std::shared_ptr<UpdaterService> service;
    std::shared_ptr<InstallSide> install;
    std::unique_ptr<UpdaterTasks> tasks;  // none in the yielded form
};

// The start-up's work, in order: the newer version a previous process found
// (normal mode only), the settings, the service and its install side; then,
// outside the yielded mode, the hub manifest address for the command poll,
// the "health_check" receipt of a remote upgrade that reached its version,
// the separate updater's final result, and the tasks. Registers nothing.
StartedUpdater start_updater(std::shared_ptr<UpdaterApp> app, std::shared_ptr<HubState> hub,
                             bool yielded, const InstallSideMaker& make_install);

}  // namespace plenwarth::updater

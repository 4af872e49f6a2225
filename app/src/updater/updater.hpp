#pragma once
// The self-updater as the shell uses it: the launch bookkeeping, the
// service's start-up with its install side and tasks, the registered service
// the command rows use, and the tray text (which follows update-state.json).
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "updater/status_commands.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::updater {

// The tray icon as the updater sees it (the shell implements it over its
// platform's tray). Both setters may fail with the platform's text.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual Status set_title(std::string_view text) = 0;
    virtual Status set_tooltip(std::string_view text) = 0;
};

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
// Keeps the icon for later tooltip changes and sets its tooltip at once (a
// tray without tooltips shows that text as its title instead); a
// failure is logged "设置托盘提示失败（不影响更新功能）: {}".
void register_tray_icon(std::shared_ptr<TrayIcon> icon);
// The tray text: the product name of the build's edition ("Trevolan
// Plenwarth"), followed by "（有新版本 {} 可用）" when update-state.json names
// an available version.
std::string tray_tooltip();
// Sets tray_tooltip() on the kept icon (nothing without one); a failure is
// logged "刷新托盘提示失败（不影响更新功能）: {}". After every successful check.
void refresh_tray_tooltip();

}  // namespace plenwarth::updater

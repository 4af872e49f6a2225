#pragma once
// The self-updater as the shell sees it. This build has no update channel
// yet: the launch step and the service install do nothing, and the tray
// tooltip is the product name (no newer version is ever known).
#include <memory>
#include <string>

namespace plenwarth {
class HubState;
namespace shell {
class TrayIcon;
}
}  // namespace plenwarth

namespace plenwarth::updater {

// The launch step of normal and takeover mode (before the workers start).
void on_app_launch();

// Installs the updater service for the window (both modes; `yielded` picks
// its yielded form).
void init(const std::shared_ptr<HubState>& state, bool yielded);

// The tooltip for the current update state: "Trevolan Plenwarth", or
// "Trevolan Plenwarth（有新版本 {} 可用）" once a newer version is known.
std::string tray_tooltip();

// Keeps the tray icon for later tooltip changes and sets its tooltip now. A
// failure to set it is logged ("设置托盘提示失败（不影响更新功能）: {}").
// Main thread only.
void register_tray_icon(std::shared_ptr<shell::TrayIcon> tray);

}  // namespace plenwarth::updater

#pragma once
// The tray text, which follows update-state.json: the icon the shell hands
// over, and its tooltip set again after every successful check.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace plenwarth::updater {

// The tray icon as the updater sees it (the shell implements it over its
// platform's tray). Both setters may fail with the platform's text.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual Status set_title(std::string_view text) = 0;
    virtual Status set_tooltip(std::string_view text) = 0;
};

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

#include "updater/updater.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "commands/brand.hpp"

namespace plenwarth::updater {

namespace {

std::mutex g_tray_mutex;
std::shared_ptr<TrayIcon> g_tray;  // guarded by g_tray_mutex

}  // namespace

void on_app_launch() {}

void init(const std::shared_ptr<HubState>&, bool) {}

std::string tray_tooltip() { return commands::build_edition_names().product_name; }

void register_tray_icon(std::shared_ptr<TrayIcon> icon) {
    if (!icon) return;
    {
        std::lock_guard lock(g_tray_mutex);
        g_tray = icon;
    }
    if (auto set = icon->set_tooltip(tray_tooltip()); !set)
        spdlog::warn("设置托盘提示失败（不影响更新功能）: {}", set.error());
}

}  // namespace plenwarth::updater

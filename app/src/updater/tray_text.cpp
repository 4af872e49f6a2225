/*
 * Builds the tray tooltip from the edition's product name and the version in the state file, and
 * sets it on the icon that was registered.
 */
#include "updater/tray_text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "commands/brand.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {

namespace {

std::mutex g_tray_mutex;
std::shared_ptr<TrayIcon> g_tray;  // guarded by g_tray_mutex

}  // namespace

std::string tray_tooltip() {
    const std::string product = commands::build_edition_names().product_name;
    const auto available = upgrade::UpdateState::load().available_version;
    return available ? fmt::format("{}（有新版本 {} 可用）", product, *available) : product;
}

void refresh_tray_tooltip() {
    // Built before locking, so the mutex is not held while the state file is read.
    const std::string text = tray_tooltip();
    std::lock_guard lock(g_tray_mutex);
    if (!g_tray) return;
    if (auto set = g_tray->set_tooltip(text); !set)
        spdlog::warn("刷新托盘提示失败（不影响更新功能）: {}", set.error());
}

void register_tray_icon(std::shared_ptr<TrayIcon> icon) {
    if (!icon) return;
    if (auto set = icon->set_tooltip(tray_tooltip()); !set)
        spdlog::warn("设置托盘提示失败（不影响更新功能）: {}", set.error());
    // The icon is kept even if its first tooltip failed, so a later refresh can try again.
    std::lock_guard lock(g_tray_mutex);
    g_tray = std::move(icon);
}

}  // namespace plenwarth::updater

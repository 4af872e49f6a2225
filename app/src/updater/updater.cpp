#include "updater/updater.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "shell/tray.hpp"

namespace plenwarth::updater {
namespace {

constexpr const char* kProductName = "Trevolan Plenwarth";

struct TraySlot {
    std::mutex mutex;
    std::shared_ptr<shell::TrayIcon> tray;
};

TraySlot& tray_slot() {
    static TraySlot slot;
    return slot;
}

}  // namespace

void on_app_launch() {}

void init(const std::shared_ptr<HubState>&, bool) {}

std::string tray_tooltip() { return kProductName; }

void register_tray_icon(std::shared_ptr<shell::TrayIcon> tray) {
    {
        std::lock_guard lock(tray_slot().mutex);
        tray_slot().tray = tray;
    }
    if (!tray) return;
    if (auto set = tray->set_tooltip(tray_tooltip()); !set)
        spdlog::warn("设置托盘提示失败（不影响更新功能）: {}", set.error());
}

}  // namespace plenwarth::updater

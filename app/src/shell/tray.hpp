#pragma once
// The tray icon: its menu, the events a tray may deliver, and the indicator
// that implements the updater's TrayIcon.
//
// On this desktop the icon is an Ayatana AppIndicator (StatusNotifierItem):
// every click opens the menu and no click reaches the program, and an
// indicator has no tooltip of its own, so the tooltip text becomes the
// indicator's title. The click handler below still serves trays that report
// clicks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "updater/updater.hpp"

namespace plenwarth::shell {

// The updater changes the icon's texts (main thread only).
using TrayIcon = updater::TrayIcon;

struct TrayMenuItem {
    std::string id;
    std::string label;
};

// The menu, in order: "show" "显示主窗口", then "quit" "退出".
const std::vector<TrayMenuItem>& tray_menu();

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayEvent {
    TrayEventKind kind = TrayEventKind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

// The tray image decoded: straight RGBA rows.
struct TrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// Decodes a PNG; fails with "托盘图标解码失败" when it is not one.
std::expected<TrayImage, std::string> decode_tray_image(std::string_view png);

struct TrayOptions {
    std::string id = "plenwarth";  // the indicator's identifier
    std::string png;               // the embedded image, written to `icon_dir` for the indicator
    std::filesystem::path icon_dir;
    std::string tooltip;
    std::function<void(std::string_view menu_id)> on_menu;  // main thread
    std::function<void(const TrayEvent&)> on_event;  // main thread; never called by an indicator
    // Whether a tray host shows the icon, told when it changes: true once
    // the indicator is registered with the watcher and the watcher says a
    // host is registered (IsStatusNotifierHostRegistered, then its
    // StatusNotifierHostRegistered / ...Unregistered signals); false when the
    // watcher has no host or goes away, when the indicator finds none on the
    // bus, and when there is no session bus at the first try or no
    // indicator (main thread).
    std::function<void(bool shown)> on_shown;
};

// How long the tray waits before it asks for the session bus again after
// `failures` failed tries in a row: 3 s, doubling, at most 5 minutes.
std::chrono::seconds tray_bus_retry_delay(int failures);

// Builds the indicator with its menu and makes it active. Needs GTK running.
std::expected<std::shared_ptr<TrayIcon>, std::string> build_tray_icon(const TrayOptions& options);

}  // namespace plenwarth::shell

#pragma once
// The desktop commands the shell answers itself: local API status, the
// configured devices, default printers, scale presets and discovery, camera
// access, the packing camera's login, the standalone pairing code, the
// start-up verdict, whether the tray icon is shown, the forced port takeover, and the application's
// own commands (restart, exit, the log folder and log extracts, pending diagnostic bundle
// requests).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "commands/command.hpp"
#include "devices/device_records.hpp"
#include "shell/startup_mode.hpp"
#include "shell/tray_presence.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::shell {

// The unsigned line count of cmd_get_log_tail: 100 when absent, at most 500.
inline constexpr std::uint32_t kLogTailDefault = 100;
inline constexpr std::uint32_t kLogTailMax = 500;
std::size_t log_tail_count(std::optional<std::uint32_t> lines);

// What the commands reach outside the station state; tests replace each.
struct ShellCommandDeps {
    std::shared_ptr<HubState> state;
    std::shared_ptr<const StartupMode> mode;
    // The log folder (logging's log_dir()).
    std::function<std::filesystem::path()> log_dir;
    // Shows a folder in the desktop's file manager without waiting
    // ("xdg-open" with the path as its only argument).
    std::function<Status(const std::filesystem::path&)> open_folder;
    // USB-HID scales, then serial scales.
    std::function<std::vector<DiscoveredScale>()> discover_scales;
    // Queues the exit with status 0 (runs after the reply went out).
    std::function<void()> request_exit;
    // Restarts the process; returns only on failure, with the error text.
    std::function<std::string()> restart;
    // Whether a tray host shows the tray icon (cmd_get_tray_state).
    std::function<bool()> tray_shown = tray_icon_shown;
    // The time of a pairing-code rotation.
    std::shared_ptr<Clock> clock = system_clock();
};

// The deps of the running station: the real log folder, xdg-open, device
// discovery, exit through the main loop, restart by exec.
ShellCommandDeps station_shell_deps(std::shared_ptr<HubState> state,
                                    std::shared_ptr<const StartupMode> mode);

// The rows, in the order of the command tables.
std::vector<commands::CommandSpec> shell_commands(ShellCommandDeps deps);

}  // namespace plenwarth::shell

#pragma once
// The shell's set-up step and its event handlers: tray menu, tray clicks,
// reopen, second launch and the final exit. All run on the main thread, one
// at a time, inside the shell's event loop.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/tray.hpp"
#include "shell/window_control.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::shell {

// The application as the handlers see it.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // The window with that label, or null.
    virtual WindowControl* window(std::string_view label) = 0;
    // Ends the application through its Exit event with `status`
    // (exit_app() of shell/lifecycle.hpp).
    virtual void request_exit(int status) = 0;
    // Builds the tray icon from `png` with the menu of tray_menu() wired to
    // on_menu() and clicks to on_tray_event().
    virtual Result<std::shared_ptr<TrayIcon>> build_tray(const std::string& png,
                                                         const std::string& tooltip) = 0;
    // Whether a tray host shows the tray icon now.
    virtual bool tray_shown() const = 0;
};

struct SetupInput {
    std::shared_ptr<HubState> state;
    bool yielded = false;
    bool needs_setup = false;  // hub.setup_done is false
    bool minimized = false;    // "--minimized" was given
    // The executable the process was started from (start at login runs it).
    std::filesystem::path executable;
    // The embedded tray image.
    std::string tray_png;
};

// The set-up step: start at login (not in yielded mode),
// tray icon with its menu, the updater's tooltip, and the window "main"
// revealed when set-up is not done and "--minimized" is absent (and later,
// when no tray host shows the icon, by on_no_tray_host_at_launch). Fails
// when the tray cannot be built ("托盘图标解码失败" for a bad image); the
// shell treats that as fatal.
Status run_setup(AppHandle& app, const SetupInput& input);

// "show" brings the window "main" to front; "quit" asks for exit with status 0.
void on_menu(AppHandle& app, std::string_view id);

// Only a left-button click at its release counts: it unminimizes a minimized
// window, hides a visible one and reveals a hidden one.
void on_tray_event(AppHandle& app, const TrayEvent& event);

// A close request of the window "main": while a tray host shows the icon the
// window hides (the tray brings it back); without one a hidden window could
// never be reached again, so the station ends in order (exit status 0).
void on_close_request(AppHandle& app);

// How long a launch waits for a tray host that comes up after the station:
// at log-in the start-at-login entry may beat the desktop's panel by seconds.
inline constexpr std::chrono::seconds kTrayHostGrace{10};

// What a launch did with the window when no tray host showed the icon.
enum class NoHostWindow {
    Waiting,      // "--minimized": it waits for a host before opening
    Opened,       // opened for want of a host
    AlreadyOpen,  // open already, for the set-up
};

// The tray's first report, at launch, says that no tray host shows the icon
// (none on the session bus, a watcher with no host, no bus, no indicator): a
// window left hidden (set-up done, or "--minimized") could never be reached.
// With "--minimized" (the start-at-login entry) it waits kTrayHostGrace for
// a host first (on_tray_host_grace_end); otherwise it opens now.
NoHostWindow on_no_tray_host_at_launch(AppHandle& app, bool minimized);

// The end of that grace, early when a host shows the icon within it (`host`
// says whether one does; `did` is on_no_tray_host_at_launch's answer): with
// a host, a window opened only for want of one hides again; without one, a
// window that waited opens.
void on_tray_host_grace_end(AppHandle& app, bool host, NoHostWindow did);

// Reopen, and a second launch handed over to this instance (its arguments
// and working directory are not used): bring the window "main" to front.
void on_reopen(AppHandle& app);

}  // namespace plenwarth::shell

#pragma once
// The main thread's loop, entered by start-up once the workers run.
//
// With a display: the window "main" (hidden at first), the tray and the page
// bridge, on GTK's loop, from the desktop module (shell/desktop_module.hpp),
// loaded only then. Without one, or when the module cannot be loaded (an
// error line): the same run with no window and no tray, on a plain GLib main
// loop (the local API keeps serving).
#include <filesystem>
#include <memory>

namespace plenwarth {
class HubState;
}

namespace plenwarth::shell {

class Dispatcher;
struct StartupMode;

struct UiLoopInput {
    std::shared_ptr<HubState> state;
    bool yielded = false;      // the start-up verdict was to yield
    bool needs_setup = false;  // hub.setup_done is false
    bool minimized = false;    // "--minimized" was given
    Dispatcher* dispatcher = nullptr;
    const StartupMode* mode = nullptr;
    // The executable as started (for the start-at-login entry).
    std::filesystem::path executable;
};

// Runs until the program exits (never returns): window and tray with a
// display, a plain GLib loop without one. The program ends through
// exit_app()/restart_app() (shell/lifecycle.hpp) or a signal.
[[noreturn]] void run_ui_loop(int& argc, char**& argv, const UiLoopInput& input);

// The run without a display: logs the warning, or, when yielded, the line
// that there is nothing to explain and exits 0; then runs a GLib main loop.
[[noreturn]] void run_headless_loop(const UiLoopInput& input);

// Single-instance callback target (main loop thread): brings the window
// "main" to front; does nothing without a window.
void ui_bring_to_front();

}  // namespace plenwarth::shell

#pragma once
// The desktop layer (the window and its web view, the tray, the page bridge:
// GTK, WebKitGTK and the tray library) is a shared module of its own,
// libplenwarth_desktop.so. The program loads it only when a display is
// announced, so a headless station maps none of those libraries and pays
// neither their start-up nor their memory.
//
// The module finds the rest of the station in the program that loads it
// (the program exports its symbols), so there is one copy of every piece
// of state: the log, the capture registry, the command table.
#include "shell/ui_loop.hpp"

namespace plenwarth::shell {

// Runs the desktop on GTK's loop. False when GTK cannot open the display
// (the caller then runs headless); otherwise it never returns.
using DesktopRunFn = bool (*)(int* argc, char*** argv, const UiLoopInput* input);
// Brings the window "main" to front (main loop thread).
using DesktopToFrontFn = void (*)();

inline constexpr const char* kDesktopModuleFile = "libplenwarth_desktop.so";
inline constexpr const char* kDesktopRunSymbol = "plenwarth_desktop_run";
inline constexpr const char* kDesktopToFrontSymbol = "plenwarth_desktop_bring_to_front";

}  // namespace plenwarth::shell

// The main thread's loop: the window and the tray on GTK (the desktop
// module) when a display answers, else the run without them on a plain GLib
// loop.
#include "shell/ui_loop.hpp"

#include <dlfcn.h>
#include <glib.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/module_load.hpp"
#include "commands/startup_pairing.hpp"
#include "shell/desktop_module.hpp"
#include "shell/lifecycle.hpp"
#include "state/hub_state.hpp"
#include "updater/updater.hpp"

namespace plenwarth::shell {
namespace {

// The module's entry points, once loaded (never unloaded).
DesktopRunFn g_run = nullptr;
DesktopToFrontFn g_to_front = nullptr;

bool display_announced() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

// Loads the module and takes its entry points; the error says why not.
std::string load_desktop_module(const std::filesystem::path& executable) {
    return load_module(
        module_candidates(executable, kDesktopModuleFile), kDesktopModuleFile,
        [](void* handle) -> std::string {
            g_run = reinterpret_cast<DesktopRunFn>(::dlsym(handle, kDesktopRunSymbol));
            g_to_front = reinterpret_cast<DesktopToFrontFn>(::dlsym(handle, kDesktopToFrontSymbol));
            if (g_run && g_to_front) return {};
            g_run = nullptr;
            g_to_front = nullptr;
            return "缺少入口";
        });
}

// Without a window there is no tray icon to read the pairing code from: an
// operator who started the station in a terminal reads it there. Never into
// the log (anyone who can read the log could pair a page).
void print_pairing_code_on_terminal(const UiLoopInput& input) {
    if (!input.state || ::isatty(STDERR_FILENO) != 1) return;
    const std::string code = commands::get_pairing_code(*input.state, *input.state->clock);
    std::fprintf(stderr,
                 "plenwarth: 配对码 %s（网页配对时输入；也记在数据目录 config.toml 的 [hub] "
                 "pairing_code）\n",
                 code.c_str());
    std::fflush(stderr);
}

}  // namespace

void run_headless_loop(const UiLoopInput& input) {
    if (input.yielded) {
        spdlog::info("无图形显示且已让行，没有窗口可说明，本实例退出");
        exit_app(0);
    }
    spdlog::warn("无图形显示，以无窗口方式运行（本地 API 照常服务）");
    print_pairing_code_on_terminal(input);
    // No window will report ready: the health confirmation must not wait for
    // one, or every update would roll back at its third launch.
    if (auto service = updater::registered_service().service) service->ui_ready = true;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    // Nothing quits the loop: the process ends through exit_app().
    exit_app(0);
}

void run_ui_loop(int& argc, char**& argv, const UiLoopInput& input) {
    if (!display_announced()) run_headless_loop(input);
    if (auto why = load_desktop_module(input.executable); !why.empty()) {
        spdlog::error("桌面模块加载失败，没有窗口和托盘: {}", why);
        run_headless_loop(input);
    }
    g_run(&argc, &argv, &input);
    // GTK could not open the display.
    run_headless_loop(input);
}

void ui_bring_to_front() {
    if (g_to_front) g_to_front();
}

}  // namespace plenwarth::shell

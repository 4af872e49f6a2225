// The main loop without a display. A build with the desktop window replaces
// run_ui_loop() and keeps run_headless_loop() as its fallback.
#include "shell/ui_loop.hpp"

#include <glib.h>
#include <spdlog/spdlog.h>

#include "shell/lifecycle.hpp"

namespace plenwarth::shell {

void run_headless_loop(const UiLoopInput& input) {
    if (input.yielded) {
        spdlog::info("无图形显示且已让行，没有窗口可说明，本实例退出");
        exit_app(0);
    }
    spdlog::warn("无图形显示，以无窗口方式运行（本地 API 照常服务）");
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    // Nothing quits the loop: the process ends through exit_app().
    exit_app(0);
}

void run_ui_loop(int&, char**&, const UiLoopInput& input) { run_headless_loop(input); }

void ui_bring_to_front() {}

}  // namespace plenwarth::shell

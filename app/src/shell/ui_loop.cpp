// The main thread's loop: the window and the tray on GTK when a display
// answers, else the run without them on a plain GLib loop.
#include "shell/ui_loop.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <spdlog/spdlog.h>

#include "config/paths.hpp"
#include "shell/desktop_app.hpp"
#include "shell/dispatcher.hpp"
#include "shell/lifecycle.hpp"
#include "shell/panic.hpp"
#include "shell/ui_assets.hpp"

namespace plenwarth::shell {
namespace {

// The desktop application, once built (main loop thread only).
DesktopApp* g_app = nullptr;

}  // namespace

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

void run_ui_loop(int& argc, char**& argv, const UiLoopInput& input) {
    if (!gtk_init_check(&argc, &argv)) run_headless_loop(input);

    DesktopOptions options;
    options.setup.state = input.state;
    options.setup.yielded = input.yielded;
    options.setup.needs_setup = input.needs_setup;
    options.setup.minimized = input.minimized;
    options.setup.executable = input.executable;
    options.setup.tray_png = embedded_tray_png();
    options.window.data_dir = config_dir();
    options.window.ui = UiSource::from_env();
    Dispatcher* dispatcher = input.dispatcher;
    options.window.invoke = [dispatcher](const std::string& cmd, const nlohmann::json& args,
                                         std::shared_ptr<commands::EventSink> events,
                                         PageReply reply) {
        if (!dispatcher) {
            reply(err_reply("Command " + cmd + " not found"));
            return;
        }
        dispatcher->invoke(cmd, args, CallContext{std::move(events), MainWindow::kLabel},
                           std::move(reply));
    };
    options.icon_dir = config_dir() / "tray";

    auto app = DesktopApp::start(std::move(options));
    if (!app) fatal("Plenwarth 启动失败: " + app.error());
    // Lives until the process ends; nothing returns from gtk_main().
    g_app = app->release();
    gtk_main();
    exit_app(0);
}

void ui_bring_to_front() {
    if (g_app) on_reopen(*g_app);
}

}  // namespace plenwarth::shell

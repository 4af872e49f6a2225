// The desktop module's entry points (shell/desktop_module.hpp): the window
// and the tray on GTK's loop.
#include <gtk/gtk.h>

#include <type_traits>

#include "config/paths.hpp"
#include "shell/desktop_app.hpp"
#include "shell/desktop_module.hpp"
#include "shell/dispatcher.hpp"
#include "shell/lifecycle.hpp"
#include "shell/panic.hpp"
#include "shell/ui_assets.hpp"

namespace plenwarth::shell {
namespace {

// The desktop application, once built (main loop thread only).
DesktopApp* g_app = nullptr;

// Returns false before anything is built, so the caller can still go on without a window. After
// that point each path ends the process or stays in the loop.
bool run_desktop(int* argc, char*** argv, const UiLoopInput& input) {
    if (!gtk_init_check(argc, argv)) return false;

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
    // The lambda captures the dispatcher pointer by value and not `input`, so only the dispatcher
    // has to outlive the page's calls.
    options.window.invoke = [dispatcher](const std::string& cmd, const nlohmann::json& args,
                                         std::shared_ptr<commands::EventSink> events,
                                         PageReply reply) {
        // Without a dispatcher the page still gets an answer, in the same words the dispatcher
        // uses for an unknown name.
        if (!dispatcher) {
            reply(err_reply("Command " + cmd + " not found"));
            return;
        }
        dispatcher->invoke(cmd, args, CallContext{std::move(events), MainWindow::kLabel},
                           std::move(reply));
    };
    options.icon_dir = config_dir() / "tray";

    auto app = DesktopApp::start(std::move(options));
    // fatal() must not return: the next statement uses the value that a failed start does not
    // have.
    if (!app) fatal("Plenwarth 启动失败: " + app.error());
    // Lives until the process ends; nothing returns from gtk_main().
    g_app = app->release();
    gtk_main();
    exit_app(0);
}

}  // namespace
}  // namespace plenwarth::shell

// C linkage keeps the plain name that kDesktopRunSymbol holds, and default visibility exports it
// even from a module built with hidden symbols.
extern "C" [[gnu::visibility("default")]] bool plenwarth_desktop_run(
    int* argc, char*** argv, const plenwarth::shell::UiLoopInput* input) {
    return plenwarth::shell::run_desktop(argc, argv, *input);
}

extern "C" [[gnu::visibility("default")]] void plenwarth_desktop_bring_to_front() {
    // Until run_desktop() has stored the application, a request to come to front does nothing.
    if (plenwarth::shell::g_app) plenwarth::shell::on_reopen(*plenwarth::shell::g_app);
}

// A lookup by name carries no types, so a changed signature would go unnoticed until the call;
// these checks turn it into a build error.
static_assert(std::is_same_v<decltype(&plenwarth_desktop_run), plenwarth::shell::DesktopRunFn>);
static_assert(std::is_same_v<decltype(&plenwarth_desktop_bring_to_front),
                             plenwarth::shell::DesktopToFrontFn>);

/*
 * Ties the window and the tray to the event handlers and runs the launch's wait for a tray host.
 * start() creates the window and then runs the set-up step, which gets its tray through
 * build_tray(). From then on the tray's reports drive the state: each is recorded and passed to
 * the page, and a first report without a host starts a timer. Either that timer or a host showing
 * the icon ends the wait, whichever comes first. grace_ is non-zero only while the timer is
 * pending.
 */
#include "shell/desktop_app.hpp"

#include <glib.h>

#include <utility>

#include "shell/lifecycle.hpp"
#include "shell/tray_presence.hpp"
#include "shell/updater_app.hpp"

namespace plenwarth::shell {

Result<std::unique_ptr<DesktopApp>> DesktopApp::start(DesktopOptions options) {
    std::unique_ptr<DesktopApp> app(new DesktopApp(std::move(options)));
    // A handler given by the caller is kept. The default one holds a plain pointer, which stays
    // valid when the unique_ptr is returned because the object itself does not move.
    if (!app->options_.window.on_close) {
        DesktopApp* self = app.get();
        app->options_.window.on_close = [self] { on_close_request(*self); };
    }
    auto window = MainWindow::create(app->options_.window);
    if (!window) return fail(window.error());
    app->window_ = std::move(*window);
    // The updater's events reach the page from now on.
    station_updater_app()->attach_window(app->window_->events());
    // The window has to exist by now, since set-up may reveal it.
    if (auto setup = run_setup(*app, app->options_.setup); !setup) return fail(setup.error());
    return app;
}

DesktopApp::~DesktopApp() {
    // The timer holds a plain pointer to this object and would otherwise fire after it is gone.
    if (grace_) g_source_remove(grace_);
}

int DesktopApp::grace_over(void* data) {
    auto* self = static_cast<DesktopApp*>(data);
    // Cleared because GLib drops the source on return; the destructor must not remove the same id
    // again.
    self->grace_ = 0;
    on_tray_host_grace_end(*self, self->tray_shown_, self->no_host_window_);
    return G_SOURCE_REMOVE;
}

WindowControl* DesktopApp::window(std::string_view label) {
    return label == MainWindow::kLabel ? window_.get() : nullptr;
}

void DesktopApp::request_exit(int status) {
    if (options_.exit)
        options_.exit(status);
    else
        exit_app(status);
}

Result<std::shared_ptr<TrayIcon>> DesktopApp::build_tray(const std::string& png,
                                                         const std::string& tooltip) {
    TrayOptions tray;
    tray.png = png;
    tray.icon_dir = options_.icon_dir;
    tray.tooltip = tooltip;
    tray.on_menu = [this](std::string_view id) { on_menu(*this, id); };
    tray.on_event = [this](const TrayEvent& event) { on_tray_event(*this, event); };
    tray.on_shown = [this](bool shown) {
        const bool first = !tray_reported_;
        tray_reported_ = true;
        tray_shown_ = shown;
        set_tray_icon_shown(shown);
        // The page words its closing line from it; a page not loaded yet
        // asks with cmd_get_tray_state.
        if (window_) (void)window_->events()->emit("tray-changed", {{"shown", shown}});
        // Only the first report can start the wait. Not shown at launch starts 10 seconds; shown 3
        // seconds later removes the timer and ends the wait with a host; not shown again after
        // that starts no new wait.
        if (first && !shown) {
            no_host_window_ = on_no_tray_host_at_launch(*this, options_.setup.minimized);
            grace_ = g_timeout_add_seconds(static_cast<guint>(kTrayHostGrace.count()),
                                           &DesktopApp::grace_over, this);
        } else if (shown && grace_) {
            g_source_remove(std::exchange(grace_, 0));
            on_tray_host_grace_end(*this, true, no_host_window_);
        }
    };
    auto built = build_tray_icon(tray);
    if (built) tray_ = *built;
    return built;
}

}  // namespace plenwarth::shell

#pragma once
// The desktop application on GTK: the window "main" (created hidden), the
// tray icon, and the handlers of app_events.hpp wired to them. Built once the
// GTK main loop can run; lives on the main thread until the process ends.
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "shell/app_events.hpp"
#include "shell/main_window.hpp"

namespace plenwarth::shell {

struct DesktopOptions {
    SetupInput setup;
    MainWindowOptions window;
    // Folder for the tray image the indicator reads.
    std::filesystem::path icon_dir;
    // Ends the process (the Exit event included). Unset: exit_app().
    std::function<void(int status)> exit;
};

class DesktopApp final : public AppHandle {
public:
    // Creates the window, then runs the set-up step. The error is the set-up
    // step's (fatal for the caller).
    static Result<std::unique_ptr<DesktopApp>> start(DesktopOptions options);
    ~DesktopApp() override;

    MainWindow& main_window() { return *window_; }
    std::shared_ptr<TrayIcon> tray() const { return tray_; }

    WindowControl* window(std::string_view label) override;
    void request_exit(int status) override;
    Result<std::shared_ptr<TrayIcon>> build_tray(const std::string& png,
                                                 const std::string& tooltip) override;
    bool tray_shown() const override { return tray_shown_; }

private:
    explicit DesktopApp(DesktopOptions options) : options_(std::move(options)) {}
    DesktopOptions options_;
    std::unique_ptr<MainWindow> window_;
    std::shared_ptr<TrayIcon> tray_;
    bool tray_shown_ = false;
    bool tray_reported_ = false;  // the tray has said once whether a host shows the icon
    // The launch's wait for a tray host that comes up late (kTrayHostGrace),
    // and whether the window was opened for want of one.
    unsigned grace_ = 0;
    NoHostWindow no_host_window_ = NoHostWindow::AlreadyOpen;
    static int grace_over(void* self);
};

}  // namespace plenwarth::shell

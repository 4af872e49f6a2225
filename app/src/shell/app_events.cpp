/*
 * Answers launch, tray, menu and window events by showing or hiding the main window or by asking
 * the app to exit. run_setup builds the tray; the handlers look the window up afresh each time and
 * leave it alone when it is missing. on_no_tray_host_at_launch returns what it did, and
 * on_tray_host_grace_end needs that value to choose between opening, hiding and leaving the
 * window.
 */
#include "shell/app_events.hpp"

#include <spdlog/spdlog.h>

#include "commands/brand.hpp"
#include "shell/autostart.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

namespace plenwarth::shell {
namespace {

constexpr std::string_view kMain = "main";

// An empty path stands for failure; run_setup then skips the autostart entry.
std::filesystem::path running_executable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
}

}  // namespace

Status run_setup(AppHandle& app, const SetupInput& input) {
    const std::string product_name = commands::build_edition_names().product_name;

    if (input.yielded) {
        spdlog::info("让行态：跳过开机自启注册（autolaunch enable）");
    } else {
        // Its result is of no consequence to the launch.
        const auto exe = input.executable.empty() ? running_executable() : input.executable;
        // From an installation the entry names R/current/bin/plenwarth, so the
        // next login starts whichever release is current then.
        if (!exe.empty()) (void)enable_autostart(updater::start_program(exe), product_name);
    }

    if (tray_menu().empty()) return fail("托盘菜单创建失败");
    // The decoded image is dropped: this only checks the bytes before build_tray receives them.
    if (auto image = decode_tray_image(input.tray_png); !image) return fail(image.error());
    auto tray = app.build_tray(input.tray_png, product_name);
    if (!tray) return fail(tray.error());
    updater::register_tray_icon(*tray);

    if (input.needs_setup && !input.minimized)
        if (auto* window = app.window(kMain)) reveal(*window);
    return {};
}

void on_menu(AppHandle& app, std::string_view id) {
    if (id == "show") {
        if (auto* window = app.window(kMain)) bring_to_front(*window);
    } else if (id == "quit") {
        app.request_exit(0);
    }
}

void on_tray_event(AppHandle& app, const TrayEvent& event) {
    // Acts on the release only, so a click made of a press and a release toggles the window once.
    if (event.kind != TrayEventKind::Click || event.button != MouseButton::Left ||
        event.state != ButtonState::Up)
        return;
    auto* window = app.window(kMain);
    if (!window) return;
    const bool minimized = window->is_minimized().value_or(false);
    const auto visible = window->is_visible();
    // Minimized is tested first, because a minimized window can still report itself visible and
    // would be hidden instead of restored. When visibility cannot be read, the window is revealed.
    if (minimized)
        bring_to_front(*window);
    else if (visible && *visible)
        window->hide();
    else
        reveal(*window);
}

void on_close_request(AppHandle& app) {
    // Hiding is an option only while the tray icon offers a way back to the window.
    if (app.tray_shown()) {
        if (auto* window = app.window(kMain)) window->hide();
        return;
    }
    spdlog::info("没有托盘图标，关闭窗口即退出程序");
    app.request_exit(0);
}

namespace {

void open_for_no_host(WindowControl& window) {
    spdlog::info("没有托盘宿主显示图标，启动时打开主窗口");
    reveal(window);
}

}  // namespace

NoHostWindow on_no_tray_host_at_launch(AppHandle& app, bool minimized) {
    if (minimized) {
        spdlog::info("没有托盘宿主显示图标，等待托盘宿主至多 {}s 再打开主窗口",
                     kTrayHostGrace.count());
        return NoHostWindow::Waiting;
    }
    auto* window = app.window(kMain);
    // A missing window is also reported as AlreadyOpen, which leaves the grace end nothing to open
    // or hide.
    if (!window || window->is_visible().value_or(false)) return NoHostWindow::AlreadyOpen;
    open_for_no_host(*window);
    return NoHostWindow::Opened;
}

void on_tray_host_grace_end(AppHandle& app, bool host, NoHostWindow did) {
    auto* window = app.window(kMain);
    if (!window) return;
    // Only a window opened for want of a host is hidden again; one already open stays. Without a
    // host, only Waiting still has a window to open.
    if (host && did == NoHostWindow::Opened) {
        spdlog::info("托盘宿主在启动宽限内显示了图标，收起启动时打开的主窗口");
        window->hide();
    } else if (host) {
        spdlog::info("托盘宿主在启动宽限内显示了图标");
    } else if (did == NoHostWindow::Waiting) {
        open_for_no_host(*window);
    }
}

void on_reopen(AppHandle& app) {
    if (auto* window = app.window(kMain)) bring_to_front(*window);
}

}  // namespace plenwarth::shell

/*
 * Drives the shell's event handlers with a fake application, window and tray, then checks the
 * window actions and exit requests they recorded. FakeApp owns the FakeWindow and hands it out by
 * label: a test sets the window's readable state, calls a handler and compares the ordered action
 * list with a named sequence. The set-up tests add a sandboxed config directory to watch the
 * autostart entry being written. The last tests decode the embedded tray image and run the exit
 * handling against live child processes, with the exit flag cancelled between runs because it
 * outlives a call.
 */
#include "shell/app_events.hpp"

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "commands/brand.hpp"
#include "logging/procutil.hpp"
#include "shell/autostart.hpp"
#include "shell/lifecycle.hpp"
#include "shell/ui_assets.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::shell {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// A window that records the actions asked of it.
class FakeWindow final : public WindowControl {
public:
    // Either state can be set to nothing, true or false. The recorded actions below do not change
    // them, so the state a test chose holds through the whole handler call.
    std::optional<bool> minimized = false;  // nothing: the read fails
    std::optional<bool> visible = false;
    std::vector<std::string> actions;

    std::expected<bool, std::string> is_minimized() override {
        if (!minimized) return std::unexpected("unreadable");
        return *minimized;
    }
    std::expected<bool, std::string> is_visible() override {
        if (!visible) return std::unexpected("unreadable");
        return *visible;
    }
    void unminimize() override { actions.push_back("unminimize"); }
    void show() override { actions.push_back("show"); }
    void hide() override { actions.push_back("hide"); }
    void focus() override { actions.push_back("focus"); }
};

class FakeTray final : public TrayIcon {
public:
    // Kept as a list, so that a test sees a tooltip set twice as well as one never set.
    std::vector<std::string> tooltips;
    Status set_title(std::string_view) override { return {}; }
    Status set_tooltip(std::string_view text) override {
        tooltips.emplace_back(text);
        return {};
    }
};

class FakeApp final : public AppHandle {
public:
    FakeWindow main;
    bool has_window = true;
    std::vector<int> exits;
    std::optional<std::string> tray_failure;
    std::shared_ptr<FakeTray> tray;
    bool shown = true;

    bool tray_shown() const override { return shown; }
    // Null stands for an application without a window, which the handlers have to accept. A label
    // other than "main" gets null too.
    WindowControl* window(std::string_view label) override {
        return has_window && label == "main" ? &main : nullptr;
    }
    void request_exit(int status) override { exits.push_back(status); }
    std::string tray_title;
    // The tray pointer is stored as well as returned, so that a test can read the tooltips after
    // the handler is done; it stays null when the build fails.
    Result<std::shared_ptr<TrayIcon>> build_tray(const std::string&,
                                                 const std::string& tooltip) override {
        if (tray_failure) return fail(*tray_failure);
        tray_title = tooltip;
        tray = std::make_shared<FakeTray>();
        return tray;
    }
};

using Actions = std::vector<std::string>;
// Comparison with these is by order: showing before unminimizing, or focusing before showing,
// fails the test.
const Actions kToFront = {"unminimize", "show", "focus"};
const Actions kReveal = {"show", "focus"};
const Actions kHide = {"hide"};
const Actions kNothing = {};

TEST(TrayClick, OnlyALeftReleaseTogglesTheWindow) {
    struct Case {
        const char* why;
        TrayEvent event;
        std::optional<bool> minimized, visible;
        Actions expected;
    };
    const TrayEvent left_up{TrayEventKind::Click, MouseButton::Left, ButtonState::Up};
    // Minimized is decided before visible: {true, true} expects the full way to the front and not
    // a hide. Each ignored row would record something if its event were taken for a left release:
    // "hide" for a visible window, "show" and "focus" for a hidden one.
    const Case cases[] = {
        {"visible window hides", left_up, false, true, kHide},
        {"hidden window is revealed", left_up, false, false, kReveal},
        {"minimized window comes to front", left_up, true, true, kToFront},
        {"minimized and hidden comes to front", left_up, true, false, kToFront},
        {"unreadable minimized counts as not", left_up, std::nullopt, true, kHide},
        {"unreadable visibility reveals", left_up, false, std::nullopt, kReveal},
        {"press is ignored",
         {TrayEventKind::Click, MouseButton::Left, ButtonState::Down},
         false,
         true,
         kNothing},
        {"right click is ignored",
         {TrayEventKind::Click, MouseButton::Right, ButtonState::Up},
         false,
         true,
         kNothing},
        {"middle click is ignored",
         {TrayEventKind::Click, MouseButton::Middle, ButtonState::Up},
         false,
         false,
         kNothing},
        {"double click is ignored",
         {TrayEventKind::DoubleClick, MouseButton::Left, ButtonState::Up},
         false,
         true,
         kNothing},
        {"pointer enter is ignored",
         {TrayEventKind::Enter, MouseButton::Left, ButtonState::Up},
         false,
         false,
         kNothing},
    };
    for (const auto& c : cases) {
        FakeApp app;
        app.main.minimized = c.minimized;
        app.main.visible = c.visible;
        on_tray_event(app, c.event);
        EXPECT_EQ(app.main.actions, c.expected) << c.why;
    }
}

TEST(TrayMenu, ShowThenQuitInOrderAndEachDoesItsAction) {
    ASSERT_EQ(tray_menu().size(), 2u);
    EXPECT_EQ(tray_menu()[0].id, "show");
    EXPECT_EQ(tray_menu()[0].label, "显示主窗口");
    EXPECT_EQ(tray_menu()[1].id, "quit");
    EXPECT_EQ(tray_menu()[1].label, "退出");

    FakeApp app;
    on_menu(app, "show");
    // The fake window starts neither minimized nor visible, so the menu goes through unminimize
    // even then, unlike a tray click, which would just show and focus.
    EXPECT_EQ(app.main.actions, kToFront);
    EXPECT_TRUE(app.exits.empty());
    on_menu(app, "quit");
    EXPECT_EQ(app.exits, std::vector<int>{0});
    // Cleared so that an unknown id is judged by what it adds; the exit count stays at the one
    // from "quit".
    app.main.actions.clear();
    on_menu(app, "other");
    EXPECT_TRUE(app.main.actions.empty());
    EXPECT_EQ(app.exits.size(), 1u);
}

TEST(Reopen, BringsTheWindowToFrontAndIsHarmlessWithoutOne) {
    FakeApp app;
    app.main.minimized = true;
    on_reopen(app);
    EXPECT_EQ(app.main.actions, kToFront);
    FakeApp windowless;
    windowless.has_window = false;
    // Nothing to compare here: the call passes by returning with a null window.
    on_reopen(windowless);
}

// A hidden window is reached again only from the tray: without a tray host
// showing the icon, closing the window ends the station.
TEST(CloseRequest, HidesWhileTheTrayIsShownAndEndsTheStationWithoutOne) {
    FakeApp shown;
    on_close_request(shown);
    EXPECT_EQ(shown.main.actions, kHide);
    EXPECT_TRUE(shown.exits.empty());

    FakeApp trayless;
    trayless.shown = false;
    on_close_request(trayless);
    // The window is not hidden on the way out, and the exit status is 0, as for "quit" in the
    // menu.
    EXPECT_TRUE(trayless.main.actions.empty());
    EXPECT_EQ(trayless.exits, std::vector<int>{0});
}

// No tray host at launch: the window opens now, or after the grace with
// "--minimized"; a host that shows the icon within the grace hides again
// only a window opened for want of it.
TEST(NoTrayHostAtLaunch, OpensNowOrAfterTheGraceAndAHostInTimeHidesOnlyWhatItOpened) {
    struct Case {
        const char* why;
        bool minimized;
        bool visible;  // before: opened for the set-up
        NoHostWindow did;
        Actions at_launch;
        bool host;  // a host showed the icon within the grace
        Actions at_end;
    };
    const Case cases[] = {
        {"minimized, a host in time", true, false, NoHostWindow::Waiting, kNothing, true, kNothing},
        {"minimized, no host", true, false, NoHostWindow::Waiting, kNothing, false, kReveal},
        {"hidden, a host in time", false, false, NoHostWindow::Opened, kReveal, true, kHide},
        {"hidden, no host", false, false, NoHostWindow::Opened, kReveal, false, kNothing},
        {"open for the set-up, a host in time", false, true, NoHostWindow::AlreadyOpen, kNothing,
         true, kNothing},
        {"open for the set-up, no host", false, true, NoHostWindow::AlreadyOpen, kNothing, false,
         kNothing},
    };
    for (const auto& c : cases) {
        FakeApp app;
        app.shown = false;
        app.main.visible = c.visible;
        // The returned value is handed to the grace-end call below, and it is how that call tells
        // a window opened here (Opened) from one already open (AlreadyOpen): with a host in time
        // the first is hidden, the second left alone.
        const NoHostWindow did = on_no_tray_host_at_launch(app, c.minimized);
        EXPECT_EQ(did, c.did) << c.why;
        EXPECT_EQ(app.main.actions, c.at_launch) << c.why;
        // Cleared, so that at_end holds the actions of the second call alone.
        app.main.actions.clear();
        on_tray_host_grace_end(app, c.host, did);
        EXPECT_EQ(app.main.actions, c.at_end) << c.why;
    }
    FakeApp windowless;
    windowless.has_window = false;
    // The inner call runs first, as its result is an argument. Minimized with no host is the path
    // that would reveal the window, so a null window meets both handlers.
    on_tray_host_grace_end(windowless, false, on_no_tray_host_at_launch(windowless, true));
}

TEST(TrayBusRetry, BacksOffFromThreeSecondsDoublingToFiveMinutes) {
    // The delay is 3 s times 2 to the power of failures - 1, capped at 300 s: failure 7 gives 3 *
    // 64 = 192, failure 8 would give 384 and is cut to 300. The row of 1000 would catch a doubling
    // that overflows before the cap applies.
    const std::vector<std::pair<int, int>> cases = {
        {1, 3},  {2, 6},   {3, 12},  {4, 24},  {5, 48},
        {6, 96}, {7, 192}, {8, 300}, {9, 300}, {1000, 300},
    };
    for (const auto& [failures, seconds] : cases)
        EXPECT_EQ(tray_bus_retry_delay(failures).count(), seconds) << failures << " failures";
}

class SetupTest : public test::SandboxTest {
protected:
    // The base class is built before the member, so home() is already usable here.
    SetupTest() : xdg_("XDG_CONFIG_HOME", (home() / "cfg").string()) {}
    fs::path entry() const { return home() / "cfg" / "autostart" / "plenwarth.desktop"; }
    SetupInput input(bool yielded, bool needs_setup, bool minimized) const {
        SetupInput in;
        in.yielded = yielded;
        in.needs_setup = needs_setup;
        in.minimized = minimized;
        in.executable = "/opt/plenwarth/plenwarth";
        // The real embedded image, so the decoding in run_setup succeeds unless a test replaces
        // it.
        in.tray_png = embedded_tray_png();
        return in;
    }

private:
    ScopedEnv xdg_;
};

TEST_F(SetupTest, WindowOpensOnlyWhenSetupIsDueAndNotMinimized) {
    struct Case {
        bool yielded, needs_setup, minimized;
        Actions expected;
    };
    // Yielding makes no difference to the window: the rows {true, true, false} and {false, true,
    // false} both reveal it.
    const Case cases[] = {
        {false, true, false, kReveal},   {false, true, true, kNothing},
        {false, false, false, kNothing}, {false, false, true, kNothing},
        {true, true, false, kReveal},    {true, true, true, kNothing},
        {true, false, false, kNothing},
    };
    for (const auto& c : cases) {
        FakeApp app;
        auto done = run_setup(app, input(c.yielded, c.needs_setup, c.minimized));
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(app.main.actions, c.expected)
            << "yielded=" << c.yielded << " needs_setup=" << c.needs_setup
            << " minimized=" << c.minimized;
        ASSERT_TRUE(app.tray);
        // The build's edition names the tray.
        const std::string product = commands::build_edition_names().product_name;
        EXPECT_EQ(app.tray_title, product);
        EXPECT_EQ(app.tray->tooltips, std::vector<std::string>{product});
    }
}

// The yielded run comes first: the entry's absence proves something only while no normal run has
// written it.
TEST_F(SetupTest, StartAtLoginIsRegisteredInNormalModeOnly) {
    {
        test::LogCapture log{spdlog::level::info};
        FakeApp app;
        ASSERT_TRUE(run_setup(app, input(true, false, false)));
        EXPECT_FALSE(fs::exists(entry()));
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"info 让行态：跳过开机自启注册（autolaunch enable）"});
    }
    FakeApp app;
    ASSERT_TRUE(run_setup(app, input(false, false, false)));
    EXPECT_EQ(
        test::read_all(entry()),
        autostart_entry("/opt/plenwarth/plenwarth", commands::build_edition_names().product_name));
}

TEST_F(SetupTest, ABadTrayImageOrTrayFailureFailsTheSetup) {
    FakeApp app;
    auto in = input(false, true, false);
    in.tray_png = "not a png";
    auto bad = run_setup(app, in);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "托盘图标解码失败");
    // Set-up is due and not minimized, so the window would have been revealed; the empty list
    // shows that a bad image stops the set-up before the window is touched.
    EXPECT_TRUE(app.main.actions.empty());

    FakeApp refusing;
    refusing.tray_failure = "no tray";
    auto failed = run_setup(refusing, input(false, true, false));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no tray");
}

TEST(TrayImage, TheEmbeddedImageIs22By22Rgba) {
    auto image = decode_tray_image(embedded_tray_png());
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 22);
    EXPECT_EQ(image->height, 22);
    EXPECT_EQ(image->rgba.size(), 22u * 22u * 4u);
    bool some_opaque = false, some_clear = false;
    // Alpha is the fourth byte of each pixel, so the walk reads indices 3, 7, 11 and on up to
    // 1935.
    for (std::size_t i = 3; i < image->rgba.size(); i += 4) {
        some_opaque |= image->rgba[i] == 255;
        some_clear |= image->rgba[i] == 0;
    }
    EXPECT_TRUE(some_opaque && some_clear) << "a drawing on a transparent ground";
}

TEST(ExitEvent, KillsRegisteredCapturesAndSaysSoOnlyWhenThereWereAny) {
    testing::internal::CaptureStderr();
    run_exit_handling();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The flag is raised even when there was nothing to kill.
    EXPECT_TRUE(station_exiting());
    // The process runs on as after a failed restart.
    cancel_station_exit();

    // A child that is no camera capture (a probe, a host tool) is ended too,
    // but the line counts camera captures alone.
    auto probe = Child::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(probe) << probe.error();
    testing::internal::CaptureStderr();
    run_exit_handling();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The child would sleep for 30 seconds, so a status within 5 means that the exit handling
    // ended it.
    auto probe_status = probe->wait_for(std::chrono::seconds(5));
    ASSERT_TRUE(probe_status);
    EXPECT_EQ(probe_status->signal, SIGINT);
    cancel_station_exit();

    auto capture = Child::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(capture) << capture.error();
    // Registration is the sole difference from the probe above, and it is what makes the line
    // appear, with a count of 1.
    register_capture_pid(static_cast<std::uint32_t>(capture->pid()));
    testing::internal::CaptureStderr();
    run_exit_handling();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "plenwarth: 退出时直杀在案采集进程 1 个（相机释放兜底）\n");
    auto status = capture->wait_for(std::chrono::seconds(5));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGINT) << "ended gracefully, not killed outright";
    // The registry is emptied too, so a later exit run would not count this process again.
    EXPECT_TRUE(registered_capture_pids().empty());
    cancel_station_exit();
}

}  // namespace
}  // namespace plenwarth::shell

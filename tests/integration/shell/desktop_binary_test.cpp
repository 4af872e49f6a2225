// The station program under a private display with a stand-in tray host:
// when its window shows, its tray, a second launch, start at login, restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "base/process.hpp"
#include "integration/shell/gui_test_env.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/closed_cloud.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/temp_dir.hpp"
#include "support/gui/fake_tray_watcher.hpp"

namespace plenwarth::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = test::station_program().string();

// One station home: its data folder and the environment its program runs with.
struct Home {
    TempDir dir;
    fs::path path() const { return dir.path(); }
    fs::path data() const { return path() / "Library" / "Application Support" / "TrevolanHub"; }
    fs::path log() const { return path() / ".trevolan-hub" / "hub.log"; }
    fs::path autostart() const { return path() / ".config" / "autostart" / "plenwarth.desktop"; }

    // The set-up state, and the cloud pointed at a closed loopback port, so
    // that no station here looks up or reaches the maker's default host.
    void write_config(bool setup_done) const {
        fs::create_directories(data());
        write_all(data() / "config.toml", std::string("[hub]\nsetup_done = ") +
                                              (setup_done ? "true" : "false") + "\n\n" +
                                              closed_cloud_section());
    }
    void set_up_done() const { write_config(true); }
    std::size_t log_count(const std::string& needle) const {
        std::error_code ec;
        if (!fs::exists(log(), ec)) return 0;
        const std::string text = read_all(log());
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }
};

Child start_station(const Home& home, int port, std::vector<std::string> args = {},
                    std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::pair<std::string, std::string>> env{
        {"HOME", home.path().string()}, {"PLENWARTH_WS_PORT", std::to_string(port)}};
    // The release checks and the logo pack stay on loopback (closed ports).
    const auto services = closed_service_env();
    env.insert(env.end(), services.begin(), services.end());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto child = Child::spawn({.argv = argv,
                               .env_set = env,
                               .env_unset = {"XDG_CONFIG_HOME", "PLENWARTH_UI_DIR"},
                               .err = Stdio::Inherit});
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
}

class DesktopBinaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        PLENWARTH_NEED_GUI();
        gui_ = gui;
        ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
        std::string why_not;
        watcher_ = FakeTrayWatcher::start(gui->bus_address(), why_not);
        ASSERT_TRUE(watcher_) << why_not;
    }

    // The tray item of the station, once its set-up step has run.
    TrayItemRef tray_item() {
        auto item = watcher_->wait_for_item(60s);
        EXPECT_TRUE(item) << "the station registered no tray item";
        return item.value_or(TrayItemRef{});
    }

    // Whether the window "Trevolan Plenwarth" is on screen.
    bool window_viewable() {
        auto tree = gui_->tool({"xwininfo", "-root", "-tree"});
        if (!tree || !tree->success()) return false;
        static const std::regex kLine(R"re((0x[0-9a-f]+) "Trevolan Plenwarth")re");
        for (std::sregex_iterator it(tree->out.begin(), tree->out.end(), kLine), end; it != end;
             ++it) {
            auto info = gui_->tool({"xwininfo", "-id", (*it)[1].str()});
            if (info && info->out.find("Map State: IsViewable") != std::string::npos) return true;
        }
        return false;
    }

    int exit_code(Child& station, std::chrono::milliseconds limit) {
        auto status = station.wait_for(limit);
        EXPECT_TRUE(status) << "the station did not end";
        if (!status) {
            station.kill_and_wait();
            return -1;
        }
        return status->exit_code.value_or(-1);
    }

    int menu_id(const TrayItemRef& item, const std::string& label) {
        auto menu = watcher_->menu(item);
        EXPECT_TRUE(menu) << menu.error();
        if (menu)
            for (const auto& entry : *menu)
                if (entry.label == label) return entry.id;
        ADD_FAILURE() << "no menu entry " << label;
        return -1;
    }

    GuiSession* gui_ = nullptr;
    std::unique_ptr<FakeTrayWatcher> watcher_;
};

TEST_F(DesktopBinaryTest, WindowOpensAtLaunchOnlyWhenSetupIsDueAndNotMinimized) {
    struct Case {
        bool setup_done;
        std::vector<std::string> args;
        bool shown;
    };
    const Case cases[] = {
        {false, {}, true}, {false, {"--minimized"}, false}, {true, {}, false},
        // Only the exact flag counts: "--minimized=1" is refused before
        // anything starts (HeadlessStation.HelpAndUnknownOptionsEndBeforeAnythingStarts).
    };
    for (const auto& c : cases) {
        std::string why_not;
        watcher_.reset();
        watcher_ = FakeTrayWatcher::start(gui_->bus_address(), why_not);
        ASSERT_TRUE(watcher_) << why_not;
        Home home;
        home.write_config(c.setup_done);
        Child station = start_station(home, test::free_loopback_port(), c.args);
        tray_item();
        const std::string label = std::string("setup_done=") + (c.setup_done ? "true" : "false") +
                                  " args=" + (c.args.empty() ? "" : c.args[0]);
        if (c.shown)
            EXPECT_TRUE(eventually([&] { return window_viewable(); }, 20s, 50ms)) << label;
        else
            EXPECT_FALSE(eventually([&] { return window_viewable(); }, 2s, 50ms)) << label;
        station.signal_group(SIGTERM);
        EXPECT_EQ(exit_code(station, 20s), 0) << label;
    }
}

// A desktop that shows no tray icons (no StatusNotifierWatcher on the bus, as
// Debian's stock desktop): a window left hidden at launch could never be
// reached, so it opens whatever the set-up state and "--minimized" say.
TEST_F(DesktopBinaryTest, WindowOpensAtLaunchWhenNoTrayHostTakesTheIcon) {
    watcher_.reset();
    struct Case {
        bool setup_done;
        std::vector<std::string> args;
    };
    const Case cases[] = {{true, {}}, {true, {"--minimized"}}, {false, {"--minimized"}}};
    for (const auto& c : cases) {
        Home home;
        home.write_config(c.setup_done);
        Child station = start_station(home, test::free_loopback_port(), c.args);
        const std::string label = std::string("setup_done=") + (c.setup_done ? "true" : "false") +
                                  " args=" + (c.args.empty() ? "" : c.args[0]);
        EXPECT_TRUE(eventually([&] { return window_viewable(); }, 30s, 50ms)) << label;
        EXPECT_EQ(home.log_count("没有托盘宿主显示图标，启动时打开主窗口"), 1u) << label;
        station.signal_group(SIGTERM);
        EXPECT_EQ(exit_code(station, 20s), 0) << label;
    }
}

// At log-in the start-at-login entry ("--minimized") may beat the desktop's
// panel by seconds: a tray host that comes up within the launch's grace
// takes the icon and the window stays hidden. Without "--minimized" the
// window opens at once and hides again when the host shows the icon.
TEST_F(DesktopBinaryTest, ATrayHostThatComesUpAfterTheStationLeavesTheWindowHidden) {
    struct Case {
        std::vector<std::string> args;
        const char* first_line;  // the station's word on the missing host
        const char* host_line;   // and on the host that came
    };
    const Case cases[] = {
        {{"--minimized"},
         "没有托盘宿主显示图标，等待托盘宿主至多",
         "托盘宿主在启动宽限内显示了图标"},
        {{},
         "没有托盘宿主显示图标，启动时打开主窗口",
         "托盘宿主在启动宽限内显示了图标，收起启动时打开的主窗口"},
    };
    for (const auto& c : cases) {
        const std::string label = "args=" + (c.args.empty() ? "" : c.args[0]);
        watcher_.reset();
        Home home;
        home.set_up_done();
        Child station = start_station(home, test::free_loopback_port(), c.args);
        ASSERT_TRUE(eventually([&] { return home.log_count(c.first_line) == 1; }, 60s, 50ms))
            << label;
        if (c.args.empty()) EXPECT_TRUE(eventually([&] { return window_viewable(); }, 20s, 50ms));
        std::string why_not;
        watcher_ = FakeTrayWatcher::start(gui_->bus_address(), why_not);
        ASSERT_TRUE(watcher_) << why_not;
        const auto item = tray_item();
        EXPECT_TRUE(eventually([&] { return home.log_count(c.host_line) == 1; }, 20s, 50ms))
            << label;
        EXPECT_TRUE(eventually([&] { return !window_viewable(); }, 20s, 50ms)) << label;
        EXPECT_FALSE(eventually([&] { return window_viewable(); }, 2s, 50ms)) << label;
        if (!c.args.empty())
            EXPECT_EQ(home.log_count("没有托盘宿主显示图标，启动时打开主窗口"), 0u) << label;
        (void)watcher_->click(item, menu_id(item, "退出"));
        EXPECT_EQ(exit_code(station, 20s), 0) << label;
    }
}

// A watcher whose host went away (a panel that crashed) still takes the
// icon, which nobody shows: the window opens as with no watcher at all, and
// a host that registers with the watcher within the launch's grace counts
// the icon as shown (the window opened for want of one hides again).
TEST_F(DesktopBinaryTest, AWatcherWithNoHostDoesNotCountTheIconAsShown) {
    for (const bool minimized : {true, false}) {
        const std::string label = minimized ? "--minimized" : "no flag";
        std::string why_not;
        watcher_.reset();
        watcher_ = FakeTrayWatcher::start(gui_->bus_address(), why_not, /*host=*/false);
        ASSERT_TRUE(watcher_) << why_not;
        Home home;
        home.set_up_done();
        Child station = start_station(
            home, test::free_loopback_port(),
            minimized ? std::vector<std::string>{"--minimized"} : std::vector<std::string>{});
        const auto item = tray_item();
        EXPECT_TRUE(eventually([&] { return window_viewable(); }, 30s, 50ms)) << label;
        EXPECT_EQ(home.log_count("没有托盘宿主显示图标，启动时打开主窗口"), 1u) << label;
        if (!minimized) {
            ASSERT_TRUE(watcher_->set_host(true));
            EXPECT_TRUE(eventually(
                [&] {
                    return home.log_count(
                               "托盘宿主在启动宽限内显示了图标，收起启动时打开的主窗口") == 1;
                },
                20s, 50ms));
            EXPECT_TRUE(eventually([&] { return !window_viewable(); }, 20s, 50ms));
        }
        (void)watcher_->click(item, menu_id(item, "退出"));
        EXPECT_EQ(exit_code(station, 20s), 0) << label;
    }
}

TEST_F(DesktopBinaryTest, TrayShowsTheWindowAndQuitEndsWithStatusZero) {
    Home home;
    home.set_up_done();
    Child station = start_station(home, test::free_loopback_port());
    const auto item = tray_item();
    EXPECT_EQ(watcher_->item_text(item, "Title").value_or("?"), "Trevolan Plenwarth");
    auto menu = watcher_->menu(item);
    ASSERT_TRUE(menu) << menu.error();
    std::vector<std::string> labels;
    for (const auto& entry : *menu) labels.push_back(entry.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"显示主窗口", "退出"}));

    EXPECT_FALSE(window_viewable());
    ASSERT_TRUE(watcher_->click(item, menu_id(item, "显示主窗口")));
    EXPECT_TRUE(eventually([&] { return window_viewable(); }, 20s, 50ms));

    // The station may end before its answer to the click leaves.
    (void)watcher_->click(item, menu_id(item, "退出"));
    EXPECT_EQ(exit_code(station, 20s), 0);
}

// At log-in the tray indicator may meet the tray host before its own request
// for the session bus has come back; it then makes no proxy of the host and
// would never register. The station sees the host without its item and makes
// the indicator again. The preloaded library holds the indicator's first bus
// answer until it has met the host.
TEST_F(DesktopBinaryTest, TheTrayRegistersWhenItsIndicatorMeetsTheHostBeforeItsBus) {
    const auto late_bus = test::binary_dir() / "tests/libplenwarth_late_indicator_bus.so";
    ASSERT_TRUE(fs::exists(late_bus)) << late_bus;
    Home home;
    home.set_up_done();
    Child station =
        start_station(home, test::free_loopback_port(), {}, {{"LD_PRELOAD", late_bus.string()}});
    const auto item = tray_item();
    EXPECT_EQ(watcher_->item_text(item, "Title").value_or("?"), "Trevolan Plenwarth");
    EXPECT_EQ(home.log_count("托盘图标未在托盘宿主登记，重建托盘图标（第 1 次）"), 1u);
    (void)watcher_->click(item, menu_id(item, "退出"));
    EXPECT_EQ(exit_code(station, 20s), 0);
}

TEST_F(DesktopBinaryTest, SecondLaunchRevealsTheWindowAndEnds) {
    Home home;
    home.set_up_done();
    const int port = test::free_loopback_port();
    Child first = start_station(home, port);
    tray_item();
    EXPECT_FALSE(window_viewable());

    Child second = start_station(home, port, {"--minimized"});
    EXPECT_EQ(exit_code(second, 30s), 0);
    EXPECT_TRUE(eventually([&] { return window_viewable(); }, 20s, 50ms));
    EXPECT_TRUE(first.running());
    first.signal_group(SIGTERM);
    EXPECT_EQ(exit_code(first, 20s), 0);
}

TEST_F(DesktopBinaryTest, StartAtLoginEntryIsWrittenInNormalModeOnly) {
    const int port = test::free_loopback_port();
    Home normal;
    normal.set_up_done();
    Child serving = start_station(normal, port);
    tray_item();
    ASSERT_TRUE(eventually([&] { return loopback_port_answers(port); }, 30s, 50ms));
    ASSERT_TRUE(fs::exists(normal.autostart()));
    const std::string entry = read_all(normal.autostart());
    EXPECT_NE(entry.find("\nExec=" + kProgram + " --minimized\n"), std::string::npos) << entry;

    // A second station on the same port yields to the first: it explains
    // itself in its window but registers nothing.
    Home yielded;
    yielded.set_up_done();
    Child yielding = start_station(yielded, port);
    ASSERT_TRUE(
        eventually([&] { return yielded.log_count("让行态：跳过开机自启注册") == 1; }, 60s, 50ms));
    EXPECT_FALSE(fs::exists(yielded.autostart()));
    EXPECT_TRUE(yielding.running());
    yielding.signal_group(SIGTERM);
    EXPECT_EQ(exit_code(yielding, 20s), 0);
    serving.signal_group(SIGTERM);
    EXPECT_EQ(exit_code(serving, 20s), 0);
}

TEST_F(DesktopBinaryTest, RestartFromThePageKeepsThePidAndReleasesThePort) {
    Home home;
    home.set_up_done();
    const fs::path ui = home.path() / "ui";
    fs::create_directories(ui);
    // The page asks for a restart while go.txt says so, once per page.
    write_all(ui / "index.html",
              "<!doctype html><title>restart</title><script>"
              "let asked = false;"
              "setInterval(async () => {"
              "  if (asked) return;"
              "  const go = await (await fetch('go.txt')).text();"
              "  if (go.trim() === 'restart') { asked = true; "
              "window.plenwarth.invoke('cmd_restart_app'); }"
              "}, 200);"
              "</script>");
    write_all(ui / "go.txt", "wait");
    const int port = test::free_loopback_port();
    Child station = start_station(home, port, {}, {{"PLENWARTH_UI_DIR", ui.string()}});
    const pid_t pid = station.pid();
    tray_item();
    ASSERT_TRUE(eventually([&] { return loopback_port_answers(port); }, 30s, 50ms));
    ASSERT_EQ(home.log_count("Plenwarth 启动，版本"), 1u);

    write_all(ui / "go.txt", "restart");
    ASSERT_TRUE(eventually([&] { return home.log_count("Plenwarth 启动，版本") >= 2; }, 30s, 50ms));
    write_all(ui / "go.txt", "done");
    EXPECT_EQ(station.pid(), pid);
    EXPECT_TRUE(station.running());
    // The new image serves the port itself: it neither yielded nor took over.
    EXPECT_TRUE(
        eventually([&] { return home.log_count("WebSocket 服务线程启动") == 2; }, 30s, 50ms));
    EXPECT_TRUE(eventually([&] { return loopback_port_answers(port); }, 30s, 50ms));
    EXPECT_EQ(home.log_count("让行（"), 0u);
    EXPECT_EQ(home.log_count("启动探活接管"), 0u);
    EXPECT_EQ(home.log_count("Plenwarth 启动，版本"), 2u);
    station.signal_group(SIGTERM);
    EXPECT_EQ(exit_code(station, 20s), 0);
}

}  // namespace
}  // namespace plenwarth::test

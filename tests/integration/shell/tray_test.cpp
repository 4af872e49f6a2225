// The tray icon in this process, registered with a stand-in tray host on a
// private session bus: its title, its menu and clicks on the menu.
#include "shell/tray.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>

#include "base/process.hpp"
#include "integration/shell/gui_test_env.hpp"
#include "shell/ui_assets.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"
#include "support/gui/fake_tray_watcher.hpp"
#include "unit/shell/main_loop.hpp"

namespace plenwarth::shell {
namespace {

using namespace std::chrono_literals;
using test::FakeTrayWatcher;
using test::pump_until;

// Runs a blocking bus query on another thread while this one keeps the
// tray's main loop going (the tray answers from it).
template <class F>
auto while_pumping(F query) {
    auto future = std::async(std::launch::async, std::move(query));
    EXPECT_TRUE(pump_until([&] { return future.wait_for(0ms) == std::future_status::ready; }, 20s));
    return future.get();
}

// The tray's options with its icon folder under `dir`.
TrayOptions options_in(const std::filesystem::path& dir) {
    TrayOptions options;
    options.png = embedded_tray_png();
    options.icon_dir = dir / "icons";
    options.tooltip = "Trevolan Plenwarth";
    return options;
}

// The item the tray host has, once it registers (the tray answers from this
// thread's main loop, kept going meanwhile).
std::optional<test::TrayItemRef> registered_item(FakeTrayWatcher& watcher) {
    std::optional<test::TrayItemRef> item;
    pump_until(
        [&] {
            item = watcher.wait_for_item(0ms);
            return item.has_value();
        },
        20s);
    return item;
}

TEST(TrayIndicator, RegistersWithTitleAndMenuAndMenuClicksReachTheHandler) {
    PLENWARTH_NEED_GUI();
    std::string why_not;
    auto watcher = FakeTrayWatcher::start(gui->bus_address(), why_not);
    ASSERT_TRUE(watcher) << why_not;

    test::TempDir tmp;
    std::vector<std::string> chosen;
    TrayOptions options = options_in(tmp.path());
    options.on_menu = [&](std::string_view id) { chosen.emplace_back(id); };
    std::vector<bool> shown;
    options.on_shown = [&](bool now) { shown.push_back(now); };
    auto tray = build_tray_icon(options);
    ASSERT_TRUE(tray) << tray.error();

    const auto item = registered_item(*watcher);
    ASSERT_TRUE(item) << "no item registered with the tray host";
    // The shell learns that the icon is shown (closing the window then hides it).
    ASSERT_TRUE(pump_until([&] { return !shown.empty(); }, 10s));
    EXPECT_EQ(shown, std::vector<bool>{true});

    EXPECT_EQ(while_pumping([&] { return watcher->item_text(*item, "Title"); }).value_or("?"),
              "Trevolan Plenwarth");
    EXPECT_EQ(while_pumping([&] { return watcher->item_text(*item, "Id"); }).value_or("?"),
              "plenwarth");

    auto menu = while_pumping([&] { return watcher->menu(*item); });
    ASSERT_TRUE(menu) << menu.error();
    std::vector<std::string> labels;
    for (const auto& entry : *menu) {
        labels.push_back(entry.label);
        EXPECT_TRUE(entry.enabled && entry.visible) << entry.label;
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"显示主窗口", "退出"}));

    for (const auto& entry : *menu) {
        auto clicked = while_pumping([&] { return watcher->click(*item, entry.id); });
        ASSERT_TRUE(clicked) << clicked.error();
    }
    ASSERT_TRUE(pump_until([&] { return chosen.size() == 2; }, 10s));
    EXPECT_EQ(chosen, (std::vector<std::string>{"show", "quit"}));

    // The tooltip changes go to the title.
    ASSERT_TRUE((*tray)->set_tooltip("Trevolan Plenwarth（有新版本 0.2.33 可用）"));
    EXPECT_TRUE(pump_until(
        [&] {
            return while_pumping([&] { return watcher->item_text(*item, "Title"); }).value_or("") ==
                   "Trevolan Plenwarth（有新版本 0.2.33 可用）";
        },
        10s));
}

// A watcher with no host (its panel went away) takes the icon that nobody
// shows: the shell hears "not shown" until a host registers with the
// watcher, and again when that host leaves.
TEST(TrayIndicator, IsShownOnlyWhileTheWatcherHasAHost) {
    PLENWARTH_NEED_GUI();
    std::string why_not;
    auto watcher = FakeTrayWatcher::start(gui->bus_address(), why_not, /*host=*/false);
    ASSERT_TRUE(watcher) << why_not;
    test::TempDir tmp;
    TrayOptions options = options_in(tmp.path());
    std::vector<bool> shown;
    options.on_shown = [&](bool now) { shown.push_back(now); };
    auto tray = build_tray_icon(options);
    ASSERT_TRUE(tray) << tray.error();

    ASSERT_TRUE(registered_item(*watcher)) << "no item registered with the watcher";
    ASSERT_TRUE(pump_until([&] { return !shown.empty(); }, 10s));
    EXPECT_EQ(shown, std::vector<bool>{false});
    ASSERT_TRUE(watcher->set_host(true));
    ASSERT_TRUE(pump_until([&] { return shown.size() == 2; }, 10s));
    ASSERT_TRUE(watcher->set_host(false));
    ASSERT_TRUE(pump_until([&] { return shown.size() == 3; }, 10s));
    EXPECT_EQ(shown, (std::vector<bool>{false, true, false}));
}

// The process's shared session-bus connection, taken while a bus the case
// started is up, kept from ending the process when that bus goes; `closed`
// once the connection has heard it go.
struct LateBusConnection {
    LateBusConnection() {
        GError* error = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            why_not = error ? error->message : "?";
            g_clear_error(&error);
            return;
        }
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_signal_connect(bus, "closed", G_CALLBACK(&LateBusConnection::on_closed), this);
    }
    ~LateBusConnection() {
        if (!bus) return;
        g_signal_handlers_disconnect_by_data(bus, this);
        g_object_unref(bus);
    }
    LateBusConnection(const LateBusConnection&) = delete;
    LateBusConnection& operator=(const LateBusConnection&) = delete;
    GDBusConnection* get() const { return bus; }

    static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
        static_cast<LateBusConnection*>(self)->closed = true;
    }

    GDBusConnection* bus = nullptr;
    std::string why_not;
    bool closed = false;
};

// A session bus that is not there yet when the tray is built (a bus slow to
// come up at log-in): the tray takes it once it is, and registers.
TEST(TrayIndicator, RegistersOnceALateSessionBusComesUp) {
    PLENWARTH_NEED_GUI();
    test::TempDir tmp;
    const std::string address = "unix:path=" + (tmp.path() / "late-bus").string();
    test::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", address);
    test::LogCapture log;

    auto tray = build_tray_icon(options_in(tmp.path()));
    ASSERT_TRUE(tray) << tray.error();
    // The first try fails while nothing listens; the text set meanwhile waits.
    ASSERT_TRUE(pump_until([&] { return log.count("托盘图标连接会话总线失败") > 0; }, 20s));
    ASSERT_TRUE((*tray)->set_title("Trevolan Plenwarth（稍后）"));

    auto bus = Child::spawn({.argv = {"dbus-daemon", "--session", "--nofork", "--print-address",
                                      "--address=" + address},
                             .out = Stdio::Pipe});
    ASSERT_TRUE(bus) << bus.error();
    ASSERT_TRUE(test::read_line_within(bus->stdout_fd(), 15s)) << "the late bus gave no address";
    // This process's shared session-bus connection, the one the tray takes.
    // GIO ends a process with SIGTERM when its shared session bus goes away
    // (as at the end of a desktop session); this bus ends with this case, and
    // the process has more cases to run.
    LateBusConnection shared;
    ASSERT_TRUE(shared.get()) << shared.why_not;
    std::string why_not;
    auto watcher = FakeTrayWatcher::start(address, why_not);
    ASSERT_TRUE(watcher) << why_not;

    const auto item = registered_item(*watcher);
    ASSERT_TRUE(item) << "no item registered once the bus came up";
    EXPECT_EQ(while_pumping([&] { return watcher->item_text(*item, "Title"); }).value_or("?"),
              "Trevolan Plenwarth（稍后）");

    // The late bus ends; the process hears it and goes on.
    bus->kill_and_wait();
    EXPECT_TRUE(pump_until([&] { return shared.closed; }, 10s))
        << "the tray's connection did not hear the late bus end";
}

}  // namespace
}  // namespace plenwarth::shell

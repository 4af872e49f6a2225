// The station program in its real window on a private display, over the real
// back end: a private CUPS spooler with a queue to a loopback label printer
// and a scale on a socat pseudo-terminal, first start (setup not done). One run
// is plain, as a user starts it; the others drive the window through WebKit's
// own WebDriver, which the test switch lets attach to the window. Pictures of
// the window land in <build>/ui-shots/ for a person to look at.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "base/process.hpp"
#include "integration/shell/gui_test_env.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/child_stop.hpp"
#include "support/core/closed_cloud.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/temp_dir.hpp"
#include "support/devices/cups_server.hpp"
#include "support/devices/fake_printer.hpp"
#include "support/devices/socat_pty.hpp"
#include "support/gui/fake_tray_watcher.hpp"
#include "support/gui/webdriver.hpp"

namespace plenwarth::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = test::station_program().string();
const fs::path kShots = test::binary_dir() / "ui-shots";
// Names the queue in the spooler and, behind the prefix cups:, the device id that the wizard lists
// and saves: cups:Dock_Labels.
constexpr const char* kQueue = "Dock_Labels";

// A missing file reads as empty text, so a test can measure or poll a file such as the spooler's
// access log before it has been created.
std::string read_text(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return {};
    return read_all(p);
}

// SetUp builds the station's surroundings but does not start it. A test calls start_station() for
// a plain run or drive() for a driven one. Configuration changes, such as write_config(true), have
// to come before that call, because they are meant for the process it starts.
class RealWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        PLENWARTH_NEED_GUI();
        gui_ = gui;
        ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
        std::string why_not;
        // The tray host a desktop has, as in the other window tests.
        watcher_ = FakeTrayWatcher::start(gui->bus_address(), why_not);
        ASSERT_TRUE(watcher_) << why_not;
        cups_ = CupsServer::start(why_not);
        // A machine without a usable spooler skips the test, whereas a tray host, queue or pty
        // that does not come up counts as a failure.
        if (!cups_) GTEST_SKIP() << "no private spooler here: " << why_not;
        ASSERT_TRUE(cups_->add_raw_queue(kQueue, printer_.port()));
        fs::create_directories(home_.path() / "dev");
        pty_ = std::make_unique<SocatPty>(home_.path() / "dev");
        ASSERT_TRUE(pty_->ready()) << "socat did not start";
        write_config(false);
    }

    // GoogleTest also runs this when SetUp stopped early, so the thread and the station are
    // checked before use. The flag is set before the join; otherwise the join could wait for the
    // stream's own limit of a minute.
    void TearDown() override {
        stop_scale_ = true;
        if (scale_thread_.joinable()) scale_thread_.join();
        if (station_) test::stop_child(*station_, SIGTERM, 20s);
    }

    // Lies under home_, which the station receives as HOME. Tests write the configuration here
    // before the start and read back what the station saved.
    fs::path data_dir() const {
        return home_.path() / "Library" / "Application Support" / "TrevolanHub";
    }
    // The same id stands in the configuration and in the page's data-sid attribute, by which the
    // wizard test finds the scale's row.
    std::string scale_id() const { return "scale-ser:" + pty_->station_path(); }
    fs::path access_log() const { return cups_->dir() / "log" / "access_log"; }

    // Setup state, the pty scale, and the cloud pointed at a closed loopback
    // port so that nothing leaves the machine.
    void write_config(bool setup_done) {
        // Remembered for drive(), which has to open the window from the tray when setup is done.
        setup_done_ = setup_done;
        fs::create_directories(data_dir());
        // Replaces the whole file, so a test that adds sections of its own does so after this
        // call.
        write_all(data_dir() / "config.toml",
                  std::string("[hub]\nsetup_done = ") + (setup_done ? "true" : "false") +
                      "\n\n[[scales]]\ndevice_id = \"" + scale_id() +
                      "\"\nname = \"Bench scale\"\nport = \"" + pty_->station_path() +
                      "\"\nbaud = 9600\nprotocol = \"generic_ascii\"\nfamily = \"serial\"\n"
                      "data_bits = 8\nparity = \"none\"\nstop_bits = 1\nis_default = true\n\n" +
                      closed_cloud_section());
    }

    // Starts the station; with `driven` under the test switch, its remote
    // inspector on `inspector_port` for the driver.
    void start_station(std::vector<std::pair<std::string, std::string>> extra_env = {}) {
        // A home folder, a port and a spooler of its own keep this run apart from a station or
        // spooler already working on the machine.
        std::vector<std::pair<std::string, std::string>> env{
            {"HOME", home_.path().string()},
            {"PLENWARTH_WS_PORT", std::to_string(free_loopback_port())},
            {"CUPS_SERVER", cups_->socket_path()},
            // No system bus: printer discovery finds no mDNS daemon to ask.
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string()},
            {"LANG", "en_US.UTF-8"},
            {"LANGUAGE", "en_US"},
        };
        // The release checks and the logo pack stay on loopback (closed ports).
        const auto services = closed_service_env();
        env.insert(env.end(), services.begin(), services.end());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        // The variables in env_unset are removed so that the tester's own environment does not
        // leak in. drive() passes two of the same names in env_set, so the driven tests depend on
        // a set value winning over the removal.
        auto child =
            Child::spawn({.argv = {kProgram},
                          .env_set = env,
                          .env_unset = {"XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR", "PLENWARTH_UI_DIR",
                                        "PLENWARTH_TEST_AUTOMATION", "WEBKIT_INSPECTOR_SERVER"},
                          .err = Stdio::Inherit});
        ASSERT_TRUE(child) << child.error();
        // This drops the handle of an earlier station, so a test that starts a second one first
        // waits for the first to exit.
        station_ = std::make_unique<Child>(std::move(*child));
    }

    // The id of the window "Trevolan Plenwarth" once it is on screen.
    std::optional<std::string> viewable_window() {
        // The tree lists windows whether or not they are on screen, so each match is asked for its
        // map state. A failing xwininfo gives nullopt, just like a window that is not there yet,
        // and wait_for_window() tries again.
        auto tree = gui_->tool({"xwininfo", "-root", "-tree"});
        if (!tree || !tree->success()) return std::nullopt;
        // The quotes belong to the pattern, so a longer title that merely contains these words
        // does not match.
        static const std::regex kLine(R"re((0x[0-9a-f]+) "Trevolan Plenwarth")re");
        for (std::sregex_iterator it(tree->out.begin(), tree->out.end(), kLine), end; it != end;
             ++it) {
            auto info = gui_->tool({"xwininfo", "-id", (*it)[1].str()});
            if (info && info->out.find("Map State: IsViewable") != std::string::npos)
                return (*it)[1].str();
        }
        return std::nullopt;
    }
    // A timeout is recorded as a failure and gives an empty id, but the calling test goes on.
    std::string wait_for_window() {
        std::optional<std::string> id;
        EXPECT_TRUE(eventually([&] { return (id = viewable_window()).has_value(); }, 60s, 100ms))
            << "the window did not show";
        return id.value_or("");
    }

    // With setup done the window starts hidden: the tray's entry shows it.
    void show_from_tray() {
        auto item = watcher_->wait_for_item(60s);
        // An ASSERT leaves this helper, not the calling test. drive() then continues to
        // wait_for_window(), which reports the window that did not appear.
        ASSERT_TRUE(item) << "the station registered no tray item";
        auto menu = watcher_->menu(*item);
        ASSERT_TRUE(menu) << menu.error();
        // The entry is found by its label, so a change to the menu's wording breaks the driven
        // tests that start with setup done.
        for (const auto& entry : *menu)
            if (entry.label == "显示主窗口") {
                ASSERT_TRUE(watcher_->click(*item, entry.id));
                return;
            }
        FAIL() << "no menu entry to show the window";
    }

    // Starts the station under the test switch and opens a driver session on
    // its window.
    std::unique_ptr<WebDriver> drive() {
        // The order matters: the station needs the port in its environment, a hidden window must
        // be opened from the tray before it can be waited for, and the driver is started once the
        // inspector answers. Null means that there is no session, so callers assert on the result.
        // A page still loading at the end is recorded as a failure, yet the driver is returned.
        const int inspector = free_loopback_port();
        start_station({{"PLENWARTH_TEST_AUTOMATION", "1"},
                       {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector)}});
        if (setup_done_) show_from_tray();
        wait_for_window();
        EXPECT_TRUE(eventually([&] { return loopback_port_answers(inspector); }, 30s, 100ms))
            << "no remote inspector on " << inspector;
        std::string why_not;
        auto driver = WebDriver::start(inspector, why_not);
        EXPECT_TRUE(driver) << why_not;
        if (!driver) return nullptr;
        auto session = driver->new_session(60s);
        EXPECT_TRUE(session) << session.error();
        if (!session) return nullptr;
        // The page has finished its first status round.
        auto ready = driver->wait_for(
            "return !document.querySelector('#printer-list [data-i18n=\"status.loading\"]')", 60s);
        EXPECT_TRUE(ready) << ready.error();
        return driver;
    }

    // The far end streams a stable 1.234 kg until the test ends (at most a
    // minute).
    void stream_weight() {
        // The path is copied into the thread, but the stop flag is reached through this, so the
        // thread must be joined before the fixture goes away. Call it once per test: assigning to
        // scale_thread_ while it is still joinable would end the process.
        scale_thread_ = std::thread([path = pty_->scale_path(), this] {
            FarEnd far(path);
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (far.ok() && !stop_scale_ && std::chrono::steady_clock::now() < until) {
                far.write("ST,GS,+  1.234kg\r\n");
                std::this_thread::sleep_for(100ms);
            }
        });
    }

    GuiSession* gui_ = nullptr;
    std::unique_ptr<FakeTrayWatcher> watcher_;
    bool setup_done_ = false;
    TempDir home_;
    FakeRawPrinter printer_;
    std::unique_ptr<CupsServer> cups_;
    std::unique_ptr<SocatPty> pty_;
    // Members are destroyed in reverse order, so the station's handle goes before the pty, the
    // spooler and the home folder that the station uses.
    std::unique_ptr<Child> station_;
    // Set by TearDown while the scale thread reads it, hence atomic.
    std::atomic<bool> stop_scale_{false};
    std::thread scale_thread_;
};

TEST_F(RealWindowTest, FirstStartOpensTheWindowAndItsDiscoveryAsksTheSpooler) {
    // The log may already hold requests from setting up the queue. Taking its length before the
    // start limits the search to later lines, so an earlier request cannot pass for the page's
    // discovery.
    const auto before = read_text(access_log()).size();
    start_station();
    wait_for_window();
    EXPECT_TRUE(eventually(
        [&] {
            return read_text(access_log()).substr(before).find("CUPS-Get-Printers") !=
                   std::string::npos;
        },
        60s, 100ms))
        << read_text(access_log()).substr(before);
    // The picture once the page has drawn: a screen still blank (the web
    // process paints late on a busy machine) packs into a few hundred bytes.
    fs::create_directories(kShots);
    const auto shot = kShots / "real-first-start.png";
    std::string why;
    EXPECT_TRUE(eventually(
        [&] {
            // A failed capture and a picture that is too small both count as not yet, and why
            // keeps the reason of the last try for the failure message.
            auto taken = gui_->tool({"import", "-window", "root", shot.string()});
            if (!taken || !taken->success()) {
                why = taken ? taken->err : taken.error();
                return false;
            }
            std::error_code ec;
            const auto size = fs::file_size(shot, ec);
            why = "the screen's picture is " + std::to_string(size) + " bytes";
            // On an error file_size returns the largest value of its type, which would pass the
            // size test, so ec has to be checked as well.
            return !ec && size > 10000u;
        },
        60s, 100ms))
        << why;
    // The window and the picture do not prove that the process survived, so that is asked last.
    EXPECT_TRUE(station_->running());
}

TEST_F(RealWindowTest, AutomationAttachesOnlyUnderTheTestSwitch) {
    // The remote inspector (which a driver would attach to) never starts
    // without the switch, whatever the environment asks for.
    const std::optional<std::string> values[] = {std::nullopt, "true"};
    for (const auto& value : values) {
        SCOPED_TRACE("PLENWARTH_TEST_AUTOMATION=" + value.value_or("(unset)"));
        const int inspector = free_loopback_port();
        std::vector<std::pair<std::string, std::string>> env{
            {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector)}};
        if (value) env.emplace_back("PLENWARTH_TEST_AUTOMATION", *value);
        start_station(env);
        wait_for_window();
        // The port must stay closed for the full 3 seconds, so a passing run spends this time in
        // each round.
        EXPECT_FALSE(eventually([&] { return loopback_port_answers(inspector); }, 3s, 100ms));
        // The first station has to be gone before the next round, or wait_for_window() could find
        // the old window and the round would prove nothing.
        station_->signal_group(SIGTERM);
        ASSERT_TRUE(station_->wait_for(20s));
    }
}

TEST_F(RealWindowTest, DrivenWizardSetsUpTheSpoolerQueueAndTheScaleReads) {
    auto wd = drive();
    ASSERT_TRUE(wd);
    // First start: the add-device dialog on its printers pane, listing the queue.
    const std::string row = std::string(".wiz-row[data-id=\"cups:") + kQueue + "\"]";
    auto listed = wd->wait_for(
        "return !document.getElementById('add-device-modal').classList.contains('hidden')"
        " && !document.getElementById('add-pane-printers').classList.contains('hidden')"
        " && document.getElementById('add-pane-scales').classList.contains('hidden')"
        " && !!document.querySelector(arguments[0])",
        30s, {row});
    ASSERT_TRUE(listed) << listed.error();

    ASSERT_TRUE(wd->click(row + " .wiz-tick"));
    auto summary = wd->run("return document.getElementById('wiz-summary').textContent");
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_NE(summary->get<std::string>().find(kQueue), std::string::npos) << *summary;
    ASSERT_TRUE(wd->click("#btn-finish"));
    auto closed = wd->wait_for(
        "return document.getElementById('add-device-modal').classList.contains('hidden')", 30s);
    ASSERT_TRUE(closed) << closed.error();
    // Read once, without polling: the configuration has to be on disk by the time the dialog
    // closes. SetUp wrote setup_done = false, so finding true shows that the wizard changed it.
    const std::string config = read_text(data_dir() / "config.toml");
    EXPECT_NE(config.find(std::string("device_id = \"cups:") + kQueue + "\""), std::string::npos)
        << config;
    EXPECT_NE(config.find("setup_done = true"), std::string::npos) << config;
    auto shown = wd->wait_for(
        "return document.getElementById('printer-list').textContent.includes(arguments[0])", 30s,
        {kQueue});
    EXPECT_TRUE(shown) << shown.error();

    // A test read of the pty scale from its block.
    stream_weight();
    // The far end is already being started here, so the read has lines to find. The scales block
    // is opened first because the button to click lies inside it.
    ASSERT_TRUE(wd->click("[data-target=\"body-scales\"]"));
    const std::string scale_row = ".scale-row[data-sid=\"" + scale_id() + "\"]";
    ASSERT_TRUE(wd->wait_for("return !!document.querySelector(arguments[0])", 20s, {scale_row}));
    ASSERT_TRUE(wd->click(scale_row + " .sc-actions .btn"));
    // The far end sends 1.234 kg and the page shows two decimals, so the text begins with 1.23 kg.
    // What follows the weight is left open.
    auto weighed = wd->wait_for(
        "const w = document.querySelector(arguments[0] + ' .sc-weight');"
        "return !!w && w.textContent.startsWith('1.23 kg')",
        30s, {scale_row});
    EXPECT_TRUE(weighed) << weighed.error();
}

TEST_F(RealWindowTest, LogDownloadClickedOnScreenLandsInTheHomeFolder) {
    // Has to come before drive(), which reads from it that the window starts hidden.
    write_config(true);
    auto wd = drive();
    ASSERT_TRUE(wd);
    ASSERT_TRUE(wd->click("#btn-open-log"));
    ASSERT_TRUE(
        wd->wait_for("return !document.getElementById('log-modal').classList.contains('hidden')"
                     " && document.getElementById('log-content').textContent.length > 0",
                     30s));
    // The button's middle in the page's viewport, which fills the window.
    auto middle = wd->run(
        "const r = document.getElementById('btn-log-download').getBoundingClientRect();"
        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]");
    ASSERT_TRUE(middle) << middle.error();
    // The click comes from the X pointer and not from the driver, so the button's place in the
    // page must be turned into a place on the screen.
    const auto window = viewable_window();
    ASSERT_TRUE(window);
    auto info = gui_->tool({"xwininfo", "-id", *window});
    ASSERT_TRUE(info && info->success()) << (info ? info->err : info.error());
    std::smatch m;
    // The sign is optional because a window can begin left of or above the screen's origin.
    static const std::regex kX(R"(Absolute upper-left X:\s+(-?\d+))"),
        kY(R"(Absolute upper-left Y:\s+(-?\d+))");
    ASSERT_TRUE(std::regex_search(info->out, m, kX)) << info->out;
    // Window origin plus offset in the page: a window at 100 whose button has its middle at 340 is
    // clicked at 440. This counts one CSS pixel as one screen pixel.
    const int x = std::stoi(m[1]) + (*middle)[0].get<int>();
    // This search fills m anew, so x has to be computed before it.
    ASSERT_TRUE(std::regex_search(info->out, m, kY)) << info->out;
    const int y = std::stoi(m[1]) + (*middle)[1].get<int>();
    // With --sync xdotool waits until the pointer has moved; otherwise the click could land at the
    // old position.
    auto clicked = gui_->tool(
        {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    ASSERT_TRUE(clicked && clicked->success()) << (clicked ? clicked->err : clicked.error());

    static const std::regex kName(R"(plenwarth-log-\d{8}-\d{6}\.log)");
    fs::path saved;
    EXPECT_TRUE(eventually(
        [&] {
            // The name alone is not enough, as a file can exist before its content is written. The
            // start-up line shows that the station's log has reached it.
            for (const auto& e : fs::directory_iterator(home_.path()))
                if (std::regex_match(e.path().filename().string(), kName) &&
                    read_text(e.path()).find("Plenwarth 启动，版本") != std::string::npos) {
                    saved = e.path();
                    return true;
                }
            return false;
        },
        30s, 100ms))
        << "no log file saved in " << home_.path();
    // Saved once, in the home folder itself (no download folder is set here).
    std::size_t logs = 0;
    // The iterator does not enter subfolders, so a log saved in a folder below home would not be
    // counted.
    for (const auto& e : fs::directory_iterator(home_.path()))
        if (std::regex_match(e.path().filename().string(), kName)) ++logs;
    EXPECT_EQ(logs, 1u) << saved;
}

TEST_F(RealWindowTest, PicturesOfTheBlocksWizardSerialFormAndLogAtTwoWidths) {
    write_config(true);
    auto wd = drive();
    ASSERT_TRUE(wd);
    fs::create_directories(kShots);
    // Opens exactly the named block body (and closes every dialog).
    const std::string open_only =
        "for (const m of document.querySelectorAll('.modal')) m.classList.add('hidden');"
        "for (const f of document.querySelectorAll('.sc-forms')) f.textContent = '';"
        "for (const t of document.querySelectorAll('.dev-toggle')) {"
        "  const open = !document.getElementById(t.dataset.target).classList.contains('hidden');"
        "  if (open !== (t.dataset.target === arguments[0])) t.click();"
        "}"
        "window.scrollTo(0, 0); return true;";
    // One picture: a block to open, clicks to make, a script that must become true, and a script
    // that returns a list of complaints. With the defaults a view is ready at once and has no
    // complaints.
    struct View {
        std::string name;
        std::string body;                    // block to open
        std::vector<std::string> clicks;     // then these, in turn
        std::string ready = "return true";   // and wait for this
        std::string problems = "return []";  // what a person would see as wrong
    };
    // scrollHeight exceeds clientHeight when the content does not fit. A difference of one pixel
    // is let pass, since both values are rounded to whole pixels.
    const std::string form_cut_off =
        "const list = document.getElementById('scale-list');"
        "return list.scrollHeight - list.clientHeight > 1 ? ['the serial form is cut off'] : []";
    // A range over a label's text yields a rectangle for each line it occupies, so more than one
    // means that the label wraps. Hidden labels are left out.
    const std::string labels_broken =
        "return Array.from(document.querySelectorAll('#body-edge .edge-rows dt:not(.hidden)'))"
        ".filter((dt) => { const r = document.createRange(); r.selectNodeContents(dt);"
        " return r.getClientRects().length > 1; }).map((dt) => dt.textContent + ' wraps')";
    const View views[] = {
        {"printers", "body-printers", {}},
        {"scales", "body-scales", {}},
        {"edge", "body-edge", {}, "return true", labels_broken},
        {"wizard",
         "",
         {"#block-printers .dev-add"},
         "return !!document.querySelector('#wiz-discover-list .wiz-row')"},
        // The default scale's buttons: test read, preview, serial settings, remove.
        {"serial-form",
         "body-scales",
         {".scale-row .sc-actions .btn:nth-child(3)"},
         "return !!document.querySelector('.scale-row .sc-forms *')",
         form_cut_off},
        {"log",
         "",
         {"#btn-open-log"},
         "return document.getElementById('log-content').textContent.length > 0"},
    };
    for (const int width : {1100, 600}) {
        ASSERT_TRUE(wd->set_window_size(width, 900));
        for (const auto& v : views) {
            SCOPED_TRACE(v.name + " at " + std::to_string(width));
            // The page keeps its state between views, so each view starts from a reset. The script
            // clicks a toggle where its state differs from the wanted one: going from printers to
            // scales clicks both and leaves edge alone. An empty body matches no toggle, so open
            // blocks are closed.
            auto reset = wd->run(open_only, {v.body});
            ASSERT_TRUE(reset) << reset.error();
            for (const auto& css : v.clicks) {
                auto clicked = wd->click(css);
                ASSERT_TRUE(clicked) << clicked.error();
            }
            auto ready = wd->wait_for(v.ready, 20s);
            ASSERT_TRUE(ready) << ready.error();
            // Leaves time for the page to repaint after the clicks before the picture is taken.
            std::this_thread::sleep_for(300ms);
            auto png = wd->screenshot();
            ASSERT_TRUE(png) << png.error();
            write_all(kShots / ("webkit-" + v.name + "-" + std::to_string(width) + ".png"), *png);
            // Asked after the picture is written, so a view with problems still leaves its
            // picture. Comparing the whole list with an empty one puts the complaints into the
            // failure message.
            auto problems = wd->run(v.problems);
            ASSERT_TRUE(problems) << problems.error();
            EXPECT_EQ(*problems, nlohmann::json::array());
            auto overflow =
                wd->run("return document.documentElement.scrollWidth - window.innerWidth");
            ASSERT_TRUE(overflow) << overflow.error();
            // A page 612 pixels wide in a window of 600 gives 12 and fails.
            EXPECT_LE(overflow->get<int>(), 0) << "wider than the window";
        }
    }
}

TEST_F(RealWindowTest, StationViewAndItsSettingsPanelOnRealStationFiles) {
    // A dimensioning station: its section in the configuration, a name, and
    // the history and calibration log as the station writes them.
    write_config(true);
    std::string config = read_text(data_dir() / "config.toml");
    // Six is the length of "[hub]" and its line break, so the name joins the existing section. The
    // markup in the name serves the later check that it is shown as text.
    config.replace(config.find("[hub]\n"), 6, "[hub]\ndisplay_name = \"Bench desk <b>2</b>\"\n");
    config += "\n[dimensioning]\nenabled = true\nstation_code = \"DIM-RW-01\"\n";
    write_all(data_dir() / "config.toml", config);
    // Both strings come from one instant, at in UTC and day in local time, and they can name
    // different dates: 23:30 on the 1st at UTC-5 is 04:30 on the 2nd in UTC.
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm utc{}, local{};
    gmtime_r(&secs, &utc);
    localtime_r(&secs, &local);
    char at[40], day[16];
    std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);
    std::string history;
    const char* states[] = {"measured", "queued", "rejected"};
    for (int i = 0; i < 3; ++i) {
        // The rejected line has null for its measurements and carries a reason instead. In the
        // others the numbers agree: 300 x 200 x 100 mm is 6,000,000 cubic millimetres, or 6000
        // cubic centimetres. Both branches of each choice are wrapped in json because the
        // conditional operator needs a common type.
        const bool rejected = std::string(states[i]) == "rejected";
        nlohmann::json line = {
            {"at", at},
            {"calibration_state", "valid"},
            {"client_ref", "rw-" + std::to_string(i)},
            {"confidence", rejected ? nlohmann::json(nullptr) : nlohmann::json(0.93)},
            {"dim_volume_cm3", rejected ? nlohmann::json(nullptr) : nlohmann::json(6000)},
            {"dispatch", nullptr},
            {"height_mm", rejected ? nlohmann::json(nullptr) : nlohmann::json(100)},
            {"length_mm", rejected ? nlohmann::json(nullptr) : nlohmann::json(300)},
            {"local_date", day},
            {"reject_reason",
             rejected ? nlohmann::json("low_confidence") : nlohmann::json(nullptr)},
            {"simulated", false},
            {"state", states[i]},
            {"subject_code", "CTN-RW-" + std::to_string(i)},
            {"subject_ref", nullptr},
            {"subject_type", "carton"},
            {"true_volume_cm3", rejected ? nlohmann::json(nullptr) : nlohmann::json(5800)},
            {"weight_g", 500 + i},
            {"width_mm", rejected ? nlohmann::json(nullptr) : nlohmann::json(200)},
        };
        // One object per line, since dump() without an indent adds no line breaks. The text is
        // kept for the comparison at the end of the test.
        history += line.dump() + "\n";
    }
    write_all(data_dir() / "dimensioning-history.jsonl", history);
    write_all(data_dir() / "dimensioning-calibration-log.jsonl",
              nlohmann::json{{"at", at},
                             {"calibrated", true},
                             {"check_only", false},
                             {"err_after_by_side_mm", {1.2, 0.8, 0.3}},
                             {"known_mm", {400.0, 300.0, 250.0}},
                             {"max_err_after_mm", 1.2},
                             {"max_err_before_mm", 6.5},
                             {"reject_reason", nullptr},
                             {"route", "a"},
                             {"scale", 1.0},
                             {"scale_persisted", true},
                             {"simulated", false}}
                      .dump() +
                  "\n");

    auto wd = drive();
    ASSERT_TRUE(wd);
    // What the page shows, for a failure's message.
    const auto page = [&] {
        // GoogleTest evaluates a failure message only when the check fails, so a passing run does
        // not make this extra driver call. Missing text elements read as empty.
        auto r = wd->run(
            "const text = (id) => (document.getElementById(id) || {}).textContent || '';"
            "return {statusbar: text('station-statusbar'),"
            " recent: document.querySelectorAll('#station-home-recent "
            ".station-recent-line').length,"
            " stationHidden: document.getElementById('view-station').classList.contains('hidden'),"
            " toasts: [...document.querySelectorAll('.toast')].map((t) => t.className + ': ' +"
            "   t.textContent)}");
        return r ? r->dump() : r.error();
    };
    fs::create_directories(kShots);
    auto entry = wd->wait_for(
        "return !document.getElementById('station-entry-card').classList.contains('hidden')", 30s);
    ASSERT_TRUE(entry) << entry.error() << " " << page();
    // The entry card sits at the bottom, under cards that may still appear
    // while the page starts: a click that the moving layout took elsewhere
    // is repeated.
    auto opened = wd->click_until(
        "#btn-open-station",
        "return !document.getElementById('view-station').classList.contains('hidden')", 30s);
    ASSERT_TRUE(opened) << opened.error() << " " << page();
    // Waits until the view has switched and the three history lines are drawn, because the values
    // below are read once, without polling.
    auto home = wd->wait_for(
        "return !document.getElementById('view-station').classList.contains('hidden')"
        " && document.getElementById('view-status').classList.contains('hidden')"
        " && document.getElementById('station-statusbar').textContent.includes('DIM-RW-01')"
        " && document.querySelectorAll('#station-home-recent .station-recent-line').length === 3",
        30s);
    ASSERT_TRUE(home) << home.error() << " " << page();
    auto shown = wd->run(
        "return [document.getElementById('station-statusbar').textContent,"
        " document.getElementById('station-home-recent').textContent,"
        " document.querySelectorAll('#view-station b, #view-station img:not(#station-preview-img)')"
        "   .length - document.querySelectorAll('.station-figures b').length,"
        " document.getElementById('st-total').textContent]");
    ASSERT_TRUE(shown) << shown.error();
    // The name goes in as text; the three lines are the history's.
    EXPECT_NE((*shown)[0].get<std::string>().find("Bench desk <b>2</b>"), std::string::npos)
        << *shown;
    EXPECT_NE((*shown)[1].get<std::string>().find("CTN-RW-2"), std::string::npos) << *shown;
    // Counts the bold and image elements beyond those the view has of its own. Had the name been
    // inserted as markup, its bold element would make this 1.
    EXPECT_EQ((*shown)[2], 0) << *shown;
    EXPECT_EQ((*shown)[3], "3") << *shown;
    // The picture after the window has painted what the page holds.
    ASSERT_TRUE(
        wd->run("return new Promise((done) => requestAnimationFrame("
                "() => requestAnimationFrame(() => done(true))))"));
    // The nested animation frames above let one frame pass, as the second callback runs in the
    // frame after the first. The pause adds time for the window itself to paint.
    std::this_thread::sleep_for(300ms);
    auto png = wd->screenshot();
    ASSERT_TRUE(png) << png.error();
    write_all(kShots / "webkit-station-home.png", *png);

    ASSERT_TRUE(wd->click(".station-nav-btn[data-station-panel=\"settings\"]"));
    auto settings = wd->wait_for(
        "return document.getElementById('st-set-code').textContent === 'DIM-RW-01'"
        " && document.getElementById('st-set-storage').textContent"
        "      .includes('dimensioning-history.jsonl')",
        30s);
    ASSERT_TRUE(settings) << settings.error() << " " << page();
    auto values = wd->run(
        "return [document.getElementById('st-set-name-label').textContent,"
        " document.getElementById('st-set-retention').value,"
        " document.querySelectorAll('.toast-error').length,"
        " document.documentElement.scrollWidth - window.innerWidth]");
    ASSERT_TRUE(values) << values.error();
    EXPECT_EQ((*values)[0], "Bench desk <b>2</b>") << *values;
    // The dimensioning section written above sets no retention, yet the panel shows 90. A form
    // field's value is a string, hence the quotes.
    EXPECT_EQ((*values)[1], "90") << *values;
    EXPECT_EQ((*values)[2], 0) << page();
    EXPECT_LE((*values)[3].get<int>(), 0) << "wider than the window";
    std::this_thread::sleep_for(300ms);
    png = wd->screenshot();
    ASSERT_TRUE(png) << png.error();
    write_all(kShots / "webkit-station-settings.png", *png);
    // Reading the panel changed none of the station's files.
    EXPECT_EQ(read_text(data_dir() / "dimensioning-history.jsonl"), history);
}

}  // namespace
}  // namespace plenwarth::test

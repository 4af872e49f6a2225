// The station program without a display: it serves the local API on a GLib
// loop, hands a second launch over to the first, yields to a sibling on its
// port, takes a silent port over, ends with the right status, and runs the
// local API example of docs/localapi.md as written.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "config/pairing.hpp"
#include "fakecloud/fake_bindings.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/closed_cloud.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/test_station.hpp"
#include "support/core/ws_client.hpp"
#include "support/devices/fake_printer.hpp"
#include "support/devices/socat_pty.hpp"
#include "support/gui/gui_session.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether a Station writes a first start's configuration into a home that
// holds none (Write), or leaves the home as the case made it (Leave: for runs
// that end before they read one).
enum class FreshConfig { Write, Leave };

// One station process with its own HOME, standard error kept in a file.
class Station {
public:
    // Standard error goes to a file in `home`, or to `stderr_to` (a terminal).
    Station(const fs::path& home, int port, std::vector<std::string> args = {},
            const std::vector<std::string>& extra_env = {},
            std::optional<fs::path> stderr_to = std::nullopt,
            FreshConfig fresh = FreshConfig::Write)
        : home_(home) {
        const std::string exe = test::station_program().string();
        err_path_ =
            stderr_to ? *stderr_to : home / ("stderr-" + std::to_string(counter_++) + ".txt");
        std::vector<std::string> env = {
            "HOME=" + home.string(),
            std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            // No DISPLAY and no WAYLAND_DISPLAY: the run is headless.
        };
        // The case's own port value, else the given port.
        if (std::none_of(extra_env.begin(), extra_env.end(),
                         [](const std::string& e) { return e.starts_with("PLENWARTH_WS_PORT="); }))
            env.push_back("PLENWARTH_WS_PORT=" + std::to_string(port));
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        // The release checks and the logo pack stay on loopback (closed
        // ports) unless the case gives a server.
        for (const auto& [name, value] : test::closed_service_env())
            if (std::none_of(extra_env.begin(), extra_env.end(),
                             [&](const std::string& e) { return e.starts_with(name + "="); }))
                env.push_back(name + "=" + value);
        // A home the case wrote no configuration into gets a first start's,
        // its cloud at a closed loopback port: the enrolment at start never
        // looks up the maker's default host.
        if (fresh == FreshConfig::Write &&
            !fs::exists(home / "Library/Application Support/TrevolanHub/config.toml"))
            EXPECT_TRUE(test::write_fresh_config(home));
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            env.push_back(std::string("ASAN_OPTIONS=") + asan);
        if (const char* lsan = std::getenv("LSAN_OPTIONS"))
            env.push_back(std::string("LSAN_OPTIONS=") + lsan);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> all = {exe};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << exe << ": " << std::strerror(rc);
            pid_ = -1;
        }
    }
    ~Station() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status (128 + signal when killed); nothing when still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = 60s) {
        if (status_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int st = 0;
        while (::waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);  // waiting on a real child process
        }
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    std::string err() const { return test::read_all(err_path_); }
    std::string log() const {
        std::error_code ec;
        const auto p = home_ / ".trevolan-hub" / "hub.log";
        return fs::exists(p, ec) ? test::read_all(p) : std::string();
    }
    // Waits until the log holds `text`.
    bool log_has(std::string_view text, std::chrono::milliseconds limit = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

private:
    static inline int counter_ = 0;
    fs::path home_;
    fs::path err_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// How often `what` is in `text`.
std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string_view::npos;
         at += what.size())
        ++n;
    return n;
}

// The local API's answer to hub.info (null when it never answered).
nlohmann::json hub_info(int port) {
    for (int i = 0; i < 100; ++i) {
        try {
            test::WsClient c(static_cast<std::uint16_t>(port));
            return c.request({{"id", "1"}, {"action", "hub.info"}});
        } catch (const std::exception&) {
            std::this_thread::sleep_for(100ms);  // the server is still binding
        }
    }
    return nullptr;
}

// Saves in `home` the configuration of a paired station whose cloud slot
// (legacy row "row-legacy") and machine API are `cloud`.
void save_paired_config(const fs::path& home, const std::string& hub_id,
                        const test::FakeCloud& cloud, const std::string& key) {
    test::ScopedEnv env("HOME", home.string());
    HubConfig cfg;
    cfg.hub.hub_id = hub_id;
    cfg.hub.token_salt = "salt";
    cfg.hub.token_hash = std::string(64, 'c');
    cfg.hub.pairing_code = "345678";
    cfg.hub.pairing_code_rotated_at = system_clock()->now();  // not due for rotation
    cfg.cloud = cloud.section({.key = key,
                               .organization_id = "org-legacy",
                               .hub_row_id = "row-legacy",
                               .enabled = true,
                               .api_base = true});
    ASSERT_TRUE(cfg.save());
}

// Saves in `home` the configuration of a fresh station whose pairing code is
// `code` (not due for rotation).
void save_pairing_code(const fs::path& home, const std::string& code) {
    test::ScopedEnv env("HOME", home.string());
    HubConfig cfg;
    cfg.hub.pairing_code = code;
    cfg.hub.pairing_code_rotated_at = system_clock()->now();
    ASSERT_TRUE(cfg.save());
}

TEST(HeadlessStation, ServesTheLocalApiAndEndsWithStatusZeroOnSigterm) {
    test::TempDir home;
    const int port = test::free_loopback_port();
    Station s(home.path(), port);
    ASSERT_TRUE(s.log_has("WebSocket 服务线程启动")) << s.log();
    ASSERT_TRUE(s.log_has("无图形显示，以无窗口方式运行（本地 API 照常服务）")) << s.log();
    const nlohmann::json info = hub_info(port);
    EXPECT_EQ(info["ok"], true) << info.dump();
    EXPECT_EQ(info["id"], "1");
    const std::string log = s.log();
    EXPECT_NE(log.find("Plenwarth 启动，版本 v0.2.32，日志："), std::string::npos) << log;
    EXPECT_NE(log.find("配置加载完成：setup_done=false，已配对=false，已配置打印机 0 台"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("启动探活第 1 轮：分类=no_peer 原因=refused 对端版本=- 耗时="),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("云同步线程启动"), std::string::npos) << log;
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait(), 0) << s.err();
}

// A scale on a serial line (a socat pseudo-terminal pair), read by a paired
// page through the local API: the program's serial path as a desk runs it.
TEST(HeadlessStation, ReadsAWeightFromAScaleOnASerialLine) {
    test::TempDir home;
    test::TempDir cable;
    test::SocatPty pty(cable.path());
    ASSERT_TRUE(pty.ready()) << "socat did not start";
    test::FarEnd far(pty.scale_path());
    ASSERT_TRUE(far.ok());
    const std::string device_id = "scale-ser:" + pty.station_path();
    ASSERT_TRUE(test::write_fresh_config(home.path()));
    {
        test::ScopedEnv env("HOME", home.path().string());
        auto cfg = HubConfig::load_or_init();
        ASSERT_TRUE(cfg);
        cfg->hub.token_salt = "salt";
        cfg->hub.token_hash = hash_token("salt", "page-token");
        ScaleEntry scale;
        scale.device_id = device_id;
        scale.name = "Desk scale";
        scale.port = pty.station_path();
        scale.protocol = "generic_ascii";
        scale.is_default = true;
        cfg->scales.push_back(scale);
        ASSERT_TRUE(cfg->save());
    }
    const int port = test::free_loopback_port();
    Station s(home.path(), port);
    ASSERT_EQ(hub_info(port)["ok"], true) << s.log();
    test::TestPage page(static_cast<std::uint16_t>(port), "page-token", std::nullopt, 10s);
    // The scale sends a stable frame at its own pace until the read is answered.
    std::atomic<bool> answered{false};
    std::thread sender([&] {
        for (int i = 0; i < 400 && !answered; ++i) {
            far.write("ST,GS,+   1.234kg\r\n");
            std::this_thread::sleep_for(25ms);
        }
    });
    const nlohmann::json read = page.call("scale.read", {{"device_id", device_id}});
    answered = true;
    sender.join();
    ASSERT_EQ(read["ok"], true) << read.dump() << "\n" << s.log();
    EXPECT_EQ(read["data"].dump(), R"({"stable":true,"unit":"kg","weight_g":1234.0})");
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait(), 0) << s.err();
}

// A station without a display pays nothing for a window: the desktop layer
// (GTK, WebKitGTK, the tray library) is never loaded.
TEST(HeadlessStation, MapsNoDesktopLibrary) {
    test::TempDir home;
    const int port = test::free_loopback_port();
    Station s(home.path(), port);
    ASSERT_TRUE(s.log_has("无图形显示，以无窗口方式运行")) << s.log();
    const std::string maps = test::read_all("/proc/" + std::to_string(s.pid()) + "/maps");
    for (const char* lib : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                            "libayatana-appindicator", "libplenwarth_desktop"})
        EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped";
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait(), 0) << s.err();
}

// Nor for the inference engine while it runs no model (a stock build has no
// model to run): the engine's module, OpenCV, ONNX and protobuf stay out of
// the process.
TEST(HeadlessStation, MapsNoInferenceLibraryWithoutAModel) {
    test::TempDir home;
    const int port = test::free_loopback_port();
    Station s(home.path(), port);
    ASSERT_TRUE(s.log_has("无图形显示，以无窗口方式运行")) << s.log();
    const std::string maps = test::read_all("/proc/" + std::to_string(s.pid()) + "/maps");
    for (const char* lib : {"libplenwarth_onnx", "libopencv_", "libonnx_proto", "libprotobuf"})
        EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped";
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait(), 0) << s.err();
}

TEST(HeadlessStation, ASecondLaunchHandsOverAndEndsWithStatusZero) {
    test::TempDir home;
    const int port = test::free_loopback_port();
    Station first(home.path(), port);
    ASSERT_TRUE(first.log_has("无图形显示，以无窗口方式运行")) << first.log();
    Station second(home.path(), port, {"--minimized"});
    EXPECT_EQ(second.wait(30s), 0) << second.err();
    EXPECT_TRUE(first.log_has("重复启动：已唤起正在运行的 Plenwarth 窗口，本实例退出", 10s))
        << first.log();
    // Its terminal says why it ended at once.
    const fs::path data = home.path() / "Library/Application Support/TrevolanHub";
    EXPECT_NE(second.err().find("plenwarth: 这个数据目录已有一个 Plenwarth 在运行（" +
                                data.string() + "），本实例退出\n"),
              std::string::npos)
        << second.err();
    // The second launch started nothing: one start line in the shared log.
    const std::string log = first.log();
    std::size_t starts = 0;
    for (std::size_t at = 0; (at = log.find("Plenwarth 启动，版本", at)) != std::string::npos; ++at)
        ++starts;
    EXPECT_EQ(starts, 1U) << log;
    EXPECT_FALSE(first.wait(0ms)) << "the first keeps running";
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(), 0) << first.err();
}

TEST(HeadlessStation, ASiblingOnThePortMakesItYieldAndLeave) {
    test::TempDir home_a, home_b;
    const int port = test::free_loopback_port();
    Station running(home_a.path(), port);
    ASSERT_TRUE(running.log_has("无图形显示，以无窗口方式运行")) << running.log();
    // Another user of the machine (another HOME), same port.
    Station late(home_b.path(), port);
    EXPECT_EQ(late.wait(60s), 0) << late.err();
    const std::string log = late.log();
    // The running station is another station (another HOME, another id) of this version.
    EXPECT_NE(log.find("让行（D139 §11.5）：对端分类=foreign 版本=0.2.32"), std::string::npos)
        << log;
    EXPECT_NE(log.find("让行态：跳过品牌落盘与接管导入"), std::string::npos) << log;
    EXPECT_NE(log.find("无图形显示且已让行，没有窗口可说明，本实例退出"), std::string::npos) << log;
    EXPECT_EQ(log.find("WebSocket 服务线程启动"), std::string::npos) << log;
    running.signal(SIGTERM);
    EXPECT_EQ(running.wait(), 0);
}

TEST(HeadlessStation, ASilentListenerOnThePortIsTakenOver) {
    test::TempDir home;
    // Accepts connections (the kernel does) and never answers a byte.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    Station s(home.path(), ntohs(addr.sin_port));
    EXPECT_TRUE(s.log_has("启动探活接管（第 11 条）：连续 4 轮无有效身份应答（uncertain/", 90s))
        << s.log();
    EXPECT_TRUE(s.log_has("无图形显示，以无窗口方式运行", 30s)) << s.log();
    ::close(listener);
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait(), 0) << s.err();
}

TEST(HeadlessStation, ABrokenConfigurationEndsWithStatus101) {
    test::TempDir home;
    test::write_all(home.path() / "Library/Application Support/TrevolanHub/config.toml",
                    "this is = = not toml\n");
    Station s(home.path(), test::free_loopback_port());
    EXPECT_EQ(s.wait(), 101);
    // The message once, on a line of its own.
    const std::string err = s.err();
    EXPECT_TRUE(err.starts_with("加载本地配置失败: 解析配置失败")) << err;
    EXPECT_EQ(count_of(err, "解析配置失败"), 1U) << err;
    // The log has it once too, on one line: a user's mistake, no panic.
    const std::string log = s.log();
    EXPECT_EQ(count_of(log, "解析配置失败"), 1U) << log;
    EXPECT_EQ(log.find("panic"), std::string::npos) << log;
    EXPECT_EQ(log.find("（位置 "), std::string::npos) << log;
    const auto at = log.find(" ERROR 配置文件无法加载，程序退出（状态 101）: ");
    ASSERT_NE(at, std::string::npos) << log;
    // The rest of the log is empty after that line.
    EXPECT_EQ(log.find('\n', at), log.size() - 1) << log;
}

// A value quoted in the reason is escaped, so the reason stays on its line.
TEST(HeadlessStation, ABrokenConfigurationValueStaysOnItsLogLine) {
    test::TempDir home;
    test::write_all(home.path() / "Library/Application Support/TrevolanHub/config.toml",
                    "format_version = \"7\\n\"\n");
    Station s(home.path(), test::free_loopback_port());
    EXPECT_EQ(s.wait(), 101);
    const std::string log = s.log();
    const auto at = log.find(" ERROR 配置文件无法加载，程序退出（状态 101）: ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find('\n', at), log.size() - 1) << log;
    EXPECT_EQ(count_of(log, "解析配置失败"), 1U) << log;
}

// What the command line takes. Help ends at once with status 0, a mistyped
// option with status 2 and the usage; neither makes the data folder, the log
// or the login autostart entry.
TEST(HeadlessStation, HelpAndUnknownOptionsEndBeforeAnythingStarts) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // on standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, ""},
        {{"-h"}, 0, ""},
        {{"--minimized", "--bogus"}, 2, "plenwarth: unknown option --bogus\n\nUsage: plenwarth"},
        {{"-x"}, 2, "plenwarth: unknown option -x\n\nUsage: plenwarth"},
        {{"--minimized=1"}, 2, "plenwarth: unknown option --minimized=1\n\nUsage: plenwarth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        test::TempDir home;
        // Nothing in the home: the run must make nothing there either.
        Station s(home.path(), test::free_loopback_port(), c.args, {}, std::nullopt,
                  FreshConfig::Leave);
        EXPECT_EQ(s.wait(30s), c.status);
        const std::string err = s.err();
        if (c.err.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_TRUE(err.starts_with(c.err)) << err;
        for (const char* made : {".trevolan-hub", "Library", ".config"})
            EXPECT_FALSE(fs::exists(home.path() / made)) << made;
    }
}

// A port value the station cannot take is named, with the port it uses.
TEST(HeadlessStation, AnInvalidPortValueIsNamedInAWarning) {
    for (const char* bad : {"abc", "70000"}) {
        SCOPED_TRACE(bad);
        test::TempDir home;
        Station s(home.path(), 0, {},
                  {std::string("PLENWARTH_WS_PORT=") + bad, "PLENWARTH_TRIAL_START=1"});
        const std::string warning = std::string("环境变量 PLENWARTH_WS_PORT=\"") + bad +
                                    "\" 不是有效端口（须为 1–65535 的整数），本地 API 改用默认端口 "
                                    "18443";
        EXPECT_TRUE(s.log_has(warning, 30s)) << s.log();
        s.signal(SIGTERM);
        EXPECT_EQ(s.wait(), 0);
        EXPECT_NE(s.err().find(warning), std::string::npos) << s.err();
    }
}

// Without a display there is no tray to read the pairing code from: a station
// started in a terminal prints it on standard error, never into the log; one
// whose standard error is a file prints nothing of it.
TEST(HeadlessStation, PrintsItsPairingCodeOnATerminal) {
    test::TempDir home;
    ASSERT_NO_FATAL_FAILURE(save_pairing_code(home.path(), "456789"));
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const fs::path terminal = ::ptsname(master);
    const int port = test::free_loopback_port();
    Station s(home.path(), port, {}, {"PLENWARTH_TRIAL_START=1"}, terminal);
    ASSERT_TRUE(s.log_has("无图形显示，以无窗口方式运行")) << s.log();
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (seen.find("pairing_code）") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_NE(seen.find("plenwarth: 配对码 456789（"), std::string::npos) << seen;
    EXPECT_EQ(s.log().find("456789"), std::string::npos) << s.log();
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait(), 0);
    ::close(master);

    test::TempDir other;
    Station to_file(other.path(), port, {}, {"PLENWARTH_TRIAL_START=1"});
    ASSERT_TRUE(to_file.log_has("无图形显示，以无窗口方式运行")) << to_file.log();
    ASSERT_EQ(hub_info(port)["ok"], true);
    to_file.signal(SIGTERM);
    EXPECT_EQ(to_file.wait(), 0);
    EXPECT_EQ(to_file.err().find("配对码"), std::string::npos) << to_file.err();
}

// A station with a cloud slot against the fake cloud on loopback: within its
// first binding round it reports its pairing code, takes the claim the cloud
// delivers for it, activates it and reconciles the roster; its legacy slot
// syncs and polls, and its signal session subscribes to the new hub row too
// and stays joined.
TEST(HeadlessStation, ACloudSlotEnrolsClaimsActivatesReconcilesAndHoldsItsSubscription) {
    using nlohmann::json;
    constexpr const char* kKey = "anon-SECRET-e2e";
    test::TempDir home;
    test::FakeCloud cloud;
    cloud.set_credentials({.key = kKey});
    cloud.put_table(
        "plenwarths",
        json::array(
            {{{"id", "row-legacy"}, {"organization_id", "org-legacy"}, {"binding_state", "active"}},
             {{"id", "row-new"}, {"organization_id", "org-new"}, {"binding_state", "active"}}}));
    cloud.put_table("devices", json::array());
    cloud.bindings().put_row("row-new", {"pending", "org-new", json("desk"), ""});
    cloud.bindings().add_delivery({{"bindingId", "row-new"},
                                   {"organizationId", "org-new"},
                                   {"deviceToken", "device-token-new"},
                                   {"orgName", "New Org"}});
    // The configuration as a paired station with a cloud slot keeps it.
    ASSERT_NO_FATAL_FAILURE(
        save_paired_config(home.path(), "3f2a9c1e-0000-4000-8000-0000000000e2", cloud, kKey));
    Station s(home.path(), test::free_loopback_port(), {},
              {"SSL_CERT_FILE=" + test::FakeCloud::ca_file().string()});
    ASSERT_TRUE(s.log_has("云同步状态变化：未就绪 → 就绪（已配对且云凭证已绑定）")) << s.log();
    auto joined_with = [&](std::string_view row) {
        for (const auto& m : cloud.realtime_received())
            if (m.value("event", "") == "phx_join" && m.dump().find(row) != std::string::npos)
                return true;
        return false;
    };
    // Joins of the signal session (the print channels join a topic of their own).
    auto signal_joins = [&] {
        std::size_t n = 0;
        for (const auto& m : cloud.realtime_received())
            if (m.value("event", "") == "phx_join" &&
                m.value("topic", "") == "realtime:plenwarth_sync_signals")
                ++n;
        return n;
    };
    // The legacy slot's hub row is listened for from the start.
    for (int i = 0; i < 600 && !joined_with("row-legacy"); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(joined_with("row-legacy"));

    // The first binding round (woken at start-up, else 30 s after it).
    ASSERT_TRUE(s.log_has("claim 转正：hub_row_id=row-new 已 active", 90s)) << s.log();
    ASSERT_FALSE(cloud.bindings().enrollments().empty());
    EXPECT_EQ(cloud.bindings().enrollments()[0]["pairing_code"], "345678");
    EXPECT_EQ(cloud.bindings().enrollments()[0]["platform"], "linux");
    EXPECT_EQ(cloud.bindings().row("row-new")->state, "active");
    ASSERT_TRUE(s.log_has("名册同步轮完成", 30s)) << s.log();
    // The binding round's machine requests. The packing-video tick claims its
    // remote sessions beside them, and the update poll may ask for the new
    // row's commands as soon as it is active.
    std::vector<std::string> machine;
    for (const auto& r : cloud.requests())
        if (r.path.starts_with("/api/plenwarths/") &&
            r.path.find("/upgrade-") == std::string::npos && !r.path.ends_with("/log-pulls"))
            machine.push_back(r.method + " " + r.path);
    const std::vector<std::string> first_round(
        machine.begin(), machine.begin() + std::min<std::size_t>(machine.size(), 4));
    EXPECT_EQ(first_round,
              (std::vector<std::string>{"POST /api/plenwarths/enroll", "POST /api/plenwarths/claim",
                                        "POST /api/plenwarths/row-new/activate",
                                        "GET /api/plenwarths/roster"}));
    const std::string roster =
        test::read_all(home.path() / "Library/Application Support/TrevolanHub/bindings.toml");
    EXPECT_NE(roster.find("row-new"), std::string::npos) << roster;
    EXPECT_EQ(roster.find("device-token-new"), std::string::npos) << roster;
    EXPECT_TRUE(s.log_has("名册通道拉起：条目 row-new（行 row-new）", 10s)) << s.log();

    // The round that claimed the new row has the signal session subscribe
    // again with it at once (not at its next check of the targets, 30 s on),
    // and it stays joined while its heartbeats are answered.
    for (int i = 0; i < 300 && !joined_with("row-new"); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(joined_with("row-new"));
    const auto joins = signal_joins();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(signal_joins(), joins);

    // The legacy slot synced its ledger on its own row (its status write).
    bool synced = false;
    for (const auto& r : cloud.requests())
        synced = synced || (r.method == "PATCH" && r.path == "/rest/v1/plenwarths" &&
                            r.query.contains("id") && r.query.at("id") == "eq.row-legacy");
    EXPECT_TRUE(synced);
    const std::string log = s.log();
    EXPECT_EQ(log.find("SECRET"), std::string::npos);
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait(), 0) << s.err();
}

// The trial start of a staged release runs in a sandbox HOME of its own: a
// station started so serves its local API and never talks to its cloud, not
// even to enrol, although its configuration names one (with the same
// configuration, the case above enrols in its first round).
TEST(HeadlessStation, ATrialStartServesTheLocalApiAndLeavesTheCloudAlone) {
    test::TempDir home;
    test::FakeCloud cloud;
    cloud.set_credentials({.key = "anon-key"});
    cloud.put_table("plenwarths", nlohmann::json::array());
    ASSERT_NO_FATAL_FAILURE(
        save_paired_config(home.path(), "3f2a9c1e-0000-4000-8000-0000000000e3", cloud, "anon-key"));
    const int port = test::free_loopback_port();
    Station s(home.path(), port, {},
              {"SSL_CERT_FILE=" + test::FakeCloud::ca_file().string(),
               "PLENWARTH_DOWNLOAD_BASE=" + cloud.base_url(), "PLENWARTH_TRIAL_START=1"});
    ASSERT_TRUE(s.log_has("试启动：只服务本地 API，不启动云同步、升级后刷新与更新服务")) << s.log();
    const nlohmann::json info = hub_info(port);
    EXPECT_EQ(info["ok"], true) << info.dump();
    // As long as a trial runs before it is ended.
    std::this_thread::sleep_for(3s);
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait(), 0) << s.err();
    EXPECT_TRUE(cloud.requests().empty())
        << cloud.requests().front().method << " " << cloud.requests().front().path;
    EXPECT_TRUE(cloud.realtime_received().empty());
    EXPECT_TRUE(cloud.bindings().enrollments().empty());
    EXPECT_EQ(s.log().find("云同步线程启动"), std::string::npos) << s.log();
}

// ---- the worked example of docs/localapi.md ----------------------------------------

// The lines of one of the page's examples (between "<!-- name:begin -->" and
// "<!-- name:end -->"), as written there.
std::vector<std::string> example_lines(const std::string& name = "example") {
    const std::string page = test::read_all(test::fixtures_dir() / "../../docs/localapi.md");
    const auto begin = page.find("<!-- " + name + ":begin -->");
    const auto end = page.find("<!-- " + name + ":end -->");
    std::vector<std::string> lines;
    if (begin == std::string::npos || end == std::string::npos || end < begin) return lines;
    std::istringstream in(page.substr(begin, end - begin));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("> ") || line.starts_with(">> ") || line.starts_with("< "))
            lines.push_back(line);
    return lines;
}

// The shell lines of one of the page's snippets (the ```sh block between
// "<!-- name:begin -->" and "<!-- name:end -->"), as written there.
std::string example_script(const std::string& name) {
    const std::string page = test::read_all(test::fixtures_dir() / "../../docs/localapi.md");
    const auto begin = page.find("<!-- " + name + ":begin -->");
    const auto end = page.find("<!-- " + name + ":end -->");
    if (begin == std::string::npos || end == std::string::npos || end < begin) return "";
    const std::string block = page.substr(begin, end - begin);
    const auto open = block.find("```sh\n");
    const auto close = block.rfind("```");
    if (open == std::string::npos || close <= open) return "";
    return block.substr(open + 6, close - open - 6);
}

using Vars = std::map<std::string, std::string>;

// The NAME='value' lines of a file a POSIX shell reads with ".".
Vars shell_assignments(const fs::path& file) {
    Vars vars;
    std::istringstream in(test::read_all(file));
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        vars[line.substr(0, eq)] = value;
    }
    return vars;
}

// `text` with every known $NAME replaced; false when one is not known.
bool fill_in(std::string& text, const Vars& vars) {
    static const std::regex name(R"(\$([A-Z_]+))");
    std::string out;
    auto at = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), name), last; it != last; ++it) {
        const auto found = vars.find((*it)[1].str());
        if (found == vars.end()) return false;
        out.append(at, (*it)[0].first);
        out += found->second;
        at = (*it)[0].second;
    }
    out.append(at, text.cend());
    text = std::move(out);
    return true;
}

// Whether `got` is what the page shows: the same keys and values, a string
// that is one unknown "$NAME" taking the value it meets.
bool matches(const nlohmann::json& want, const nlohmann::json& got, Vars& vars, std::string& why) {
    if (want.is_string()) {
        std::string text = want.get<std::string>();
        static const std::regex whole(R"(\$([A-Z_]+))");
        std::smatch m;
        if (std::regex_match(text, m, whole) && !vars.contains(m[1].str())) {
            if (!got.is_string()) return why = text + " is not a string", false;
            vars[m[1].str()] = got.get<std::string>();
            return true;
        }
        if (!fill_in(text, vars)) return why = "unknown name in " + text, false;
        if (got != text) return why = got.dump() + " instead of " + text, false;
        return true;
    }
    if (want.is_object()) {
        if (!got.is_object() || got.size() != want.size())
            return why = got.dump() + " instead of " + want.dump(), false;
        for (const auto& [key, value] : want.items())
            if (!got.contains(key) || !matches(value, got[key], vars, why)) return false;
        return true;
    }
    if (want.is_array()) {
        if (!got.is_array() || got.size() != want.size())
            return why = got.dump() + " instead of " + want.dump(), false;
        for (std::size_t i = 0; i < want.size(); ++i)
            if (!matches(want[i], got[i], vars, why)) return false;
        return true;
    }
    if (want != got) return why = got.dump() + " instead of " + want.dump(), false;
    return true;
}

// A $NAME outside quotes (a number) replaced by its known value; false when
// one is not known.
bool fill_in_bare(std::string& text, const Vars& vars) {
    static const std::regex name(R"(([^"])\$([A-Z_]+))");
    std::string out;
    auto at = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), name), last; it != last; ++it) {
        const auto found = vars.find((*it)[2].str());
        if (found == vars.end()) return false;
        out.append(at, (*it)[2].first - 1);
        out += found->second;
        at = (*it)[0].second;
    }
    out.append(at, text.cend());
    text = std::move(out);
    return true;
}

// A page running an example's lines: "> " sends, ">> " sends again once a
// second until the answer after it matches, "< " awaits a frame of its kind
// (answer or event) and matches it, "< (binary)" takes binary messages until
// $TOTAL_BYTES bytes came. Binary messages are kept in `bytes` in order.
class ExamplePage {
public:
    ExamplePage(int port, const Station& station)
        : ws_(static_cast<std::uint16_t>(port), "https://app.trevolan.example", 30s),
          station_(station) {}

    void run(const std::vector<std::string>& lines, Vars& vars) {
        std::optional<std::string> again;  // a ">> " request
        for (const std::string& line : lines) {
            SCOPED_TRACE(line);
            if (line.starts_with(">")) {
                std::string text = line.substr(line.find(' ') + 1);
                ASSERT_TRUE(fill_in(text, vars)) << "a name the page does not know yet";
                ws_.send_text(text);
                if (line.starts_with(">> ")) again = text;
                continue;
            }
            if (line.starts_with("< (binary)")) {
                ASSERT_TRUE(vars.contains("TOTAL_BYTES"));
                const auto total = std::stoull(vars.at("TOTAL_BYTES"));
                while (bytes.size() < total) {
                    auto m = ws_.recv_message();
                    ASSERT_TRUE(m) << "the bytes stopped at " << bytes.size();
                    if (m->text)
                        kept_.push_back(nlohmann::json::parse(m->payload));
                    else
                        bytes += m->payload;
                }
                continue;
            }
            std::string text = line.substr(2);
            ASSERT_TRUE(fill_in_bare(text, vars)) << "a number the page does not know";
            const nlohmann::json want = nlohmann::json::parse(text);
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            for (;;) {
                nlohmann::json got;
                ASSERT_NO_FATAL_FAILURE(next_of_kind(want.contains("event"), got));
                Vars tried = vars;
                std::string why;
                if (matches(want, got, tried, why)) {
                    vars = std::move(tried);
                    break;
                }
                ASSERT_TRUE(again && std::chrono::steady_clock::now() < deadline)
                    << why << "\nlog:\n"
                    << station_.log();
                std::this_thread::sleep_for(1s);  // the station is still at work
                ws_.send_text(*again);
            }
            again.reset();
        }
    }

    std::string bytes;

private:
    void next_of_kind(bool event, nlohmann::json& got) {
        auto kind_of = [&](const nlohmann::json& f) { return f.contains("event") == event; };
        if (auto it = std::find_if(kept_.begin(), kept_.end(), kind_of); it != kept_.end()) {
            got = *it;
            kept_.erase(it);
            return;
        }
        for (;;) {
            auto m = ws_.recv_message();
            ASSERT_TRUE(m) << "nothing came; log:\n" << station_.log();
            if (!m->text) {
                bytes += m->payload;
                continue;
            }
            auto parsed = nlohmann::json::parse(m->payload);
            if (kind_of(parsed)) {
                got = std::move(parsed);
                return;
            }
            kept_.push_back(std::move(parsed));
        }
    }

    test::WsClient ws_;
    const Station& station_;
    std::deque<nlohmann::json> kept_;  // frames that came before the one awaited
};

// Runs a program (an argument vector) to its end; its exit status.
int run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The page's example, line by line, against the station program: a page of
// the default brand's domain, a raw label printer and the cloud's machine API
// on loopback.
TEST(LocalApiExample, RunsAsWrittenAgainstTheStation) {
    const std::vector<std::string> lines = example_lines();
    ASSERT_GE(lines.size(), 8U) << "the example of docs/localapi.md was not found";
    test::TempDir home;
    ASSERT_NO_FATAL_FAILURE(save_pairing_code(home.path(), "456789"));
    test::FakeCloud cloud;
    cloud.bindings().put_row("row-example", {"pending", "org-1", nullptr, "anon-example"});
    test::FakeRawPrinter printer;
    Vars vars{{"CODE", "456789"},
              {"HUB_ROW_ID", "row-example"},
              {"DEVICE_TOKEN", "device-token-example"},
              {"API_BASE", cloud.base_url()},
              {"SUPABASE_URL", cloud.base_url()},
              {"SUPABASE_ANON_KEY", "anon-example"},
              {"PRINTER_ADDRESS", printer.address()}};
    const int port = test::free_loopback_port();
    // Only the local API: the cloud side of a station is not what the page sees.
    Station s(home.path(), port, {},
              {"SSL_CERT_FILE=" + test::FakeCloud::ca_file().string(), "PLENWARTH_TRIAL_START=1"});
    ASSERT_EQ(hub_info(port)["ok"], true) << s.log();
    ExamplePage page(port, s);
    ASSERT_NO_FATAL_FAILURE(page.run(lines, vars));
    ASSERT_TRUE(printer.wait_jobs(1, 10s));
    EXPECT_EQ(printer.jobs().at(0), "^XA^FO30,30^A0N,40,40^FDOrder 1042^FS^XZ");
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait(), 0);
}

// The test desk's data service, started in `desk` with the page's command
// line, from a folder where `build-run` is the test build (it has the service
// as well); `env` gets its env file's lines once it serves.
void start_desk_service(const fs::path& desk, std::optional<Child>& service, Vars& env) {
    const std::string line = example_script("play-service");
    ASSERT_FALSE(line.empty()) << "the service line of docs/localapi.md was not found";
    fs::create_directory_symlink(test::binary_dir(), desk / "build-run");
    auto spawned = Child::spawn({.argv = {"sh", "-c", "exec " + line},
                                 .cwd = desk,
                                 .out = Stdio::Pipe,
                                 .err = Stdio::Inherit});
    ASSERT_TRUE(spawned) << spawned.error();
    service.emplace(std::move(*spawned));
    const auto ready = test::read_line_within(service->stdout_fd(), 60s);
    ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("no line");
    env = shell_assignments(desk / "play-desk/env");
    ASSERT_TRUE(env.contains("SUPABASE_URL") && env.contains("SUPABASE_ANON_KEY") &&
                env.contains("SSL_CERT_FILE"));
}

// Ends the service as Ctrl-C would; it ends with status 0.
void stop_desk_service(Child& service) {
    service.signal_group(SIGTERM);
    const auto end = service.wait_for(20s);
    EXPECT_TRUE(end && end->success());
}

// The play example: a page binds the station's cloud section with the older
// pairing, the station's cloud round creates its hub row, and a segment made by
// ffmpeg's test source plays through the fake cloud's session and window rows.
TEST(LocalApiExample, PlaysARecordingAsWritten) {
    using nlohmann::json;
    const std::vector<std::string> bind = example_lines("play-bind");
    const std::vector<std::string> play = example_lines("play");
    ASSERT_GE(bind.size(), 6U) << "the play example of docs/localapi.md was not found";
    ASSERT_GE(play.size(), 3U);
    test::TempDir home;
    ASSERT_NO_FATAL_FAILURE(save_pairing_code(home.path(), "456789"));
    // The recording, made as the page says, its name in the station's local time.
    const fs::path segments = home.path() / "Library/Application Support/TrevolanHub/dezizidado";
    fs::create_directories(segments);
    const auto made_at = std::chrono::system_clock::now();
    ASSERT_EQ(run_program({"ffmpeg",
                           "-nostdin",
                           "-loglevel",
                           "error",
                           "-f",
                           "lavfi",
                           "-i",
                           "testsrc2=size=640x360:rate=15",
                           "-t",
                           "5",
                           "-c:v",
                           "libx264",
                           "-pix_fmt",
                           "yuv420p",
                           "-f",
                           "segment",
                           "-segment_time",
                           "60",
                           "-strftime",
                           "1",
                           (segments / "seg-%Y%m%dT%H%M%S.mp4").string()}),
              0);
    std::vector<fs::path> made;
    for (const auto& e : fs::directory_iterator(segments)) made.push_back(e.path());
    ASSERT_EQ(made.size(), 1U);
    const std::string content = test::read_all(made[0]);

    // The data service, started as the page says.
    const std::string rest = example_script("play-rest");
    const std::string rows = example_script("play-rows");
    const std::string check = example_script("play-check");
    ASSERT_FALSE(rest.empty() || rows.empty() || check.empty())
        << "the play example's shell snippets of docs/localapi.md were not found";
    test::TempDir desk;
    std::optional<Child> service;
    Vars service_env;
    ASSERT_NO_FATAL_FAILURE(start_desk_service(desk.path(), service, service_env));
    Vars vars{{"CODE", "456789"},
              {"SUPABASE_URL", service_env.at("SUPABASE_URL")},
              {"SUPABASE_ANON_KEY", service_env.at("SUPABASE_ANON_KEY")}};
    const int port = test::free_loopback_port();
    Station s(home.path(), port, {}, {"SSL_CERT_FILE=" + service_env.at("SSL_CERT_FILE")});
    ASSERT_EQ(hub_info(port)["ok"], true) << s.log();
    ExamplePage page(port, s);
    ASSERT_NO_FATAL_FAILURE(page.run(bind, vars));
    ASSERT_TRUE(vars.contains("HUB_ROW_ID"));

    // The rows the cloud's web app would make, put in with the page's
    // snippets: a window open around the recording and a session for it.
    const auto stamp = [](std::chrono::system_clock::time_point t) {
        return format_rfc3339_offset(UtcTime(std::chrono::floor<std::chrono::seconds>(t)));
    };
    vars["WINDOW_ID"] = "w-example";
    vars["SESSION_ID"] = "s-example";
    const auto shell = [&](const std::string& script) {
        auto ran =
            run_process({.argv = {"sh", "-c", rest + script},
                         .cwd = desk.path(),
                         .env_set = {{"WINDOW_ID", vars.at("WINDOW_ID")},
                                     {"SESSION_ID", vars.at("SESSION_ID")},
                                     {"HUB_ROW_ID", vars.at("HUB_ROW_ID")},
                                     {"OPENED_AT", stamp(made_at - std::chrono::minutes(1))}},
                         .timeout = 30s});
        EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
        return ran ? ran->out : std::string();
    };
    shell(rows);
    vars["FILE_NAME"] = made[0].filename().string();
    vars["TOTAL_BYTES"] = std::to_string(content.size());
    ASSERT_NO_FATAL_FAILURE(page.run(play, vars));
    EXPECT_EQ(page.bytes, content);
    const json ended = json::parse(R"([{"error":"播放结束","status":"ended"}])");
    json row;
    for (int i = 0; i < 100; ++i) {
        row = json::parse(shell(check), nullptr, false);
        if (row == ended) break;
        std::this_thread::sleep_for(100ms);  // the row is written after the last byte
    }
    EXPECT_EQ(row, ended);
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait(), 0);
    stop_desk_service(*service);
}

// The page's first example against the test desk's service, started as the
// page says, with the addresses the page names: the binding is activated
// through the service, the label prints, and the station's rounds for the
// bound binding then find the routes and tables they read and write, with
// none of the warnings a missing table or an unknown binding gave every round.
TEST(LocalApiExample, RunsAsWrittenAgainstTheTestDesk) {
    const std::vector<std::string> lines = example_lines();
    ASSERT_GE(lines.size(), 8U) << "the example of docs/localapi.md was not found";
    test::TempDir home;
    ASSERT_NO_FATAL_FAILURE(save_pairing_code(home.path(), "456789"));
    // The maker's own services at a closed loopback port: the station looks
    // up no outside host before the page pairs it.
    ASSERT_TRUE(test::write_fresh_config(home.path()));
    test::TempDir desk;
    std::optional<Child> service;
    Vars env;
    ASSERT_NO_FATAL_FAILURE(start_desk_service(desk.path(), service, env));
    test::FakeRawPrinter printer;
    Vars vars{{"CODE", "456789"},
              {"HUB_ROW_ID", "row-desk-1"},
              {"DEVICE_TOKEN", "device-token-desk-1"},
              {"API_BASE", env.at("SUPABASE_URL")},
              {"SUPABASE_URL", env.at("SUPABASE_URL")},
              {"SUPABASE_ANON_KEY", env.at("SUPABASE_ANON_KEY")},
              {"PRINTER_ADDRESS", printer.address()}};
    const int port = test::free_loopback_port();
    Station s(home.path(), port, {}, {"SSL_CERT_FILE=" + env.at("SSL_CERT_FILE")});
    ASSERT_EQ(hub_info(port)["ok"], true) << s.log();
    ExamplePage page(port, s);
    ASSERT_NO_FATAL_FAILURE(page.run(lines, vars));
    ASSERT_TRUE(printer.wait_jobs(1, 10s));
    EXPECT_EQ(printer.jobs().at(0), "^XA^FO30,30^A0N,40,40^FDOrder 1042^FS^XZ");

    // The rounds after the pairing: two of the camera registry (the first
    // woken by the pairing, the next 30 s later) and two binding rounds. In
    // between every round of the bound binding on a 30 s period or shorter
    // (status rows, the frame switch, vision sources, the station row) has
    // run once at least.
    const std::size_t paired_at = s.log().size();
    const auto after = [&] { return s.log().substr(paired_at); };
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::string text = after();
            return count_of(text, "PV 云端相机名册同步轮完成") >= 2 &&
                   count_of(text, "名册同步轮完成（") >= 2;
        },
        120s, 200ms))
        << s.log();
    std::string warnings;  // the WARN and ERROR lines since the pairing
    std::istringstream in(after());
    for (std::string line; std::getline(in, line);)
        if (line.find(" WARN ") != std::string::npos || line.find("ERROR ") != std::string::npos)
            warnings += line + "\n";
    for (const char* text :
         {"relation does not exist", "状态行全字段写入失败", "状态信标写入失败", "云端相机拉取失败",
          "vision 云端源拉取失败", "开关读取失败", "名册条目的云端行不存在",
          "状态报告段随台账同步写失败", "activate", "binding not found"})
        EXPECT_EQ(warnings.find(text), std::string::npos) << text << " in:\n" << warnings;
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait(), 0);
    stop_desk_service(*service);
}

}  // namespace
}  // namespace plenwarth

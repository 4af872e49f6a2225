// The station program ends in order on SIGTERM, SIGINT and SIGHUP, headless
// and with a window: status 0 and the exit line in its log, whichever thread
// the kernel hands the signal to and however early it comes.
//
// Linked without the sanitizers, WebKit's JavaScript engine starts a thread
// from a library initialiser, before main(); the sanitizers switch that
// allocator off, so this build has no such thread of its own. A preloaded
// library whose initialiser starts an idle thread stands in for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/process.hpp"
#include "integration/shell/gui_test_env.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/closed_cloud.hpp"
#include "support/core/file_watch.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/ws_client.hpp"

extern char** environ;

namespace plenwarth::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = test::station_program().string();

// A shared library whose initialiser starts a thread that keeps the signal
// mask of the thread that loaded it (none blocked at that point, unless the
// program blocked them earlier still) and idles for the life of the process.
constexpr const char* kEarlyThreadSource = R"(
#include <pthread.h>
#include <unistd.h>
static void* idle(void* arg) { (void)arg; for (;;) pause(); return 0; }
__attribute__((constructor)) static void start_early_thread(void) {
    pthread_t t;
    if (pthread_create(&t, 0, idle, 0) == 0) pthread_detach(t);
}
)";

// Built once per test program; empty with the reason when it cannot be.
const fs::path& early_thread_library(std::string& why_not) {
    static TempDir dir;
    static std::string reason;
    static const fs::path library = [] {
        const fs::path source = dir.path() / "early_thread.c";
        const fs::path out = dir.path() / "libearly_thread.so";
        write_all(source, kEarlyThreadSource);
        auto built = run_process(
            {.argv = {"cc", "-shared", "-fPIC", "-pthread", "-o", out.string(), source.string()},
             .timeout = 60s,
             .merge_stderr = true});
        if (!built || !built->success()) {
            reason = built ? built->out : built.error();
            return fs::path();
        }
        return out;
    }();
    why_not = reason;
    return library;
}

enum class When {
    Listening,  // as soon as the log says the local API listens
    Settled,    // once it answers on the local API and its threads run
    FromStart,  // sent at once to a program started with the signals blocked
};

struct Row {
    const char* name;
    int sig;
    When when;
};

// One station process: its own HOME (set-up done, the cloud pointed at a
// closed loopback port), the early-thread library preloaded.
class Station {
public:
    Station(const fs::path& home, int port, bool windowed, const fs::path& preload,
            bool start_blocked)
        : home_(home) {
        const fs::path data = home / "Library" / "Application Support" / "TrevolanHub";
        fs::create_directories(data);
        write_all(data / "config.toml", "[hub]\nsetup_done = true\n\n" + closed_cloud_section());

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            const auto name = v.substr(0, v.find('='));
            if (name == "HOME" || name == "PLENWARTH_WS_PORT" || name == "LD_PRELOAD" ||
                name == "ASAN_OPTIONS" || name == "XDG_CONFIG_HOME" || name == "PLENWARTH_UI_DIR" ||
                name == "PLENWARTH_DOWNLOAD_BASE" || name == "PLENWARTH_LOGO_PACK_BASE" ||
                (!windowed && (name == "DISPLAY" || name == "WAYLAND_DISPLAY")))
                continue;
            env.emplace_back(v);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("PLENWARTH_WS_PORT=" + std::to_string(port));
        for (const auto& [name, value] : closed_service_env()) env.push_back(name + "=" + value);
        env.push_back("LD_PRELOAD=" + preload.string());
        // The preloaded library comes before the sanitizer's runtime.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                      "verify_asan_link_order=0");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = kProgram;
        char* argv[] = {exe.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const fs::path err = home / "stderr.txt";
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t mask;
        sigemptyset(&mask);
        if (start_blocked)
            for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask, s);
        posix_spawnattr_setsigmask(&attr, &mask);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        const int rc = posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv, envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << exe << ": " << std::strerror(rc);
            pid_ = -1;
            return;
        }
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }
    ~Station() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (pidfd_ >= 0) ::close(pidfd_);
    }

    void signal(int sig) const { ::kill(pid_, sig); }
    fs::path log_path() const { return home_ / ".trevolan-hub" / "hub.log"; }
    bool log_has(std::string_view text, std::chrono::milliseconds limit = 60s) const {
        return wait_for_text(log_path(), text, limit);
    }
    std::string log() const { return fs::exists(log_path()) ? read_all(log_path()) : ""; }
    std::string err() const { return read_all(home_ / "stderr.txt"); }

    // "exit N" or "signal N"; nothing while it still runs after `limit`.
    std::optional<std::string> end(std::chrono::milliseconds limit) {
        if (!status_) {
            pollfd p{pidfd_, POLLIN, 0};
            if (pidfd_ < 0 || ::poll(&p, 1, static_cast<int>(limit.count())) != 1)
                return std::nullopt;
            int st = 0;
            if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
            status_ = WIFEXITED(st) ? "exit " + std::to_string(WEXITSTATUS(st))
                                    : "signal " + std::to_string(WTERMSIG(st));
        }
        return status_;
    }

private:
    fs::path home_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<std::string> status_;
};

void run_row(const Row& row, bool windowed) {
    SCOPED_TRACE(row.name);
    std::string why_not;
    const fs::path& preload = early_thread_library(why_not);
    ASSERT_FALSE(preload.empty()) << "cannot build the early-thread library: " << why_not;
    TempDir home;
    const int port = free_loopback_port();
    Station station(home.path(), port, windowed, preload, row.when == When::FromStart);
    const std::string listening = "WebSocket 服务已监听 127.0.0.1:" + std::to_string(port);
    switch (row.when) {
        case When::FromStart: break;
        case When::Listening: ASSERT_TRUE(station.log_has(listening)) << station.log(); break;
        case When::Settled: {
            ASSERT_TRUE(station.log_has(listening)) << station.log();
            ASSERT_TRUE(station.log_has("云同步线程启动")) << station.log();
            if (!windowed) {
                ASSERT_TRUE(station.log_has("无图形显示，以无窗口方式运行")) << station.log();
            }
            WsClient client(static_cast<std::uint16_t>(port));
            const auto info = client.request({{"id", "1"}, {"action", "hub.info"}});
            ASSERT_EQ(info["ok"], true) << info.dump();
            break;
        }
    }
    station.signal(row.sig);
    EXPECT_EQ(station.end(60s), "exit 0") << station.err();
    EXPECT_TRUE(station.log_has("收到信号 " + std::to_string(row.sig) + "，退出", 5s))
        << station.log();
}

const Row kHeadlessRows[] = {
    {"SIGTERM as soon as the local API listens", SIGTERM, When::Listening},
    {"SIGINT once it serves", SIGINT, When::Settled},
    {"SIGHUP once it serves", SIGHUP, When::Settled},
    {"SIGTERM sent before it could block anything", SIGTERM, When::FromStart},
};

TEST(StopSignals, AHeadlessStationEndsInOrder) {
    for (const auto& row : kHeadlessRows) run_row(row, false);
}

const Row kWindowedRows[] = {
    {"SIGTERM as soon as the local API listens", SIGTERM, When::Listening},
    {"SIGTERM once it serves", SIGTERM, When::Settled},
};

TEST(StopSignals, AStationWithAWindowEndsInOrder) {
    PLENWARTH_NEED_GUI();
    for (const auto& row : kWindowedRows) run_row(row, true);
}

}  // namespace
}  // namespace plenwarth::test

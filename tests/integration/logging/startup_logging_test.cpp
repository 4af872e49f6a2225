// The station program sets logging up before it reads its configuration.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/core/build_paths.hpp"
#include "support/core/closed_cloud.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;

// Whether something accepts connections on the loopback port.
bool port_open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

struct RunResult {
    int exit_code = -1;
    std::string err;
};

// Runs the station program with HOME pointed at `home`; bounded to 60 s. The
// program serves the local API until it is asked to stop: once its port
// answers, it gets SIGTERM and must end with status 0. A home without a
// configuration gets a first start's, its cloud at a closed loopback port, so
// that no run looks up the maker's default host to enrol.
RunResult run_station(const fs::path& home) {
    if (!fs::exists(home / "Library/Application Support/TrevolanHub/config.toml"))
        EXPECT_TRUE(test::write_fresh_config(home));
    const std::string exe = test::station_program().string();
    const fs::path err_path = home / "stderr.txt";
    std::string home_env = "HOME=" + home.string();
    std::string path_env =
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    std::string tz_env = "TZ=Europe/Berlin";
    const int port = test::free_loopback_port();
    std::string port_env = "PLENWARTH_WS_PORT=" + std::to_string(port);
    std::vector<char*> envp = {home_env.data(), path_env.data(), tz_env.data(), port_env.data(),
                               nullptr};
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    RunResult out;
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << exe << ": " << std::strerror(rc);
        return out;
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool asked_to_stop = false;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (!asked_to_stop && port_open(port)) {
            ::kill(pid, SIGTERM);
            asked_to_stop = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "station program did not end";
            return out;
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(20));  // waiting on a real child process
    }
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    out.err = test::read_all(err_path);
    return out;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(StartupLogging, FirstRunWritesTheStartLineIntoAPrivateLogFolder) {
    test::TempDir home;
    auto r = run_station(home.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const fs::path log = home.path() / ".trevolan-hub" / "hub.log";
    std::string text = test::read_all(log);
    EXPECT_NE(text.find("  INFO 日志系统已启动，日志文件：" + log.string() + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  INFO 配置加载完成：setup_done=false，已配对=false，已配置打印机 0 台"),
              std::string::npos)
        << text;
    EXPECT_EQ(mode_of(log.parent_path()), 0700u);
    EXPECT_EQ(mode_of(log), 0600u);
    // Info lines are not copied to standard error (warnings are: the one that
    // there is no display may be there, depending on when the stop came).
    EXPECT_EQ(r.err.find("INFO"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("日志系统已启动"), std::string::npos) << r.err;
}

TEST(StartupLogging, LoggingIsUpBeforeABadConfigurationEndsTheProgram) {
    test::TempDir home;
    test::write_all(home.path() / "Library/Application Support/TrevolanHub/config.toml",
                    "this is = = not toml\n");
    auto r = run_station(home.path());
    EXPECT_EQ(r.exit_code, 101);
    // After the console copy of the log's error lines, the message on a line of its own.
    EXPECT_NE(("\n" + r.err).find("\n加载本地配置失败: 解析配置失败"), std::string::npos) << r.err;
    std::string text = test::read_all(home.path() / ".trevolan-hub" / "hub.log");
    EXPECT_NE(text.find("日志系统已启动"), std::string::npos) << text;
    EXPECT_EQ(text.find("配置加载完成"), std::string::npos) << text;
    // Started at login nobody sees standard error: the log tells why, and which file.
    const fs::path config = home.path() / "Library/Application Support/TrevolanHub/config.toml";
    EXPECT_NE(text.find(" ERROR 配置文件无法加载，程序退出（状态 101）: " + config.string() +
                        ": 解析配置失败"),
              std::string::npos)
        << text;
}

TEST(StartupLogging, IdentityValuesMadeAnewAreNamedInTheLog) {
    struct Case {
        const char* why;
        std::string config;
        std::vector<std::string> named;  // in the warning
        bool tokens_void;
    };
    const std::vector<Case> cases{
        {"no [hub] table", "", {"token_salt、pairing_code、hub_id"}, true},
        {"salt emptied",
         "[hub]\nhub_id = \"h-1\"\ntoken_salt = \"\"\npairing_code = \"234567\"\n",
         {"缺少 token_salt："},
         true},
        {"code missing",
         "[hub]\nhub_id = \"h-1\"\ntoken_salt = \"s\"\n",
         {"缺少 pairing_code："},
         false},
    };
    for (const auto& c : cases) {
        test::TempDir home;
        // Each file ends with a cloud at a closed loopback port.
        test::write_all(home.path() / "Library/Application Support/TrevolanHub/config.toml",
                        c.config + "\n" + test::closed_cloud_section());
        auto r = run_station(home.path());
        EXPECT_EQ(r.exit_code, 0) << c.why << ": " << r.err;
        std::string text = test::read_all(home.path() / ".trevolan-hub" / "hub.log");
        EXPECT_NE(text.find("  WARN 配置文件 "), std::string::npos) << c.why << ": " << text;
        for (const auto& n : c.named)
            EXPECT_NE(text.find(n), std::string::npos) << c.why << ": " << text;
        EXPECT_EQ(text.find("此前配对的网页令牌全部失效") != std::string::npos, c.tokens_void)
            << c.why << ": " << text;
    }
    // A complete file is read without a word.
    test::TempDir home;
    test::write_all(home.path() / "Library/Application Support/TrevolanHub/config.toml",
                    "[hub]\nhub_id = \"h-1\"\ntoken_salt = \"s\"\npairing_code = \"234567\"\n\n" +
                        test::closed_cloud_section());
    auto r = run_station(home.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // (Other warnings, such as that of a run without a display or of the
    // live tuning file made anew, are not about the configuration.)
    std::string text = test::read_all(home.path() / ".trevolan-hub" / "hub.log");
    EXPECT_EQ(text.find("  WARN 配置文件"), std::string::npos) << text;
    EXPECT_EQ(text.find("此前配对的网页令牌全部失效"), std::string::npos) << text;
}

TEST(StartupLogging, TemporaryFilesLeftByAKilledSaveAreSweptAtStart) {
    test::TempDir home;
    const fs::path data = home.path() / "Library/Application Support/TrevolanHub";
    const std::vector<std::string> leftovers = {".bindings.toml.tmp-0123456789ab",
                                                ".config.toml.tmp-a1b2c3d4e5f6"};
    const std::vector<std::string> kept = {
        ".bindings.toml.tmp-notours",       // not the writer's form
        "bindings.toml.tmp-0123456789ab",   // not hidden
        ".bindings.toml.tmp-ffffffffffff",  // ours, but fresh: another instance may be saving
    };
    for (const auto& name : leftovers) {
        test::write_all(data / name, "token_hash = \"...\"\n");
        // An hour old.
        fs::last_write_time(data / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    for (const auto& name : kept) test::write_all(data / name, "x");
    for (const auto& name : {kept[0], kept[1]})
        fs::last_write_time(data / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto r = run_station(home.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(data / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(data / name)) << name;
    std::string text = test::read_all(home.path() / ".trevolan-hub" / "hub.log");
    EXPECT_NE(text.find("已清理上次异常退出遗留的临时文件 2 个"), std::string::npos) << text;
}

TEST(StartupLogging, WithoutALogFolderTheProgramSaysSoAndGoesOn) {
    test::TempDir home;
    test::write_all(home.path() / ".trevolan-hub", "a file in the way");
    auto r = run_station(home.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "[hub] 日志初始化失败: 创建日志目录失败 " +
                         (home.path() / ".trevolan-hub").string() + ": Not a directory\n");
}

}  // namespace
}  // namespace plenwarth

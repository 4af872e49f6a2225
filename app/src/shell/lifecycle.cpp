#include "shell/lifecycle.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/clock.hpp"
#include "base/errno_text.hpp"
#include "base/process.hpp"
#include "logging/procutil.hpp"
#include "updater/install.hpp"

namespace plenwarth::shell {

namespace {

std::filesystem::path g_executable;
std::vector<std::string> g_arguments;

void flush_logs() {
    if (auto logger = spdlog::default_logger()) logger->flush();
    std::fflush(nullptr);
}

}  // namespace

void record_start(int argc, char** argv) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec && argc > 0) exe = std::filesystem::absolute(argv[0], ec);
    g_executable = exe;
    g_arguments.assign(argv, argv + argc);
}

const std::filesystem::path& start_executable() { return g_executable; }
const std::vector<std::string>& start_arguments() { return g_arguments; }

unsigned run_exit_handling() {
    // No supervisor starts a tool again from here on.
    begin_station_exit();
    const unsigned killed = end_all_registered_captures(*system_clock());
    if (killed > 0) {
        const std::string line =
            fmt::format("plenwarth: 退出时直杀在案采集进程 {} 个（相机释放兜底）\n", killed);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    return killed;
}

void exit_app(int status) {
    static std::mutex once;
    once.lock();  // a second caller waits here until the process is gone
    run_exit_handling();
    flush_logs();
    std::_Exit(status);
}

std::string restart_app() {
    // From an installation, the release `current` names now, not the one started.
    return exec_again(updater::start_program(g_executable), g_arguments);
}

namespace {

// Why execv(2) of `executable` would fail at once (errno), or 0: a regular
// file this process may run, starting as a program or a script does. Checked
// before the exit handling, which cannot be undone.
int exec_refusal(const std::filesystem::path& executable) {
    const int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    char head[4] = {};
    int why = 0;
    if (::fstat(fd, &st) != 0)
        why = errno;
    else if (!S_ISREG(st.st_mode) || ::access(executable.c_str(), X_OK) != 0)
        why = EACCES;
    else if (::read(fd, head, sizeof head) < 2 || (std::memcmp(head,
                                                               "\x7f"
                                                               "ELF",
                                                               4) != 0 &&
                                                   std::memcmp(head, "#!", 2) != 0))
        why = ENOEXEC;
    ::close(fd);
    return why;
}

}  // namespace

std::string exec_again(const std::filesystem::path& executable,
                       const std::vector<std::string>& arguments) {
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    if (const int why = exec_refusal(executable); why != 0) {
        const std::string message = fmt::format("重启失败：{}", errno_text(why));
        spdlog::error("{}", message);
        return message;
    }
    run_exit_handling();
    spdlog::info("重启：重新执行 {}", executable.string());
    flush_logs();
    // Sockets made by Asio and the instance lock are not close-on-exec; the
    // new image must not inherit them (the port and the lock are released).
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    std::vector<std::string> args = arguments;
    if (args.empty()) args.push_back(executable.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
    const std::string why = errno_text(errno);
    // The station runs on: its supervisors may start their tools again.
    cancel_station_exit();
    const std::string message = fmt::format("重启失败：{}", why);
    spdlog::error("{}", message);
    return message;
}

}  // namespace plenwarth::shell

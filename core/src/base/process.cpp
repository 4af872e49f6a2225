#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "base/clock.hpp"

extern char** environ;

namespace plenwarth {
namespace {

using Steady = std::chrono::steady_clock;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

ExitStatus decode_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status))
        s.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        s.signal = WTERMSIG(status);
    return s;
}

// The environment the child gets: ours, with the requested changes.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& unset) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        std::string k(kv.substr(0, eq));
        if (!vars.count(k)) order.push_back(k);
        vars[k] = std::string(kv.substr(eq + 1));
    }
    for (const auto& k : unset) vars.erase(k);
    for (const auto& [k, v] : set) {
        if (!vars.count(k)) order.push_back(k);
        vars[k] = v;
    }
    std::vector<std::string> out;
    for (const auto& k : order) {
        auto it = vars.find(k);
        if (it != vars.end()) out.push_back(k + "=" + it->second);
    }
    return out;
}

struct Pipe {
    int r = -1, w = -1;
    ~Pipe() {
        close_fd(r);
        close_fd(w);
    }
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        r = fds[0];
        w = fds[1];
        return true;
    }
};

struct SpawnAttrs {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnAttrs() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnAttrs() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

struct Spawned {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
};

Result<Spawned> spawn_raw(const std::vector<std::string>& argv,
                          const std::optional<std::filesystem::path>& cwd,
                          const std::vector<std::pair<std::string, std::string>>& env_set,
                          const std::vector<std::string>& env_unset, Stdio in, Stdio out, Stdio err,
                          bool merge_err, int out_fd = -1, int err_fd = -1) {
    if (argv.empty() || argv[0].empty()) return fail(errno_text(ENOENT));
    Pipe pin, pout, perr;
    if ((in == Stdio::Pipe && !pin.open()) || (out == Stdio::Pipe && !pout.open()) ||
        (err == Stdio::Pipe && !merge_err && !perr.open()))
        return fail(errno_text(errno));

    SpawnAttrs sa;
    auto redirect = [&](Stdio mode, int pipe_end, int target, int open_flags) {
        if (mode == Stdio::Pipe)
            posix_spawn_file_actions_adddup2(&sa.actions, pipe_end, target);
        else if (mode == Stdio::Fd && pipe_end >= 0)
            posix_spawn_file_actions_adddup2(&sa.actions, pipe_end, target);
        else if (mode == Stdio::Null)
            posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null", open_flags, 0);
    };
    redirect(in, pin.r, 0, O_RDONLY);
    redirect(out, out == Stdio::Fd ? out_fd : pout.w, 1, O_WRONLY);
    if (merge_err && out == Stdio::Pipe)
        posix_spawn_file_actions_adddup2(&sa.actions, pout.w, 2);
    else
        redirect(err, err == Stdio::Fd ? err_fd : perr.w, 2, O_WRONLY);
    // The child gets standard input, output and error only: listening sockets,
    // lock files and pipes of the station (Asio's are not close-on-exec) must
    // not outlive it in a program that keeps running, like a file manager.
    posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
    if (cwd) posix_spawn_file_actions_addchdir_np(&sa.actions, cwd->c_str());

    // Own process group, so a time-out can kill the child and everything it started;
    // default signal handling and an empty signal mask whatever the station has set.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    posix_spawnattr_setpgroup(&sa.attr, 0);
    posix_spawnattr_setflags(
        &sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    auto env = child_environment(env_set, env_unset);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargv[0], &sa.actions, &sa.attr, cargv.data(), cenv.data());
    if (rc != 0) return fail(errno_text(rc));

    Spawned s;
    s.pid = pid;
    if (in == Stdio::Pipe) s.in = std::exchange(pin.w, -1);
    if (out == Stdio::Pipe) s.out = std::exchange(pout.r, -1);
    if (err == Stdio::Pipe && !merge_err) s.err = std::exchange(perr.r, -1);
    return s;
}

}  // namespace

std::string exit_status_text(const ExitStatus& status) {
    if (status.exit_code) return "exit status: " + std::to_string(*status.exit_code);
    if (!status.signal) return "exit status: unknown";
    std::string text = "signal: " + std::to_string(*status.signal);
    // Null for a number the system has no name for (a real-time signal).
    if (const char* name = ::sigabbrev_np(*status.signal))
        text += std::string(" (SIG") + name + ")";
    return text;
}

Result<ProcessResult> run_process(const ProcessOptions& opts) {
    auto spawned = spawn_raw(opts.argv, opts.cwd, opts.env_set, opts.env_unset,
                             opts.stdin_data ? Stdio::Pipe : Stdio::Null, Stdio::Pipe, Stdio::Pipe,
                             opts.merge_stderr);
    if (!spawned) return fail(spawned.error());
    Spawned s = *spawned;
    const auto deadline = Steady::now() + opts.timeout;
    int pidfd = open_pidfd(s.pid);
    // A stop request wakes the poll below through this counter.
    int stopfd = opts.stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (stopfd >= 0) {
        on_stop.emplace(opts.stop, std::function<void()>([stopfd] {
                            const std::uint64_t one = 1;
                            [[maybe_unused]] auto n = ::write(stopfd, &one, sizeof one);
                        }));
    }

    ProcessResult result;
    std::string_view to_write =
        opts.stdin_data ? std::string_view(*opts.stdin_data) : std::string_view{};
    if (s.in >= 0) {
        ::fcntl(s.in, F_SETFL, ::fcntl(s.in, F_GETFL) | O_NONBLOCK);
        if (to_write.empty()) close_fd(s.in);
    }
    std::optional<ExitStatus> status;
    // Reaps the child once it has exited (or, with `block`, waits for that).
    // Before reaping, the rest of its process group is killed while the
    // leader's id is still reserved, so nothing it started lingers on our pipes.
    auto reap = [&](bool block) {
        siginfo_t info{};
        int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
        int r;
        do {
            r = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, flags);
        } while (r < 0 && errno == EINTR);
        if (r != 0 || info.si_pid != s.pid) return;
        ::kill(-s.pid, SIGKILL);
        int st = 0;
        pid_t w;
        do {
            w = ::waitpid(s.pid, &st, 0);
        } while (w < 0 && errno == EINTR);
        if (w == s.pid) status = decode_status(st);
    };
    auto append = [&](int fd, std::string& buf, bool& truncated) -> bool {
        char chunk[16384];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) return false;
        const std::size_t cap =
            &buf == &result.err && opts.max_error_output ? *opts.max_error_output : opts.max_output;
        std::size_t keep =
            std::min<std::size_t>(static_cast<std::size_t>(n), cap - std::min(cap, buf.size()));
        buf.append(chunk, keep);
        if (keep < static_cast<std::size_t>(n)) truncated = true;
        return true;
    };

    for (;;) {
        if (!status) reap(false);
        if (status && s.out < 0 && s.err < 0) break;

        auto now = Steady::now();
        if (now >= deadline && !status) {
            ::kill(-s.pid, SIGKILL);
            result.timed_out = true;
            reap(true);
            continue;
        }
        if (!status && opts.stop.stop_requested()) {
            ::kill(-s.pid, SIGKILL);
            result.stopped = true;
            reap(true);
            continue;
        }
        pollfd fds[5];
        int nfds = 0, i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
        if (!status && stopfd >= 0) fds[nfds++] = {stopfd, POLLIN, 0};
        if (s.out >= 0) i_out = nfds, fds[nfds++] = {s.out, POLLIN, 0};
        if (s.err >= 0) i_err = nfds, fds[nfds++] = {s.err, POLLIN, 0};
        if (s.in >= 0) i_in = nfds, fds[nfds++] = {s.in, POLLOUT, 0};
        if (!status && pidfd >= 0) i_pid = nfds, fds[nfds++] = {pidfd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        int wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1000));
        if (status) wait_ms = 1000;  // draining after exit: the group is dead, EOF is near
        if (pidfd < 0 && !status) wait_ms = std::min(wait_ms, 20);
        int rc = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        if (i_out >= 0 && fds[i_out].revents) {
            if (!append(s.out, result.out, result.out_truncated)) close_fd(s.out);
        }
        if (i_err >= 0 && fds[i_err].revents) {
            if (!append(s.err, opts.merge_stderr ? result.out : result.err,
                        opts.merge_stderr ? result.out_truncated : result.err_truncated))
                close_fd(s.err);
        }
        if (i_in >= 0 && fds[i_in].revents) {
            if (fds[i_in].revents & (POLLERR | POLLHUP)) {
                close_fd(s.in);
            } else {
                ssize_t n = ::write(s.in, to_write.data(), to_write.size());
                if (n > 0) to_write.remove_prefix(static_cast<std::size_t>(n));
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty())
                    close_fd(s.in);
            }
        }
        if (i_pid >= 0 && fds[i_pid].revents) reap(false);
    }
    close_fd(s.in);
    close_fd(s.out);
    close_fd(s.err);
    if (!status) {
        ::kill(-s.pid, SIGKILL);
        reap(true);
    }
    if (pidfd >= 0) ::close(pidfd);
    on_stop.reset();
    if (stopfd >= 0) ::close(stopfd);
    if (status) {
        result.exit_code = status->exit_code;
        result.signal = status->signal;
    }
    return result;
}

Result<Child> Child::spawn(const SpawnOptions& opts) {
    auto s = spawn_raw(opts.argv, opts.cwd, opts.env_set, opts.env_unset, opts.in, opts.out,
                       opts.err, false, opts.out_fd, opts.err_fd);
    if (!s) return fail(s.error());
    Child c;
    c.pid_ = s->pid;
    c.pidfd_ = open_pidfd(s->pid);
    c.in_ = s->in;
    c.out_ = s->out;
    c.err_ = s->err;
    return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        release();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    if (running()) kill_and_wait();
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    close_fd(pidfd_);
    pid_ = -1;
}

void Child::close_stdin() { close_fd(in_); }

std::optional<ExitStatus> Child::try_wait() {
    if (status_ || pid_ <= 0) return status_;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = decode_status(st);
    return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
    auto deadline = Steady::now() + limit;
    while (!try_wait()) {
        auto now = Steady::now();
        if (now >= deadline) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
        }
    }
    return status_;
}

std::optional<ExitStatus> Child::wait_until(const Clock& clock, MonoTime deadline,
                                            const std::stop_token& stop) {
    if (try_wait() || pid_ <= 0) return status_;
    // The clock's timer and the stop request wake the poll below through an
    // event counter; the child's end wakes it through its pidfd.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return std::nullopt;
    auto poke = [wake] {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    };
    {
        // Both callbacks are gone (or finished) when this scope ends, before
        // the counter is closed.
        const auto timer = clock.at(deadline, poke);
        const std::stop_callback on_stop(stop, poke);
        while (!try_wait() && !stop.stop_requested() && clock.mono() < deadline) {
            pollfd fds[2] = {{wake, POLLIN, 0}, {pidfd_, POLLIN, 0}};
            // Without a pidfd the child's end is looked for every 20 ms.
            ::poll(fds, pidfd_ >= 0 ? 2 : 1, pidfd_ >= 0 ? -1 : 20);
            std::uint64_t count = 0;
            (void)!::read(wake, &count, sizeof count);
        }
    }
    ::close(wake);
    return status_;
}

bool Child::signal_group(int sig) {
    // Once reaped, the id may belong to someone else: never signal it then.
    if (pid_ <= 0 || status_) return false;
    return ::kill(-pid_, sig) == 0;
}

ExitStatus Child::kill_and_wait() {
    if (pid_ > 0) {
        if (!status_) {
            ::kill(-pid_, SIGKILL);
            int st = 0;
            pid_t r;
            do {
                r = ::waitpid(pid_, &st, 0);
            } while (r < 0 && errno == EINTR);
            if (r == pid_)
                status_ = decode_status(st);
            else
                status_ = ExitStatus{};
        }
    }
    return status_.value_or(ExitStatus{});
}

Result<pid_t> spawn_detached(const SpawnOptions& opts) {
    auto s = spawn_raw(opts.argv, opts.cwd, opts.env_set, opts.env_unset, opts.in, opts.out,
                       opts.err, false, opts.out_fd, opts.err_fd);
    if (!s) return fail(s.error());
    close_fd(s->in);
    close_fd(s->out);
    close_fd(s->err);
    const pid_t pid = s->pid;
    // Reaped whenever it ends, so it never lingers as a zombie. The thread
    // touches nothing of the station but the pid.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

}  // namespace plenwarth

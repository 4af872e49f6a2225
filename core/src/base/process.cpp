#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/clock.hpp"
#include "base/errno_text.hpp"
#include "base/exit_list.hpp"

extern char** environ;

namespace plenwarth {
namespace {

using Steady = std::chrono::steady_clock;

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

// What a forked child does before it runs the program. Everything is made
// by the parent: between fork and exec the child of a process with threads
// may only make calls that take no lock (no allocation).
struct ChildPlan {
    // The descriptor each of 0, 1, 2 becomes; -1 leaves it as it is.
    int stdio[3] = {-1, -1, -1};
    // Opened on /dev/null with these flags instead, when >= 0.
    int null_flags[3] = {-1, -1, -1};
    const char* cwd = nullptr;
    // The paths tried in order (a name looked up in PATH gives several).
    std::vector<const char*> paths;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    // Where a failure before the program runs writes its errno (close-on-exec).
    int report = -1;
    // SIGKILL when the forking thread ends, unless the parent is gone already.
    bool tied = false;
    pid_t parent = -1;
};

[[noreturn]] void fail_child(int report, int err) {
    if (report >= 0) (void)!::write(report, &err, sizeof err);
    ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    if (plan.tied) {
        if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
            fail_child(plan.report, errno);
        // The parent ended before the signal was armed: nobody would send it.
        if (::getppid() != plan.parent) ::_exit(127);
    }
    // Own process group, so a time-out can kill the child and everything it
    // started; default signal handling and an empty signal mask whatever the
    // station has set.
    if (::setpgid(0, 0) != 0) fail_child(plan.report, errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Sources below 3 move up first, so no dup2 below overwrites one still needed.
    int src[3];
    for (int t = 0; t < 3; ++t) {
        src[t] = plan.stdio[t];
        if (src[t] >= 0 && src[t] < 3) {
            src[t] = ::fcntl(src[t], F_DUPFD, 3);
            if (src[t] < 0) fail_child(plan.report, errno);
        }
    }
    for (int t = 0; t < 3; ++t) {
        if (src[t] >= 0) {
            if (::dup2(src[t], t) < 0) fail_child(plan.report, errno);
        } else if (plan.null_flags[t] >= 0) {
            const int fd = ::open("/dev/null", plan.null_flags[t]);
            if (fd < 0) fail_child(plan.report, errno);
            if (fd != t) {
                if (::dup2(fd, t) < 0) fail_child(plan.report, errno);
                ::close(fd);
            }
        }
    }
    if (plan.cwd && ::chdir(plan.cwd) != 0) fail_child(plan.report, errno);
    // The child gets standard input, output and error only: listening sockets,
    // lock files and pipes of the station (Asio's are not close-on-exec) must
    // not outlive it in a program that keeps running, like a file manager.
    // The report pipe is close-on-exec and stays until the program runs.
    const unsigned report = static_cast<unsigned>(plan.report);
    if (report > 3) ::syscall(SYS_close_range, 3U, report - 1, 0U);
    ::syscall(SYS_close_range, report + 1, ~0U, 0U);

    // As execvp: a name not found goes on to the next folder; a program that
    // exists but may not be run is reported so when nothing else runs.
    int err = ENOENT;
    bool denied = false;
    for (const char* path : plan.paths) {
        ::execve(path, plan.argv, plan.envp);
        err = errno;
        if (err == EACCES) {
            denied = true;
            continue;
        }
        if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT)
            break;
    }
    fail_child(plan.report, denied && err != ENOEXEC ? EACCES : err);
}

// The one thread that forks every child. It never ends (it is left running
// at exit), so a child's parent-death signal comes only when the station ends.
class Forker {
public:
    static Forker& get() {
        static Forker* forker = new Forker;  // never destroyed: its thread outlives main()
        return *forker;
    }
    // The child's id, or -1 with the error.
    std::pair<pid_t, int> fork(const ChildPlan& plan) {
        Job job{&plan};
        std::unique_lock lock(mutex_);
        queue_.push_back(&job);
        wake_.notify_all();
        done_.wait(lock, [&] { return job.done; });
        return {job.pid, job.err};
    }

private:
    struct Job {
        const ChildPlan* plan;
        pid_t pid = -1;
        int err = 0;
        bool done = false;
    };
    Forker() {
        // The thread takes no signal meant for the station.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &old);
        std::thread([this] { run(); }).detach();
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Job* job = queue_.front();
            queue_.pop_front();
            const pid_t pid = ::fork();
            if (pid == 0) run_child(*job->plan);
            job->pid = pid;
            job->err = pid < 0 ? errno : 0;
            job->done = true;
            done_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> queue_;  // guarded by mutex_
};

// The paths execvp would try for `name`: itself when it holds a slash, else
// each folder of the station's PATH in turn.
std::vector<std::string> program_paths(const std::string& name) {
    if (name.find('/') != std::string::npos) return {name};
    const char* env = std::getenv("PATH");
    const std::string_view path = env ? env : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const auto colon = path.find(':', from);
        const auto dir = path.substr(from, colon == std::string_view::npos ? colon : colon - from);
        out.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    return out;
}

// Reaps `pid` once it has ended (with `block`, waits for that); its raw
// status. The id leaves the exit list first, while it still names this
// child; with `kill_group` the rest of its group is killed then too, so
// nothing it started lingers on our pipes.
std::optional<int> reap_child(pid_t pid, bool block, bool kill_group = false) {
    siginfo_t info{};
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
    } while (r < 0 && errno == EINTR);
    if (r != 0 || info.si_pid != pid) return std::nullopt;
    if (kill_group) ::kill(-pid, SIGKILL);
    unlist_exit_child(static_cast<std::uint32_t>(pid));
    int st = 0;
    pid_t w;
    do {
        w = ::waitpid(pid, &st, 0);
    } while (w < 0 && errno == EINTR);
    if (w != pid) return std::nullopt;
    return st;
}

struct Spawned {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
};

// `tied`: a child of the station (the exit list, the parent-death signal);
// otherwise one of the user's that stays when the station ends.
Result<Spawned> spawn_raw(const std::vector<std::string>& argv,
                          const std::optional<std::filesystem::path>& cwd,
                          const std::vector<std::pair<std::string, std::string>>& env_set,
                          const std::vector<std::string>& env_unset, Stdio in, Stdio out, Stdio err,
                          bool merge_err, int out_fd = -1, int err_fd = -1, bool tied = true) {
    if (argv.empty() || argv[0].empty()) return fail(errno_text(ENOENT));
    Pipe pin, pout, perr, report;
    if ((in == Stdio::Pipe && !pin.open()) || (out == Stdio::Pipe && !pout.open()) ||
        (err == Stdio::Pipe && !merge_err && !perr.open()) || !report.open())
        return fail(errno_text(errno));
    // The report end must survive the moves onto 0, 1 and 2.
    if (report.w < 3) {
        const int moved = ::fcntl(report.w, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return fail(errno_text(errno));
        close_fd(report.w);
        report.w = moved;
    }

    ChildPlan plan;
    auto redirect = [&](Stdio mode, int pipe_end, int target, int open_flags) {
        if (mode == Stdio::Pipe || (mode == Stdio::Fd && pipe_end >= 0))
            plan.stdio[target] = pipe_end;
        else if (mode == Stdio::Null)
            plan.null_flags[target] = open_flags;
    };
    redirect(in, pin.r, 0, O_RDONLY);
    redirect(out, out == Stdio::Fd ? out_fd : pout.w, 1, O_WRONLY);
    if (merge_err && out == Stdio::Pipe)
        plan.stdio[2] = pout.w;
    else
        redirect(err, err == Stdio::Fd ? err_fd : perr.w, 2, O_WRONLY);
    const std::string dir = cwd ? cwd->string() : std::string();
    if (cwd) plan.cwd = dir.c_str();

    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    auto env = child_environment(env_set, env_unset);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const auto paths = program_paths(argv[0]);
    for (const auto& p : paths) plan.paths.push_back(p.c_str());
    plan.argv = cargv.data();
    plan.envp = cenv.data();
    plan.report = report.w;
    plan.tied = tied;
    plan.parent = ::getpid();

    // A child of the station is forked under the exit list's lock: refused
    // once the station is exiting, else listed before the lock is let go, so
    // none forked after the exit began escapes the list.
    auto fork = [&plan] { return Forker::get().fork(plan); };
    const auto [pid, fork_err] = tied ? start_listed_child(fork) : fork();
    if (pid < 0) return fail(errno_text(fork_err));
    // The report pipe reads end of file once the program runs, or the errno
    // of what failed before.
    close_fd(report.w);
    int child_err = 0;
    ssize_t n;
    do {
        n = ::read(report.r, &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        reap_child(pid, true);
        return fail(errno_text(child_err));
    }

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
        if (auto st = reap_child(s.pid, block, true)) status = decode_status(*st);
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
        if (now >= deadline && status) {
            // The leader has ended but something that left its group (a
            // daemon) still holds our pipes: the time-out holds for the run.
            result.timed_out = true;
            break;
        }
        if (opts.stop.stop_requested()) {
            result.stopped = true;
            // The leader has ended but something that left its group still
            // holds our pipes: a stop holds for the run as the time-out does.
            if (status) break;
            ::kill(-s.pid, SIGKILL);
            reap(true);
            continue;
        }
        pollfd fds[5];
        int nfds = 0, i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
        if (stopfd >= 0) fds[nfds++] = {stopfd, POLLIN, 0};
        if (s.out >= 0) i_out = nfds, fds[nfds++] = {s.out, POLLIN, 0};
        if (s.err >= 0) i_err = nfds, fds[nfds++] = {s.err, POLLIN, 0};
        if (s.in >= 0) i_in = nfds, fds[nfds++] = {s.in, POLLOUT, 0};
        if (!status && pidfd >= 0) i_pid = nfds, fds[nfds++] = {pidfd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        int wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1000));
        // Draining after exit: the group is dead, EOF is near unless a process
        // that left the group holds a pipe; still bounded by the deadline.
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
    if (auto st = reap_child(pid_, false)) status_ = decode_status(*st);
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
            if (auto st = reap_child(pid_, true)) {
                status_ = decode_status(*st);
            } else {
                unlist_exit_child(static_cast<std::uint32_t>(pid_));
                status_ = ExitStatus{};
            }
        }
    }
    return status_.value_or(ExitStatus{});
}

Result<pid_t> spawn_detached(const SpawnOptions& opts) {
    auto s = spawn_raw(opts.argv, opts.cwd, opts.env_set, opts.env_unset, opts.in, opts.out,
                       opts.err, false, opts.out_fd, opts.err_fd, false);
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

#include "logging/procutil.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <sstream>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "base/stop_wait.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth {
namespace {

// Ids above INT_MAX would turn into negative pid_t values, which address
// process groups (or every process) in kill(); they are never sent.
bool signalable(std::uint32_t pid) {
    return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

}  // namespace

void register_capture_pid(std::uint32_t pid) { list_exit_child(pid, ExitChildKind::Capture); }

void unregister_capture_pid(std::uint32_t pid) { unlist_exit_child(pid); }

std::vector<std::uint32_t> registered_capture_pids() { return listed_exit_children(); }

namespace {

// One round of the sweep over the ids taken from the list; the number of
// camera captures among those still running.
unsigned end_taken(const TakenExitChildren& taken, const Clock& clock,
                   std::chrono::nanoseconds grace) {
    // Only our own children: a recorded id whose capture was reaped in the
    // meantime may have been given to an unrelated process.
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::vector<ProcessRef> running;
    unsigned captures = 0;
    for (auto pid : taken.pids) {
        auto proc = ProcessRef::open(pid);
        if (!proc || proc->parent() != self) continue;
        if (proc->signal_group(SIGINT)) {
            running.push_back(std::move(*proc));
            if (taken.captures.contains(pid)) ++captures;
        }
    }
    // One wait for all of them.
    const auto deadline = clock.mono() + grace;
    for (const auto& proc : running) {
        const auto now = clock.mono();
        proc.wait_gone(clock, now < deadline ? deadline - now : std::chrono::nanoseconds{0});
    }
    std::vector<const ProcessRef*> killed;
    for (const auto& proc : running) {
        if (proc.probe() != ProcessRef::State::Gone && proc.signal_group(SIGKILL))
            killed.push_back(&proc);
    }
    const auto confirm_by = clock.mono() + kCaptureKillConfirm;
    for (const auto* proc : killed) {
        const auto now = clock.mono();
        proc->wait_gone(clock, now < confirm_by ? confirm_by - now : std::chrono::nanoseconds{0});
    }
    return captures;
}

}  // namespace

unsigned end_all_registered_captures(const Clock& clock, std::chrono::nanoseconds grace) {
    unsigned ended = 0;
    // Ids listed while a round ran (a supervisor that restarted its tool
    // before it saw the exit) are taken by the next one.
    for (unsigned round = 0; round < kExitSweepRounds; ++round) {
        const auto taken = take_exit_children();
        if (taken.pids.empty()) break;
        ended += end_taken(taken, clock, grace);
    }
    return ended;
}

CaptureEnd end_capture(const ProcessRef& proc, const Clock& clock, std::chrono::nanoseconds grace,
                       std::chrono::nanoseconds confirm) {
    CaptureEnd end;
    if (proc.probe() == ProcessRef::State::Gone) {
        end.gone = true;
        return end;
    }
    end.sent = proc.signal_group(SIGINT);
    if (proc.wait_gone(clock, grace)) {
        end.gone = true;
        return end;
    }
    end.sent = proc.signal_group(SIGKILL) || end.sent;
    end.gone = proc.wait_gone(clock, confirm);
    return end;
}

bool kill_process(std::uint32_t pid) {
    if (!signalable(pid)) return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool process_alive(std::uint32_t pid) {
    if (!signalable(pid)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

std::optional<ProcessRef> ProcessRef::open(std::uint32_t pid) {
    if (!signalable(pid)) {
        errno = ESRCH;
        return std::nullopt;
    }
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return std::nullopt;
    return ProcessRef(fd, pid);
}

ProcessRef::ProcessRef(ProcessRef&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_) {}

ProcessRef& ProcessRef::operator=(ProcessRef&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        pid_ = other.pid_;
    }
    return *this;
}

ProcessRef::~ProcessRef() {
    if (fd_ >= 0) ::close(fd_);
}

bool ProcessRef::signal(int sig) const {
    return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
}

bool ProcessRef::wait_gone(std::chrono::milliseconds limit) const {
    // The descriptor turns readable when the process ends (before it is reaped).
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    return rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool ProcessRef::wait_gone(const Clock& clock, std::chrono::nanoseconds limit) const {
    const auto deadline = clock.mono() + limit;
    for (;;) {
        const auto now = clock.mono();
        if (now >= deadline) return probe() == State::Gone;
        auto slice =
            std::chrono::ceil<std::chrono::milliseconds>(wait_slice(clock, deadline - now));
        if (wait_gone(std::max(slice, std::chrono::milliseconds{1}))) return true;
    }
}

bool ProcessRef::signal_group(int sig) const {
    if (probe() == State::Gone) return false;
    const pid_t pid = static_cast<pid_t>(pid_);
    // While it runs, its id (and the group id it leads) cannot be reused.
    if (::getpgid(pid) == pid) return ::kill(-pid, sig) == 0;
    return signal(sig);
}

std::optional<std::uint32_t> ProcessRef::parent() const {
    // Read with plain reads: a process that ends while its file is read makes
    // the read fail (ESRCH), which a stream would throw.
    const auto text = read_file("/proc/" + std::to_string(pid_) + "/stat");
    if (!text || text->empty()) return std::nullopt;
    const std::string line = text->substr(0, text->find('\n'));
    // "pid (comm) state ppid ...": the name may hold ") ", so read after the last one.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    std::uint32_t ppid = 0;
    if (!(rest >> state >> ppid)) return std::nullopt;
    // Read before this check: the lines above were of this very process.
    if (probe() == State::Gone) return std::nullopt;
    return ppid;
}

ProcessRef::State ProcessRef::probe() const {
    if (wait_gone(std::chrono::milliseconds{0})) return State::Gone;
    if (signal(0)) return State::Alive;
    return errno == EPERM ? State::Denied : State::Gone;
}

std::optional<std::string> process_cmdline(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    auto r = run_process({.argv = {"ps", "-p", std::to_string(pid), "-o", "command="},
                          .timeout = std::chrono::seconds{5},
                          .max_output = 1u << 20});
    if (!r || !r->success()) return std::nullopt;
    std::string text(trim(lossy_utf8(r->out)));
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace plenwarth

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
#include <mutex>
#include <set>
#include <utility>

#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth {
namespace {

struct CaptureRegistry {
    std::mutex mutex;
    std::set<std::uint32_t> pids;  // guarded by mutex
};

CaptureRegistry& capture_registry() {
    static CaptureRegistry registry;
    return registry;
}

// Ids above INT_MAX would turn into negative pid_t values, which address
// process groups (or every process) in kill(); they are never sent.
bool signalable(std::uint32_t pid) {
    return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

}  // namespace

void register_capture_pid(std::uint32_t pid) {
    if (pid == 0) return;
    auto& r = capture_registry();
    std::lock_guard lock(r.mutex);
    r.pids.insert(pid);
}

void unregister_capture_pid(std::uint32_t pid) {
    auto& r = capture_registry();
    std::lock_guard lock(r.mutex);
    r.pids.erase(pid);
}

std::vector<std::uint32_t> registered_capture_pids() {
    auto& r = capture_registry();
    std::lock_guard lock(r.mutex);
    return {r.pids.begin(), r.pids.end()};
}

unsigned kill_all_registered_captures() {
    std::set<std::uint32_t> taken;
    {
        auto& r = capture_registry();
        std::lock_guard lock(r.mutex);
        taken.swap(r.pids);
    }
    unsigned killed = 0;
    for (auto pid : taken) {
        if (pid != 0 && process_alive(pid) && kill_process(pid)) ++killed;
    }
    return killed;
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

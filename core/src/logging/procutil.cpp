#include "logging/procutil.hpp"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>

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

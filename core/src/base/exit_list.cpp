#include "base/exit_list.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>

namespace plenwarth {
namespace {

// The exit list and the exiting mark, behind one mutex that a start holds
// from its check of the mark until its child is listed.
struct ExitList {
    std::mutex mutex;
    std::set<std::uint32_t> pids;      // guarded by mutex
    std::set<std::uint32_t> captures;  // guarded by mutex; a subset of pids
    bool exiting = false;              // guarded by mutex
    std::atomic<bool> exiting_seen{false};
};

ExitList& exit_list() {
    // Never destroyed: a thread still reaping its child while the process
    // exits takes its id off the list after static destruction has begun.
    static auto* list = new ExitList;
    return *list;
}

}  // namespace

void list_exit_child(std::uint32_t pid, ExitChildKind kind) {
    if (pid == 0) return;
    auto& list = exit_list();
    std::lock_guard lock(list.mutex);
    list.pids.insert(pid);
    if (kind == ExitChildKind::Capture) list.captures.insert(pid);
}

void mark_exit_capture(std::uint32_t pid) {
    auto& list = exit_list();
    std::lock_guard lock(list.mutex);
    if (list.pids.contains(pid)) list.captures.insert(pid);
}

void unlist_exit_child(std::uint32_t pid) {
    auto& list = exit_list();
    std::lock_guard lock(list.mutex);
    list.pids.erase(pid);
    list.captures.erase(pid);
}

std::vector<std::uint32_t> listed_exit_children() {
    auto& list = exit_list();
    std::lock_guard lock(list.mutex);
    return {list.pids.begin(), list.pids.end()};
}

TakenExitChildren take_exit_children() {
    std::set<std::uint32_t> taken;
    TakenExitChildren out;
    auto& list = exit_list();
    std::lock_guard lock(list.mutex);
    taken.swap(list.pids);
    out.captures.swap(list.captures);
    out.pids.assign(taken.begin(), taken.end());
    return out;
}

void begin_station_exit() {
    auto& list = exit_list();
    std::lock_guard lock(list.mutex);
    list.exiting = true;
    list.exiting_seen = true;
}

void cancel_station_exit() {
    auto& list = exit_list();
    std::lock_guard lock(list.mutex);
    list.exiting = false;
    list.exiting_seen = false;
}

bool station_exiting() { return exit_list().exiting_seen.load(); }

std::pair<pid_t, int> start_listed_child(const std::function<std::pair<pid_t, int>()>& fork) {
    auto& list = exit_list();
    std::lock_guard lock(list.mutex);
    if (list.exiting) return {-1, ECANCELED};
    const auto forked = fork();
    if (forked.first > 0) list.pids.insert(static_cast<std::uint32_t>(forked.first));
    return forked;
}

}  // namespace plenwarth

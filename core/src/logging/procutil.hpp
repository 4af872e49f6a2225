#pragma once
// Capture process registry and small process primitives.
//
// Every video-tool capture process is recorded here while it runs, so the
// application's exit handling can kill whatever is still recorded and no
// camera stays held after the station ends. The registry is one process-wide
// set of ids behind one mutex, held only to insert, remove or take the set.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plenwarth {

// Adds a running capture process. Id 0 is ignored; an id is stored once.
void register_capture_pid(std::uint32_t pid);
// Removes it when present.
void unregister_capture_pid(std::uint32_t pid);
// The recorded ids, ascending (for diagnostics and tests).
std::vector<std::uint32_t> registered_capture_pids();

// Empties the registry, then (outside the lock) sends SIGKILL to every
// recorded process that still exists. Returns how many signals were delivered.
// A registration racing with it either is taken by this sweep or stays in the
// new, empty set.
unsigned kill_all_registered_captures();

// SIGKILL to one process; true when delivered. Id 0 sends nothing.
bool kill_process(std::uint32_t pid);

// Whether a process with that id exists (one of another user counts: the probe
// is refused with EPERM). Id 0 gives false. A process that ended but was not
// yet reaped by its parent still exists.
bool process_alive(std::uint32_t pid);

// One process held through a pidfd, so that a signal sent through it reaches
// the process that ran when it was opened and never one that took its id
// later. Owns the descriptor.
class ProcessRef {
public:
    enum class State { Alive, Gone, Denied };

    // Opens the process with that id; nothing when there is no such process
    // (or the id is 0, or the system cannot hold it), with errno set.
    static std::optional<ProcessRef> open(std::uint32_t pid);

    ProcessRef(ProcessRef&& other) noexcept;
    ProcessRef& operator=(ProcessRef&& other) noexcept;
    ProcessRef(const ProcessRef&) = delete;
    ProcessRef& operator=(const ProcessRef&) = delete;
    ~ProcessRef();

    std::uint32_t pid() const { return pid_; }
    // Alive, Gone (it has ended: a zombie not yet reaped by its parent counts
    // as gone) or Denied (it exists but may not be signalled by us).
    State probe() const;
    // Sends a signal; true when delivered.
    bool signal(int sig) const;
    // Waits up to `limit` for the process to end; true when it has.
    bool wait_gone(std::chrono::milliseconds limit) const;

private:
    ProcessRef(int fd, std::uint32_t pid) : fd_(fd), pid_(pid) {}
    int fd_ = -1;
    std::uint32_t pid_ = 0;
};

// The full command line of a process as "ps -o command=" shows it, trimmed,
// or nothing (id 0, no such process, "ps" failed or overran its time-out).
std::optional<std::string> process_cmdline(std::uint32_t pid);

}  // namespace plenwarth

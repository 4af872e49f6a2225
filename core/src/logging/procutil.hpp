#pragma once
// Capture process registry and small process primitives.
//
// Every video-tool capture process is recorded here while it runs, so the
// application's exit handling can end whatever is still recorded and no
// camera stays held after the station ends. The registry is one process-wide
// set of ids behind one mutex, held only to insert, remove or take the set.
//
// Captures end gracefully: SIGINT to the capture's process group lets the
// video tool finish the segment it writes (an MP4 cut off by SIGKILL has no
// index and never plays), and only what is still there after the grace
// period gets SIGKILL. end_capture() is that sequence for one capture,
// end_all_registered_captures() for every recorded one at exit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace plenwarth {

// How long a capture gets after SIGINT before it is killed.
inline constexpr std::chrono::milliseconds kCaptureGrace{2000};
// How long a killed capture gets to be seen gone: 20 probes 100 ms apart.
inline constexpr std::chrono::milliseconds kCaptureKillConfirm{2000};

// Rounds of the exit sweep at most: one, and again for ids recorded meanwhile.
inline constexpr unsigned kExitSweepRounds = 3;

// The registry is base/process's exit list (every child started there is on
// it while it runs); these add and remove by hand.
// Adds a running capture process. Id 0 is ignored; an id is stored once.
void register_capture_pid(std::uint32_t pid);
// Removes it when present.
void unregister_capture_pid(std::uint32_t pid);
// The recorded ids, ascending (for diagnostics and tests).
std::vector<std::uint32_t> registered_capture_pids();

// The exit sweep, the one way the station's exit, restart and signal paths
// end the captures and every other child of the station. Empties the
// registry (base/process's exit list, where every child started through
// base/process is listed), then (outside the lock) ends every recorded
// process that is still running and is a child of this process (a recorded
// id whose capture was already reaped may name someone else's process now:
// such a process is left alone): SIGINT to all their groups at once, one
// shared wait of `grace` on `clock` for all of them (not `grace` per
// capture), SIGKILL to the groups of those still there, and a short wait (at
// most kCaptureKillConfirm) for them to go. Then it takes the registry again
// and ends what was recorded meanwhile the same way, up to kExitSweepRounds
// rounds. Every listed child is ended; returns how many of them were camera
// captures (recorded with register_capture_pid) still running. The exit handling calls
// begin_station_exit() first, so no new child starts after the first round.
unsigned end_all_registered_captures(const Clock& clock,
                                     std::chrono::nanoseconds grace = kCaptureGrace);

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
    // Sends a signal to the process group the process leads (every child the
    // station spawns leads its own), or to the process alone when it leads
    // none. Nothing is sent once the process has ended: its id, and so its
    // group id, may belong to someone else then. True when delivered.
    bool signal_group(int sig) const;
    // Waits up to `limit` for the process to end; true when it has.
    bool wait_gone(std::chrono::milliseconds limit) const;
    // Waits up to `limit` of `clock`'s time for the process to end, waking
    // as soon as it does; true when it has.
    bool wait_gone(const Clock& clock, std::chrono::nanoseconds limit) const;
    // The id of its parent process, read from /proc while it still runs;
    // nothing once it has ended or when /proc cannot be read.
    std::optional<std::uint32_t> parent() const;

private:
    ProcessRef(int fd, std::uint32_t pid) : fd_(fd), pid_(pid) {}
    int fd_ = -1;
    std::uint32_t pid_ = 0;
};

// How ending one capture went: whether a signal was delivered at all, and
// whether the process was seen gone at the end.
struct CaptureEnd {
    bool sent = false;
    bool gone = false;
    bool operator==(const CaptureEnd&) const = default;
};

// Ends one capture held by `proc`: SIGINT to its group, up to `grace` of
// `clock`'s time for it to end, then SIGKILL to its group and up to
// `confirm` more. A process that has already ended is only reported gone.
// The caller has checked that the process is the capture it means to end.
CaptureEnd end_capture(const ProcessRef& proc, const Clock& clock,
                       std::chrono::nanoseconds grace = kCaptureGrace,
                       std::chrono::nanoseconds confirm = kCaptureKillConfirm);

// The full command line of a process as "ps -o command=" shows it, trimmed,
// or nothing (id 0, no such process, "ps" failed or overran its time-out).
std::optional<std::string> process_cmdline(std::uint32_t pid);

}  // namespace plenwarth

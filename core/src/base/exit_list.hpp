#pragma once
// The exit list: the station's running children, which the exit handling
// (logging/procutil's end_all_registered_captures) ends, and the mark that
// the station is exiting.
//
// Every child started through Child::spawn() or run_process() (base/process)
// is listed while it runs; an id leaves the list before the child is reaped,
// while it still names that child. Others (a capture the recorder adopts
// again) may be added by hand. A camera capture is marked as such (the exit
// handling's line counts those alone); listing a listed id again with the
// mark adds the mark.
//
// One mutex guards the list and the exiting mark. A start holds it from its
// check of the mark until its child is listed (start_listed_child), so no
// child forked after begin_station_exit() returns escapes the list. Every
// call here is safe from any thread, also while static destruction runs.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

namespace plenwarth {

enum class ExitChildKind { Other, Capture };
void list_exit_child(std::uint32_t pid, ExitChildKind kind = ExitChildKind::Other);
// Marks a listed child as a camera capture (one that carries a camera's
// video, such as a relay push); an id no longer listed stays unlisted.
void mark_exit_capture(std::uint32_t pid);
void unlist_exit_child(std::uint32_t pid);
// The listed ids, ascending.
std::vector<std::uint32_t> listed_exit_children();
// Empties the list and returns what it held: every id, and which of them are
// marked as camera captures.
struct TakenExitChildren {
    std::vector<std::uint32_t> pids;  // ascending
    std::set<std::uint32_t> captures;
};
TakenExitChildren take_exit_children();

// The station is exiting: from here on no child starts (Child::spawn() and
// run_process() fail with "Operation canceled") and supervisors stop
// restarting theirs. A start racing with the call is either refused or on
// the list before the call returns. Set by the exit handling; cleared again
// only when a restart's exec failed and the station runs on (and by tests).
void begin_station_exit();
void cancel_station_exit();
bool station_exiting();

// Starts one child of the station under the list's lock. Once the station
// is exiting, `fork` is not called and the answer is {-1, ECANCELED}.
// Otherwise `fork` runs under the lock and its answer is returned: the
// child's id, or -1 with the errno of the failure; an id above 0 is listed
// before the lock is released. `fork` must not call into the list (the lock
// is not recursive). For base/process's starts.
std::pair<pid_t, int> start_listed_child(const std::function<std::pair<pid_t, int>()>& fork);

}  // namespace plenwarth

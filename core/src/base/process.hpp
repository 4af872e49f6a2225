#pragma once
// Child processes: every external tool the station runs goes through here.
//
// - Programs get an argument vector, never a shell string.
// - Each child leads its own process group; a child that overruns its time-out
//   is killed with its whole group and reaped, so nothing is left running.
// - Output is read as it arrives (no pipe can fill up and stall the child) and
//   capped per stream.
// - No child outlives the station: each one (spawn_detached()'s apart) gets
//   SIGKILL from the kernel when the station ends, however it ends (a parent-
//   death signal, set between fork and exec; every child is forked by one
//   thread that lives as long as the process, since the kernel sends that
//   signal when the forking thread ends), and is on the exit list
//   (base/exit_list.hpp) from before its start returns until it is reaped, so
//   the exit handling can end it gracefully first. Once the station is
//   exiting, no child starts: its start fails with "Operation canceled".
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/exit_list.hpp"  // every child of the station is listed there
#include "base/result.hpp"

namespace plenwarth {

struct ProcessOptions {
    // argv[0] is the program: a path, or a name looked up in PATH.
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    // Variables set (or replaced) and removed on top of the station's own environment.
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_unset;
    // Written to the child's standard input, which is then closed. Without it
    // standard input is /dev/null.
    std::optional<std::string> stdin_data;
    // Whole run, from start to exit. The child's group is killed when it passes.
    std::chrono::milliseconds timeout{std::chrono::seconds{10}};
    // Bytes kept per output stream; the rest is read and dropped.
    std::size_t max_output = 16u << 20;
    // Bytes kept of standard error when set; `max_output` otherwise.
    std::optional<std::size_t> max_error_output;
    // Standard error goes into `out` as well.
    bool merge_stderr = false;
    // A stop request kills the child's group at once (its result says
    // `stopped`); a request made before the start still starts and kills it.
    // After the leader's exit it still ends the run at once: the pipes that
    // a process outside the group holds are closed, unread.
    std::stop_token stop;
};

struct ProcessResult {
    std::optional<int> exit_code;  // set when the child exited normally
    std::optional<int> signal;     // set when a signal ended it
    bool timed_out = false;        // killed because it overran its time-out
    bool stopped = false;          // ended by a stop request
    std::string out;
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;
    // Exited normally with status 0 (and was not killed).
    bool success() const { return !timed_out && !stopped && exit_code && *exit_code == 0; }
};

// Runs a program to its end (or its time-out) and collects its output.
// Fails only when the program cannot be started; the error is the system's
// description ("No such file or directory"). Blocking: call it from a
// worker thread, never from an event-loop thread.
Result<ProcessResult> run_process(const ProcessOptions& opts);

// Where a spawned child's stream goes.
// Fd: the descriptor given in SpawnOptions (out_fd, err_fd), which the caller
// keeps and closes.
enum class Stdio { Null, Pipe, Inherit, Fd };

struct SpawnOptions {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_unset;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
    int out_fd = -1;  // for out = Stdio::Fd
    int err_fd = -1;  // for err = Stdio::Fd
};

struct ExitStatus {
    std::optional<int> exit_code;
    std::optional<int> signal;
    bool success() const { return exit_code && *exit_code == 0; }
};

// The usual printed form of a child's end: "exit status: 1", "signal: 9
// (SIGKILL)", "signal: 40" for a signal the system has no name for, and
// "exit status: unknown" when neither is known.
std::string exit_status_text(const ExitStatus& status);

// Starts a program and does not wait for it (a file manager, a browser).
// Streams asked as Pipe are closed at once. A thread reaps the child when it
// ends. Returns the pid, or the system's description when it cannot start.
// The program is the user's, not the station's: it is not on the exit list
// and keeps running when the station ends.
Result<pid_t> spawn_detached(const SpawnOptions& opts);

// A long-running child (a recorder, a sidecar). The owner reads and writes the
// pipes it asked for. Destroying a Child that still runs kills its process
// group and reaps it.
class Child {
public:
    static Result<Child> spawn(const SpawnOptions& opts);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Pipe ends for the streams spawned with Stdio::Pipe, else -1. The Child owns them.
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    // The child's pidfd (readable once it has ended), or -1 where the kernel
    // gives none. The Child owns it: pollers use it rather than open another.
    int pid_fd() const { return pidfd_; }
    // Closes our end of the child's standard input (it then reads end of file).
    void close_stdin();

    // The exit status when the child has ended (reaping it), else nothing.
    std::optional<ExitStatus> try_wait();
    // Waits up to `limit`; nothing when the child still runs after it.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    // Waits until the child ends, `clock` reaches `deadline` or `stop` is
    // requested; the exit status, or nothing when the child still runs then
    // (the caller decides, usually kill_and_wait). The deadline is a callback
    // of the clock, so a manual clock counts this wait among its pending ones.
    std::optional<ExitStatus> wait_until(const Clock& clock, MonoTime deadline,
                                         const std::stop_token& stop = {});
    // Sends a signal to the child's whole process group.
    bool signal_group(int sig);
    // SIGKILL to the group, then reaps the child.
    ExitStatus kill_and_wait();
    bool running() const { return pid_ > 0 && !status_; }

private:
    Child() = default;
    void release();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<ExitStatus> status_;
};

}  // namespace plenwarth

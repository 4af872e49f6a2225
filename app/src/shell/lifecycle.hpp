#pragma once
// How the station process ends or restarts.
//
// exit_app(): the exit handling (every registered capture process ended by
// end_all_registered_captures(): SIGINT, 2 s in all, then SIGKILL; a line on
// standard error when there was one), logs flushed, _Exit(status).
// Static destructors never run: worker threads are not joined.
//
// restart_app(): the same exit handling, then every descriptor above 2 is
// marked close-on-exec and the executable that was started is run again with
// the original arguments (execv; from an installation R/current/bin/plenwarth,
// the release current now): the pid stays, the port and the instance
// lock are released. Returns only when execv failed, with "重启失败：{}".
//
// Both may be called from any thread; the GUI's quit item calls exit_app(0).
#include <filesystem>
#include <string>
#include <vector>

namespace plenwarth::shell {

// Recorded once at start-up, before anything changes the working directory.
void record_start(int argc, char** argv);
// The executable as started (/proc/self/exe at start-up) and the arguments.
const std::filesystem::path& start_executable();
const std::vector<std::string>& start_arguments();

// The Exit run event: marks the station exiting (no child starts after it,
// base/process's begin_station_exit) and ends the registered capture processes (SIGINT to each
// group, at most kCaptureGrace in all, then SIGKILL to what is left) and,
// when at least one was ended, writes the line to standard error. Returns
// the count. Exit, restart and the stop signals all come through here.
unsigned run_exit_handling();

[[noreturn]] void exit_app(int status);
std::string restart_app();
// restart_app() with the program and arguments given. A program that cannot
// be run (missing, not an executable regular file, neither a program nor a
// script) is refused before the exit handling, so the station goes on whole;
// the answer is "重启失败：{}" with the reason. Returns only on failure.
std::string exec_again(const std::filesystem::path& executable,
                       const std::vector<std::string>& arguments);

}  // namespace plenwarth::shell

#pragma once
// Small stand-in programs for tests: shell scripts written into a test folder.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth::test {

// Writes `dir`/`name` as an executable "#!/bin/sh" script with `body` and
// returns its path.
std::filesystem::path make_fake_tool(const std::filesystem::path& dir, std::string_view name,
                                     std::string_view body);

// What a fake video tool does on each run, in this order: records its
// arguments, prints `stderr_text` on its standard error, writes
// `stdout_bytes` on its standard output (in one write when it fits a pipe),
// writes the files its arguments name, sleeps, then exits.
struct FakeVideoTool {
    // Exit status of run k (counted from 0): exit_codes[k], the last one for
    // every later run; no entry means 0.
    std::vector<int> exit_codes;
    std::string stderr_text;   // printed as given, once per run
    std::string stdout_bytes;  // written as given, once per run
    // Written to every output the run names: the argument after "-strftime"
    // "1" (expanded by date(1) in local time, like the tool's own strftime
    // names) and the last argument unless it holds "://" or is a "pipe:"
    // output. Nothing is written
    // when `writes_files` is false.
    bool writes_files = true;
    std::string file_bytes = "fake video tool output\n";
    // Before exiting. From the moment its run is recorded, a SIGTERM (or a
    // SIGINT) ends the tool with status 255, at once.
    double sleep_seconds = 0;
    bool ignore_sigint = false;  // SIGINT is ignored (SIGTERM and SIGKILL still end it)
};

// Writes `dir`/`name` as a fake video tool (point TREVOLAN_FFMPEG at it).
// Runs are recorded in `dir`/`name`.runs, read back with fake_tool_runs.
std::filesystem::path make_fake_video_tool(const std::filesystem::path& dir, std::string_view name,
                                           const FakeVideoTool& tool);

// The argument lists of the runs of the fake video tool at `tool`, in the
// order they started (empty before the first run).
std::vector<std::vector<std::string>> fake_tool_runs(const std::filesystem::path& tool);

}  // namespace plenwarth::test

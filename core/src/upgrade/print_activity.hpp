#pragma once
// Whether the station is printing, judged from the time of the last completed
// print job on the event bus and from the tail of the main log: a print line
// of the last 120 s, or a job whose start line has no end line yet. No
// installation and no operator's rollback may interrupt a print.
//
// The wording of the print lines of the local API, the test prints and the
// cloud print jobs is this decision's interface. Pure functions; any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace plenwarth::upgrade {

// A completed print job on the event bus counts this long.
inline constexpr std::chrono::seconds kRecentPrintWindow{120};
// A start line older than this no longer holds a job open.
inline constexpr std::chrono::seconds kOpenJobMaxAge{600};
// Lines of the main log's tail that are looked at.
inline constexpr std::size_t kPrintLogTailLines = 300;

// The text after the first "job_id=" up to the first white space, "," or
// "，"; none when empty or absent.
std::optional<std::string> job_id_after(std::string_view line);
// "cloud:" and the text after the first "任务 " up to the first white space;
// none when empty or absent.
std::optional<std::string> cloud_task_id(std::string_view line);
// "test-print:" and the text between the first "「" and the first "」" after
// it; "test-print" when either is missing or nothing lies between them.
std::string test_print_key(std::string_view line);

// The decision. `bus_recent`: a completed job was seen on the event bus in
// the last 120 s. `tail`: the main log's last lines, oldest first (an error
// when the log cannot be read: the bus alone answers). `now_local`: the
// local wall-clock time as seconds counted as if it were UTC, the form the
// lines' "%Y-%m-%d %H:%M:%S" stamps are read in.
bool print_busy_decision(bool bus_recent, const Result<std::vector<std::string>>& tail,
                         std::int64_t now_local);

// A log line's leading "%Y-%m-%d %H:%M:%S" stamp (local time) as seconds
// counted as if it were UTC; nothing when the line does not start with one or
// its 19th byte does not end a character.
std::optional<std::int64_t> log_line_stamp(std::string_view line);

// The local wall-clock time of `utc_seconds`, counted as if it were UTC.
std::int64_t local_seconds(std::int64_t utc_seconds);

}  // namespace plenwarth::upgrade

#pragma once
// The station's own logging: the log directory, the rotating main log
// "hub.log" with its retention sweep, the line layout shared by the file and
// the console copy, chained operation lines, the debug-logging switch, and the
// readers that cut the logs back out (tail, full export, time-window segments).
//
// Other modules log through spdlog's default logger (spdlog::info(...)); once
// init_logging() has run, those lines land in hub.log in this layout:
//
//   2025-03-04 10:11:12  INFO message text
//
// (local time, one space, the level right-aligned in five characters, one
// space, the message). Warnings and errors are also copied to standard error.
// Credentials inside a line (URL passwords, bearer tokens, token= and
// password= values and the like) are masked before the line is written.
//
// Thread safety: every function here may be called from any thread. The
// readers take no lock and may run while the writer appends or rotates.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/log_field.hpp"
#include "base/result.hpp"

namespace plenwarth {

// ---------------------------------------------------------------------------
// Log directory and files

// $HOME/.trevolan-hub; $USERPROFILE/.trevolan-hub when HOME is unset or not
// valid UTF-8; ./.trevolan-hub when neither is usable. Creates nothing.
std::filesystem::path log_dir();
// log_dir() / "hub.log".
std::filesystem::path log_path();

inline constexpr std::uint64_t kMainLogLimit = 20ull * 1024 * 1024;     // rotate above this
inline constexpr std::uint64_t kRetentionTotal = 200ull * 1024 * 1024;  // all logs together
inline constexpr int kRetentionDays = 7;                                // today and six before

// Sets up logging once per process, before anything else logs: creates the
// log directory (0700), sweeps expired rotated files, opens hub.log (0600),
// reads the level filter from SPDLOG_LEVEL (a level such as "debug", optionally
// with "logger=level" entries, comma-separated; absent or unparsable means
// "info") and installs the station logger as spdlog's default logger, with the
// file output and a standard-error copy of warnings and errors. Ends by
// logging "日志系统已启动，日志文件：<path>".
// Errors (finished operator messages): "创建日志目录失败 <dir>: <os text>",
// "打开日志文件失败 <dir>: <os text>", "初始化日志失败: <text>" (already set up).
Status init_logging();

// What init_logging() does, with every outside dependency named: tests and
// benchmarks point it at a sandbox folder, a manual clock and a captured
// console stream.
struct LogSetup {
    std::filesystem::path dir;                      // log directory
    std::shared_ptr<Clock> clock = system_clock();  // time stamps, local day, retention
    std::uint64_t limit = kMainLogLimit;            // size limit of hub.log
    std::optional<std::string> level_filter;        // nothing: read SPDLOG_LEVEL
    int console_fd = 2;        // where warnings and errors are copied; -1 for none
    bool make_default = true;  // install as spdlog's default logger
    std::string logger_name = "plenwarth";
};
// Errors as init_logging(). With make_default, a second installation fails
// with "初始化日志失败: …"; uninstall_logging() undoes the installation.
Status install_logging(const LogSetup& setup);
// While one lives, the lines its thread logs reach hub.log but are not copied
// to standard error: for a failure the caller prints there once, itself.
class ConsoleMute {
public:
    ConsoleMute();
    ~ConsoleMute();
    ConsoleMute(const ConsoleMute&) = delete;
    ConsoleMute& operator=(const ConsoleMute&) = delete;
};
// Drops the station logger (tests only): spdlog falls back to a logger that
// writes nowhere until the next installation.
void uninstall_logging();

// ---------------------------------------------------------------------------
// Local time

// The instant as local time "%Y-%m-%d %H:%M:%S" (19 characters), or
// "<unknown time>" when the platform cannot convert it.
std::string format_local(UtcTime t);

// The local calendar date of an instant (the UTC date if it cannot be had).
std::chrono::year_month_day local_date(UtcTime t);

// ---------------------------------------------------------------------------
// The rotating writer

struct RotState;
class RotatingWriter;

// Owns the main log's shared state: directory, byte count, size limit, open
// handle and the local day the current file's content belongs to. Copies share
// the same state.
class RotatingMakeWriter {
public:
    // Creates `dir` (0700) with its parents, opens dir/hub.log for appending
    // (created 0600), and takes its length and the local date of its last
    // change (today when that cannot be read). The error is the system's text.
    static Result<RotatingMakeWriter> new_with_limit(const std::filesystem::path& dir,
                                                     std::uint64_t limit,
                                                     std::shared_ptr<Clock> clock = system_clock());

    // A cheap handle on the same state.
    RotatingWriter make_writer() const;

private:
    explicit RotatingMakeWriter(std::shared_ptr<RotState> state) : state_(std::move(state)) {}
    std::shared_ptr<RotState> state_;
};

class RotatingWriter {
public:
    // One write call under the state's mutex, after rotating when the local
    // day changed or when the file is not empty and the bytes would take it
    // past the limit. Returns the count written or the system's error (the
    // byte count is not changed by a failed write).
    Result<std::size_t> write(std::string_view bytes);
    // Calls write() until every byte is written (the way the logger writes a
    // whole line); a line is never split between two files.
    Status write_all(std::string_view bytes);

private:
    friend class RotatingMakeWriter;
    explicit RotatingWriter(std::shared_ptr<RotState> state) : state_(std::move(state)) {}
    std::shared_ptr<RotState> state_;
};

// Where a rotated file of one date stands among the others of that date:
// "hub-<date>.log" first, then "hub-<date>-N.log" by N (so "-10" after "-2"),
// then any other name. Smaller sorts first.
std::pair<int, std::uint64_t> rotated_file_rank(std::string_view name);

// One rotated file seen by the sweep: its name, the date in its name, its size.
struct RotatedFile {
    std::string name;
    std::chrono::year_month_day date;
    std::uint64_t size = 0;
};

// The date of a rotated main-log name ("hub-2025-03-04.log",
// "hub-2025-03-04-2.log", any "hub-<date>….log" of at least 18 bytes), or
// nothing for every other name (hub.log, legacy hub.log.1 … 4, other files).
std::optional<std::chrono::year_month_day> rotated_file_date(std::string_view name);

// The pure retention decision: files dated before today minus six days go
// first (oldest first); then, while the total including `active_size` is above
// `total_limit`, further files oldest first. hub.log is never in the result.
std::vector<std::string> plan_retention(std::vector<RotatedFile> files, std::uint64_t active_size,
                                        std::chrono::year_month_day today,
                                        std::uint64_t total_limit);

// Lists `dir` and removes what plan_retention() picks (200 MiB, seven days).
// Every failure is silent.
void sweep_retention(const std::filesystem::path& dir, const Clock& clock = *system_clock());

// ---------------------------------------------------------------------------
// Chained operation lines and the debug-logging switch

// A fresh version-4 UUID, 36 lower-case characters with hyphens.
std::string new_trace_id();

// The context of one chained operation. Fields are plain: set them directly
// or with the builders.
struct ChainCtx {
    std::string trace;
    std::optional<std::string> org;
    std::optional<std::string> hub;
    std::optional<std::string> dev;

    // A new trace id, no organisation, hub or device.
    static ChainCtx fresh();
    // Copies with the organisation / device replaced.
    [[nodiscard]] ChainCtx with_org(std::string_view org_id) const;
    [[nodiscard]] ChainCtx with_dev(std::string_view device) const;
};

// The monotonic start of one step (clock changes do not affect durations).
class ChainTimer {
public:
    static ChainTimer start(std::shared_ptr<Clock> clock = system_clock());
    // Whole milliseconds since start(), rounded down.
    std::uint64_t elapsed_ms() const;

private:
    ChainTimer(std::shared_ptr<Clock> clock, MonoTime at) : clock_(std::move(clock)), at_(at) {}
    std::shared_ptr<Clock> clock_;
    MonoTime at_;
};

// White space (Unicode White_Space) replaced by "_"; nothing else changes.
std::string chain_field(std::string_view text);

// The chained operation line:
// "[chain] step={} org={} hub={} dev={} trace={} dur_ms={} result={} reason={} {detail}"
// Missing or blank org/hub/dev, a missing duration and a missing reason are
// "-"; every value but the detail is passed through chain_field().
std::string chain_line(std::string_view step, const ChainCtx& ctx,
                       std::optional<std::uint64_t> dur_ms, std::string_view result,
                       std::optional<std::string_view> reason, std::string_view detail);

// Logs chain_line(...) at warn level when `result` is exactly "fail", else at
// info level. Never fails.
void chain_log(std::string_view step, const ChainCtx& ctx, std::optional<std::uint64_t> dur_ms,
               std::string_view result, std::optional<std::string_view> reason,
               std::string_view detail);

// The process-wide debug-logging switch (off at start).
void set_diag(bool on);
bool diag_enabled();
// Logs `line` at info level while the switch is on; drops it otherwise.
void diag_log(std::string_view line);

// True when `text` differs from what `last` remembers (or nothing is
// remembered yet); then `last` takes a copy of it. The caller logs on true.
bool log_on_change(std::optional<std::string>& last, std::string_view text);

// ---------------------------------------------------------------------------
// Masking of credentials

// `text` with credentials replaced by "***": the password (or the whole user
// part when it has no password) of URLs with a user-info part, the word after
// "Bearer " / "Basic ", and values of keys such as token, access_token,
// api_key, apikey, anon_key, password, secret, signature, sig and key given as
// key=value, key: value or "key":"value". Everything else is unchanged.
std::string mask_secrets(std::string_view text);

// ---------------------------------------------------------------------------
// Text from outside in log lines

// log_field (base/log_field.hpp) makes a field from outside safe for one log line.

// A rate limit on one kind of log line that clients from outside can cause
// at will (refused requests, failed handshakes): at most `burst` lines per
// `window`. Further lines of the window are only counted; the first line let
// through after the window is preceded by one summary line (warn):
// "日志限流：过去 {秒} 秒内另有 {n} 条同类日志未写出（{kind}）".
//
//   static LogRate refused("WS 请求被拒");
//   if (refused.admit()) spdlog::warn("WS 请求被拒：…");
//
// Thread safety: admit() may be called from any thread.
class LogRate {
public:
    explicit LogRate(std::string kind, std::size_t burst = 20,
                     std::chrono::milliseconds window = std::chrono::seconds(10));
    // True when the caller may write its line now.
    bool admit();

private:
    const std::string kind_;
    const std::size_t burst_;
    const std::chrono::milliseconds window_;
    std::mutex mutex_;
    // Guarded by mutex_.
    std::chrono::steady_clock::time_point window_start_{};
    std::size_t written_ = 0;
    std::size_t dropped_ = 0;
};

// ---------------------------------------------------------------------------
// Reading the logs back

// The lines of a time window cut from the logs.
struct LogSegment {
    std::string text;                     // selected lines joined with "\n"
    std::uint64_t lines = 0;              // number of selected lines
    std::optional<UtcTime> actual_start;  // earliest time stamp among them
    std::optional<UtcTime> actual_end;    // latest time stamp among them
    bool partial = false;    // the logs do not cover the whole window, or some file failed to read
    bool truncated = false;  // lines of the window were left out or cut to respect the byte limits
    bool empty = true;       // no line selected
};

// The last `n` lines of hub.log in `dir` (default: log_dir()), oldest first.
// Only the file's end is read, block by block from the back, until it holds
// those lines. Error: "读取日志失败 <path of hub.log>: <os text>".
Result<std::vector<std::string>> tail_lines(std::size_t n);
Result<std::vector<std::string>> tail_lines_in(const std::filesystem::path& dir, std::size_t n);

inline constexpr std::uint64_t kFileTailBytes = 4ull * 1024 * 1024;
// The last 4 MiB of a file, starting at a whole line when the file is longer;
// invalid UTF-8 is replaced. Nothing when the file cannot be read.
std::optional<std::string> read_file_tail(const std::filesystem::path& path);

// Rotated dated files of `dir` oldest first (same date: unnumbered, then by
// sequence number, then other names), followed by dir/hub.log (always).
std::vector<std::filesystem::path> log_files_chronological(const std::filesystem::path& dir);

inline constexpr std::uint64_t kFullExportLimit = 32ull * 1024 * 1024;
// The whole log as one text: legacy hub.log.4 … hub.log.1, the rotated files
// and hub.log, plus the media-server log's tail for the station's own log
// directory. Above `limit` only the newest content is kept, after a note line.
// Error: "读取日志失败 <path of hub.log>: 暂无可导出的日志内容".
Result<std::string> full_log_text();
Result<std::string> full_log_text_in(const std::filesystem::path& dir, std::uint64_t limit);

// The lines stamped within [start, end] (both inclusive) from every main-log
// file of `dir` and, for the station's own log directory, the media-server
// log; cut to `byte_limit` keeping the newest lines. Never fails.
LogSegment collect_log_segment(const std::filesystem::path& dir, UtcTime start, UtcTime end,
                               std::uint64_t byte_limit);

// The media-server log lines stamped ("%Y/%m/%d %H:%M:%S", local time) within
// [start, end], each prefixed "[mediamtx] ", with their instants.
std::vector<std::pair<UtcTime, std::string>> mediamtx_lines_in_window(std::string_view text,
                                                                      UtcTime start, UtcTime end);

}  // namespace plenwarth

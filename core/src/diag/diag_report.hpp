#pragma once
// The station's diagnostic event service, local side: events that operators
// should know about (a failed local print, a failed handshake, ...) become
// numbered records in a capped queue file, and every finished print is
// counted per device and local day in a small state file. Both files lie in
// the log directory until the diagnostic upload round delivers them.
//
// Producers never fail because of this service: the asynchronous entry and
// the counter entry log their own failure and return nothing.
//
// Files (in the log directory, both owner-only):
//   "diag-queue.jsonl"  one StoredDiagEvent per line, compact JSON, oldest
//                       first, at most kQueueCap lines;
//   "diag-state.json"   one DiagStateFile, pretty-printed (two-space indent,
//                       no final line feed).
// Both are rewritten whole through "<name>.tmp" and a rename, so a reader sees
// the old or the new file, never a part.
//
// Thread safety: every function may be called from any thread. The
// read-modify-write operations (append, counter bump, both removals, and the
// two whole-file writers) are serialised by the queue file's lock (one per
// folder, base/jsonl_queue.hpp), held for the whole operation; the plain
// readers take no lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/record.hpp"
#include "base/result.hpp"
#include "config/printers.hpp"
#include "diag/diag_sanitize.hpp"

namespace plenwarth {

// The printer of an event: name, model and connection of a configured entry.
struct PrinterSnapshot {
    std::string name;
    std::optional<std::string> model;
    std::optional<std::string> connection;

    bool operator==(const PrinterSnapshot&) const = default;
    static const rec::Schema<PrinterSnapshot>& schema();
};

// What a producer hands in; moved into the service.
struct DiagEventInput {
    std::string level;  // "error" or "warning" from the constructors
    std::string step;   // lower_snake operation step
    std::optional<std::string> error_code;
    std::string message;
    std::optional<std::string> device_id;
    std::optional<std::string> job_id;
    std::optional<std::string> session_id;
    std::optional<std::string> camera_id;
    std::optional<PrinterSnapshot> printer;
    // A failed print of this device key: counted in today's counters when,
    // and only when, the event is written (never ahead of the queue).
    std::optional<std::string> failed_print_of;

    static DiagEventInput error(std::string_view step, std::optional<std::string> code,
                                std::string message);
    static DiagEventInput warning(std::string_view step, std::optional<std::string> code,
                                  std::string message);
    DiagEventInput with_job(std::string_view job_id) &&;
    DiagEventInput with_printer(const PrinterEntry& printer) &&;
};

// One queued event: one line of "diag-queue.jsonl", keys in field order.
// Only `message` is sanitised; the optional keys are written only when present.
struct StoredDiagEvent {
    std::uint64_t seq = 0;
    std::string occurred_at;  // UTC, RFC 3339 with milliseconds: 2026-12-15T04:11:06.123Z
    std::string level;        // "warning" or "error"
    std::string step;
    std::optional<std::string> error_code;
    std::string message;
    std::optional<std::string> device_id;
    std::optional<std::string> job_id;
    std::optional<std::string> session_id;
    std::optional<std::string> camera_id;
    std::optional<PrinterSnapshot> printer;
    std::string hub_version;  // the build's version
    std::string brand;
    std::string os;  // "linux"

    bool operator==(const StoredDiagEvent&) const = default;
    static const rec::Schema<StoredDiagEvent>& schema();
};

// Finished prints of one device on one local day; (date, device_key) is the key.
struct DiagDailyCounts {
    std::string date;  // local "%Y-%m-%d"
    std::string device_key;
    std::uint64_t ok = 0;
    std::uint64_t failed = 0;

    bool operator==(const DiagDailyCounts&) const = default;
    static const rec::Schema<DiagDailyCounts>& schema();
};

// The content of "diag-state.json".
struct DiagStateFile {
    std::uint64_t next_seq = 0;          // the lowest number the next append may use
    std::vector<DiagDailyCounts> daily;  // in insertion order

    bool operator==(const DiagStateFile&) const = default;
    static const rec::Schema<DiagStateFile>& schema();
};

namespace diag_report {

inline constexpr std::size_t kQueueCap = 2000;
inline constexpr std::string_view kQueueFile = "diag-queue.jsonl";
inline constexpr std::string_view kStateFile = "diag-state.json";
// Brand of events whose configuration names none.
inline constexpr std::string_view kDefaultBrand = "trevolan";
inline constexpr std::string_view kOsName = "linux";

// Enqueues the event with the configured brand (kDefaultBrand when the
// configuration names none); a failure is logged as a warning. Blocks for the
// file work (call it off network threads). The station state's entry,
// record_from_state, reads the brand and calls this.
void record_with_brand(DiagEventInput input, const std::optional<std::string>& configured_brand);

// Enqueues the event in the log directory; the assigned number or the error.
Result<std::uint64_t> record_event(DiagEventInput input, std::string_view brand);

// Adds to today's counters of `device_key`; a failure is logged as a warning.
void bump_daily(std::string_view device_key, std::uint64_t ok, std::uint64_t failed);

// ---- the same operations on a given directory ----------------------------
// Errors are "<action>失败: <system text>": "创建诊断目录失败", "序列化诊断事件失败",
// "写诊断队列失败", "落盘诊断队列失败", "序列化诊断状态失败", "写诊断状态失败",
// "落盘诊断状态失败". Times and the local date come from `clock`.

// Appends the event to the queue in `dir` and returns its number: the larger
// of the state's next_seq and the queue's largest number plus one (1 at the
// least). The state is saved first (its failure queues nothing); a failed
// queue write leaves the queue as it was and the number used up. Beyond
// kQueueCap events the oldest are dropped with one warning. An event with
// `failed_print_of` adds one failed print to that key's entry of today once
// the queue is written.
Result<std::uint64_t> record_event_in(const std::filesystem::path& dir, DiagEventInput input,
                                      std::string_view brand, const Clock& clock = *system_clock());

// Adds `ok` and `failed` to today's entry of `device_key` (exact match), or
// appends a new entry (also when both are 0), and saves the state.
Status bump_daily_in(const std::filesystem::path& dir, std::string_view device_key,
                     std::uint64_t ok, std::uint64_t failed, const Clock& clock = *system_clock());

// The state in `dir`; the empty state when the file is missing, unreadable or
// not a whole valid state (one bad daily entry is enough).
DiagStateFile load_state_in(const std::filesystem::path& dir);

// Writes the state (creating `dir` 0700 when needed), file mode 0600.
Status save_state_in(const std::filesystem::path& dir, const DiagStateFile& state);

// The queued events in file order; lines that are blank or do not read as an
// event (bad JSON, a missing required or repeated key, invalid UTF-8) are
// skipped. A missing or unreadable file is an empty queue.
std::vector<StoredDiagEvent> read_queue_in(const std::filesystem::path& dir);

// Writes the whole queue (creating `dir` 0700 when needed), file mode 0600; an
// empty list gives an empty file.
Status write_queue_in(const std::filesystem::path& dir, const std::vector<StoredDiagEvent>& events);

// The oldest `limit` events.
std::vector<StoredDiagEvent> pending_events_in(const std::filesystem::path& dir, std::size_t limit);

// Removes the events with these numbers and returns how many it removed,
// counted by the removal itself under the file lock (so an event a producer
// appends meanwhile is neither lost nor counted). With an empty list nothing
// is read or rewritten.
Result<std::size_t> remove_acked_in(const std::filesystem::path& dir,
                                    const std::vector<std::uint64_t>& seqs);

// The daily entries of days before today (local), in stored order.
std::vector<DiagDailyCounts> rollups_to_report_in(const std::filesystem::path& dir,
                                                  const Clock& clock = *system_clock());

// Removes the daily entries whose date and device_key match a listed one
// (counts are not compared) and returns how many it removed, under the file
// lock. An empty list touches nothing.
Result<std::size_t> remove_rollups_in(const std::filesystem::path& dir,
                                      const std::vector<DiagDailyCounts>& done);

// Today's local date, "%Y-%m-%d".
std::string local_today(const Clock& clock = *system_clock());

// The event as it is queued: level mapped to "warning"/"error", message
// sanitised, the build's version and OS name, `occurred_at` in milliseconds.
StoredDiagEvent stored_event(DiagEventInput input, std::uint64_t seq, std::string_view brand,
                             UtcTime occurred_at);

// The texts of the two files, exactly as written.
Result<std::string> queue_text(const std::vector<StoredDiagEvent>& events);
Result<std::string> state_text(const DiagStateFile& state);

}  // namespace diag_report
}  // namespace plenwarth

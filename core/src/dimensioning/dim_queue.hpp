#pragma once
// The offline measurement and evidence queues beside config.toml: their
// paths, line records, locks, loads, counts, the locked writer cycles, the
// quarantine of unreadable lines and the dead letters.
//
// Files (JSON Lines, one compact object a line), all in the folder of
// queue_path():
//   "dimensioning-queue.jsonl"               QueueEntry lines
//   "dimensioning-queue.bad.jsonl"           set-aside lines of that queue
//   "dimensioning-deadletter.jsonl"          measurements given up
//   "dimensioning-evidence-queue.jsonl"      EvidenceQueueEntry lines
//   "dimensioning-evidence-queue.bad.jsonl"  set-aside lines of that queue
//   "dimensioning-evidence-deadletter.jsonl" evidence given up
// Reading: lines end at "\n" (a "\r" before it belongs to the end, a last line
// without "\n" counts); each line is trimmed and blank ones skipped; a line
// that does not read as its record (not an object, a repeated or wrongly
// typed key, a number out of range, text after the object, bytes that are
// not UTF-8) is unreadable. Loads and counts take a missing or unreadable
// file for an empty one.
//
// Writers lose no line: a writer cycle (lock, read, set the unreadable lines
// aside in the quarantine file, change, rewrite through "<queue>.jsonl.tmp"
// 0600 with fsync, unlock) fails without touching a queue file that exists
// but cannot be read, and keeps the unreadable lines in the rewrite when
// they could not be set aside. A line set aside lives on in the quarantine
// file; dead-letter and quarantine files only grow. Neither queue has a cap:
// nothing drops an entry that was not delivered or given up.
//
// The measurement queue stays cheap as it grows (each entry holds three
// pictures in Base64, ~180 KB a line), and its lock is held for one bounded
// step, never for a read of the whole file: an append adds its line with one
// O_APPEND write and fsync; a bump appends the entry's new line and blanks
// the old one; a delivered entry's line is blanked in place. Whole-file
// work (a cold count, a compaction, a lookup) opens the file under the lock,
// reads it without, and locks again only to check that nothing but appends
// came meanwhile (the file's stamp and the station's own edits) and to take
// those in (a count also takes out the lines blanked meanwhile); otherwise
// it starts over. Every reader but the whole loads goes
// through a bounded buffer, so memory stays at about one line whatever the
// queue's size. Counts, the bad-line count and queue_find check each line
// against QueueEntry's reader without building its payload or pictures (the
// same lines pass as queue_load_raw reads). The counts of the file as last
// seen are kept per path, brought up to date by the station's own writes,
// and read again only when the file changed otherwise (its inode, size,
// times or last 64 KiB), so a status call at thousands of entries reads no
// queue line.
//
// Blanking a line writes a space over its first byte that is not white
// space and flushes it (the line no longer reads as a record: spaces inside
// a picture alone would keep it one), then spaces over the rest, flushed: a
// blank line that every reader skips. A compaction streams the file into
// "<queue>.jsonl.tmp" without the lock, leaving the blank lines out and
// setting the unreadable ones aside, and locks only to copy the lines
// appended since and rename (or to cut the file back when nothing but blank
// lines is left). A kill leaves at worst a delivered line's remains, which
// read as an unreadable line and are set aside by the next compaction, or a
// bumped entry twice; no other line is touched.
//
// The evidence queue is kept the same way (its entries carry the pictures
// too): evidence_queue_append adds one line, evidence_queue_count reads
// through the bounded buffer with counts kept per path, and the flush pass
// reads it with evidence_queue_stream, blanks the line of each entry it
// settles or gives up (evidence_queue_take_line), appends a changed entry
// anew and blanks its old line (evidence_queue_replace_line), and compacts
// the file (evidence_queue_compact) only once blank lines make up half of
// it. A pass in which nothing was delivered writes nothing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/line_queue.hpp"
#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth::dimensioning {

// The evidence pictures of one measurement in Base64 (null: no picture).
struct EvidenceJpegsB64 {
    std::optional<std::string> rgb;
    std::optional<std::string> depth;
    std::optional<std::string> station;

    bool operator==(const EvidenceJpegsB64&) const = default;
    static const rec::Schema<EvidenceJpegsB64>& schema();
};

// One measurement waiting for upload.
struct QueueEntry {
    std::string client_ref;          // required
    nlohmann::ordered_json payload;  // required: the measurement record
    std::string queued_at;           // required: RFC 3339
    std::uint32_t attempts = 0;
    std::optional<EvidenceJpegsB64> evidence;  // null and absent alike

    bool operator==(const QueueEntry&) const = default;
    static const rec::Schema<QueueEntry>& schema();
};

struct EvidenceQueueItem {
    std::string kind;        // required: "rgb", "depth" or "station"
    std::string upload_url;  // "" when absent
    std::string key;         // "" when absent
    std::string jpeg_b64;    // required
    bool uploaded = false;

    bool operator==(const EvidenceQueueItem&) const = default;
    static const rec::Schema<EvidenceQueueItem>& schema();
};

// The evidence pictures of one measurement waiting for upload.
struct EvidenceQueueEntry {
    std::string client_ref;                // required
    std::string queued_at;                 // required
    std::int64_t expires_at_unix = 0;      // Unix seconds; 0 or less: no expiry
    std::vector<EvidenceQueueItem> items;  // required

    bool operator==(const EvidenceQueueEntry&) const = default;
    static const rec::Schema<EvidenceQueueEntry>& schema();
};

// config.toml's folder joined with "dimensioning-queue.jsonl" (the bare name
// when it has no folder); every dimensioning file lies beside it.
std::filesystem::path queue_path();
// The folder of queue_path() joined with "dimensioning-evidence-queue.jsonl".
std::filesystem::path evidence_queue_path();
// The folder of `path` joined with `name`; the bare name without a folder.
std::filesystem::path sibling_path(const std::filesystem::path& path, const std::string& name);

// The process-wide locks of the measurement queue (with its quarantine and
// dead letters) and of the evidence queue at `path`.
std::mutex& queue_lock(const std::filesystem::path& queue);
std::mutex& evidence_queue_lock(const std::filesystem::path& evidence_queue);

template <class T>
struct RawLoad {
    std::vector<T> entries;               // file order
    std::vector<std::string> unreadable;  // trimmed, file order
};

// Raw loads: the caller holds the file's lock.
RawLoad<QueueEntry> queue_load_raw(const std::filesystem::path& queue);
RawLoad<EvidenceQueueEntry> evidence_queue_load_raw(const std::filesystem::path& evidence_queue);

// The readable entries, under the queue's lock.
std::vector<QueueEntry> queue_load(const std::filesystem::path& queue);
// The number of readable entries, without building them (a file not seen
// before is read without the lock).
std::size_t queue_count(const std::filesystem::path& queue);
// The last readable entry with that client_ref (only it is built), looked
// for from the end of the file without the lock.
std::optional<QueueEntry> queue_find(const std::filesystem::path& queue,
                                     const std::string& client_ref);
// The number of readable evidence entries: kept beside the file as the
// measurement queue's counts are, else read through the bounded buffer
// (pictures never built) without the lock, which is taken only to open the
// file and to keep the counts.
std::size_t evidence_queue_count(const std::filesystem::path& evidence_queue);

// The counts a status call gives: known at once when the files are as last
// counted (kept in each queue's side file "<queue>.jsonl.count.json", so a
// start trusts them too); while a start-up count is still running, the last
// counts known and `counting`, never a wait for the count.
struct QueueCountsNow {
    std::size_t queued = 0;             // readable measurement entries
    std::size_t queued_unreadable = 0;  // unreadable lines still in that queue
    std::size_t evidence = 0;           // readable evidence entries
    bool counting = false;
};
QueueCountsNow queue_counts_now(const std::filesystem::path& queue,
                                const std::filesystem::path& evidence_queue);

// Where a streamed entry's line stood in the file it was read from.
using QueuedLineAt = jsonl::LineAt;

struct QueuedEntry {
    QueueEntry entry;
    QueuedLineAt at;
};

// Calls `each` with every readable entry of the queue file as it stands when
// the call begins (lines appended meanwhile are left for the next call), in
// file order, one built at a time, until it returns false. The lock is taken
// only to open the file; the read runs without it. A file that exists but
// cannot be read gives its error.
Status queue_stream(const std::filesystem::path& queue,
                    const std::function<bool(QueuedEntry&&)>& each);
// What a queue_stream call passed over besides the entries it gave.
struct QueueStreamSeen {
    std::uint64_t blank_bytes = 0;  // of the blank lines, their LFs included
    std::size_t unreadable = 0;     // lines
};
// The same, noting what else the stream met in `seen`.
Status queue_stream(const std::filesystem::path& queue,
                    const std::function<bool(QueuedEntry&&)>& each, QueueStreamSeen& seen);
// Takes the line of an entry from queue_stream out of the queue: blanked in
// place and flushed when the file still holds that line where it was read,
// else (the file was compacted meanwhile) through queue_remove_refs with its
// client_ref. Under the lock for that one line; errors as the writers'.
Status queue_take_line(const std::filesystem::path& queue, const QueuedEntry& queued);
// An evidence entry as evidence_queue_stream reads it, with where its line stood.
struct QueuedEvidence {
    EvidenceQueueEntry entry;
    QueuedLineAt at;
};

// What an evidence stream read: the file's size when it began and the bytes
// of the blank lines up to there (their LFs included).
struct StreamedSpan {
    std::uint64_t end = 0;
    std::uint64_t blank = 0;
};

// queue_stream for the evidence queue: every readable entry of the file as
// it stands when the call begins, one built at a time, the lock taken only
// to open the file. `span`, when given, is filled in.
Status evidence_queue_stream(const std::filesystem::path& evidence_queue,
                             const std::function<bool(QueuedEvidence&&)>& each,
                             StreamedSpan* span = nullptr);

// One more attempt on an entry from queue_stream, which moves behind the
// others: its new line is appended, flushed, then the old one blanked, under
// the lock for those two lines. When the file was compacted since, the entry
// is looked up again by its client_ref (nothing to do when it is gone).
// Errors as the writers'.
Status queue_bump_line(const std::filesystem::path& queue, const QueuedEntry& queued);
// Unreadable lines still in the queue file (read under the lock) plus the
// non-blank lines of "dimensioning-queue.bad.jsonl" (read after it).
std::size_t queue_bad_count(const std::filesystem::path& queue);
// The same with the unreadable lines of the queue file already counted.
std::size_t queue_bad_count_with(const std::filesystem::path& queue, std::size_t unreadable);
// Non-blank lines of "dimensioning-deadletter.jsonl"; no lock.
std::size_t deadletter_count(const std::filesystem::path& queue);
// The "reason" text of the first line of "dimensioning-deadletter.jsonl"
// when that line is a JSON object with a text reason; no lock.
std::optional<std::string> deadletter_first_reason(const std::filesystem::path& queue);

// ---- writers of the measurement queue (errors: "写入量方队列失败：{}",
// ---- "替换量方队列失败：{}", or the JSON writer's text) ----------------------

// The entry's line goes to the end with one O_APPEND write, flushed to disk
// (an LF first when the file's last byte is not one; a new file 0600).
// Unreadable lines stay until the next compaction sets them aside.
Status queue_append(const std::filesystem::path& queue, const QueueEntry& entry);
// A compaction that also drops every entry whose client_ref is one of
// `client_refs`; gives the number left.
Result<std::size_t> queue_remove_refs(const std::filesystem::path& queue,
                                      const std::vector<std::string>& client_refs);
// queue_bump_line on the first entry with that client_ref (found without the
// lock; nothing when none matches), so a record the cloud keeps refusing for
// the time being never holds back the ones after it; a failure is logged
// "量方队列 attempts 写回失败：{}".
void queue_bump_attempts(const std::filesystem::path& queue, const std::string& client_ref);
// The compaction: blank lines left out, unreadable ones set aside.
Status queue_compact(const std::filesystem::path& queue);
// The compaction after a flush pass whose stream met or made `blank_bytes`
// of blank lines, when they are worth it: at least half the file or 64 MiB,
// or nothing readable left beside them. Nothing when `blank_bytes` is 0.
Status queue_compact_if_sparse(const std::filesystem::path& queue, std::uint64_t blank_bytes);
// At start, before any pass can run: removes the "<queue>.jsonl.tmp" that a
// compaction of either queue killed midway left (logged), and marks both
// queues' start-up counts as due, so a status call made before they end
// answers at once (queue_counts_now).
void queue_remove_stale_temporary(const std::filesystem::path& queue);
void queue_count_due(const std::filesystem::path& queue);
// At start, off the starting thread: counts the measurement queue and the
// evidence queue beside it once (nothing to read when their side files hold
// counts for the files as they are) and compacts each when nothing readable
// is left in a file that is not empty (the blank lines of a killed pass).
void queue_settle_at_start(const std::filesystem::path& queue);
// Replaces the file by exactly these entries. The caller holds queue_lock.
Status queue_rewrite(const std::filesystem::path& queue, const std::vector<QueueEntry>& entries);
// Appends the lines to "dimensioning-queue.bad.jsonl" in one write and warns
// "量方队列发现 {} 行损坏记录，已转存隔离文件 {}"; failures are logged. True when
// the lines are stored (or there were none). The caller holds queue_lock.
bool preserve_bad_lines(const std::filesystem::path& queue, const std::vector<std::string>& lines);
// Appends {client_ref, payload, queued_at, reason} to the dead letters under
// queue_lock; the entry stays queued. Failures are logged only.
void deadletter_append(const std::filesystem::path& queue, const QueueEntry& entry,
                       const std::string& reason);

// ---- writers of the evidence queue (errors: "写入证据队列失败：{}",
// ---- "替换证据队列失败：{}") ---------------------------------------------------

// The entry's line goes to the end with one O_APPEND write, flushed to disk,
// as queue_append does; unreadable lines stay until the next compaction or
// rewrite sets them aside.
Status evidence_queue_append(const std::filesystem::path& evidence_queue,
                             const EvidenceQueueEntry& entry);
// Takes the line of a streamed entry out of the evidence queue: blanked in
// place (its first byte, flushed, then the rest, flushed) when the file still
// holds that line where it was read, else (the file was replaced meanwhile)
// by a copy of the file without that line under the lock.
Status evidence_queue_take_line(const std::filesystem::path& evidence_queue,
                                const QueuedLineAt& at);
// A streamed entry changed by its pass: the new line goes to the end
// (evidence_queue_append), then the old one is taken out. A crash between
// the two leaves both, never neither.
Status evidence_queue_replace_line(const std::filesystem::path& evidence_queue,
                                   const QueuedLineAt& at, const EvidenceQueueEntry& entry);
// Copies the evidence queue through "<queue>.jsonl.tmp" without its blank
// lines and renames the copy over it, setting the unreadable lines aside in
// the quarantine file (kept in the copy when that fails). The lines present
// when it begins are copied without the lock; the lock is taken again to
// copy the lines appended meanwhile and rename. A queue file replaced
// meanwhile is left alone.
Status evidence_queue_compact(const std::filesystem::path& evidence_queue);
// Replaces the file by exactly these entries; unreadable lines still in it
// are set aside in the quarantine file first (kept in the file when that
// fails). The caller holds evidence_queue_lock.
Status evidence_queue_rewrite(const std::filesystem::path& evidence_queue,
                              const std::vector<EvidenceQueueEntry>& entries);
// Appends {client_ref, kinds, queued_at, reason} to the evidence dead
// letters; no lock. Failures are logged only.
void evidence_deadletter_append(const std::filesystem::path& evidence_queue,
                                const EvidenceQueueEntry& entry, const std::string& reason);

}  // namespace plenwarth::dimensioning

#pragma once
// The engine of the large JSON-Lines queues (one record a line, each line
// up to hundreds of kilobytes, thousands of lines): one LineQueue object per
// file holds all that the station knows of that file, and every step holds
// the file's lock for a line or two at most, never for a read of the whole
// file. The queue that uses it brings only its record rules (LineRules).
//
// - append: one O_APPEND write and fsync (an LF first when the last byte is
//   not one, so a line torn by a crash never swallows the next).
// - stream: the lines of the file as it stands when the call begins, read
//   without the lock, from the first line that is not blank (remembered, so a
//   long run of taken lines at the head is not read again each pass); a
//   second line with a key already met (left by a kill inside a bump) is
//   taken out, never given.
// - find: from the end of the file, so what was just appended is found at once.
// - blank: a line is taken out in place by one byte: its first byte that is
//   not white space becomes kBlankMark, flushed (then the rest becomes
//   spaces, unflushed). Every reader takes a line
//   that begins with the mark (after white space) for a blank line, so a
//   kill never leaves a half-taken line that reads as a record or as damage.
//   A line whose text begins with the rules' `torn_prefix` after white space
//   (what the two-write blanking of earlier builds left when killed between
//   its writes) is a blank line too.
// - bump: a line's changed copy is appended, then the old line blanked.
// - count: the readable and unreadable lines, kept with the file's stamp
//   (device, inode, size, times, last 64 KiB) in memory and in a small side
//   file "<name>.count.json" (written, unflushed, with every change of the
//   station's own and by the start-up count), so a start trusts them at once; a cold count reads
//   without the lock, then takes in the lines appended meanwhile and takes out the lines blanked
//   meanwhile (readable or not).
// - compact: the file streamed into "<name>.tmp" without the lock, blank
//   lines left out and unreadable ones set aside through the rules; the lock
//   taken again to copy the lines appended meanwhile and rename.
// - tidy at start: a "<name>.tmp" of a killed compaction is removed, the
//   file counted, and compacted when nothing readable is left.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_scan.hpp"
#include "base/result.hpp"

namespace plenwarth::jsonl {

// The byte a blanked line begins with (after any white space).
inline constexpr char kBlankMark = '#';

// Where a line stood in the file it was read from.
struct LineAt {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t offset = 0;  // first byte of the line
    std::uint64_t length = 0;  // up to, not including, its LF
    std::uint64_t digest = 0;  // of the line's text as read
};

// What the rules say of one trimmed, non-blank line.
struct LineCheck {
    bool readable = false;
    std::string key;  // the record's identity (its client_ref) when readable
};

struct LineCounts {
    std::size_t readable = 0;
    std::size_t unreadable = 0;
    bool operator==(const LineCounts&) const = default;
};

// The record rules of one queue.
struct LineRules {
    // Whether a trimmed, non-blank line reads as the queue's record, and its
    // key; `scratch` is the caller's buffer for the check.
    LineCheck (*check)(std::string_view line, std::string& scratch) = nullptr;
    // Sets unreadable lines aside (the quarantine file); true when stored.
    // Called under the file's lock.
    bool (*set_aside)(const std::filesystem::path& file,
                      const std::vector<std::string>& lines) = nullptr;
    std::string_view write_text;    // "<queue> write failed：" (the cause follows)
    std::string_view replace_text;  // "<queue> replace failed："
    std::string_view tmp_removed;   // fmt: the temporary's path, its size
    std::string_view torn_prefix;   // see above; empty: none
};

// Whether a raw line (as scanned, untrimmed) is blank to every reader: white
// space only, or blanked (see above).
bool blank_line_text(std::string_view raw, std::string_view torn_prefix);

// The line of a stream, find or locate, with where it stood.
struct FoundLine {
    std::string text;  // trimmed
    LineAt at;
};

// What a stream passed over besides the lines it gave.
struct StreamSeen {
    std::uint64_t end = 0;          // the file's size when it began
    std::uint64_t blank_bytes = 0;  // of the blank lines, their LFs included
    std::size_t unreadable = 0;     // lines
};

class LineQueue {
public:
    // The one object of the file at `file` (a lexically normal path), made
    // with `rules` on first use.
    static LineQueue& of(const std::filesystem::path& file, const LineRules& rules);

    const std::filesystem::path& path() const { return path_; }
    // The file's lock (the same as file_lock(path) of base/jsonl_queue).
    std::mutex& lock() const { return lock_; }

    Status append(std::string line);

    // Calls `decode` with every trimmed, non-blank line of the file as it
    // stands when the call begins (lines appended meanwhile wait for the next
    // call), in order; it gives the line's key when the line reads as a
    // record, nothing otherwise (counted in `seen.unreadable`). The first
    // line of each key goes to `each`, until it returns false; a later line
    // of a key already met is blanked. A file that exists but cannot be read
    // gives its error.
    Status stream(const std::function<std::optional<std::string>(std::string_view)>& decode,
                  const std::function<bool(const LineAt&)>& each, StreamSeen& seen);

    // The last (with `from_end`) or first readable line whose key is `key`,
    // read without the lock; nothing when there is none. A line found from
    // the end is checked again under the lock, so a line blanked meanwhile is
    // never given.
    Result<std::optional<FoundLine>> find(const std::string& key, bool from_end);

    // Blanks the line at `at` when the file still holds it where it was read
    // (true), else does nothing (false: the file was compacted or replaced
    // since).
    Result<bool> blank(const LineAt& at);
    // Appends `line`, then blanks the line at `at`; when the file no longer
    // holds that line there, it is looked up again by `key` (nothing to do
    // when it is gone). A kill between the two leaves both lines, which the
    // next stream makes one.
    Status bump(const LineAt& at, const std::string& key, std::string line);

    // The counts; a cold count reads the file without the lock (its result
    // goes to the side file only with `persist`: a status call writes nothing).
    LineCounts counts(bool persist = false);
    // The counts when they are known without reading the file, else nothing
    // (a start-up count is running or none was made).
    std::optional<LineCounts> known_counts();
    // The last counts known for the file, even when it changed since.
    LineCounts last_counts();
    // Whether a count of the whole file is running.
    bool counting() const { return counting_.load(); }

    // What a compaction does with a readable line: true leaves it out.
    using Drop = std::function<bool(const LineCheck&, const ScannedLine&)>;
    // Gives the number of readable lines left.
    Result<std::size_t> compact(const Drop& drop = {});
    // The compaction when `blank_bytes` of blank lines are worth it: at least
    // half of the file or 64 MiB, or nothing readable left. Nothing when 0.
    Status compact_if_sparse(std::uint64_t blank_bytes);
    // Replaces the file by `body` (whole lines) through "<name>.tmp". The
    // caller holds lock().
    Status rewrite(std::string_view body);

    // At start, before any stream can run: removes the "<name>.tmp" of a
    // killed compaction (logged with the rules' text).
    void remove_stale_temporary();
    // Marks the start-up count as due, so that status calls made before it
    // runs answer at once (known_counts gives nothing, counting() is true).
    void count_due();
    // At start, off the starting thread: counts the file and compacts it when
    // nothing readable is left in a file that is not empty.
    void tidy_at_start();

    struct State;  // the file's books: counts, edits, head
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

private:
    LineQueue(std::filesystem::path path, const LineRules& rules);

    std::filesystem::path path_;
    LineRules rules_;
    std::mutex& lock_;
    std::mutex compaction_;
    std::mutex cold_count_;
    std::atomic<bool> counting_{false};
    std::unique_ptr<State> state_;
};

}  // namespace plenwarth::jsonl

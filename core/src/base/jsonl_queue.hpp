#pragma once
// Capped whole-file JSON-Lines queues: one record per line, compact JSON,
// oldest first, kept in a folder next to the queue's small state files.
//
// - Reading goes line by line through the record reader (base/record.hpp):
//   lines end at LF (a CR before it is dropped), blank lines are skipped, and
//   a line that does not read as a record (bad JSON, text after the value, a
//   missing required or repeated key, a value of the wrong type) is skipped
//   silently. A missing or unreadable file is an empty queue.
// - Every change rewrites the whole file through "<name>.tmp" and a rename,
//   so a reader sees the old or the new file, never a part; the folder is
//   created 0700 when missing and the file is 0600.
// - The cap drops the oldest records with one warning per call.
// - One lock per file path, process-wide, for the read-change-write of a
//   queue (and of the state files that go with it): hold lock() for the whole
//   operation.
//
// Each queue brings its own texts (error sentences and the cap warning).
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json_io.hpp"
#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth::jsonl {

// The sentences of one whole-file write; each error is "<text>: <cause>".
struct WriteTexts {
    std::string_view make_dir;  // the folder cannot be created
    std::string_view encode;    // the content cannot be serialised
    std::string_view write;     // the temporary sibling cannot be written
    std::string_view rename;    // the rename over the file failed
};

// How one queue is kept.
struct QueueSpec {
    std::string_view file_name;
    std::size_t cap = 0;
    WriteTexts texts;
    // fmt pattern with two placeholders: the cap, then how many were dropped.
    std::string_view over_cap;
    // Invalid UTF-8 anywhere in the file makes the whole file an empty queue
    // (otherwise only the lines that hold it are skipped).
    bool whole_file_utf8 = false;
    // Bytes that are not UTF-8 are written as U+FFFD instead of failing the
    // serialisation.
    bool replace_bad_utf8 = false;
};

// The process-wide lock of the file at `path` (one per lexically normal path).
std::mutex& file_lock(const std::filesystem::path& path);

// Writes `text` to dir/name through dir/name.tmp (folder created 0700, file
// 0600, flushed to disk unless `sync` is None); the error names the failed
// step with `texts`.
Status write_whole_file(const std::filesystem::path& dir, std::string_view name,
                        std::string_view text, const WriteTexts& texts,
                        FileSync sync = FileSync::Full);

// The well-formed lines of a queue file, in order (blank ones left out); an
// empty list when the file is missing or unreadable, or, with
// `whole_file_utf8`, not UTF-8 throughout.
std::vector<std::string> read_lines(const std::filesystem::path& file, bool whole_file_utf8);

// The trimmed, non-blank lines of a file, in order, for writers that must not
// take an unreadable file for an empty one: a missing file gives no lines,
// any other failure to read it the system's error text.
Result<std::vector<std::string>> read_trimmed_lines(const std::filesystem::path& file);

// The records of a file and the lines that do not read as one.
template <class T>
struct Split {
    std::vector<T> records;               // file order
    std::vector<std::string> unreadable;  // trimmed, file order
};

// Every trimmed line read as a record or kept as unreadable (bytes that are
// not UTF-8 spoil only their own line); errors as read_trimmed_lines.
template <rec::Record T>
Result<Split<T>> read_split(const std::filesystem::path& file) {
    auto lines = read_trimmed_lines(file);
    if (!lines) return std::unexpected(lines.error());
    Split<T> out;
    for (auto& line : *lines) {
        if (auto r = rec::from_json_text<T>(line))
            out.records.push_back(std::move(*r));
        else
            out.unreadable.push_back(std::move(line));
    }
    return out;
}

// Serialises a JSON value, compact (indent < 0) or pretty.
Result<std::string> dump_json(const nlohmann::ordered_json& value, int indent,
                              bool replace_bad_utf8, std::string_view encode_text);

// Logs the cap warning of `spec` when `count` exceeds the cap and gives how
// many of the oldest records to drop (0 when within the cap).
std::size_t over_cap(const QueueSpec& spec, std::size_t count);

template <rec::Record T>
class Queue {
public:
    Queue(std::filesystem::path dir, const QueueSpec& spec) : dir_(std::move(dir)), spec_(spec) {}

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path path() const { return dir_ / spec_.file_name; }
    std::mutex& lock() const { return file_lock(path()); }

    // The records that read, in file order.
    std::vector<T> read() const {
        std::vector<T> out;
        for (const auto& line : read_lines(path(), spec_.whole_file_utf8))
            if (auto r = rec::from_json_text<T>(line)) out.push_back(std::move(*r));
        return out;
    }

    // One compact line per record, each ended by a line feed.
    Result<std::string> text(const std::vector<T>& records) const {
        std::string out;
        for (const auto& r : records) {
            auto line = dump_json(rec::to_json(r), -1, spec_.replace_bad_utf8, spec_.texts.encode);
            if (!line) return line;
            out += *line;
            out += '\n';
        }
        return out;
    }

    // Replaces the file by `records` (an empty list gives an empty file).
    // Hold lock() while calling.
    Status write(const std::vector<T>& records) const {
        auto body = text(records);
        if (!body) return fail(body.error());
        return write_whole_file(dir_, spec_.file_name, *body, spec_.texts);
    }

    // Drops the oldest records beyond the cap (one warning); gives how many.
    std::size_t apply_cap(std::vector<T>& records) const {
        const std::size_t dropped = over_cap(spec_, records.size());
        if (dropped > 0)
            records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(dropped));
        return dropped;
    }

private:
    std::filesystem::path dir_;
    QueueSpec spec_;
};

}  // namespace plenwarth::jsonl

// Reading the logs back: tail, full export and time-window segments.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <limits>

#include "base/atomic_file.hpp"
#include "base/errno_text.hpp"
#include "base/owned_fd.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/paths.hpp"
#include "logging/local_time.hpp"
#include "logging/logging.hpp"

namespace plenwarth {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// Floor for the working memory of collect_log_segment, however small the requested limit is.
constexpr std::uint64_t kMinWorkingCap = 64 * kMiB;

fs::path mediamtx_log_path() { return config_dir() / "live" / "mediamtx.log"; }

// Decides whether live/mediamtx.log belongs with the logs in `dir`. equivalent() sees through
// symbolic links but fails when a path does not exist; then the normalised spellings are compared.
bool is_own_log_dir(const fs::path& dir) {
    fs::path own = log_dir();
    std::error_code ec;
    if (fs::equivalent(dir, own, ec)) return true;
    return dir.lexically_normal() == own.lexically_normal();
}

// Oldest first: hub.log.4 down to hub.log.1, then the dated files, then hub.log. The numbered
// names are listed without checking that they exist, so readers must accept missing files.
std::vector<fs::path> export_file_list(const fs::path& dir) {
    std::vector<fs::path> files;
    for (int n = 4; n >= 1; --n) files.push_back(dir / fmt::format("hub.log.{}", n));
    auto rest = log_files_chronological(dir);
    files.insert(files.end(), rest.begin(), rest.end());
    return files;
}

UtcTime from_unix(std::int64_t secs) { return UtcTime{std::chrono::seconds{secs}}; }

// Log lines in arrival order, each with a time stamp, packed into 4 MiB
// chunks (no allocation per line, no copying when lines leave), with the
// running sum of their costs (length + 1). Lines leave only from the oldest
// end; a chunk is released once its last line has left.
class LineStore {
public:
    // Refers to its text by position rather than by pointer. Because `chunk` is an absolute count,
    // releasing old chunks needs no renumbering of the entries that remain.
    struct Entry {
        std::int64_t at;      // Unix seconds (unused for pending lines)
        std::uint64_t chunk;  // counted from the first chunk ever used
        std::size_t off;
        std::size_t len;
    };

    // Adds one line; above `cap`, drops lines from the oldest end until at
    // least half of the sum is gone. True when something was dropped.
    bool push(std::int64_t at, std::string_view line, std::uint64_t cap) {
        // A new chunk starts whenever the line would not fit the reserved capacity, so the append
        // below never reallocates and views from line() survive later pushes. A line longer than 4
        // MiB gets a chunk of its own size.
        if (chunks_.empty() || chunks_.back().size() + line.size() > chunks_.back().capacity()) {
            std::string fresh;
            if (!spare_.empty() && line.size() <= kChunk) {
                fresh = std::move(spare_.back());
                spare_.pop_back();
            }
            fresh.reserve(std::max(kChunk, line.size()));
            chunks_.push_back(std::move(fresh));
        }
        std::string& back = chunks_.back();
        // Recorded before the append, while back.size() is still the offset at which the line will
        // start.
        entries_.push_back({at, first_chunk_ + chunks_.size() - 1, back.size(), line.size()});
        back.append(line);
        cost_ += line.size() + 1;
        if (cost_ <= cap) return false;
        // Half the sum, rounded up. With a cap of 100 and lines costing 10 each, the eleventh
        // brings the sum to 110, the target is 55 and six lines leave. Dropping so much at once
        // keeps trimming rare. A line that alone exceeds the cap is dropped as well.
        const std::uint64_t target = cost_ / 2 + cost_ % 2;
        std::uint64_t removed = 0;
        while (!entries_.empty() && removed < target) {
            removed += entries_.front().len + 1;
            pop_front();
        }
        return true;
    }
    // Needs at least one entry. Chunks go as soon as the oldest remaining line lives in a later
    // one; when no line remains, all chunks go, including the one being filled.
    void pop_front() {
        cost_ -= entries_.front().len + 1;
        entries_.pop_front();
        while (!chunks_.empty() && (entries_.empty() || first_chunk_ < entries_.front().chunk)) {
            // At most two chunks are kept for reuse, and oversized ones are freed, so a single
            // huge line does not hold its memory.
            if (spare_.size() < 2 && chunks_.front().capacity() <= 2 * kChunk) {
                chunks_.front().clear();
                spare_.push_back(std::move(chunks_.front()));
            }
            chunks_.pop_front();
            ++first_chunk_;
        }
    }
    // Reduces the store to one entry with a matching cost and lets pop_front do the rest, so
    // chunks are released in one place only.
    void clear() {
        if (entries_.empty()) return;
        entries_.erase(entries_.begin() + 1, entries_.end());
        cost_ = entries_.front().len + 1;
        pop_front();
    }
    // Keeps only the last `keep` bytes of the oldest line.
    void cut_front_line(std::size_t keep) {
        // `keep` must not exceed the line's length, or the unsigned differences wrap. Cutting 100
        // bytes to 40 moves the offset on by 60 and lowers the cost by 60; the bytes stay in the
        // chunk.
        Entry& e = entries_.front();
        cost_ -= e.len - keep;
        e.off += e.len - keep;
        e.len = keep;
    }

    // The view holds until the line's chunk is released.
    std::string_view line(const Entry& e) const {
        return std::string_view(chunks_[e.chunk - first_chunk_]).substr(e.off, e.len);
    }
    const std::deque<Entry>& entries() const { return entries_; }
    std::uint64_t cost() const { return cost_; }

private:
    static constexpr std::size_t kChunk = 4 * 1024 * 1024;
    std::deque<std::string> chunks_;
    std::uint64_t first_chunk_ = 0;   // number of chunks released so far
    std::vector<std::string> spare_;  // released chunks kept for reuse
    std::deque<Entry> entries_;
    std::uint64_t cost_ = 0;
};

// Reads a whole file; distinguishes "does not exist" (nothing, no problem)
// from "exists but failed" (a problem).
struct FileRead {
    std::optional<std::string> bytes;
    bool problem = false;
};
// When reading fails, stat tells the cases apart: if it succeeds the file is there, and the failed
// read counts as a problem.
FileRead read_log_file(const fs::path& path) {
    auto data = read_file(path);
    if (data) return {std::move(*data), false};
    struct stat st {};
    return {std::nullopt, ::stat(path.c_str(), &st) == 0};
}

}  // namespace

Result<std::vector<std::string>> tail_lines(std::size_t n) { return tail_lines_in(log_dir(), n); }

namespace {

// The end of the file at `fd` holding at least `lines` whole lines (the
// whole file when it has fewer), starting at a line. Read backwards in
// blocks, so a long log costs only its tail.
Result<std::string> last_lines_bytes(int fd, std::size_t lines) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
    constexpr std::size_t kBlock = 64 * 1024;
    // The size is taken once; lines appended while reading are not seen.
    std::uint64_t from = static_cast<std::uint64_t>(st.st_size);
    std::string bytes;
    std::size_t newlines = 0;
    // One more than asked: the first one found may end a line cut in two.
    while (from > 0 && newlines < lines + 2) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(from, kBlock));
        from -= want;
        std::string block(want, '\0');
        std::size_t got = 0;
        while (got < want) {
            // pread may return less than asked, so the block is filled in a loop, each time from
            // the exact offset.
            const ssize_t r =
                ::pread(fd, block.data() + got, want - got, static_cast<off_t>(from + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(errno_text(errno));
            // The file became shorter since fstat; the block keeps what was read.
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        block.resize(got);
        newlines += static_cast<std::size_t>(std::ranges::count(block, '\n'));
        // Blocks arrive from the end of the file towards its start, so each goes in front.
        bytes.insert(0, block);
    }
    // Reading stopped inside the file, so the first line may be incomplete and is removed with its
    // newline. For two lines the loop collects at least four newlines, which leaves three or more
    // after this cut.
    if (from > 0) bytes.erase(0, bytes.find('\n') + 1);
    return bytes;
}

}  // namespace

Result<std::vector<std::string>> tail_lines_in(const fs::path& dir, std::size_t n) {
    const fs::path path = dir / "hub.log";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("读取日志失败 {}: {}", path.string(), errno_text(errno)));
    auto data = last_lines_bytes(fd, n);
    ::close(fd);
    // Checked only after the descriptor is closed, so the failure path does not leak it.
    if (!data) return fail(fmt::format("读取日志失败 {}: {}", path.string(), data.error()));
    // A stray invalid byte must not hide the whole log from the operator.
    std::string text = is_valid_utf8(*data) ? std::move(*data) : lossy_utf8(*data);
    std::deque<std::string_view> last;
    // Placed after the read, so a missing or unreadable hub.log is reported even when no lines are
    // wanted.
    if (n == 0) return std::vector<std::string>{};
    for_each_line(text, [&](std::string_view line) {
        // Holds views into `text` and drops the oldest beyond n; only the survivors are copied
        // into strings.
        last.push_back(line);
        if (last.size() > n) last.pop_front();
    });
    return std::vector<std::string>(last.begin(), last.end());
}

std::optional<std::string> read_file_tail(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const OwnedFd closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const auto len = static_cast<std::uint64_t>(st.st_size);
    // Start of the last kFileTailBytes bytes, or of the file when it is no longer than that.
    const std::uint64_t from = len > kFileTailBytes ? len - kFileTailBytes : 0;
    if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(len - from));
    char buf[65536];
    for (;;) {
        // Reads to the end of the file rather than to the measured size, so lines added meanwhile
        // are included.
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        bytes.append(buf, static_cast<std::size_t>(got));
    }
    std::string text = lossy_utf8(bytes);
    // The start was cut at an arbitrary byte, so everything through the first newline goes. Text
    // without a newline is kept whole.
    if (len > kFileTailBytes) {
        auto nl = text.find('\n');
        if (nl != std::string::npos) text.erase(0, nl + 1);
    }
    return text;
}

std::vector<fs::path> log_files_chronological(const fs::path& dir) {
    struct Named {
        std::string name;
        std::chrono::sys_days date;
        std::pair<int, std::uint64_t> rank;
    };
    std::vector<Named> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A directory that cannot be opened is no error here: the list then holds just hub.log.
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::string name = it->path().filename().string();
            auto date = rotated_file_date(name);
            if (!date) continue;
            found.push_back({name, std::chrono::sys_days{*date}, rotated_file_rank(name)});
        }
    }
    // The date comes first, the rank separates files of one day, and the name makes the order
    // independent of how the directory lists them.
    std::sort(found.begin(), found.end(), [](const Named& a, const Named& b) {
        if (a.date != b.date) return a.date < b.date;
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.name < b.name;
    });
    std::vector<fs::path> out;
    out.reserve(found.size() + 1);
    for (const auto& f : found) out.push_back(dir / f.name);
    // The current file is the newest and is added without checking that it exists.
    out.push_back(dir / "hub.log");
    return out;
}

Result<std::string> full_log_text() { return full_log_text_in(log_dir(), kFullExportLimit); }

Result<std::string> full_log_text_in(const fs::path& dir, std::uint64_t limit) {
    std::vector<std::string> parts;
    for (const auto& path : export_file_list(dir)) {
        auto data = read_file(path);
        // Files that are missing, unreadable or empty are passed over, and so is one with invalid
        // UTF-8, unlike in collect_log_segment, which decodes it leniently.
        if (!data || data->empty() || !is_valid_utf8(*data)) continue;
        parts.push_back(std::move(*data));
    }
    if (is_own_log_dir(dir)) {
        if (auto media = read_file_tail(mediamtx_log_path()); media && !media->empty())
            parts.push_back("===== live/mediamtx.log =====\n" + *media);
    }
    if (parts.empty())
        return fail(
            fmt::format("读取日志失败 {}: 暂无可导出的日志内容", (dir / "hub.log").string()));

    // Adds a newline only where a part lacks one, so the last line of one file never runs into the
    // first of the next.
    auto join = [](const std::vector<std::string>& list) {
        std::string out;
        std::size_t total = 0;
        for (const auto& p : list) total += p.size() + 1;
        out.reserve(total);
        for (const auto& p : list) {
            out += p;
            if (!p.ends_with('\n')) out += '\n';
        }
        return out;
    };
    std::uint64_t total = 0;
    for (const auto& p : parts) total += p.size();
    if (total <= limit) return join(parts);

    // Keep the newest whole parts that fit, then the newest lines of the next.
    std::vector<std::string> kept;  // newest first
    std::uint64_t used = 0;
    std::size_t idx = parts.size();
    // With a limit of 100 and parts of 60, 50 and 30 bytes, oldest first, the 30 and the 50 are
    // kept whole; the 60 does not fit, and its newest lines share the remaining 20 bytes.
    while (idx > 0 && used + parts[idx - 1].size() <= limit) {
        used += parts[idx - 1].size();
        kept.push_back(std::move(parts[idx - 1]));
        --idx;
    }
    if (idx > 0) {
        const std::string& part = parts[idx - 1];
        const std::vector<std::string_view> lines = split_lines(part);
        std::uint64_t room = limit - used, cost = 0;
        std::size_t first = lines.size();
        // Each line is charged one byte more for its newline.
        while (first > 0 && cost + lines[first - 1].size() + 1 <= room) {
            cost += lines[first - 1].size() + 1;
            --first;
        }
        if (first < lines.size()) {
            std::string tail;
            for (std::size_t k = first; k < lines.size(); ++k) {
                if (k > first) tail += '\n';
                tail += lines[k];
            }
            kept.push_back(std::move(tail));
        }
    }
    // The parts were gathered newest first; the text has to read from old to new.
    std::reverse(kept.begin(), kept.end());
    std::string text = join(kept);

    // The note comes on top of the limit. Its 19 characters are the length of a "YYYY-MM-DD
    // HH:MM:SS" stamp, taken from the first line that was kept.
    auto note = fmt::format(
        "（导出注记：全部日志约 {:.1f} MB，超过 {} MB 导出上限，本文件只含最新部分、自 {} "
        "起，更早的日志已截断未包含）",
        static_cast<double>(total) / static_cast<double>(kMiB), limit / kMiB,
        utf8::first_chars(first_line(text), 19));
    return note + "\n" + text;
}

std::vector<std::pair<UtcTime, std::string>> mediamtx_lines_in_window(std::string_view text,
                                                                      UtcTime start, UtcTime end) {
    std::vector<std::pair<UtcTime, std::string>> out;
    localtime::LocalToUtc conv;
    std::optional<std::int64_t> current;
    for_each_line(text, [&](std::string_view line) {
        // A line without a stamp takes the time of the stamped one before it. A reading that never
        // occurred empties `current`, so lines are skipped until the next usable stamp. Both
        // window ends are inclusive.
        if (auto civil = localtime::parse_civil(line, '/')) current = conv.convert(*civil);
        if (!current) return;
        UtcTime at = from_unix(*current);
        if (start <= at && at <= end) out.emplace_back(at, "[mediamtx] " + std::string(line));
    });
    return out;
}

LogSegment collect_log_segment(const fs::path& dir, UtcTime start, UtcTime end,
                               std::uint64_t byte_limit) {
    // Working cap of each store: four times the limit, guarded against overflow, and at least 64
    // MiB. A limit of 1 MiB gives 4 MiB, raised to 64; a limit of 20 MiB gives 80.
    const std::uint64_t cap = std::max(byte_limit > std::numeric_limits<std::uint64_t>::max() / 4
                                           ? std::numeric_limits<std::uint64_t>::max()
                                           : byte_limit * 4,
                                       kMinWorkingCap);
    LogSegment seg;
    LineStore selected;
    // Lines that have no time yet. They wait for the next stamp, which decides whether they are
    // taken or discarded.
    LineStore pending;
    // Declared outside the file loop, so a record whose lines are split by a rotation keeps its
    // time in the next file.
    std::optional<std::int64_t> current;  // time stamp of the last stamped line
    bool current_inside = false;
    std::optional<std::int64_t> first_seen;
    bool read_problem = false;
    localtime::LocalToUtc conv;

    auto inside = [&](std::int64_t secs) {
        UtcTime at = from_unix(secs);
        return start <= at && at <= end;
    };

    for (const auto& path : export_file_list(dir)) {
        FileRead file = read_log_file(path);
        read_problem |= file.problem;
        if (!file.bytes) continue;
        std::string lossy;
        std::string_view text = *file.bytes;
        if (!is_valid_utf8(text)) {
            read_problem = true;
            lossy = lossy_utf8(text);
            text = lossy;
        }
        for_each_line(text, [&](std::string_view line) {
            if (auto civil = localtime::parse_civil(line, '-')) {
                auto at = conv.convert(*civil);
                // The line itself is dropped, and unstamped lines after it must not inherit the
                // older time; they collect in `pending` instead.
                if (!at) {  // a wall-clock reading that never happened
                    current.reset();
                    current_inside = false;
                    pending.clear();
                    return;
                }
                if (!first_seen) first_seen = at;
                current = at;
                current_inside = inside(*at);
                if (current_inside) {
                    // The waiting lines came before this one, so they go in first, under its time
                    // stamp.
                    for (const auto& p : pending.entries())
                        seg.truncated |= selected.push(*at, pending.line(p), cap);
                    seg.truncated |= selected.push(*at, line, cap);
                }
                pending.clear();
                return;
            }
            if (!current) {
                seg.truncated |= pending.push(0, line, cap);
            } else if (current_inside) {
                seg.truncated |= selected.push(*current, line, cap);
            }
        });
    }

    bool media_late = false;
    if (is_own_log_dir(dir)) {
        if (auto media = read_file_tail(mediamtx_log_path())) {
            localtime::LocalToUtc media_conv;
            bool looked = false;
            for_each_line(*media, [&](std::string_view line) {
                // for_each_line runs through the whole text, so the flag makes every line after
                // the first stamped one a no-op.
                if (looked) return;
                auto civil = localtime::parse_civil(line, '/');
                if (!civil) return;
                looked = true;
                // If the first stamp lies after the window's start, earlier lines may be gone, and
                // the segment is marked partial.
                if (auto at = media_conv.convert(*civil); at && from_unix(*at) > start)
                    media_late = true;
            });
            for (const auto& [at, line] : mediamtx_lines_in_window(*media, start, end)) {
                auto secs = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
                seg.truncated |= selected.push(secs, line, cap);
            }
        }
    }

    // Final byte limit: keep the newest lines; a single line too long is cut
    // at its front, on a character boundary.
    while (selected.entries().size() > 1 && selected.cost() > byte_limit) {
        selected.pop_front();
        seg.truncated = true;
    }
    // The cost counts a newline, hence limit - 1: a limit of 10 and a line of 20 bytes keeps at
    // most 9 bytes. With a limit of 0 an empty line remains.
    if (selected.entries().size() == 1 && selected.cost() > byte_limit) {
        std::string_view line = selected.line(selected.entries().front());
        std::size_t keep = byte_limit == 0 ? 0 : static_cast<std::size_t>(byte_limit - 1);
        selected.cut_front_line(utf8::last_bytes(line, keep).size());
        seg.truncated = true;
    }

    // Partial means the window may not be fully covered: a file could not be read cleanly, or the
    // first stamp found is later than the start.
    seg.partial = read_problem || media_late || (first_seen && from_unix(*first_seen) > start);
    seg.lines = selected.entries().size();
    seg.empty = selected.entries().empty();
    seg.text.reserve(static_cast<std::size_t>(selected.cost()));
    bool first = true;
    for (const auto& e : selected.entries()) {
        if (!first) seg.text += '\n';
        first = false;
        seg.text += selected.line(e);
        UtcTime at = from_unix(e.at);
        // Every line is compared, because the mediamtx lines follow the hub lines and the times
        // need not rise through the list.
        if (!seg.actual_start || at < *seg.actual_start) seg.actual_start = at;
        if (!seg.actual_end || at > *seg.actual_end) seg.actual_end = at;
    }
    return seg;
}

}  // namespace plenwarth

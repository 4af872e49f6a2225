#include "base/line_queue.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/atomic_file.hpp"
#include "base/errno_text.hpp"
#include "base/fnv1a.hpp"
#include "base/jsonl_queue.hpp"
#include "base/owned_fd.hpp"
#include "base/text.hpp"

namespace plenwarth::jsonl {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStampTail = 64 * 1024;
// Blank lines worth a compaction whatever the file's size.
constexpr std::uint64_t kCompactBlankBytes = 64ull * 1024 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The file as last seen: same device, inode, size, change and modification
// times, and the same last 64 KiB (which catches a file rewritten in place
// within one tick of the file system's clock).
struct FileStamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t tail = 0;

    bool operator==(const FileStamp&) const = default;
};

Status pread_all(int fd, char* data, std::size_t n, std::uint64_t pos) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, data + got, n - got, static_cast<off_t>(pos + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(errno_text(errno));
        if (r == 0) return fail(errno_text(EIO));
        got += static_cast<std::size_t>(r);
    }
    return {};
}

Status pwrite_all(int fd, std::string_view data, std::uint64_t pos) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(errno_text(n < 0 ? errno : EIO));
        data.remove_prefix(static_cast<std::size_t>(n));
        pos += static_cast<std::uint64_t>(n);
    }
    return {};
}

// The digest of the last kStampTail bytes before `size` of the open file.
std::optional<std::uint64_t> tail_digest(int fd, std::uint64_t size) {
    const std::uint64_t from = size > kStampTail ? size - kStampTail : 0;
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    if (!pread_all(fd, tail.data(), tail.size(), from)) return std::nullopt;
    return fnv1a64(tail);
}

std::optional<FileStamp> stamp_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    FileStamp s;
    s.dev = static_cast<std::uint64_t>(st.st_dev);
    s.ino = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    s.ctime_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
    const auto tail = tail_digest(fd, s.size);
    if (!tail) return std::nullopt;
    s.tail = *tail;
    return s;
}

std::optional<FileStamp> stamp_of(const fs::path& file) {
    OwnedFd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (f.fd < 0) return std::nullopt;
    return stamp_of(f.fd);
}

// The file opened for reading (or, with `writable`, in place too); no
// descriptor and no error when it does not exist.
Result<OwnedFd> open_file(const fs::path& file, bool writable = false) {
    OwnedFd f{::open(file.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW)};
    if (f.fd < 0 && errno != ENOENT) return fail(errno_text(errno));
    return f;
}

LineAt line_at(const struct stat& st, const ScannedLine& raw) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            raw.offset, raw.length, fnv1a64(raw.text)};
}

// Whether the open file still holds the line at `at` as it was read (its
// LF, or the end, after it); `bytes` gets the line's bytes.
bool line_is_there(int fd, const LineAt& at, std::string& bytes) {
    bytes.resize(static_cast<std::size_t>(at.length + 1));
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(at.offset));
    const bool whole = n == static_cast<ssize_t>(at.length) ||
                       (n == static_cast<ssize_t>(bytes.size()) && bytes.back() == '\n');
    if (!whole) return false;
    bytes.resize(static_cast<std::size_t>(at.length));
    std::string_view text(bytes);
    if (text.ends_with('\r')) text.remove_suffix(1);
    return fnv1a64(text) == at.digest;
}

// The same, and the file open as `fd` is the one the line was read from.
bool same_line_there(int fd, const LineAt& at, std::string& bytes) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == at.dev &&
           static_cast<std::uint64_t>(st.st_ino) == at.ino &&
           static_cast<std::uint64_t>(st.st_size) >= at.offset + at.length &&
           line_is_there(fd, at, bytes);
}

// The lines of the open file `fd` up to `end`, last first, with the same
// texts, offsets and lengths as scan_fd_lines gives, until `fn` returns
// false. Memory stays at about the longest line.
Status scan_fd_lines_back(int fd, std::uint64_t end,
                          const std::function<bool(const ScannedLine&)>& fn) {
    constexpr std::size_t kChunk = 64 * 1024;
    std::string buf;  // the bytes [base, base + buf.size()) not given out yet
    std::uint64_t base = end;
    auto read_before = [&](std::size_t want) -> Status {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(want, base));
        std::string chunk(n, '\0');
        if (auto r = pread_all(fd, chunk.data(), n, base - n); !r) return r;
        buf.insert(0, chunk);
        base -= n;
        return {};
    };
    auto emit = [&](std::string_view text, std::uint64_t offset) {
        const std::uint64_t length = text.size();
        if (text.ends_with('\r')) text.remove_suffix(1);
        return fn(ScannedLine{text, offset, length});
    };
    if (end == 0) return {};
    if (auto r = read_before(kChunk); !r) return r;
    // The file's last LF ends its last line; bytes after it are a line of their own.
    if (buf.back() == '\n') buf.pop_back();
    for (;;) {
        const auto lf = buf.rfind('\n');
        if (lf != std::string::npos) {
            if (!emit(std::string_view(buf).substr(lf + 1), base + lf + 1)) return {};
            buf.resize(lf);
            continue;
        }
        if (base == 0) {
            (void)emit(buf, 0);
            return {};
        }
        if (auto r = read_before(std::max(kChunk, buf.size())); !r) return r;
    }
}

// Appends `line` and its LF with one O_APPEND write, then flushes it to disk;
// a new file is created 0600 and its folder flushed too. A failed write is cut
// back off. Bytes after the file's last LF are what a killed append left: kept
// as a line (an LF first) when `check` reads them as a record, cut off
// otherwise, since no caller was ever told they were queued. Gives whether
// such a torn tail was cut.
Result<bool> append_line_synced(const fs::path& file, std::string line,
                                LineCheck (*check)(std::string_view, std::string&)) {
    OwnedFd f{::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (f.fd < 0) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(errno_text(errno));
    bool cut = false;
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(f.fd, &last, 1, st.st_size - 1) != 1) return fail(errno_text(errno));
        if (last != '\n') {
            std::optional<ScannedLine> torn;
            std::string kept;
            auto r = scan_fd_lines_back(f.fd, static_cast<std::uint64_t>(st.st_size),
                                        [&](const ScannedLine& l) {
                                            kept.assign(l.text);
                                            torn = ScannedLine{{}, l.offset, l.length};
                                            return false;
                                        });
            if (!r) return fail(r.error());
            std::string scratch;
            const bool record = torn && check && check(trim(kept), scratch).readable;
            if (torn && !record) {
                if (::ftruncate(f.fd, static_cast<off_t>(torn->offset)) != 0)
                    return fail(errno_text(errno));
                st.st_size = static_cast<off_t>(torn->offset);
                cut = true;
            } else {
                line.insert(0, 1, '\n');
            }
        }
    }
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(f.fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            (void)::ftruncate(f.fd, st.st_size);
            return fail(errno_text(err));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(f.fd) != 0) return fail(errno_text(errno));
    if (st.st_size == 0) {
        const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
        OwnedFd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (d.fd >= 0) (void)::fsync(d.fd);
    }
    return cut;
}

void put_line(ReplaceVia& out, std::string_view line, std::optional<WriteError>& failed) {
    auto w = out.append(line);
    if (w) w = out.append("\n");
    if (!w && !failed) failed = w.error();
}

}  // namespace

bool blank_line_text(std::string_view raw, std::string_view torn_prefix) {
    std::size_t i = 0;
    while (i < raw.size() && is_space(raw[i])) ++i;
    if (i == raw.size()) return true;
    if (raw[i] == kBlankMark) return true;
    return i > 0 && !torn_prefix.empty() && raw.substr(i).starts_with(torn_prefix);
}

// ---- the file's books ---------------------------------------------------------
//
// Counts and the head (the offset of the first line that is not blank) are
// kept with the stamp of the file they belong to, in memory and in the side
// file, and trusted only while the file has that stamp: any change of the
// file that did not come through this engine makes them read again. The
// edits (compactions and rewrites, and the offsets of the lines blanked
// since) let a reader working without the lock tell appends from other
// changes.
struct LineQueue::State {
    std::mutex mutex;
    bool loaded = false;  // the side file was read
    std::optional<FileStamp> stamp;
    LineCounts counts;
    std::uint64_t head = 0;
    LineCounts last;  // the last counts known, whatever the file's stamp now
    std::uint64_t rewrites = 0;
    std::uint64_t blanks = 0;
    std::uint64_t first = 0;             // the number of the first blank in `offsets`
    std::vector<std::uint64_t> offsets;  // since the last compaction or rewrite
};

namespace {

struct Mark {
    std::uint64_t rewrites = 0;
    std::uint64_t blanks = 0;
    bool operator==(const Mark&) const = default;
};

fs::path side_path(const fs::path& file) { return fs::path(file.string() + ".count.json"); }

void load_side(LineQueue::State& s, const fs::path& file) {
    s.loaded = true;
    auto text = read_file(side_path(file));
    if (!text) return;
    const auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) return;
    try {
        FileStamp st;
        st.dev = j.at("dev").get<std::uint64_t>();
        st.ino = j.at("ino").get<std::uint64_t>();
        st.size = j.at("size").get<std::uint64_t>();
        st.mtime_ns = j.at("mtime_ns").get<std::int64_t>();
        st.ctime_ns = j.at("ctime_ns").get<std::int64_t>();
        st.tail = j.at("tail").get<std::uint64_t>();
        s.counts = {j.at("readable").get<std::size_t>(), j.at("unreadable").get<std::size_t>()};
        s.head = j.at("head").get<std::uint64_t>();
        s.last = s.counts;
        s.stamp = st;
    } catch (const std::exception&) {
        s.stamp.reset();
    }
}

void save_side(const LineQueue::State& s, const fs::path& file) {
    if (!s.stamp) {
        remove_quietly(side_path(file));
        return;
    }
    const nlohmann::json j{{"dev", s.stamp->dev},
                           {"ino", s.stamp->ino},
                           {"size", s.stamp->size},
                           {"mtime_ns", s.stamp->mtime_ns},
                           {"ctime_ns", s.stamp->ctime_ns},
                           {"tail", s.stamp->tail},
                           {"readable", s.counts.readable},
                           {"unreadable", s.counts.unreadable},
                           {"head", s.head}};
    const fs::path side = side_path(file);
    (void)write_file_via(side, fs::path(side.string() + ".new"), j.dump(), 0600, FileSync::None);
}

}  // namespace

LineQueue& LineQueue::of(const fs::path& file, const LineRules& rules) {
    // Never destroyed: a start-up count may still run on its thread at exit.
    static std::mutex registry;
    static auto& queues = *new std::map<std::string, std::unique_ptr<LineQueue>>();
    const fs::path normal = file.lexically_normal();
    std::lock_guard guard(registry);
    auto& slot = queues[normal.string()];
    if (!slot) slot.reset(new LineQueue(normal, rules));
    return *slot;
}

LineQueue::LineQueue(fs::path path, const LineRules& rules)
    : path_(std::move(path)),
      rules_(rules),
      lock_(file_lock(path_)),
      state_(std::make_unique<State>()) {}

LineQueue::~LineQueue() = default;

namespace {

// The helpers below take the queue's State and run under its mutex.

// The counts and head kept for the file with stamp `now`, reading the side
// file again when memory holds another stamp (another process may have
// written the file and its side file).
bool book_matches(LineQueue::State& s, const fs::path& file, const FileStamp& now) {
    if (!s.loaded || s.stamp != now) load_side(s, file);
    return s.stamp == now;
}

}  // namespace

// ---- counts kept across the writers ---------------------------------------------

namespace {

// After a write of the station's own that turned the file's counts into
// `after` (when `known`): keeps them with the new stamp, else forgets them.
// The caller holds the file's lock.
void note_write(LineQueue::State& s, const fs::path& file, std::optional<LineCounts> after,
                std::optional<std::uint64_t> head = std::nullopt) {
    std::lock_guard g(s.mutex);
    const auto now = after ? stamp_of(file) : std::nullopt;
    if (!now) {
        s.stamp.reset();
    } else {
        s.stamp = now;
        s.counts = *after;
        s.last = *after;
        if (head) s.head = *head;
        if (s.head > now->size) s.head = 0;
    }
    s.loaded = true;
    save_side(s, file);
}

// The counts kept for the open file as it stands. The caller holds the lock.
std::optional<LineCounts> kept_for(LineQueue::State& s, const fs::path& file,
                                   const std::optional<FileStamp>& now) {
    if (!now) return std::nullopt;
    std::lock_guard g(s.mutex);
    if (!book_matches(s, file, *now)) return std::nullopt;
    return s.counts;
}

Mark mark_of(LineQueue::State& s) {
    std::lock_guard g(s.mutex);
    return {s.rewrites, s.blanks};
}

void raise_rewrites(LineQueue::State& s) {
    std::lock_guard g(s.mutex);
    ++s.rewrites;
    s.first = s.blanks;
    s.offsets.clear();
    s.head = 0;
}

// The offsets of the lines blanked since `mark`; nothing when the file was
// compacted or rewritten since.
std::optional<std::vector<std::uint64_t>> blanks_since(LineQueue::State& s, Mark mark) {
    std::lock_guard g(s.mutex);
    if (s.rewrites != mark.rewrites || mark.blanks < s.first) return std::nullopt;
    return std::vector<std::uint64_t>(
        s.offsets.begin() + static_cast<std::ptrdiff_t>(mark.blanks - s.first), s.offsets.end());
}

struct Opened {
    OwnedFd fd;
    FileStamp stamp;
    Mark edits;
};

// The size of the file open as `fd` when it is the one stamped `was`, grown
// since only by appends (and, with `blanked`, by lines blanked in place,
// whose offsets go there). The caller holds the lock.
std::optional<std::uint64_t> grown_by_appends(LineQueue::State& s, int fd, const Opened& was,
                                              std::vector<std::uint64_t>* blanked = nullptr) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (static_cast<std::uint64_t>(st.st_dev) != was.stamp.dev ||
        static_cast<std::uint64_t>(st.st_ino) != was.stamp.ino || size < was.stamp.size)
        return std::nullopt;
    if (!blanked) {
        if (mark_of(s) != was.edits) return std::nullopt;
    } else {
        auto since = blanks_since(s, was.edits);
        if (!since) return std::nullopt;
        *blanked = std::move(*since);
        if (!blanked->empty()) return size;
    }
    if (tail_digest(fd, was.stamp.size) != was.stamp.tail) return std::nullopt;
    return size;
}

}  // namespace

// ---- append -------------------------------------------------------------------

Status LineQueue::append(std::string line) {
    std::string scratch;
    const bool readable = rules_.check(trim(line), scratch).readable;
    std::lock_guard lock(lock_);
    std::error_code ec;
    const auto was = stamp_of(path_);
    std::optional<LineCounts> before = was ? kept_for(*state_, path_, was) : LineCounts{};
    if (!was && fs::exists(path_, ec)) before.reset();
    auto appended = append_line_synced(path_, std::move(line), rules_.check);
    if (!appended) {
        note_write(*state_, path_, std::nullopt);
        return fail(std::string(rules_.write_text) + appended.error());
    }
    if (*appended) before.reset();  // a torn tail went: count again
    if (before) ++(readable ? before->readable : before->unreadable);
    note_write(*state_, path_, before);
    return {};
}

// ---- stream -------------------------------------------------------------------

Status LineQueue::stream(const std::function<std::optional<std::string>(std::string_view)>& decode,
                         const std::function<bool(const LineAt&)>& each, StreamSeen& seen) {
    OwnedFd fd;
    struct stat st {};
    std::uint64_t from = 0;
    Mark edits;
    {
        std::lock_guard lock(lock_);
        auto opened = open_file(path_);
        if (!opened) return fail(opened.error());
        if (opened->fd < 0) return {};
        if (::fstat(opened->fd, &st) != 0) return fail(errno_text(errno));
        if (const auto now = stamp_of(opened->fd)) {
            std::lock_guard g(state_->mutex);
            if (book_matches(*state_, path_, *now) && state_->head <= now->size)
                from = state_->head;
        }
        edits = mark_of(*state_);
        std::swap(fd.fd, opened->fd);
    }
    const auto end = static_cast<std::uint64_t>(st.st_size);
    seen.end = end;
    seen.blank_bytes += from;
    std::uint64_t head = from;
    bool leading = true;
    auto keep_head = [&] {
        if (!leading) return;
        leading = false;
        if (head == from) return;
        std::lock_guard lock(lock_);
        std::optional<FileStamp> now = stamp_of(fd.fd);
        std::lock_guard g(state_->mutex);
        // Only when nothing but appends and blanks came since the file was opened.
        if (state_->rewrites != edits.rewrites || !now || !book_matches(*state_, path_, *now))
            return;
        if (head > state_->head) {
            state_->head = head;
            save_side(*state_, path_);
        }
    };
    std::unordered_set<std::string> keys;
    bool go = true;
    auto read = scan_fd_lines(fd.fd, from, end, [&](const ScannedLine& raw) {
        if (blank_line_text(raw.text, rules_.torn_prefix)) {
            seen.blank_bytes += raw.length + 1;
            if (leading && raw.offset + raw.length < end) head = raw.offset + raw.length + 1;
            return true;
        }
        keep_head();
        const auto key = decode(trim(raw.text));
        if (!key) {
            ++seen.unreadable;
            return true;
        }
        const LineAt at = line_at(st, raw);
        if (!keys.insert(*key).second) {
            // A second line of a record already met: what a kill inside a
            // bump leaves. The first stays; this one goes, never sent.
            if (auto b = blank(at); b && *b) seen.blank_bytes += raw.length + 1;
            return true;
        }
        go = each(at);
        return go;
    });
    keep_head();
    if (!read) return fail(read.error());
    return {};
}

// ---- find ---------------------------------------------------------------------

Result<std::optional<FoundLine>> LineQueue::find(const std::string& key, bool from_end) {
    for (int round = 0; round < 3; ++round) {
        OwnedFd f;
        struct stat st {};
        std::uint64_t from = 0;
        {
            std::lock_guard lock(lock_);
            auto opened = open_file(path_);
            if (!opened) return fail(std::string(rules_.write_text) + opened.error());
            if (opened->fd < 0) return std::optional<FoundLine>{};
            if (::fstat(opened->fd, &st) != 0)
                return fail(std::string(rules_.write_text) + errno_text(errno));
            if (!from_end)
                if (const auto now = stamp_of(opened->fd)) {
                    std::lock_guard g(state_->mutex);
                    if (book_matches(*state_, path_, *now) && state_->head <= now->size)
                        from = state_->head;
                }
            std::swap(f.fd, opened->fd);
        }
        const auto end = static_cast<std::uint64_t>(st.st_size);
        std::optional<FoundLine> found;
        std::string scratch;
        auto look = [&](const ScannedLine& raw) {
            if (blank_line_text(raw.text, rules_.torn_prefix)) return true;
            const auto line = trim(raw.text);
            const auto check = rules_.check(line, scratch);
            if (!check.readable || check.key != key) return true;
            found = FoundLine{std::string(line), line_at(st, raw)};
            return false;
        };
        auto read =
            from_end ? scan_fd_lines_back(f.fd, end, look) : scan_fd_lines(f.fd, from, end, look);
        if (!read) return fail(std::string(rules_.write_text) + read.error());
        if (!found || !from_end) return found;
        std::lock_guard lock(lock_);
        std::string bytes;
        if (line_is_there(f.fd, found->at, bytes)) return found;
    }
    return std::optional<FoundLine>{};
}

// ---- blank and bump -------------------------------------------------------------

namespace {

// Blanks the line at `at` (its bytes as read: `bytes`) in the open file:
// its first byte that is not white space becomes the mark, flushed. The
// caller holds the lock.
Status mark_line(LineQueue::State& s, int fd, const LineAt& at, std::string_view bytes) {
    {
        std::lock_guard g(s.mutex);
        ++s.blanks;
        s.offsets.push_back(at.offset);
    }
    std::size_t first = 0;
    while (first < bytes.size() && is_space(bytes[first])) ++first;
    if (first == bytes.size()) return {};
    const char mark = kBlankMark;
    if (auto w = pwrite_all(fd, std::string_view(&mark, 1), at.offset + first); !w) return w;
    if (::fdatasync(fd) != 0) return fail(errno_text(errno));
    // The record's text after the mark goes too; whatever part of it a power
    // cut keeps, the line still begins with the mark.
    const std::string spaces(bytes.size() - first - 1, ' ');
    return pwrite_all(fd, spaces, at.offset + first + 1);
}

// The head after blanking the line at `at`, when it stood at the head.
std::optional<std::uint64_t> head_after(LineQueue::State& s, const LineAt& at) {
    std::lock_guard g(s.mutex);
    if (s.head == at.offset) return at.offset + at.length + 1;
    return std::nullopt;
}

}  // namespace

Result<bool> LineQueue::blank(const LineAt& at) {
    std::lock_guard lock(lock_);
    auto f = open_file(path_, true);
    if (!f) return fail(std::string(rules_.write_text) + f.error());
    std::string bytes;
    if (!same_line_there(f->fd, at, bytes)) return false;
    const auto was = stamp_of(f->fd);
    auto before = kept_for(*state_, path_, was);
    const auto head = before ? head_after(*state_, at) : std::nullopt;
    if (auto marked = mark_line(*state_, f->fd, at, bytes); !marked) {
        note_write(*state_, path_, std::nullopt);
        return fail(std::string(rules_.write_text) + marked.error());
    }
    if (before && before->readable > 0) --before->readable;
    note_write(*state_, path_, before, head);
    return true;
}

Status LineQueue::bump(const LineAt& first_at, const std::string& key, std::string line) {
    LineAt at = first_at;
    for (int round = 0; round < 3; ++round) {
        {
            std::lock_guard lock(lock_);
            auto f = open_file(path_, true);
            if (!f) return fail(std::string(rules_.write_text) + f.error());
            std::string bytes;
            if (same_line_there(f->fd, at, bytes)) {
                const auto was = stamp_of(f->fd);
                auto before = kept_for(*state_, path_, was);
                const auto head = before ? head_after(*state_, at) : std::nullopt;
                // The new line first: a kill between the two writes leaves
                // the entry twice (made one by the next stream), never not at all.
                auto appended = append_line_synced(path_, line, rules_.check);
                if (!appended) {
                    note_write(*state_, path_, std::nullopt);
                    return fail(std::string(rules_.write_text) + appended.error());
                }
                if (*appended) before.reset();  // a torn tail went: count again
                if (auto marked = mark_line(*state_, f->fd, at, bytes); !marked) {
                    note_write(*state_, path_, std::nullopt);
                    return fail(std::string(rules_.write_text) + marked.error());
                }
                note_write(*state_, path_, before, head);
                return {};
            }
        }
        // The file was compacted since the line was read: look it up again.
        auto found = find(key, false);
        if (!found) return fail(found.error());
        if (!*found) return {};
        at = (*found)->at;
    }
    return fail(std::string(rules_.write_text) + "整理期间队列一再被改动，留待下次");
}

// ---- counts -------------------------------------------------------------------

namespace {

// Counts the lines from `from` to `end`, noting the offsets of the readable
// and of the unreadable ones (in file order) when asked.
Status count_lines(int fd, std::uint64_t from, std::uint64_t end, const LineRules& rules,
                   LineCounts& counts, std::vector<std::uint64_t>* readable_at = nullptr,
                   std::vector<std::uint64_t>* unreadable_at = nullptr) {
    std::string scratch;
    return scan_fd_lines(fd, from, end, [&](const ScannedLine& raw) {
        if (blank_line_text(raw.text, rules.torn_prefix)) return true;
        const bool readable = rules.check(trim(raw.text), scratch).readable;
        ++(readable ? counts.readable : counts.unreadable);
        if (auto* at = readable ? readable_at : unreadable_at) at->push_back(raw.offset);
        return true;
    });
}

// Takes out of `n` the lines of `offsets_counted` (sorted) that were blanked since.
void take_out(std::size_t& n, const std::vector<std::uint64_t>& counted,
              const std::vector<std::uint64_t>& blanked) {
    for (const auto offset : blanked)
        if (n > 0 && std::binary_search(counted.begin(), counted.end(), offset)) --n;
}

}  // namespace

std::optional<LineCounts> LineQueue::known_counts() {
    std::lock_guard lock(lock_);
    auto f = open_file(path_);
    if (!f) return std::nullopt;
    if (f->fd < 0) return LineCounts{};
    return kept_for(*state_, path_, stamp_of(f->fd));
}

LineCounts LineQueue::last_counts() {
    std::lock_guard g(state_->mutex);
    if (!state_->loaded) load_side(*state_, path_);
    return state_->last;
}

void LineQueue::count_due() { counting_.store(true); }

LineCounts LineQueue::counts(bool persist) {
    std::unique_lock<std::mutex> gate;
    LineCounts counts;
    struct Done {
        std::atomic<bool>& flag;
        bool owned = false;
        ~Done() {
            if (owned) flag.store(false);
        }
    } done{counting_};
    for (int round = 0; round < 4; ++round) {
        Opened was;
        {
            std::lock_guard lock(lock_);
            auto f = open_file(path_);
            if (!f || f->fd < 0) return {};
            auto stamp = stamp_of(f->fd);
            if (!stamp) return {};
            if (auto kept = kept_for(*state_, path_, stamp)) return *kept;
            was.stamp = *stamp;
            was.edits = mark_of(*state_);
            std::swap(was.fd.fd, f->fd);
        }
        if (!gate.owns_lock()) {
            // Another call may be counting this file: wait for it, then look again.
            gate = std::unique_lock(cold_count_);
            counting_.store(true);
            done.owned = true;
            continue;
        }
        counts = {};
        std::vector<std::uint64_t> readable_at, unreadable_at;
        if (!count_lines(was.fd.fd, 0, was.stamp.size, rules_, counts, &readable_at,
                         &unreadable_at))
            return {};
        std::lock_guard lock(lock_);
        auto now = open_file(path_);
        if (!now || now->fd < 0) return {};
        std::vector<std::uint64_t> blanked;
        const auto size = grown_by_appends(*state_, now->fd, was, &blanked);
        if (!size) continue;
        take_out(counts.readable, readable_at, blanked);
        take_out(counts.unreadable, unreadable_at, blanked);
        if (!count_lines(now->fd, was.stamp.size, *size, rules_, counts)) return {};
        std::lock_guard g(state_->mutex);
        state_->stamp = stamp_of(now->fd);
        state_->counts = counts;
        state_->last = counts;
        state_->head = 0;
        state_->loaded = true;
        if (persist) save_side(*state_, path_);
        return counts;
    }
    return counts;  // the file kept changing: this count is not kept
}

// ---- compaction ----------------------------------------------------------------

Result<std::size_t> LineQueue::compact(const Drop& drop) {
    const fs::path tmp = fs::path(path_.string() + ".tmp");
    std::lock_guard one(compaction_);
    auto error_text = [&](const WriteError& e) {
        return fail(
            std::string(e.step == WriteStep::Write ? rules_.write_text : rules_.replace_text) +
            e.text);
    };
    auto sys_error = [&](const std::string& why) {
        return fail(std::string(rules_.write_text) + why);
    };
    bool keep_bad = false;
    for (int round = 0; round < 4; ++round) {
        Opened was;
        {
            std::lock_guard lock(lock_);
            auto f = open_file(path_);
            if (!f) return sys_error(f.error());
            if (f->fd < 0) return std::size_t{0};
            auto stamp = stamp_of(f->fd);
            if (!stamp) return sys_error(errno_text(EIO));
            was.stamp = *stamp;
            was.edits = mark_of(*state_);
            std::swap(was.fd.fd, f->fd);
        }
        ReplaceVia out(path_, tmp);
        std::optional<WriteError> failed;
        std::size_t readable = 0;
        std::size_t kept_bad = 0;
        std::vector<std::string> bad;
        std::string scratch;
        auto take = [&](int fd, std::uint64_t from, std::uint64_t end) {
            return scan_fd_lines(fd, from, end, [&](const ScannedLine& raw) {
                if (blank_line_text(raw.text, rules_.torn_prefix)) return true;
                const auto line = trim(raw.text);
                const auto check = rules_.check(line, scratch);
                if (!check.readable) {
                    if (keep_bad) {
                        ++kept_bad;
                        put_line(out, line, failed);
                    } else {
                        bad.emplace_back(line);
                    }
                } else if (!drop || !drop(check, raw)) {
                    ++readable;
                    put_line(out, line, failed);
                }
                return !failed;
            });
        };
        if (auto read = take(was.fd.fd, 0, was.stamp.size); !read) return sys_error(read.error());
        if (failed) return error_text(*failed);
        if (auto synced = out.sync(); !synced) return error_text(synced.error());

        std::lock_guard lock(lock_);
        OwnedFd now{::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)};
        if (now.fd < 0) return sys_error(errno_text(errno));
        const auto size = grown_by_appends(*state_, now.fd, was);
        if (!size) continue;
        if (auto read = take(now.fd, was.stamp.size, *size); !read) return sys_error(read.error());
        if (failed) return error_text(*failed);
        if (!bad.empty() && !(rules_.set_aside && rules_.set_aside(path_, bad))) {
            keep_bad = true;
            continue;
        }
        raise_rewrites(*state_);
        if (readable == 0 && kept_bad == 0) {
            // Nothing but blank lines: cut back in place, no copy to rename.
            if (::ftruncate(now.fd, 0) != 0 || ::fsync(now.fd) != 0) {
                note_write(*state_, path_, std::nullopt);
                return sys_error(errno_text(errno));
            }
        } else if (auto c = out.commit(); !c) {
            note_write(*state_, path_, std::nullopt);
            return error_text(c.error());
        }
        note_write(*state_, path_, LineCounts{readable, kept_bad}, 0);
        return readable;
    }
    return sys_error("整理期间队列一再被改动，留待下次");
}

Status LineQueue::compact_if_sparse(std::uint64_t blank_bytes) {
    if (blank_bytes == 0) return {};
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    if (ec) return {};
    if (blank_bytes < kCompactBlankBytes && blank_bytes * 2 < size && counts().readable > 0)
        return {};
    auto done = compact();
    if (!done) return fail(done.error());
    return {};
}

Status LineQueue::rewrite(std::string_view body) {
    raise_rewrites(*state_);
    auto written =
        write_file_via(path_, fs::path(path_.string() + ".tmp"), body, 0600, FileSync::Full);
    {
        std::lock_guard g(state_->mutex);
        state_->stamp.reset();
        state_->loaded = true;
        save_side(*state_, path_);
    }
    if (!written) {
        const auto& e = written.error();
        return fail(
            std::string(e.step == WriteStep::Write ? rules_.write_text : rules_.replace_text) +
            e.text);
    }
    return {};
}

// ---- at start -------------------------------------------------------------------

void LineQueue::remove_stale_temporary() {
    const fs::path tmp = fs::path(path_.string() + ".tmp");
    std::lock_guard one(compaction_);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(tmp, ec))) return;
    const auto size = fs::file_size(tmp, ec);
    if (!fs::remove(tmp, ec)) return;
    spdlog::info(fmt::runtime(rules_.tmp_removed), tmp.string(), size);
}

void LineQueue::tidy_at_start() {
    counting_.store(true);
    const auto counted = counts(true);
    counting_.store(false);
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    if (ec || size == 0 || counted.readable > 0) return;
    // Nothing readable is left (a pass killed before its compaction leaves
    // blank lines): the file goes back to empty, its unreadable lines aside.
    if (auto done = compact(); !done) spdlog::error("{}", done.error());
}

}  // namespace plenwarth::jsonl

#include "dimensioning/dim_queue.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/errno_text.hpp"
#include "base/fnv1a.hpp"
#include "base/json_io.hpp"
#include "base/jsonl_queue.hpp"
#include "base/line_scan.hpp"
#include "base/owned_fd.hpp"
#include "base/text.hpp"
#include "config/paths.hpp"

namespace plenwarth::dimensioning {

namespace fs = std::filesystem;

namespace {

// An optional member written as null when absent (read as usual).
template <class T>
struct NullWritten {
    using Inner = rec::Codec<std::optional<T>>;
    static std::string expecting() { return Inner::expecting(); }
    static rec::MaybeError read(const rec::Node& n, std::optional<T>& out,
                                const rec::DecodeCtx& ctx) {
        return Inner::read(n, out, ctx);
    }
    static rec::Node write(const std::optional<T>& v) {
        return v ? rec::Codec<T>::write(*v) : rec::Node{};
    }
};

template <class R, class T>
rec::FieldDesc<R> nullable(std::string key, std::optional<T> R::*member) {
    return rec::field<R, std::optional<T>, NullWritten<T>>(std::move(key), member);
}

}  // namespace

const rec::Schema<EvidenceJpegsB64>& EvidenceJpegsB64::schema() {
    using S = EvidenceJpegsB64;
    static const rec::Schema<S> s{
        "EvidenceJpegsB64",
        {nullable("rgb", &S::rgb), nullable("depth", &S::depth), nullable("station", &S::station)},
        /*positional=*/false};
    return s;
}

const rec::Schema<QueueEntry>& QueueEntry::schema() {
    using S = QueueEntry;
    static const rec::Schema<S> s{
        "QueueEntry",
        {rec::required("client_ref", &S::client_ref), rec::required("payload", &S::payload),
         rec::required("queued_at", &S::queued_at), rec::field("attempts", &S::attempts),
         nullable("evidence", &S::evidence)},
        /*positional=*/false};
    return s;
}

const rec::Schema<EvidenceQueueItem>& EvidenceQueueItem::schema() {
    using S = EvidenceQueueItem;
    static const rec::Schema<S> s{
        "EvidenceQueueItem",
        {rec::required("kind", &S::kind), rec::field("upload_url", &S::upload_url),
         rec::field("key", &S::key), rec::required("jpeg_b64", &S::jpeg_b64),
         rec::field("uploaded", &S::uploaded)},
        /*positional=*/false};
    return s;
}

const rec::Schema<EvidenceQueueEntry>& EvidenceQueueEntry::schema() {
    using S = EvidenceQueueEntry;
    static const rec::Schema<S> s{
        "EvidenceQueueEntry",
        {rec::required("client_ref", &S::client_ref), rec::required("queued_at", &S::queued_at),
         rec::field("expires_at_unix", &S::expires_at_unix), rec::required("items", &S::items)},
        /*positional=*/false};
    return s;
}

namespace {

// The number of lines of a file that are not blank once trimmed, read
// through a bounded buffer; 0 when it cannot be read.
std::size_t nonblank_lines(const fs::path& file) {
    OwnedFd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return 0;
    std::size_t count = 0;
    (void)scan_fd_lines(f.fd, 0, kToFileEnd, [&](const ScannedLine& line) {
        if (!trim(line.text).empty()) ++count;
        return true;
    });
    return count;
}

template <class T>
RawLoad<T> load_raw(const fs::path& file) {
    auto split = jsonl::read_split<T>(file);
    if (!split) return {};
    return {std::move(split->records), std::move(split->unreadable)};
}

fs::path deadletter_path(const fs::path& queue) {
    return sibling_path(queue, "dimensioning-deadletter.jsonl");
}

fs::path bad_path(const fs::path& queue) {
    return sibling_path(queue, "dimensioning-queue.bad.jsonl");
}

fs::path evidence_bad_path(const fs::path& evidence_queue) {
    return sibling_path(evidence_queue, "dimensioning-evidence-queue.bad.jsonl");
}

fs::path evidence_deadletter_path(const fs::path& evidence_queue) {
    return sibling_path(evidence_queue, "dimensioning-evidence-deadletter.jsonl");
}

// The two sentences of a failed rewrite of one queue.
struct QueueTexts {
    std::string_view write;
    std::string_view replace;
};
constexpr QueueTexts kMeasureTexts{"写入量方队列失败：", "替换量方队列失败："};
constexpr QueueTexts kEvidenceTexts{"写入证据队列失败：", "替换证据队列失败："};

// An appending writer of a side file (created 0600 when missing).
class AppendFile {
public:
    explicit AppendFile(const fs::path& file)
        : fd_(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)),
          open_errno_(fd_ < 0 ? errno : 0) {}
    ~AppendFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // The open failure's text; nothing when open.
    std::optional<std::string> open_error() const {
        if (fd_ >= 0) return std::nullopt;
        return errno_text(open_errno_);
    }
    // Writes all of `text`; the system's text on failure.
    Status write(std::string_view text) {
        while (!text.empty()) {
            const auto n = ::write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(n < 0 ? errno_text(errno) : "short write");
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

private:
    int fd_;
    int open_errno_;
};

Result<std::string> compact(const nlohmann::ordered_json& value) {
    try {
        return value.dump();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// Replaces `file` by `body` through "<file>.jsonl.tmp" (0600, flushed).
Status replace_queue_file(const fs::path& file, std::string_view body, const QueueTexts& texts) {
    fs::path tmp = file;
    tmp.replace_extension("jsonl.tmp");
    auto written = write_file_via(file, tmp, body, 0600, FileSync::Full);
    if (!written) {
        const auto& e = written.error();
        return fail(std::string(e.step == WriteStep::Write ? texts.write : texts.replace) + e.text);
    }
    return {};
}

// Replaces `file` by `kept` lines (unreadable lines that could not be set
// aside) followed by the entries, through "<file>.jsonl.tmp".
template <class T>
Status rewrite_file(const fs::path& file, const std::vector<T>& entries,
                    const std::vector<std::string>& kept, const QueueTexts& texts) {
    std::string body;
    for (const auto& line : kept) body.append(line).push_back('\n');
    for (const auto& e : entries) {
        auto line = compact(rec::to_json(e));
        if (!line) return fail(line.error());
        body.append(*line).push_back('\n');
    }
    return replace_queue_file(file, body, texts);
}

// The evidence queue's quarantine: one write per line, failures unlogged.
bool preserve_evidence_bad_lines(const fs::path& evidence_queue,
                                 const std::vector<std::string>& lines) {
    if (lines.empty()) return true;
    AppendFile out(evidence_bad_path(evidence_queue));
    bool stored = !out.open_error();
    for (const auto& line : lines)
        if (stored && !out.write(line + "\n")) stored = false;
    spdlog::warn("证据队列发现 {} 行损坏记录，已转存隔离文件", lines.size());
    return stored;
}

struct DeadletterTexts {
    std::string_view open;
    std::string_view write;
};

void append_deadletter(const fs::path& file, const nlohmann::ordered_json& record,
                       const DeadletterTexts& texts) {
    auto line = compact(record);
    if (!line) {
        spdlog::error("{}{}", texts.write, line.error());
        return;
    }
    AppendFile out(file);
    if (auto e = out.open_error()) {
        spdlog::error("{}{}", texts.open, *e);
        return;
    }
    if (auto w = out.write(*line + "\n"); !w) spdlog::error("{}{}", texts.write, w.error());
}

// ---- the measurement queue's cheap line check -------------------------------
//
// A queued measurement carries three pictures in Base64 (~180 KB a line), so
// counting, looking up and rewriting the queue never build the entries: each
// line is checked by the same JSON parser the record reader uses, on a copy in
// which every long string of plain printable ASCII (the pictures) is emptied,
// against the rules of QueueEntry's reader. Emptying such a string changes
// neither the line's syntax nor any value's type, so a line passes exactly
// when queue_load_raw reads it.

constexpr std::size_t kLongString = 256;

// `line` with the content of each string of at least kLongString plain
// printable ASCII bytes (no quote, backslash or control byte) left out; gives
// how many strings were emptied. Every other byte is copied unchanged.
std::size_t without_long_plain_strings(std::string_view line, std::string& out) {
    out.clear();
    std::size_t emptied = 0;
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t quote = line.find('"', i);
        if (quote == std::string_view::npos) {
            out.append(line.substr(i));
            break;
        }
        out.append(line.substr(i, quote + 1 - i));
        std::size_t j = quote + 1;
        while (j < n) {
            const auto c = static_cast<unsigned char>(line[j]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) break;
            ++j;
        }
        if (j < n && line[j] == '"' && j - (quote + 1) >= kLongString) {
            ++emptied;
            out.push_back('"');
            i = j + 1;
            continue;
        }
        // Any other string is copied to its closing quote, escapes and all.
        out.append(line.substr(quote + 1, j - (quote + 1)));
        i = j;
        while (i < n) {
            const char c = line[i];
            if (c == '\\') {
                const std::size_t len = std::min<std::size_t>(2, n - i);
                out.append(line.substr(i, len));
                i += len;
                continue;
            }
            out.push_back(c);
            ++i;
            if (c == '"') break;
        }
    }
    return emptied;
}

// The parser's events checked against QueueEntry's reader: an object with a
// string client_ref, any payload, a string queued_at, attempts an integer
// within 32 unsigned bits, evidence null or an object whose rgb, depth and
// station are strings or null; a defined key at most once; other keys and
// their values ignored. The parse runs under the record reader's own depth
// guard.
class QueueLineSax {
public:
    bool null() { return scalar(Kind::Null); }
    bool boolean(bool) { return scalar(Kind::Other); }
    bool number_integer(std::int64_t v) {
        return scalar(v >= 0 && static_cast<std::uint64_t>(v) <= UINT32_MAX ? Kind::Count
                                                                            : Kind::Other);
    }
    bool number_unsigned(std::uint64_t v) {
        return scalar(v <= UINT32_MAX ? Kind::Count : Kind::Other);
    }
    bool number_float(double, const std::string&) { return scalar(Kind::Other); }
    bool string(std::string& v) {
        if (depth_ == 1 && top_ == Top::ClientRef) client_ref = std::move(v);
        return scalar(Kind::Text);
    }
    bool start_object(std::size_t) {
        if (depth_ == 0) return enter();
        if (depth_ == 1) {
            if (top_ != Top::Payload && top_ != Top::Evidence && top_ != Top::Other) return false;
            in_evidence_ = top_ == Top::Evidence;
        } else if (in_evidence_ && depth_ == 2 && picture_) {
            return false;
        }
        return enter();
    }
    bool start_array(std::size_t) {
        if (depth_ == 0) return false;
        if (depth_ == 1 && top_ != Top::Payload && top_ != Top::Other) return false;
        if (in_evidence_ && depth_ == 2 && picture_) return false;
        return enter();
    }
    bool end_object() { return leave(); }
    bool end_array() { return leave(); }
    bool key(std::string& k) {
        if (depth_ == 1) {
            top_ = top_of(k);
            if (top_ == Top::Other) return true;
            const auto bit = 1u << static_cast<unsigned>(top_);
            if (seen_ & bit) return false;
            seen_ |= bit;
        } else if (in_evidence_ && depth_ == 2) {
            const int index = k == "rgb" ? 0 : k == "depth" ? 1 : k == "station" ? 2 : -1;
            picture_ = index >= 0;
            if (!picture_) return true;
            const auto bit = 1u << index;
            if (pictures_seen_ & bit) return false;
            pictures_seen_ |= bit;
        }
        return true;
    }
    // After a parse that succeeded: whether the required keys came.
    bool complete() const {
        constexpr unsigned required = (1u << static_cast<unsigned>(Top::ClientRef)) |
                                      (1u << static_cast<unsigned>(Top::Payload)) |
                                      (1u << static_cast<unsigned>(Top::QueuedAt));
        return (seen_ & required) == required;
    }

    std::string client_ref;

private:
    enum class Top : unsigned { ClientRef, Payload, QueuedAt, Attempts, Evidence, Other };
    enum class Kind { Null, Text, Count, Other };

    static Top top_of(std::string_view k) {
        if (k == "client_ref") return Top::ClientRef;
        if (k == "payload") return Top::Payload;
        if (k == "queued_at") return Top::QueuedAt;
        if (k == "attempts") return Top::Attempts;
        if (k == "evidence") return Top::Evidence;
        return Top::Other;
    }

    bool scalar(Kind kind) {
        if (depth_ == 0) return false;
        if (depth_ == 1) {
            switch (top_) {
                case Top::ClientRef:
                case Top::QueuedAt: return kind == Kind::Text;
                case Top::Attempts: return kind == Kind::Count;
                case Top::Evidence: return kind == Kind::Null;
                default: return true;
            }
        }
        if (in_evidence_ && depth_ == 2 && picture_)
            return kind == Kind::Text || kind == Kind::Null;
        return true;
    }
    bool enter() {
        ++depth_;
        return true;
    }
    bool leave() {
        if (--depth_ == 1) in_evidence_ = false;
        return true;
    }

    std::size_t depth_ = 0;
    Top top_ = Top::Other;
    unsigned seen_ = 0;
    bool in_evidence_ = false;
    bool picture_ = false;
    unsigned pictures_seen_ = 0;
};

// One trimmed line of the measurement queue: whether it reads as a
// QueueEntry, and then its client_ref.
struct LineCheck {
    bool readable = false;
    std::string client_ref;
};

LineCheck check_queue_line(std::string_view line, std::string& scratch) {
    const std::size_t emptied = without_long_plain_strings(line, scratch);
    QueueLineSax sax;
    if (rec::sax_parse_guarded(scratch, sax) || !sax.complete()) return {};
    // A long client_ref was emptied with the pictures: read that line whole.
    if (emptied > 0 && sax.client_ref.empty()) {
        auto whole = rec::from_json_text<QueueEntry>(line);
        return whole ? LineCheck{true, std::move(whole->client_ref)} : LineCheck{};
    }
    return {true, std::move(sax.client_ref)};
}

// The queue file opened for reading (or, with `writable`, for writing in
// place too); no descriptor and no error when it does not exist.
Result<OwnedFd> open_queue(const fs::path& queue, bool writable = false) {
    OwnedFd f{::open(queue.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW)};
    if (f.fd < 0 && errno != ENOENT) return fail(errno_text(errno));
    return f;
}

// Calls `each(line, check, raw)` for every trimmed, non-blank line of the open
// queue file from `from` to `end`, in order, through a bounded buffer; blank
// lines go to `blank(raw)`.
template <class Each, class Blank>
Status for_each_fd_line(int fd, std::uint64_t from, std::uint64_t end, Each each, Blank blank) {
    std::string scratch;
    return scan_fd_lines(fd, from, end, [&](const ScannedLine& raw) {
        const auto line = trim(raw.text);
        if (line.empty())
            blank(raw);
        else
            each(line, check_queue_line(line, scratch), raw);
        return true;
    });
}

template <class Each>
Status for_each_fd_line(int fd, std::uint64_t end, Each each) {
    return for_each_fd_line(fd, 0, end, each, [](const ScannedLine&) {});
}

// The lines of the open file `fd` up to `end`, last first, with the same
// texts, offsets and lengths as scan_fd_lines gives, until `fn` returns
// false. Memory stays at about the longest line: so that the entry just
// appended is found without reading the backlog before it.
Status scan_fd_lines_back(int fd, std::uint64_t end,
                          const std::function<bool(const ScannedLine&)>& fn) {
    constexpr std::size_t kChunk = 64 * 1024;
    std::string buf;  // the bytes [base, base + buf.size()) not given out yet
    std::uint64_t base = end;
    auto read_before = [&](std::size_t want) -> Status {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(want, base));
        std::string chunk(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r =
                ::pread(fd, chunk.data() + got, n - got, static_cast<off_t>(base - n + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(errno_text(errno));
            if (r == 0) return fail(errno_text(EIO));
            got += static_cast<std::size_t>(r);
        }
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

// ---- counts kept beside the queue file ---------------------------------------
//
// Counting a queue of thousands of entries means reading gigabytes, so the
// counts of the file as last seen are kept per path and trusted while the
// file is unchanged: same device, inode, size, change and modification times,
// and the same last 64 KiB (which catches a file rewritten in place within
// one tick of the file system's clock). The station's own writers bring the
// counts up to date as they write; any other change of the file makes the
// next count read it again.

constexpr std::size_t kStampTail = 64 * 1024;

// Blank lines worth a compaction whatever the file's size.
constexpr std::uint64_t kCompactBlankBytes = 64ull * 1024 * 1024;

struct FileStamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t tail = 0;

    bool operator==(const FileStamp&) const = default;
};

// The digest of the last kStampTail bytes before `size` of the open file.
std::optional<std::uint64_t> tail_digest(int fd, std::uint64_t size) {
    const std::uint64_t from = size > kStampTail ? size - kStampTail : 0;
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    std::size_t got = 0;
    while (got < tail.size()) {
        const ssize_t n =
            ::pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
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

struct LineCounts {
    std::size_t readable = 0;
    std::size_t unreadable = 0;
};

struct KeptCounts {
    FileStamp stamp;
    LineCounts counts;
};

// The kept counts of every queue path; each entry is read and written only
// under that queue's lock (the map's own mutex guards its shape).
class CountBook {
public:
    std::optional<LineCounts> get(const fs::path& queue, const FileStamp& now) {
        std::lock_guard lock(mutex_);
        auto it = kept_.find(queue.lexically_normal());
        if (it == kept_.end() || it->second.stamp != now) return std::nullopt;
        return it->second.counts;
    }
    void put(const fs::path& queue, const FileStamp& stamp, LineCounts counts) {
        std::lock_guard lock(mutex_);
        kept_[queue.lexically_normal()] = {stamp, counts};
    }
    void forget(const fs::path& queue) {
        std::lock_guard lock(mutex_);
        kept_.erase(queue.lexically_normal());
    }

private:
    std::mutex mutex_;
    std::map<fs::path, KeptCounts> kept_;
};

CountBook& count_book() {
    static CountBook book;
    return book;
}

// After a write of the station's own that turned the counts `before` (of the
// file with stamp `was`) into `after`: keeps the new counts when the old ones
// were in force, forgets them otherwise. The caller holds the queue's lock.
void note_write(const fs::path& queue, const std::optional<FileStamp>& was, LineCounts after) {
    auto& book = count_book();
    const auto now = stamp_of(queue);
    if (!now || !was) return book.forget(queue);
    book.put(queue, *now, after);
}

// The counts as kept for the file as it stands, when there are any. The
// caller holds the queue's lock.
std::optional<LineCounts> kept_counts(const fs::path& queue, const std::optional<FileStamp>& now) {
    if (!now) return std::nullopt;
    return count_book().get(queue, *now);
}

// ---- reading without the lock ------------------------------------------------
//
// Whole-file work on the measurement queue (a cold count, a compaction, a
// lookup) opens the file under the lock, reads it without, and locks again
// only to check that nothing but appends came meanwhile and to take those
// in. Appends only grow the file; the station's other changes are noted
// here under the queue's lock: each line blanked in place (with its offset,
// so that a count can take out the lines it counted before they were
// blanked) and each compaction or rewrite (after which a reader starts over).

class EditBook {
public:
    struct Mark {
        std::uint64_t rewrites = 0;
        std::uint64_t blanks = 0;
        bool operator==(const Mark&) const = default;
    };
    Mark get(const fs::path& queue) {
        std::lock_guard lock(mutex_);
        const Book& b = books_[queue.lexically_normal()];
        return {b.rewrites, b.blanks};
    }
    void raise(const fs::path& queue) {
        std::lock_guard lock(mutex_);
        Book& b = books_[queue.lexically_normal()];
        ++b.rewrites;
        b.first = b.blanks;
        b.offsets.clear();
    }
    void note_blank(const fs::path& queue, std::uint64_t offset) {
        std::lock_guard lock(mutex_);
        Book& b = books_[queue.lexically_normal()];
        ++b.blanks;
        b.offsets.push_back(offset);
    }
    // The offsets of the lines blanked since `mark`; nothing when the file
    // was compacted or rewritten since.
    std::optional<std::vector<std::uint64_t>> blanks_since(const fs::path& queue, Mark mark) {
        std::lock_guard lock(mutex_);
        const Book& b = books_[queue.lexically_normal()];
        if (b.rewrites != mark.rewrites || mark.blanks < b.first) return std::nullopt;
        return std::vector<std::uint64_t>(
            b.offsets.begin() + static_cast<std::ptrdiff_t>(mark.blanks - b.first),
            b.offsets.end());
    }

private:
    struct Book {
        std::uint64_t rewrites = 0;
        std::uint64_t blanks = 0;
        std::uint64_t first = 0;             // the number of the first blank in `offsets`
        std::vector<std::uint64_t> offsets;  // since the last compaction or rewrite
    };
    std::mutex mutex_;
    std::map<fs::path, Book> books_;
};

EditBook& edit_book() {
    static EditBook book;
    return book;
}

fs::path queue_tmp_path(const fs::path& queue) {
    fs::path tmp = queue;
    tmp.replace_extension("jsonl.tmp");
    return tmp;
}

// One compaction of a queue at a time (they share its temporary file).
std::mutex& compaction_lock(const fs::path& queue) {
    return jsonl::file_lock(queue_tmp_path(queue));
}

// One cold count of a queue at a time: the others wait for its result.
std::mutex& cold_count_lock(const fs::path& queue) {
    return jsonl::file_lock(sibling_path(queue, queue.filename().string() + ".count"));
}

// The queue file opened under the lock, with its stamp and edit number then.
struct OpenedQueue {
    OwnedFd fd;
    FileStamp stamp;
    EditBook::Mark edits;
};

// The size of the file open as `fd` when it is the one stamped `was`, grown
// since only by appends: the same device and inode, no compaction or rewrite,
// a size no smaller and the same last 64 KiB before the old end. With
// `blanked`, lines blanked meanwhile are allowed too and their offsets go
// there (the last 64 KiB then go unchecked); without, none is. The caller
// holds the queue's lock.
std::optional<std::uint64_t> grown_by_appends(const fs::path& queue, int fd, const OpenedQueue& was,
                                              std::vector<std::uint64_t>* blanked = nullptr) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (static_cast<std::uint64_t>(st.st_dev) != was.stamp.dev ||
        static_cast<std::uint64_t>(st.st_ino) != was.stamp.ino || size < was.stamp.size)
        return std::nullopt;
    if (!blanked) {
        if (edit_book().get(queue) != was.edits) return std::nullopt;
    } else {
        auto since = edit_book().blanks_since(queue, was.edits);
        if (!since) return std::nullopt;
        *blanked = std::move(*since);
        if (!blanked->empty()) return size;
    }
    if (tail_digest(fd, was.stamp.size) != was.stamp.tail) return std::nullopt;
    return size;
}

// Counts the lines from `from` to `end`; with `readable_at`, notes the
// offsets of the readable ones (in file order).
Status count_lines(int fd, std::uint64_t from, std::uint64_t end, LineCounts& counts,
                   std::vector<std::uint64_t>* readable_at = nullptr) {
    return for_each_fd_line(
        fd, from, end,
        [&](std::string_view, const LineCheck& check, const ScannedLine& raw) {
            ++(check.readable ? counts.readable : counts.unreadable);
            if (check.readable && readable_at) readable_at->push_back(raw.offset);
        },
        [](const ScannedLine&) {});
}

// The counts of the queue file: from the book when the file is as last seen,
// else read without the lock and kept when only appends and blanks came
// meanwhile (the appended lines counted under the lock, the lines counted
// as readable and blanked since taken out). Never called with the lock held.
LineCounts queue_counts(const fs::path& queue) {
    std::unique_lock<std::mutex> gate;
    LineCounts counts;
    for (int round = 0; round < 4; ++round) {
        OpenedQueue was;
        {
            std::lock_guard lock(queue_lock(queue));
            auto f = open_queue(queue);
            if (!f || f->fd < 0) return {};
            auto stamp = stamp_of(f->fd);
            if (!stamp) return {};
            if (auto kept = count_book().get(queue, *stamp)) return *kept;
            was.stamp = *stamp;
            was.edits = edit_book().get(queue);
            std::swap(was.fd.fd, f->fd);
        }
        if (!gate.owns_lock()) {
            // Another call may be counting this file: wait for it, then look again.
            gate = std::unique_lock(cold_count_lock(queue));
            continue;
        }
        counts = {};
        std::vector<std::uint64_t> readable_at;
        if (!count_lines(was.fd.fd, 0, was.stamp.size, counts, &readable_at)) return {};
        std::lock_guard lock(queue_lock(queue));
        auto now = open_queue(queue);
        if (!now || now->fd < 0) return {};
        std::vector<std::uint64_t> blanked;
        const auto size = grown_by_appends(queue, now->fd, was, &blanked);
        if (!size) continue;
        for (const auto offset : blanked)
            if (std::binary_search(readable_at.begin(), readable_at.end(), offset) &&
                counts.readable > 0)
                --counts.readable;
        if (!count_lines(now->fd, was.stamp.size, *size, counts)) return {};
        if (auto stamp = stamp_of(now->fd)) count_book().put(queue, *stamp, counts);
        return counts;
    }
    return counts;  // the file kept changing: this count is not kept
}

// A queue file opened under its lock, and its size then (no file: fd -1).
struct QueueSnapshot {
    OwnedFd fd;
    std::uint64_t end = 0;
};

// Opens the queue under `lock` and notes its size, for reading without it.
Result<QueueSnapshot> open_snapshot(const fs::path& queue, std::mutex& lock) {
    QueueSnapshot snap;
    std::lock_guard held(lock);
    auto opened = open_queue(queue);
    if (!opened) return fail(opened.error());
    if (opened->fd < 0) return snap;
    struct stat st {};
    if (::fstat(opened->fd, &st) != 0) return fail(errno_text(errno));
    snap.end = static_cast<std::uint64_t>(st.st_size);
    std::swap(snap.fd.fd, opened->fd);
    return snap;
}

// Where the scanned line `raw` stands in the file `st` describes.
QueuedLineAt line_at(const struct stat& st, const ScannedLine& raw) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            raw.offset, raw.length, fnv1a64(raw.text)};
}

// Blanks a line through `blank` and keeps the queue's counts, one readable
// entry fewer, when they were kept for the file as it stood; else forgets
// them. The caller holds the queue's lock.
template <class Blank>
Status blank_counted(const fs::path& queue, int fd, Blank blank) {
    const auto was = stamp_of(fd);
    const auto before = kept_counts(queue, was);
    if (auto blanked = blank(); !blanked) return blanked;
    if (before && before->readable > 0)
        note_write(queue, was, {before->readable - 1, before->unreadable});
    else
        count_book().forget(queue);
    return {};
}

// A failed step of a rewrite of a queue, in that queue's sentences.
auto write_error(const WriteError& e, const QueueTexts& texts) {
    return fail(std::string(e.step == WriteStep::Write ? texts.write : texts.replace) + e.text);
}

// Appends `line` and its LF to `out`; the first failure goes to `failed`.
void put_line(ReplaceVia& out, std::string_view line, std::optional<WriteError>& failed) {
    auto w = out.append(line);
    if (w) w = out.append("\n");
    if (!w && !failed) failed = w.error();
}

// Whether the open file still holds the line at `at` as it was read (its
// LF, or the end, after it); `bytes` gets the line's bytes. The caller
// holds the queue's lock.
bool line_is_there(int fd, const QueuedLineAt& at, std::string& bytes) {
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
bool same_line_there(int fd, const QueuedLineAt& at, std::string& bytes) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == at.dev &&
           static_cast<std::uint64_t>(st.st_ino) == at.ino &&
           static_cast<std::uint64_t>(st.st_size) >= at.offset + at.length &&
           line_is_there(fd, at, bytes);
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

// Blanks the line at `at` (its bytes as read: `bytes`) in place: first its
// first byte that is not white space, flushed, so that a power cut in what
// follows leaves a line that no longer reads as a record (spaces inside a
// picture would keep it one); then spaces over the rest, flushed: a blank
// line, which every reader skips and the next compaction leaves out. The
// caller holds the queue's lock.
Status blank_line(const fs::path& queue, int fd, const QueuedLineAt& at, std::string_view bytes) {
    edit_book().note_blank(queue, at.offset);
    const std::string_view text = trim(bytes);
    const std::size_t first =
        text.empty() ? 0 : static_cast<std::size_t>(text.data() - bytes.data());
    auto failed = [&](const std::string& why) {
        count_book().forget(queue);
        return fail(std::string(kMeasureTexts.write) + why);
    };
    if (!text.empty()) {
        if (auto w = pwrite_all(fd, " ", at.offset + first); !w) return failed(w.error());
        if (::fdatasync(fd) != 0) return failed(errno_text(errno));
    }
    const std::string blank(bytes.size(), ' ');
    if (auto w = pwrite_all(fd, blank, at.offset); !w) return failed(w.error());
    if (::fdatasync(fd) != 0) return failed(errno_text(errno));
    return {};
}

// Where the first readable entry with that client_ref stands, read without
// the lock (the file opened under it); nothing when there is none.
Result<std::optional<QueuedEntry>> locate_entry(const fs::path& queue,
                                                const std::string& client_ref) {
    auto snap = open_snapshot(queue, queue_lock(queue));
    if (!snap) return fail(std::string(kMeasureTexts.write) + snap.error());
    if (snap->fd.fd < 0) return std::optional<QueuedEntry>{};
    struct stat st {};
    if (::fstat(snap->fd.fd, &st) != 0)
        return fail(std::string(kMeasureTexts.write) + errno_text(errno));
    std::optional<QueuedEntry> found;
    std::string scratch;
    auto read = scan_fd_lines(snap->fd.fd, 0, snap->end, [&](const ScannedLine& raw) {
        const auto line = trim(raw.text);
        if (line.empty()) return true;
        const auto check = check_queue_line(line, scratch);
        if (!check.readable || check.client_ref != client_ref) return true;
        auto entry = rec::from_json_text<QueueEntry>(line);
        if (!entry) return true;
        found = QueuedEntry{std::move(*entry), line_at(st, raw)};
        return false;
    });
    if (!read) return fail(std::string(kMeasureTexts.write) + read.error());
    return found;
}

// What a compaction does with a readable line: true leaves it out.
using DropLine = std::function<bool(const LineCheck&)>;

// Streams the queue, as it stands when the call begins, into
// "<queue>.jsonl.tmp" without the lock: blank lines and the lines `drop`
// takes are left out, the others copied as they are, the unreadable ones
// collected. Then, under the lock: the lines appended meanwhile go the same
// way, the unreadable ones are set aside, and the temporary file is renamed
// over the queue (or, when nothing is left, the queue is cut back to empty).
// Changes other than appends meanwhile make it start over (a few times at
// most). When the unreadable lines cannot be set aside, they stay in the
// file where they were. Gives the number of readable entries left.
Result<std::size_t> measure_compact(const fs::path& queue, const DropLine& drop) {
    const fs::path tmp = queue_tmp_path(queue);
    std::lock_guard one(compaction_lock(queue));
    auto error_text = [](const WriteError& e) { return write_error(e, kMeasureTexts); };
    bool keep_bad = false;
    for (int round = 0; round < 4; ++round) {
        OpenedQueue was;
        {
            std::lock_guard lock(queue_lock(queue));
            auto f = open_queue(queue);
            if (!f) return fail(std::string(kMeasureTexts.write) + f.error());
            if (f->fd < 0) return std::size_t{0};
            auto stamp = stamp_of(f->fd);
            if (!stamp) return fail(std::string(kMeasureTexts.write) + errno_text(EIO));
            was.stamp = *stamp;
            was.edits = edit_book().get(queue);
            std::swap(was.fd.fd, f->fd);
        }
        ReplaceVia out(queue, tmp);
        std::optional<WriteError> failed;
        std::size_t readable = 0;
        std::size_t kept_bad = 0;
        std::vector<std::string> bad;
        auto put = [&](std::string_view line) { put_line(out, line, failed); };
        auto take = [&](int fd, std::uint64_t from, std::uint64_t end) {
            return for_each_fd_line(
                fd, from, end,
                [&](std::string_view line, const LineCheck& check, const ScannedLine&) {
                    if (failed) return;
                    if (!check.readable) {
                        if (keep_bad) {
                            ++kept_bad;
                            put(line);
                        } else {
                            bad.emplace_back(line);
                        }
                        return;
                    }
                    if (drop(check)) return;
                    ++readable;
                    put(line);
                },
                [](const ScannedLine&) {});
        };
        if (auto read = take(was.fd.fd, 0, was.stamp.size); !read)
            return fail(std::string(kMeasureTexts.write) + read.error());
        if (failed) return error_text(*failed);
        if (auto synced = out.sync(); !synced) return error_text(synced.error());

        std::lock_guard lock(queue_lock(queue));
        OwnedFd now{::open(queue.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)};
        if (now.fd < 0) return fail(std::string(kMeasureTexts.write) + errno_text(errno));
        const auto size = grown_by_appends(queue, now.fd, was);
        if (!size) continue;
        if (auto read = take(now.fd, was.stamp.size, *size); !read)
            return fail(std::string(kMeasureTexts.write) + read.error());
        if (failed) return error_text(*failed);
        if (!bad.empty() && !preserve_bad_lines(queue, bad)) {
            keep_bad = true;
            continue;
        }
        edit_book().raise(queue);
        if (readable == 0 && kept_bad == 0) {
            // Nothing but blank lines: cut back in place, no copy to rename.
            if (::ftruncate(now.fd, 0) != 0 || ::fsync(now.fd) != 0) {
                count_book().forget(queue);
                return fail(std::string(kMeasureTexts.write) + errno_text(errno));
            }
        } else if (auto c = out.commit(); !c) {
            count_book().forget(queue);
            return error_text(c.error());
        }
        note_write(queue, FileStamp{}, {readable, kept_bad});
        return readable;
    }
    return fail(std::string(kMeasureTexts.write) + "整理期间队列一再被改动，留待下次");
}

// Appends `line` and its LF to the file with one O_APPEND write (an LF first
// when the file's last byte is not one, so a line torn by a crash never
// swallows this one), then flushes it to disk; a new file is created 0600 and
// its folder flushed too. A failed write is cut back off the file. The
// caller holds the file's lock.
Status append_line_synced(const fs::path& file, std::string line) {
    OwnedFd f{::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (f.fd < 0) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(errno_text(errno));
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(f.fd, &last, 1, st.st_size - 1) != 1) return fail(errno_text(errno));
        if (last != '\n') line.insert(0, 1, '\n');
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
    return {};
}

// ---- the evidence queue's lines ----------------------------------------------
//
// An evidence entry carries its pictures in Base64 too, so the evidence queue
// is kept as the measurement queue is: an append adds one line, a count reads
// the lines through the bounded buffer (and is kept beside the file), a flush
// pass streams the entries and blanks the line of each one it settles, and
// only a compaction copies the file, streaming.

// Whether a trimmed line reads as an EvidenceQueueEntry: the record reader
// on a copy with its long plain strings (the pictures) emptied, which reads
// exactly when the line does (no member of the record checks a text's
// content), at the cost of a few short strings.
bool evidence_line_readable(std::string_view line, std::string& scratch) {
    (void)without_long_plain_strings(line, scratch);
    return rec::from_json_text<EvidenceQueueEntry>(scratch).has_value();
}

// The counts of the lines of the open file from `from` to `end`.
Result<LineCounts> count_evidence_lines(int fd, std::uint64_t from, std::uint64_t end) {
    LineCounts counts;
    std::string scratch;
    auto read = scan_fd_lines(fd, from, end, [&](const ScannedLine& raw) {
        const auto line = trim(raw.text);
        if (!line.empty())
            ++(evidence_line_readable(line, scratch) ? counts.readable : counts.unreadable);
        return true;
    });
    if (!read) return fail(read.error());
    return counts;
}

// Writes spaces over `length` bytes at `offset`; the system's text on failure.
Status write_spaces(int fd, std::uint64_t offset, std::uint64_t length) {
    return pwrite_all(fd, std::string(static_cast<std::size_t>(length), ' '), offset);
}

// Blanks the line `at` of the open file: first its opening byte, flushed to
// disk, which leaves a line no reader takes for an entry, then the rest,
// flushed. A power cut between the two leaves an unreadable line (set aside
// by the next compaction), never an entry with spaces inside a picture.
Status blank_line(int fd, const QueuedLineAt& at) {
    if (at.length == 0) return {};
    if (auto first = write_spaces(fd, at.offset, 1); !first) return first;
    if (::fdatasync(fd) != 0) return fail(errno_text(errno));
    if (auto rest = write_spaces(fd, at.offset + 1, at.length - 1); !rest) return rest;
    if (::fdatasync(fd) != 0) return fail(errno_text(errno));
    return {};
}

Status evidence_write_error(const WriteError& e) { return write_error(e, kEvidenceTexts); }

// Copies the evidence queue into "<queue>.jsonl.tmp" without its blank lines
// and without the lines `drop` names, sets the unreadable ones aside in the
// quarantine file, and renames the copy over the queue. With `unlocked`, the
// lines present when it begins are copied without the lock, which is taken
// again to copy the lines appended meanwhile and rename; a queue file
// replaced meanwhile is left as it is (the copy is thrown away). Otherwise
// the lock is held throughout. Unreadable lines that cannot be set aside stay
// in the copy, first; lines appended meanwhile are copied as they are.
template <class Drop>
Status evidence_rewrite_cycle(const fs::path& file, bool unlocked, Drop drop) {
    std::unique_lock lock(evidence_queue_lock(file));
    auto f = open_queue(file);
    if (!f) return fail(std::string(kEvidenceTexts.write) + f.error());
    if (f->fd < 0) return {};
    struct stat at_start {};
    if (::fstat(f->fd, &at_start) != 0)
        return fail(std::string(kEvidenceTexts.write) + errno_text(errno));
    const auto end = static_cast<std::uint64_t>(at_start.st_size);
    if (unlocked) lock.unlock();

    fs::path tmp = file;
    tmp.replace_extension("jsonl.tmp");
    std::vector<std::string> unreadable;
    std::vector<std::string> kept;
    LineCounts counts;
    bool collected = false;
    std::string scratch;
    // Writes `kept`, then the readable lines up to `end` that `drop` spares.
    auto write_head = [&](ReplaceVia& out) -> std::expected<void, WriteError> {
        std::optional<WriteError> failed;
        counts = {};
        auto put = [&](std::string_view line) { put_line(out, line, failed); };
        for (const auto& line : kept) {
            put(line);
            ++counts.unreadable;
        }
        auto read = scan_fd_lines(f->fd, 0, end, [&](const ScannedLine& raw) {
            const auto line = trim(raw.text);
            if (line.empty()) return true;
            if (!evidence_line_readable(line, scratch)) {
                if (!collected) unreadable.emplace_back(line);
                return true;
            }
            if (drop(raw)) return true;
            ++counts.readable;
            put(line);
            return !failed;
        });
        collected = true;
        if (!read) return std::unexpected(WriteError{WriteStep::Write, read.error()});
        if (failed) return std::unexpected(*failed);
        return {};
    };

    std::optional<ReplaceVia> out;
    out.emplace(file, tmp);
    if (auto w = write_head(*out); !w) return evidence_write_error(w.error());
    if (unlocked) {
        lock.lock();
        // Reopened: the file the lines were read from must still be the queue.
        auto now = open_queue(file);
        struct stat st {};
        if (!now || now->fd < 0 || ::fstat(now->fd, &st) != 0 || st.st_dev != at_start.st_dev ||
            st.st_ino != at_start.st_ino || static_cast<std::uint64_t>(st.st_size) < end)
            return {};
    }
    if (!unreadable.empty() && !preserve_evidence_bad_lines(file, unreadable)) {
        kept = std::move(unreadable);
        out.reset();
        out.emplace(file, tmp);
        if (auto w = write_head(*out); !w) return evidence_write_error(w.error());
    }
    // The lines appended since the copy began, as they are.
    if (unlocked) {
        std::optional<WriteError> failed;
        auto read = scan_fd_lines(f->fd, end, kToFileEnd, [&](const ScannedLine& raw) {
            const auto line = trim(raw.text);
            if (line.empty()) return true;
            ++(evidence_line_readable(line, scratch) ? counts.readable : counts.unreadable);
            auto w = out->append(line);
            if (w) w = out->append("\n");
            if (!w) failed = w.error();
            return w.has_value();
        });
        if (!read) return fail(std::string(kEvidenceTexts.write) + read.error());
        if (failed) return evidence_write_error(*failed);
    }
    if (auto c = out->commit(); !c) {
        count_book().forget(file);
        return evidence_write_error(c.error());
    }
    note_write(file, FileStamp{}, counts);
    return {};
}

}  // namespace

fs::path queue_path() { return sibling_path(config_path(), "dimensioning-queue.jsonl"); }

fs::path evidence_queue_path() {
    return sibling_path(queue_path(), "dimensioning-evidence-queue.jsonl");
}

fs::path sibling_path(const fs::path& path, const std::string& name) {
    return path.parent_path() / name;
}

std::mutex& queue_lock(const fs::path& queue) { return jsonl::file_lock(queue); }

std::mutex& evidence_queue_lock(const fs::path& evidence_queue) {
    return jsonl::file_lock(evidence_queue);
}

RawLoad<QueueEntry> queue_load_raw(const fs::path& queue) { return load_raw<QueueEntry>(queue); }

RawLoad<EvidenceQueueEntry> evidence_queue_load_raw(const fs::path& evidence_queue) {
    return load_raw<EvidenceQueueEntry>(evidence_queue);
}

std::vector<QueueEntry> queue_load(const fs::path& queue) {
    std::lock_guard lock(queue_lock(queue));
    return queue_load_raw(queue).entries;
}

std::size_t queue_count(const fs::path& queue) { return queue_counts(queue).readable; }

std::optional<QueueEntry> queue_find(const fs::path& queue, const std::string& client_ref) {
    // The lookup reads from the end without the lock; the line it finds is
    // read again under the lock, so that a line blanked meanwhile is never
    // taken for a record.
    for (int round = 0; round < 3; ++round) {
        OwnedFd f;
        std::uint64_t end = 0;
        {
            std::lock_guard lock(queue_lock(queue));
            auto opened = open_queue(queue);
            if (!opened || opened->fd < 0) return std::nullopt;
            struct stat st {};
            if (::fstat(opened->fd, &st) != 0) return std::nullopt;
            end = static_cast<std::uint64_t>(st.st_size);
            std::swap(f.fd, opened->fd);
        }
        std::optional<QueueEntry> found;
        QueuedLineAt at;
        std::string scratch;
        (void)scan_fd_lines_back(f.fd, end, [&](const ScannedLine& raw) {
            const auto line = trim(raw.text);
            if (line.empty()) return true;
            const auto check = check_queue_line(line, scratch);
            if (!check.readable || check.client_ref != client_ref) return true;
            auto whole = rec::from_json_text<QueueEntry>(line);
            if (!whole) return true;
            found = std::move(*whole);
            at = {0, 0, raw.offset, raw.length, fnv1a64(raw.text)};
            return false;
        });
        if (!found) return std::nullopt;
        std::lock_guard lock(queue_lock(queue));
        std::string bytes;
        if (line_is_there(f.fd, at, bytes)) return found;
    }
    return std::nullopt;
}

Status queue_stream(const fs::path& queue, const std::function<bool(QueuedEntry&&)>& each) {
    QueueStreamSeen seen;
    return queue_stream(queue, each, seen);
}

Status queue_stream(const fs::path& queue, const std::function<bool(QueuedEntry&&)>& each,
                    QueueStreamSeen& seen) {
    auto snap = open_snapshot(queue, queue_lock(queue));
    if (!snap) return fail(snap.error());
    if (snap->fd.fd < 0) return {};
    struct stat st {};
    if (::fstat(snap->fd.fd, &st) != 0) return fail(errno_text(errno));
    bool go = true;
    return scan_fd_lines(snap->fd.fd, 0, snap->end, [&](const ScannedLine& raw) {
        const auto line = trim(raw.text);
        if (line.empty()) {
            seen.blank_bytes += raw.length + 1;
            return true;
        }
        auto entry = rec::from_json_text<QueueEntry>(line);
        if (!entry) {
            ++seen.unreadable;
            return true;
        }
        QueuedEntry queued{std::move(*entry), line_at(st, raw)};
        go = each(std::move(queued));
        return go;
    });
}

Status queue_take_line(const fs::path& queue, const QueuedEntry& queued) {
    const QueuedLineAt& at = queued.at;
    {
        std::lock_guard lock(queue_lock(queue));
        auto f = open_queue(queue, true);
        if (!f) return fail(std::string(kMeasureTexts.write) + f.error());
        std::string bytes;
        if (same_line_there(f->fd, at, bytes))
            return blank_counted(queue, f->fd, [&] { return blank_line(queue, f->fd, at, bytes); });
    }
    // The file was compacted since it was read: removed by its client_ref.
    auto removed = queue_remove_refs(queue, {queued.entry.client_ref});
    if (!removed) return fail(removed.error());
    return {};
}

Status queue_bump_line(const fs::path& queue, const QueuedEntry& queued) {
    QueueEntry bumped = queued.entry;
    // The count is an unsigned 32-bit field; it stops at its top.
    if (bumped.attempts < UINT32_MAX) ++bumped.attempts;
    auto text = compact(rec::to_json(bumped));
    if (!text) return fail(text.error());
    QueuedLineAt at = queued.at;
    for (int round = 0; round < 3; ++round) {
        {
            std::lock_guard lock(queue_lock(queue));
            auto f = open_queue(queue, true);
            if (!f) return fail(std::string(kMeasureTexts.write) + f.error());
            std::string bytes;
            if (same_line_there(f->fd, at, bytes)) {
                const auto was = stamp_of(f->fd);
                const auto before = kept_counts(queue, was);
                // The new line first: a kill between the two writes leaves
                // the entry twice, never not at all.
                if (auto appended = append_line_synced(queue, *text); !appended) {
                    count_book().forget(queue);
                    return fail(std::string(kMeasureTexts.write) + appended.error());
                }
                if (auto blanked = blank_line(queue, f->fd, at, bytes); !blanked) return blanked;
                if (before)
                    note_write(queue, was, *before);
                else
                    count_book().forget(queue);
                return {};
            }
        }
        // The file was compacted since the line was read: look it up again.
        auto found = locate_entry(queue, queued.entry.client_ref);
        if (!found) return fail(found.error());
        if (!*found) return {};
        at = (*found)->at;
    }
    return fail(std::string(kMeasureTexts.write) + "整理期间队列一再被改动，留待下次");
}

Status queue_compact(const fs::path& queue) {
    auto done = measure_compact(queue, [](const LineCheck&) { return false; });
    if (!done) return fail(done.error());
    return {};
}

Status queue_compact_if_sparse(const fs::path& queue, std::uint64_t blank_bytes) {
    if (blank_bytes == 0) return {};
    std::error_code ec;
    const auto size = fs::file_size(queue, ec);
    if (ec) return {};
    if (blank_bytes < kCompactBlankBytes && blank_bytes * 2 < size &&
        queue_counts(queue).readable > 0)
        return {};
    return queue_compact(queue);
}

void queue_remove_stale_temporary(const fs::path& queue) {
    const fs::path tmp = queue_tmp_path(queue);
    std::lock_guard one(compaction_lock(queue));
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(tmp, ec))) return;
    const auto size = fs::file_size(tmp, ec);
    if (!fs::remove(tmp, ec)) return;
    spdlog::info("已删除上次中断的量方队列整理临时文件 {}（{} 字节）", tmp.string(), size);
}

void queue_settle_at_start(const fs::path& queue) {
    const auto counts = queue_counts(queue);
    std::error_code ec;
    const auto size = fs::file_size(queue, ec);
    if (ec || size == 0 || counts.readable > 0) return;
    // Nothing readable is left (a pass killed before its compaction leaves
    // blank lines): the file goes back to empty, its unreadable lines aside.
    if (auto done = queue_compact(queue); !done)
        spdlog::error("量方补传后队列写回失败：{}", done.error());
}

std::size_t evidence_queue_count(const fs::path& evidence_queue) {
    OwnedFd f;
    std::optional<FileStamp> stamp;
    {
        std::lock_guard lock(evidence_queue_lock(evidence_queue));
        auto opened = open_queue(evidence_queue);
        if (!opened || opened->fd < 0) return 0;
        stamp = stamp_of(opened->fd);
        if (auto kept = kept_counts(evidence_queue, stamp)) return kept->readable;
        std::swap(f.fd, opened->fd);
    }
    // Read without the lock, up to the size the stamp saw; the counts are
    // kept only when the file is still as stamped.
    auto counts = count_evidence_lines(f.fd, 0, stamp ? stamp->size : kToFileEnd);
    if (!counts) return 0;
    if (stamp) {
        std::lock_guard lock(evidence_queue_lock(evidence_queue));
        if (stamp_of(evidence_queue) == stamp) count_book().put(evidence_queue, *stamp, *counts);
    }
    return counts->readable;
}

Status evidence_queue_stream(const fs::path& evidence_queue,
                             const std::function<bool(QueuedEvidence&&)>& each,
                             StreamedSpan* span) {
    auto snap = open_snapshot(evidence_queue, evidence_queue_lock(evidence_queue));
    if (!snap) return fail(snap.error());
    if (snap->fd.fd < 0) return {};
    if (span) *span = StreamedSpan{snap->end, 0};
    struct stat st {};
    if (::fstat(snap->fd.fd, &st) != 0) return fail(errno_text(errno));
    return scan_fd_lines(snap->fd.fd, 0, snap->end, [&](const ScannedLine& raw) {
        const auto line = trim(raw.text);
        if (line.empty()) {
            if (span) span->blank += raw.length + 1;
            return true;
        }
        auto entry = rec::from_json_text<EvidenceQueueEntry>(line);
        if (!entry) return true;
        return each(QueuedEvidence{std::move(*entry), line_at(st, raw)});
    });
}

Status evidence_queue_take_line(const fs::path& evidence_queue, const QueuedLineAt& at) {
    {
        std::lock_guard lock(evidence_queue_lock(evidence_queue));
        auto f = open_queue(evidence_queue, true);
        if (!f) return fail(std::string(kEvidenceTexts.write) + f.error());
        std::string bytes;
        if (same_line_there(f->fd, at, bytes))
            return blank_counted(evidence_queue, f->fd, [&]() -> Status {
                if (auto blanked = blank_line(f->fd, at); !blanked) {
                    count_book().forget(evidence_queue);
                    return fail(std::string(kEvidenceTexts.write) + blanked.error());
                }
                return {};
            });
    }
    // The file was replaced since it was read: a copy without that line.
    return evidence_rewrite_cycle(evidence_queue, false, [&](const ScannedLine& raw) {
        return raw.length == at.length && fnv1a64(raw.text) == at.digest;
    });
}

Status evidence_queue_replace_line(const fs::path& evidence_queue, const QueuedLineAt& at,
                                   const EvidenceQueueEntry& entry) {
    if (auto appended = evidence_queue_append(evidence_queue, entry); !appended) return appended;
    return evidence_queue_take_line(evidence_queue, at);
}

Status evidence_queue_compact(const fs::path& evidence_queue) {
    return evidence_rewrite_cycle(evidence_queue, true, [](const ScannedLine&) { return false; });
}

std::size_t queue_bad_count(const fs::path& queue) {
    return queue_counts(queue).unreadable + nonblank_lines(bad_path(queue));
}

std::size_t deadletter_count(const fs::path& queue) {
    return nonblank_lines(deadletter_path(queue));
}

std::optional<std::string> deadletter_first_reason(const fs::path& queue) {
    OwnedFd f{::open(deadletter_path(queue).c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::nullopt;
    std::optional<std::string> reason;
    (void)scan_fd_lines(f.fd, 0, kToFileEnd, [&](const ScannedLine& first) {
        const auto value = rec::parse_json_or_discarded(first.text);
        if (!value.is_object()) return false;
        auto it = value.find("reason");
        if (it != value.end() && it->is_string()) reason = it->get<std::string>();
        return false;
    });
    return reason;
}

Status queue_rewrite(const fs::path& queue, const std::vector<QueueEntry>& entries) {
    count_book().forget(queue);
    edit_book().raise(queue);
    return rewrite_file(queue, entries, {}, kMeasureTexts);
}

bool preserve_bad_lines(const fs::path& queue, const std::vector<std::string>& lines) {
    if (lines.empty()) return true;
    std::string text;
    for (const auto& line : lines) text.append(line).push_back('\n');
    const auto file = bad_path(queue);
    bool stored = false;
    AppendFile out(file);
    if (auto e = out.open_error())
        spdlog::error("量方队列坏行隔离文件打开失败：{}", *e);
    else if (auto w = out.write(text); !w)
        spdlog::error("量方队列坏行转存写入失败：{}", w.error());
    else
        stored = true;
    spdlog::warn("量方队列发现 {} 行损坏记录，已转存隔离文件 {}", lines.size(), file.string());
    return stored;
}

Status queue_append(const fs::path& queue, const QueueEntry& entry) {
    auto line = compact(rec::to_json(entry));
    if (!line) return fail(line.error());
    std::string scratch;
    const bool readable = check_queue_line(trim(*line), scratch).readable;
    std::lock_guard lock(queue_lock(queue));
    const auto was = stamp_of(queue);
    std::optional<LineCounts> before = was ? kept_counts(queue, was) : LineCounts{};
    if (!was && fs::exists(queue)) before.reset();
    if (auto appended = append_line_synced(queue, std::move(*line)); !appended) {
        count_book().forget(queue);
        return fail(std::string(kMeasureTexts.write) + appended.error());
    }
    if (!before) {
        count_book().forget(queue);
        return {};
    }
    ++(readable ? before->readable : before->unreadable);
    note_write(queue, FileStamp{}, *before);
    return {};
}

Result<std::size_t> queue_remove_refs(const fs::path& queue,
                                      const std::vector<std::string>& client_refs) {
    return measure_compact(queue, [&](const LineCheck& l) {
        return std::find(client_refs.begin(), client_refs.end(), l.client_ref) != client_refs.end();
    });
}

void queue_bump_attempts(const fs::path& queue, const std::string& client_ref) {
    auto found = locate_entry(queue, client_ref);
    if (!found) return spdlog::error("量方队列 attempts 写回失败：{}", found.error());
    if (!*found) return;
    if (auto bumped = queue_bump_line(queue, **found); !bumped)
        spdlog::error("量方队列 attempts 写回失败：{}", bumped.error());
}

void deadletter_append(const fs::path& queue, const QueueEntry& entry, const std::string& reason) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["client_ref"] = entry.client_ref;
    record["payload"] = entry.payload;
    record["queued_at"] = entry.queued_at;
    record["reason"] = reason;
    {
        std::lock_guard lock(queue_lock(queue));
        append_deadletter(deadletter_path(queue), record,
                          {"量方死信文件打开失败：", "量方死信写入失败："});
    }
    spdlog::warn("量方补传死信隔离：client_ref={} 原因={}", entry.client_ref, reason);
}

Status evidence_queue_append(const fs::path& evidence_queue, const EvidenceQueueEntry& entry) {
    auto line = compact(rec::to_json(entry));
    if (!line) return fail(line.error());
    std::string scratch;
    const bool readable = evidence_line_readable(trim(*line), scratch);
    std::lock_guard lock(evidence_queue_lock(evidence_queue));
    const auto was = stamp_of(evidence_queue);
    std::optional<LineCounts> before = was ? kept_counts(evidence_queue, was) : LineCounts{};
    std::error_code ec;
    if (!was && fs::exists(evidence_queue, ec)) before.reset();
    if (auto appended = append_line_synced(evidence_queue, std::move(*line)); !appended) {
        count_book().forget(evidence_queue);
        return fail(std::string(kEvidenceTexts.write) + appended.error());
    }
    if (!before) {
        count_book().forget(evidence_queue);
        return {};
    }
    ++(readable ? before->readable : before->unreadable);
    note_write(evidence_queue, FileStamp{}, *before);
    return {};
}

Status evidence_queue_rewrite(const fs::path& evidence_queue,
                              const std::vector<EvidenceQueueEntry>& entries) {
    count_book().forget(evidence_queue);
    auto split = jsonl::read_split<EvidenceQueueEntry>(evidence_queue);
    if (!split) return fail(std::string(kEvidenceTexts.write) + split.error());
    std::vector<std::string> kept;
    if (!split->unreadable.empty() &&
        !preserve_evidence_bad_lines(evidence_queue, split->unreadable))
        kept = std::move(split->unreadable);
    return rewrite_file(evidence_queue, entries, kept, kEvidenceTexts);
}

void evidence_deadletter_append(const fs::path& evidence_queue, const EvidenceQueueEntry& entry,
                                const std::string& reason) {
    nlohmann::ordered_json kinds = nlohmann::ordered_json::array();
    for (const auto& item : entry.items) kinds.push_back(item.kind);
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["client_ref"] = entry.client_ref;
    record["kinds"] = std::move(kinds);
    record["queued_at"] = entry.queued_at;
    record["reason"] = reason;
    append_deadletter(evidence_deadletter_path(evidence_queue), record,
                      {"证据死信文件打开失败：", "证据死信写入失败："});
    spdlog::warn("证据补传死信隔离：client_ref={} 原因={}（图字节随测量队列/死信留痕，不静默丢）",
                 entry.client_ref, reason);
}

}  // namespace plenwarth::dimensioning

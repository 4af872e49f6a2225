#include "dimensioning/dim_queue.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/errno_text.hpp"
#include "base/json_io.hpp"
#include "base/jsonl_queue.hpp"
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

// The trimmed, non-blank lines of a file; none when it cannot be read.
std::vector<std::string> trimmed_lines(const fs::path& file) {
    std::vector<std::string> out;
    auto text = read_file(file);
    if (!text) return out;
    for_each_line(*text, [&](std::string_view line) {
        const auto t = trim(line);
        if (!t.empty()) out.emplace_back(t);
    });
    return out;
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

// Lock, read (refusing a file that exists but cannot be read), set the
// unreadable lines aside, change, rewrite.
template <class T, class Quarantine, class Change>
Status writer_cycle(const fs::path& file, const QueueTexts& texts, Quarantine quarantine,
                    Change change) {
    std::lock_guard lock(jsonl::file_lock(file));
    auto split = jsonl::read_split<T>(file);
    if (!split) return fail(std::string(texts.write) + split.error());
    std::vector<std::string> kept;
    if (!split->unreadable.empty() && !quarantine(file, split->unreadable))
        kept = std::move(split->unreadable);
    change(split->records);
    return rewrite_file(file, split->records, kept, texts);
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

// Calls `each(line, check)` for every trimmed, non-blank line of the queue
// file, in order; the read error of a file that exists but cannot be read.
template <class Each>
Status for_each_queue_line(const fs::path& queue, Each each) {
    auto text = read_file(queue);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory) return {};
        return fail(text.error().message());
    }
    std::string scratch;
    for_each_line(*text, [&](std::string_view raw) {
        const auto line = trim(raw);
        if (line.empty()) return;
        each(line, check_queue_line(line, scratch));
    });
    return {};
}

struct QueueLine {
    std::string text;  // the trimmed line as stored
    std::string client_ref;
};

// Lock, read the lines (refusing a file that exists but cannot be read), set
// the unreadable ones aside, change the readable ones as lines (never
// rebuilding an entry the change does not touch), rewrite.
template <class Change>
Status measure_rewrite_cycle(const fs::path& queue, Change change) {
    std::lock_guard lock(queue_lock(queue));
    std::vector<QueueLine> lines;
    std::vector<std::string> unreadable;
    auto read = for_each_queue_line(queue, [&](std::string_view line, LineCheck check) {
        if (check.readable)
            lines.push_back({std::string(line), std::move(check.client_ref)});
        else
            unreadable.emplace_back(line);
    });
    if (!read) return fail(std::string(kMeasureTexts.write) + read.error());
    std::vector<std::string> kept;
    if (!unreadable.empty() && !preserve_bad_lines(queue, unreadable)) kept = std::move(unreadable);
    if (auto changed = change(lines); !changed) return changed;
    std::string body;
    for (const auto& line : kept) body.append(line).push_back('\n');
    for (const auto& line : lines) body.append(line.text).push_back('\n');
    return replace_queue_file(queue, body, kMeasureTexts);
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

std::size_t queue_count(const fs::path& queue) {
    std::lock_guard lock(queue_lock(queue));
    std::size_t count = 0;
    (void)for_each_queue_line(queue, [&](std::string_view, const LineCheck& check) {
        if (check.readable) ++count;
    });
    return count;
}

std::optional<QueueEntry> queue_find(const fs::path& queue, const std::string& client_ref) {
    std::lock_guard lock(queue_lock(queue));
    std::optional<QueueEntry> found;
    (void)for_each_queue_line(queue, [&](std::string_view line, const LineCheck& check) {
        if (found || !check.readable || check.client_ref != client_ref) return;
        if (auto whole = rec::from_json_text<QueueEntry>(line)) found = std::move(*whole);
    });
    return found;
}

std::size_t evidence_queue_count(const fs::path& evidence_queue) {
    std::lock_guard lock(evidence_queue_lock(evidence_queue));
    return evidence_queue_load_raw(evidence_queue).entries.size();
}

std::size_t queue_bad_count(const fs::path& queue) {
    std::size_t in_queue = 0;
    {
        std::lock_guard lock(queue_lock(queue));
        (void)for_each_queue_line(queue, [&](std::string_view, const LineCheck& check) {
            if (!check.readable) ++in_queue;
        });
    }
    return in_queue + trimmed_lines(bad_path(queue)).size();
}

std::size_t deadletter_count(const fs::path& queue) {
    return trimmed_lines(deadletter_path(queue)).size();
}

std::optional<std::string> deadletter_first_reason(const fs::path& queue) {
    auto text = read_file(deadletter_path(queue));
    if (!text) return std::nullopt;
    const auto first = first_line(*text);
    const auto value = rec::parse_json_or_discarded(first);
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("reason");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Status queue_rewrite(const fs::path& queue, const std::vector<QueueEntry>& entries) {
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
    std::lock_guard lock(queue_lock(queue));
    if (auto appended = append_line_synced(queue, std::move(*line)); !appended)
        return fail(std::string(kMeasureTexts.write) + appended.error());
    return {};
}

Result<std::size_t> queue_remove_refs(const fs::path& queue,
                                      const std::vector<std::string>& client_refs) {
    std::size_t left = 0;
    auto done = measure_rewrite_cycle(queue, [&](std::vector<QueueLine>& lines) -> Status {
        std::erase_if(lines, [&](const QueueLine& l) {
            return std::find(client_refs.begin(), client_refs.end(), l.client_ref) !=
                   client_refs.end();
        });
        left = lines.size();
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return left;
}

void queue_bump_attempts(const fs::path& queue, const std::string& client_ref) {
    auto done = measure_rewrite_cycle(queue, [&](std::vector<QueueLine>& lines) -> Status {
        auto it = std::find_if(lines.begin(), lines.end(),
                               [&](const QueueLine& l) { return l.client_ref == client_ref; });
        if (it == lines.end()) return {};
        auto entry = rec::from_json_text<QueueEntry>(it->text);
        if (!entry) return {};
        // The count is an unsigned 32-bit field; it stops at its top.
        if (entry->attempts < UINT32_MAX) ++entry->attempts;
        auto text = compact(rec::to_json(*entry));
        if (!text) return fail(text.error());
        QueueLine bumped{std::move(*text), std::move(it->client_ref)};
        // Behind the others: a record the cloud keeps failing never holds
        // back the ones queued after it.
        lines.erase(it);
        lines.push_back(std::move(bumped));
        return {};
    });
    if (!done) spdlog::error("量方队列 attempts 写回失败：{}", done.error());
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
    return writer_cycle<EvidenceQueueEntry>(
        evidence_queue, kEvidenceTexts, preserve_evidence_bad_lines,
        [&](std::vector<EvidenceQueueEntry>& list) { list.push_back(entry); });
}

Status evidence_queue_rewrite(const fs::path& evidence_queue,
                              const std::vector<EvidenceQueueEntry>& entries) {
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

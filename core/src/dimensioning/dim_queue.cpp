/*
 * Keeps two queues of pending records as files with one JSON object per line, measurements in one
 * and evidence items in the other, and puts records that are given up or damaged into side files
 * in the same directory. Both queues run on jsonl::LineQueue: the code here supplies a LineRules
 * for each, whose check judges one line and extracts its client_ref, so that most work on a queue
 * needs no built records. Streaming, loading and a lookup by client_ref do build whole records. A
 * streamed record comes with the place of its line, and the caller hands that place back to have
 * the line taken out, bumped or replaced.
 */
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
#include "base/fnv1a.hpp"
#include "base/json_io.hpp"
#include "base/line_queue.hpp"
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

// Reading goes through the ordinary optional codec; just the writing side differs, so the key
// stays in the line even when the member is empty.
template <class R, class T>
rec::FieldDesc<R> nullable(std::string key, std::optional<T> R::*member) {
    return rec::field<R, std::optional<T>, NullWritten<T>>(std::move(key), member);
}

}  // namespace

// The static is built on the first call, once even with several threads, and the same object is
// returned from then on.
const rec::Schema<EvidenceJpegsB64>& EvidenceJpegsB64::schema() {
    using S = EvidenceJpegsB64;
    static const rec::Schema<S> s{
        "EvidenceJpegsB64",
        {nullable("rgb", &S::rgb), nullable("depth", &S::depth), nullable("station", &S::station)},
        /*positional=*/false};
    return s;
}

// QueueLineSax repeats these rules by hand. A field that is added, made required or given another
// type here must be changed there too, or counts and lookups will disagree with what
// queue_load_raw reads.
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

// One picture of an EvidenceQueueEntry. Just kind and jpeg_b64 are declared required.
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

// check_evidence_line reads through this schema itself, so there is no second set of rules to keep
// in step. It does so on a copy with long strings emptied, so a member whose codec looked at a
// text's length or content would make that check disagree with a full read.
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
    // A side file that does not exist yet therefore counts as holding nothing.
    if (f.fd < 0) return 0;
    std::size_t count = 0;
    (void)scan_fd_lines(f.fd, 0, kToFileEnd, [&](const ScannedLine& line) {
        if (!trim(line.text).empty()) ++count;
        return true;
    });
    return count;
}

// The name is fixed and does not depend on the queue's own name, so queues kept in one directory
// share this file. The same holds for the three side files below.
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
// Each sentence ends in a colon because the system's text is appended to it directly.
constexpr QueueTexts kMeasureTexts{"写入量方队列失败：", "替换量方队列失败："};
constexpr QueueTexts kEvidenceTexts{"写入证据队列失败：", "替换证据队列失败："};

// An appending writer of a side file (created 0600 when missing).
class AppendFile {
public:
    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
    // when the file itself is a symbolic link. A failed open does not throw; callers ask
    // open_error() before relying on write().
    explicit AppendFile(const fs::path& file)
        : fd_(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)),
          open_errno_(fd_ < 0 ? errno : 0) {}
    ~AppendFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, possibly after the number had been
    // given to another file.
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // The open failure's text; nothing when open.
    std::optional<std::string> open_error() const {
        if (fd_ >= 0) return std::nullopt;
        return errno_text(open_errno_);
    }
    // Writes all of `text`; the system's text on failure.
    Status write(std::string_view text) {
        // The system may accept less than it was offered: if 4 of 10 bytes are written, the loop
        // goes on with the remaining 6. A call interrupted by a signal is repeated, and a result
        // of 0 ends in failure because retrying it could loop forever. On failure, a first part of
        // the text may already be in the file.
        while (!text.empty()) {
            const auto n = ::write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(n < 0 ? errno_text(errno) : "short write");
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

private:
    // Declared before open_errno_ because members are initialised in declaration order: errno must
    // be read right after open has run.
    int fd_;
    int open_errno_;
};

// dump() without an indent gives a single line, with line breaks inside strings escaped, which is
// what lets a record be one line of a file. It throws on text that is not valid UTF-8; that is
// turned into a failure here.
Result<std::string> compact(const nlohmann::ordered_json& value) {
    try {
        return value.dump();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// The evidence queue's quarantine: one write per line, failures unlogged.
bool preserve_evidence_bad_lines(const fs::path& evidence_queue,
                                 const std::vector<std::string>& lines) {
    if (lines.empty()) return true;
    AppendFile out(evidence_bad_path(evidence_queue));
    // Once the open or a write fails, the remaining lines are skipped and the result is false.
    // Lines written before that stay in the side file, so a caller that then keeps the whole set
    // may store some of them twice.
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

// Failures are logged and not returned, so the caller cannot tell whether the record was stored.
// The record is serialised before the file is opened, so one that cannot be serialised does not
// create the file.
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
    // The caller's buffer is cleared, not replaced, so its capacity can serve the next line.
    out.clear();
    std::size_t emptied = 0;
    const std::size_t n = line.size();
    std::size_t i = 0;
    // At the top of each pass i stands outside any string, so the next quote found is an opening
    // one.
    while (i < n) {
        const std::size_t quote = line.find('"', i);
        if (quote == std::string_view::npos) {
            out.append(line.substr(i));
            break;
        }
        out.append(line.substr(i, quote + 1 - i));
        std::size_t j = quote + 1;
        // The run stops at the first byte that could matter to the parser: a quote, a backslash, a
        // control byte or anything from 0x7F up. Escapes and UTF-8 sequences must reach the
        // parser, since emptying them could hide a malformed string.
        while (j < n) {
            const auto c = static_cast<unsigned char>(line[j]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) break;
            ++j;
        }
        // Needs a run that reaches the closing quote and has at least 256 bytes. A string of 300
        // plain letters becomes "", while one of 255, or one of 300 with an escape in it, is
        // copied. The opening quote is already in `out`, so just the closing one is added.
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
                // An escape is copied as a pair so that an escaped quote does not end the string.
                // When the backslash is the last byte of the line there is no partner, and one
                // byte is copied.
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
    // Integers from 0 to 4294967295 are Kind::Count; 4294967296 and -1 are Kind::Other, which
    // attempts refuses.
    bool number_integer(std::int64_t v) {
        return scalar(v >= 0 && static_cast<std::uint64_t>(v) <= UINT32_MAX ? Kind::Count
                                                                            : Kind::Other);
    }
    bool number_unsigned(std::uint64_t v) {
        return scalar(v <= UINT32_MAX ? Kind::Count : Kind::Other);
    }
    // A number written with a fraction or exponent is refused for attempts even when its value is
    // whole, such as 3.0.
    bool number_float(double, const std::string&) { return scalar(Kind::Other); }
    // The text is kept just for the record's own client_ref at depth 1; a key of the same name
    // inside payload is deeper and leaves it alone. A client_ref that was emptied beforehand
    // arrives here as an empty string.
    bool string(std::string& v) {
        if (depth_ == 1 && top_ == Top::ClientRef) client_ref = std::move(v);
        return scalar(Kind::Text);
    }
    // The outermost object is the record itself. Inside it an object may be the value of payload,
    // evidence or an unknown key, and within evidence a picture key refuses one. Returning false
    // stops the parse, which makes the line unreadable.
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
    // As for objects, except that the record itself cannot be an array and neither can evidence.
    bool start_array(std::size_t) {
        if (depth_ == 0) return false;
        if (depth_ == 1 && top_ != Top::Payload && top_ != Top::Other) return false;
        if (in_evidence_ && depth_ == 2 && picture_) return false;
        return enter();
    }
    bool end_object() { return leave(); }
    bool end_array() { return leave(); }
    // Remembers which member the next value belongs to, for scalar(), start_object() and
    // start_array() to judge it by. In {"attempts":1,"attempts":2} the second key finds its bit
    // set and ends the parse; unknown keys return before that test and may repeat. Keys deeper
    // down, or inside payload, are not looked at.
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
        // The mask is 1 | 2 | 4 = 7. A record without queued_at ends with bits 1 and 2 but not 4
        // and is refused; attempts and evidence may be missing.
        constexpr unsigned required = (1u << static_cast<unsigned>(Top::ClientRef)) |
                                      (1u << static_cast<unsigned>(Top::Payload)) |
                                      (1u << static_cast<unsigned>(Top::QueuedAt));
        return (seen_ & required) == required;
    }

    std::string client_ref;

private:
    // The values double as bit positions in seen_, so complete() depends on them. Other is last
    // and gets no bit.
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

    // Judges a value that is neither object nor array by where it stands. At depth 0 it would be
    // the whole line, which is then no record. At depth 1 the current key decides, with payload
    // and unknown keys taking anything; below that just the picture keys of evidence are checked.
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
        // Closing something nested inside evidence goes from 3 to 2 and keeps the flag; closing
        // evidence itself goes from 2 to 1 and clears it, so a later payload is not held to the
        // picture rules.
        if (--depth_ == 1) in_evidence_ = false;
        return true;
    }

    // 0 before the record opens, 1 among its own keys, 2 directly inside a member's object or
    // array.
    std::size_t depth_ = 0;
    // The latest key at depth 1. It keeps its value while nested values are parsed.
    Top top_ = Top::Other;
    unsigned seen_ = 0;
    bool in_evidence_ = false;
    // Whether the latest key directly inside evidence is rgb, depth or station. It needs no reset,
    // because a key comes before each value in an object and sets it anew.
    bool picture_ = false;
    // Not cleared between objects: a second evidence key is refused, so a record has at most one
    // set of pictures.
    unsigned pictures_seen_ = 0;
};

using jsonl::LineCheck;

// A default LineCheck stands for an unreadable line. The key must be the true client_ref, because
// removal by reference compares it with the caller's. `scratch` is just working space for the
// shortened copy.
LineCheck check_queue_line(std::string_view line, std::string& scratch) {
    const std::size_t emptied = without_long_plain_strings(line, scratch);
    QueueLineSax sax;
    if (rec::sax_parse_guarded(scratch, sax) || !sax.complete()) return {};
    // A long client_ref was emptied with the pictures: read that line whole.
    if (emptied > 0 && sax.client_ref.empty()) {
        // A client_ref of 300 plain characters comes out of the short copy as an empty string, and
        // this full read recovers it. A record whose client_ref really is empty takes the same
        // path when a picture was emptied, and keeps its empty key.
        auto whole = rec::from_json_text<QueueEntry>(line);
        return whole ? LineCheck{true, std::move(whole->client_ref)} : LineCheck{};
    }
    return LineCheck{true, std::move(sax.client_ref)};
}

// Whether a trimmed line reads as an EvidenceQueueEntry, and its
// client_ref: the record reader on a copy with its long plain strings (the
// pictures) emptied, which reads exactly when the line does (no member of
// the record checks a text's content), at the cost of a few short strings.
LineCheck check_evidence_line(std::string_view line, std::string& scratch) {
    const std::size_t emptied = without_long_plain_strings(line, scratch);
    auto entry = rec::from_json_text<EvidenceQueueEntry>(scratch);
    if (!entry) return {};
    // The same recovery as in check_queue_line: an empty key may be a long one that was emptied,
    // so the original line is read to find out.
    if (emptied > 0 && entry->client_ref.empty()) {
        auto whole = rec::from_json_text<EvidenceQueueEntry>(line);
        return whole ? LineCheck{true, std::move(whole->client_ref)} : LineCheck{};
    }
    return {true, std::move(entry->client_ref)};
}

bool set_aside_measure(const fs::path& queue, const std::vector<std::string>& lines) {
    return preserve_bad_lines(queue, lines);
}

bool set_aside_evidence(const fs::path& evidence_queue, const std::vector<std::string>& lines) {
    return preserve_evidence_bad_lines(evidence_queue, lines);
}

// What two-write blanking of earlier builds left when killed between its
// writes: the line without its opening brace.
constexpr std::string_view kTornPrefix = "\"client_ref\":";

// kTornPrefix can serve both queues because both schemas list client_ref first, so a compact line
// starts with it right after the brace. Moving that field would break the match.
constexpr jsonl::LineRules kMeasureRules{&check_queue_line,
                                         &set_aside_measure,
                                         kMeasureTexts.write,
                                         kMeasureTexts.replace,
                                         "已删除上次中断的量方队列整理临时文件 {}（{} 字节）",
                                         kTornPrefix};

constexpr jsonl::LineRules kEvidenceRules{&check_evidence_line,
                                          &set_aside_evidence,
                                          kEvidenceTexts.write,
                                          kEvidenceTexts.replace,
                                          "已删除上次中断的证据队列整理临时文件 {}（{} 字节）",
                                          kTornPrefix};

// The functions here fetch the engine anew on each call, and queue_lock() hands out its mutex.
// This relies on LineQueue::of giving the same object for the same path.
jsonl::LineQueue& measure_engine(const fs::path& queue) {
    return jsonl::LineQueue::of(queue, kMeasureRules);
}

jsonl::LineQueue& evidence_engine(const fs::path& file) {
    return jsonl::LineQueue::of(file, kEvidenceRules);
}

// The records of the file and its unreadable lines (blank lines and the
// lines being blanked left out); a missing file gives none, any other
// failure to read it the system's text.
template <class T>
Result<RawLoad<T>> load_split(const fs::path& file) {
    RawLoad<T> out;
    // A symbolic link in the queue's place makes the open fail and is reported as an error, not
    // taken for a missing file.
    OwnedFd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (f.fd < 0) {
        if (errno == ENOENT) return out;
        return fail(errno_text(errno));
    }
    auto read = scan_fd_lines(f.fd, 0, kToFileEnd, [&](const ScannedLine& raw) {
        if (jsonl::blank_line_text(raw.text, kTornPrefix)) return true;
        const auto line = trim(raw.text);
        // The full line is parsed, pictures included, and the results are held together, so memory
        // grows with the queue. The streaming functions avoid this.
        if (auto r = rec::from_json_text<T>(line))
            out.entries.push_back(std::move(*r));
        else
            out.unreadable.emplace_back(line);
        return true;
    });
    // Records collected before a failed read are thrown away, so a part of the file is not taken
    // for the whole.
    if (!read) return fail(read.error());
    return out;
}

// The same, taking an unreadable file for an empty one.
template <class T>
RawLoad<T> load_raw(const fs::path& file) {
    auto split = load_split<T>(file);
    // An empty result thus does not prove that the queue is empty. evidence_queue_rewrite needs
    // that difference and calls load_split instead.
    if (!split) return {};
    return std::move(*split);
}

// One compact line per entry, each ended by an LF, after the `kept` lines.
template <class T>
Result<std::string> body_of(const std::vector<T>& entries, const std::vector<std::string>& kept) {
    std::string body;
    for (const auto& line : kept) body.append(line).push_back('\n');
    for (const auto& e : entries) {
        auto line = compact(rec::to_json(e));
        // One entry that cannot be serialised fails the whole body, before a caller has written
        // anything.
        if (!line) return fail(line.error());
        body.append(*line).push_back('\n');
    }
    return body;
}

// Serialising comes first, so a record that cannot be written as JSON leaves the queue untouched.
Status append_entry(jsonl::LineQueue& q, const nlohmann::ordered_json& record) {
    auto line = compact(record);
    if (!line) return fail(line.error());
    return q.append(std::move(*line));
}

// Takes a streamed line out: blanked in place, or, when the file was
// compacted since, by a compaction that leaves out the lines `drop` names.
Status take_or_drop(jsonl::LineQueue& q, const QueuedLineAt& at,
                    const jsonl::LineQueue::Drop& drop) {
    auto blanked = q.blank(at);
    if (!blanked) return fail(blanked.error());
    // True means the line was blanked where it stood. Otherwise the place no longer fits the file
    // and the line has to be found by its content.
    if (*blanked) return {};
    // The number of lines left out is not looked at, so a line that is already gone counts as
    // taken.
    auto removed = q.compact(drop);
    if (!removed) return fail(removed.error());
    return {};
}

// Streams the records of a queue, one built at a time, each with where its
// line stood (`Queued` is {record, at}).
template <class T, class Queued>
Status stream_records(jsonl::LineQueue& q, const std::function<bool(Queued&&)>& each,
                      jsonl::StreamSeen& seen) {
    // Shared by the two callbacks: the first parses a line into it and returns the key, the second
    // moves the record out to `each`. This needs the engine to call the second for the same line
    // before it offers the next one.
    std::optional<T> entry;
    return q.stream(
        [&](std::string_view line) -> std::optional<std::string> {
            // Frees the previous record before the next is parsed, so that two sets of pictures
            // are not held at once.
            entry.reset();
            auto read = rec::from_json_text<T>(line);
            if (!read) return std::nullopt;
            entry = std::move(*read);
            return entry->client_ref;
        },
        [&](const QueuedLineAt& at) {
            return each(Queued{std::move(*entry), at});
        },
        seen);
}

}  // namespace

fs::path queue_path() { return sibling_path(config_path(), "dimensioning-queue.jsonl"); }

fs::path evidence_queue_path() {
    return sibling_path(queue_path(), "dimensioning-evidence-queue.jsonl");
}

// The last component is swapped for `name`: "/a/b" with "c" gives "/a/c". A bare "b" has an empty
// parent, so the result is the relative "c".
fs::path sibling_path(const fs::path& path, const std::string& name) {
    return path.parent_path() / name;
}

// The mutex is not recursive. queue_load and deadletter_append lock it themselves, so calling them
// while holding it would deadlock.
std::mutex& queue_lock(const fs::path& queue) { return measure_engine(queue).lock(); }

std::mutex& evidence_queue_lock(const fs::path& evidence_queue) {
    return evidence_engine(evidence_queue).lock();
}

// Takes no lock itself; queue_load is the same read under the queue's lock, without the unreadable
// lines.
RawLoad<QueueEntry> queue_load_raw(const fs::path& queue) { return load_raw<QueueEntry>(queue); }

RawLoad<EvidenceQueueEntry> evidence_queue_load_raw(const fs::path& evidence_queue) {
    return load_raw<EvidenceQueueEntry>(evidence_queue);
}

std::vector<QueueEntry> queue_load(const fs::path& queue) {
    std::lock_guard lock(queue_lock(queue));
    return queue_load_raw(queue).entries;
}

std::size_t queue_count(const fs::path& queue) { return measure_engine(queue).counts().readable; }

// Avoids waiting for a count that is already under way. For each queue a known count is used
// first; if none is known and nobody is counting, it is counted now; otherwise the last counts are
// given and `counting` is set. One flag covers both queues, so when it is set either number may be
// out of date.
QueueCountsNow queue_counts_now(const fs::path& queue, const fs::path& evidence) {
    QueueCountsNow out;
    auto answer = [&](jsonl::LineQueue& q) {
        if (auto known = q.known_counts()) return *known;
        if (!q.counting()) return q.counts();
        out.counting = true;
        return q.last_counts();
    };
    const auto measured = answer(measure_engine(queue));
    out.queued = measured.readable;
    out.queued_unreadable = measured.unreadable;
    out.evidence = answer(evidence_engine(evidence)).readable;
    return out;
}

std::optional<QueueEntry> queue_find(const fs::path& queue, const std::string& client_ref) {
    auto found = measure_engine(queue).find(client_ref, true);
    // A failed lookup and an absent client_ref look the same to the caller.
    if (!found || !*found) return std::nullopt;
    auto entry = rec::from_json_text<QueueEntry>((*found)->text);
    if (!entry) return std::nullopt;
    return std::move(*entry);
}

Status queue_stream(const fs::path& queue, const std::function<bool(QueuedEntry&&)>& each) {
    QueueStreamSeen seen;
    return queue_stream(queue, each, seen);
}

Status queue_stream(const fs::path& queue, const std::function<bool(QueuedEntry&&)>& each,
                    QueueStreamSeen& seen) {
    jsonl::StreamSeen engine;
    auto streamed = stream_records<QueueEntry>(measure_engine(queue), each, engine);
    // Added, not assigned, so one `seen` passed to several streams collects their sums. This also
    // happens when the stream failed.
    seen.blank_bytes += engine.blank_bytes;
    seen.unreadable += engine.unreadable;
    return streamed;
}

// When the place no longer fits, lines are matched by client_ref, so each line carrying that
// reference is dropped, not just the streamed one.
Status queue_take_line(const fs::path& queue, const QueuedEntry& queued) {
    const std::string& ref = queued.entry.client_ref;
    return take_or_drop(measure_engine(queue), queued.at,
                        [&](const LineCheck& l, const ScannedLine&) { return l.key == ref; });
}

// Writes the record back with attempts one higher, 2 becoming 3. It is serialised before the
// engine is asked to change the line, so a failure there leaves the queue as it was.
Status queue_bump_line(const fs::path& queue, const QueuedEntry& queued) {
    QueueEntry bumped = queued.entry;
    // The count is an unsigned 32-bit field; it stops at its top.
    if (bumped.attempts < UINT32_MAX) ++bumped.attempts;
    auto text = compact(rec::to_json(bumped));
    if (!text) return fail(text.error());
    return measure_engine(queue).bump(queued.at, queued.entry.client_ref, std::move(*text));
}

Status queue_compact(const fs::path& queue) {
    auto done = measure_engine(queue).compact();
    if (!done) return fail(done.error());
    return {};
}

Status queue_compact_if_sparse(const fs::path& queue, std::uint64_t blank_bytes) {
    return measure_engine(queue).compact_if_sparse(blank_bytes);
}

// Takes the measurement queue's path and derives the evidence queue from it, so the two must share
// a directory and the name here must match the one in evidence_queue_path. The same applies to
// queue_count_due and queue_settle_at_start.
void queue_remove_stale_temporary(const fs::path& queue) {
    measure_engine(queue).remove_stale_temporary();
    evidence_engine(sibling_path(queue, "dimensioning-evidence-queue.jsonl"))
        .remove_stale_temporary();
}

void queue_count_due(const fs::path& queue) {
    measure_engine(queue).count_due();
    evidence_engine(sibling_path(queue, "dimensioning-evidence-queue.jsonl")).count_due();
}

void queue_settle_at_start(const fs::path& queue) {
    measure_engine(queue).tidy_at_start();
    evidence_engine(sibling_path(queue, "dimensioning-evidence-queue.jsonl")).tidy_at_start();
}

std::size_t evidence_queue_count(const fs::path& evidence_queue_file) {
    return evidence_engine(evidence_queue_file).counts().readable;
}

Status evidence_queue_stream(const fs::path& evidence_queue_file,
                             const std::function<bool(QueuedEvidence&&)>& each,
                             StreamedSpan* span) {
    jsonl::StreamSeen engine;
    auto streamed =
        stream_records<EvidenceQueueEntry>(evidence_engine(evidence_queue_file), each, engine);
    // Overwrites the caller's span, unlike the sums in queue_stream, and does so after a failed
    // stream as well.
    if (span) *span = StreamedSpan{engine.end, engine.blank_bytes};
    return streamed;
}

Status evidence_queue_take_line(const fs::path& evidence_queue_file, const QueuedLineAt& at) {
    return take_or_drop(evidence_engine(evidence_queue_file), at,
                        [&](const LineCheck&, const ScannedLine& raw) {
                            // Matches the exact line by length and digest instead of client_ref,
                            // so other evidence lines of the same measurement stay in the queue.
                            return raw.length == at.length && fnv1a64(raw.text) == at.digest;
                        });
}

// The new entry's client_ref is the key given to the engine with the place, so the entry should be
// the same record in changed form, not another one.
Status evidence_queue_replace_line(const fs::path& evidence_queue_file, const QueuedLineAt& at,
                                   const EvidenceQueueEntry& entry) {
    auto text = compact(rec::to_json(entry));
    if (!text) return fail(text.error());
    return evidence_engine(evidence_queue_file).bump(at, entry.client_ref, std::move(*text));
}

Status evidence_queue_compact(const fs::path& evidence_queue_file) {
    auto done = evidence_engine(evidence_queue_file).compact();
    if (!done) return fail(done.error());
    return {};
}

// Adds the damaged lines still in the queue to those already set aside: 2 in the queue and 3 in
// the side file give 5.
std::size_t queue_bad_count(const fs::path& queue) {
    return measure_engine(queue).counts().unreadable + nonblank_lines(bad_path(queue));
}

// For a caller that already has the unreadable count, such as queued_unreadable from
// queue_counts_now, and need not count the queue again.
std::size_t queue_bad_count_with(const fs::path& queue, std::size_t unreadable) {
    return unreadable + nonblank_lines(bad_path(queue));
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
        // Both exits of the callback return false, so the scan ends after the first line. If that
        // line is blank or not a JSON object, no reason is given, even when later lines have one.
        if (!value.is_object()) return false;
        auto it = value.find("reason");
        // The type is checked first because get<std::string>() throws on a value that is not a
        // string.
        if (it != value.end() && it->is_string()) reason = it->get<std::string>();
        return false;
    });
    return reason;
}

// The body holds just the given entries. Unlike evidence_queue_rewrite, this does not load the old
// file to save its unreadable lines, so a caller who wants them kept must set them aside first.
Status queue_rewrite(const fs::path& queue, const std::vector<QueueEntry>& entries) {
    auto body = body_of(entries, {});
    if (!body) return fail(body.error());
    return measure_engine(queue).rewrite(*body);
}

bool preserve_bad_lines(const fs::path& queue, const std::vector<std::string>& lines) {
    // With nothing to store the answer is true, and no side file is created.
    if (lines.empty()) return true;
    std::string text;
    // The lines are joined and handed over in one write. True comes back just when the whole text
    // went out, so a caller can keep the lines in the queue otherwise.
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
    return append_entry(measure_engine(queue), rec::to_json(entry));
}

Result<std::size_t> queue_remove_refs(const fs::path& queue,
                                      const std::vector<std::string>& client_refs) {
    // An empty list matches no key, yet the compaction still runs.
    return measure_engine(queue).compact([&](const LineCheck& l, const ScannedLine&) {
        return std::find(client_refs.begin(), client_refs.end(), l.key) != client_refs.end();
    });
}

void queue_bump_attempts(const fs::path& queue, const std::string& client_ref) {
    auto found = measure_engine(queue).find(client_ref, false);
    if (!found) return spdlog::error("量方队列 attempts 写回失败：{}", found.error());
    // A client_ref that is no longer queued is no error: there is nothing left to bump.
    if (!*found) return;
    auto entry = rec::from_json_text<QueueEntry>((*found)->text);
    if (!entry) return;
    if (auto bumped = queue_bump_line(queue, QueuedEntry{std::move(*entry), (*found)->at}); !bumped)
        spdlog::error("量方队列 attempts 写回失败：{}", bumped.error());
}

// Neither the evidence pictures nor the attempts count goes into the record, so dead-letter lines
// stay small but cannot restore the full entry.
void deadletter_append(const fs::path& queue, const QueueEntry& entry, const std::string& reason) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["client_ref"] = entry.client_ref;
    record["payload"] = entry.payload;
    record["queued_at"] = entry.queued_at;
    record["reason"] = reason;
    {
        // Held just while the line is appended. The caller must not hold queue_lock for this
        // queue, or this call deadlocks.
        std::lock_guard lock(queue_lock(queue));
        append_deadletter(deadletter_path(queue), record,
                          {"量方死信文件打开失败：", "量方死信写入失败："});
    }
    spdlog::warn("量方补传死信隔离：client_ref={} 原因={}", entry.client_ref, reason);
}

Status evidence_queue_append(const fs::path& evidence_queue_file, const EvidenceQueueEntry& entry) {
    return append_entry(evidence_engine(evidence_queue_file), rec::to_json(entry));
}

Status evidence_queue_rewrite(const fs::path& evidence_queue_file,
                              const std::vector<EvidenceQueueEntry>& entries) {
    auto split = load_split<EvidenceQueueEntry>(evidence_queue_file);
    // Stops before anything is replaced: without reading the old file its damaged lines could not
    // be saved, and the rewrite would lose them.
    if (!split) return fail(std::string(kEvidenceTexts.write) + split.error());
    std::vector<std::string> kept;
    // Damaged lines leave the queue just when they were stored in the side file. With one damaged
    // line and two entries the new body has two lines if it was stored, otherwise three, the
    // damaged one first.
    if (!split->unreadable.empty() &&
        !preserve_evidence_bad_lines(evidence_queue_file, split->unreadable))
        kept = std::move(split->unreadable);
    auto body = body_of(entries, kept);
    if (!body) return fail(std::string(kEvidenceTexts.write) + body.error());
    return evidence_engine(evidence_queue_file).rewrite(*body);
}

void evidence_deadletter_append(const fs::path& evidence_queue, const EvidenceQueueEntry& entry,
                                const std::string& reason) {
    nlohmann::ordered_json kinds = nlohmann::ordered_json::array();
    // Just the kinds are recorded, not the pictures. No lock is taken here, so unlike
    // deadletter_append this can be called with the evidence queue's lock held.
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

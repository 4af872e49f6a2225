#include "dimensioning/dim_queue.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/json_io.hpp"
#include "base/jsonl_queue.hpp"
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

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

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
        return system_text(open_errno_);
    }
    // Writes all of `text`; the system's text on failure.
    Status write(std::string_view text) {
        while (!text.empty()) {
            const auto n = ::write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(n < 0 ? system_text(errno) : "short write");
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
    fs::path tmp = file;
    tmp.replace_extension("jsonl.tmp");
    auto written = write_file_via(file, tmp, body, 0600, FileSync::Full);
    if (!written) {
        const auto& e = written.error();
        return fail(std::string(e.step == WriteStep::Write ? texts.write : texts.replace) + e.text);
    }
    return {};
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

std::size_t queue_count(const fs::path& queue) { return queue_load(queue).size(); }

std::size_t evidence_queue_count(const fs::path& evidence_queue) {
    std::lock_guard lock(evidence_queue_lock(evidence_queue));
    return evidence_queue_load_raw(evidence_queue).entries.size();
}

std::size_t queue_bad_count(const fs::path& queue) {
    std::size_t in_queue = 0;
    {
        std::lock_guard lock(queue_lock(queue));
        in_queue = queue_load_raw(queue).unreadable.size();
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
    return writer_cycle<QueueEntry>(queue, kMeasureTexts, preserve_bad_lines,
                                    [&](std::vector<QueueEntry>& list) { list.push_back(entry); });
}

Result<std::size_t> queue_remove_refs(const fs::path& queue,
                                      const std::vector<std::string>& client_refs) {
    std::size_t left = 0;
    auto done = writer_cycle<QueueEntry>(
        queue, kMeasureTexts, preserve_bad_lines, [&](std::vector<QueueEntry>& list) {
            std::erase_if(list, [&](const QueueEntry& e) {
                return std::find(client_refs.begin(), client_refs.end(), e.client_ref) !=
                       client_refs.end();
            });
            left = list.size();
        });
    if (!done) return std::unexpected(done.error());
    return left;
}

void queue_bump_attempts(const fs::path& queue, const std::string& client_ref) {
    auto done = writer_cycle<QueueEntry>(queue, kMeasureTexts, preserve_bad_lines,
                                         [&](std::vector<QueueEntry>& list) {
                                             for (auto& e : list) {
                                                 if (e.client_ref != client_ref) continue;
                                                 // The count is an unsigned 32-bit field; it stops
                                                 // at its top.
                                                 if (e.attempts < UINT32_MAX) ++e.attempts;
                                                 break;
                                             }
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

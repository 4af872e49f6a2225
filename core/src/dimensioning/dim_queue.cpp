#include "dimensioning/dim_queue.hpp"

#include "base/atomic_file.hpp"
#include "base/json_io.hpp"
#include "base/jsonl_queue.hpp"
#include "base/text.hpp"
#include "config/paths.hpp"

namespace plenwarth::dimensioning {

namespace fs = std::filesystem;

const rec::Schema<EvidenceJpegsB64>& EvidenceJpegsB64::schema() {
    using S = EvidenceJpegsB64;
    static const rec::Schema<S> s{"EvidenceJpegsB64",
                                  {rec::field("rgb", &S::rgb), rec::field("depth", &S::depth),
                                   rec::field("station", &S::station)},
                                  /*positional=*/false};
    return s;
}

const rec::Schema<QueueEntry>& QueueEntry::schema() {
    using S = QueueEntry;
    static const rec::Schema<S> s{
        "QueueEntry",
        {rec::required("client_ref", &S::client_ref), rec::required("payload", &S::payload),
         rec::required("queued_at", &S::queued_at), rec::field("attempts", &S::attempts),
         rec::field("evidence", &S::evidence)},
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
    RawLoad<T> out;
    for (auto& line : trimmed_lines(file)) {
        if (auto r = rec::from_json_text<T>(line))
            out.entries.push_back(std::move(*r));
        else
            out.unreadable.push_back(std::move(line));
    }
    return out;
}

fs::path deadletter_path(const fs::path& queue) {
    return sibling_path(queue, "dimensioning-deadletter.jsonl");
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
    return in_queue + trimmed_lines(sibling_path(queue, "dimensioning-queue.bad.jsonl")).size();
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

}  // namespace plenwarth::dimensioning

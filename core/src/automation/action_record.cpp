#include "automation/action_record.hpp"

#include <fmt/chrono.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/fmt_format.hpp"
#include "base/json_io.hpp"
#include "base/jsonl_queue.hpp"
#include "base/log_field.hpp"
#include "base/record_nullable.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "cloud/sb_client.hpp"
#include "cloud/sb_failure.hpp"

namespace plenwarth {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTable = "edge_action_executions";
constexpr const char* kConflict = "organization_id,idempotency_key";

json nullable_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

const rec::Schema<EdgeActionRecord>& EdgeActionRecord::schema() {
    using R = EdgeActionRecord;
    static const rec::Schema<R> s{"EdgeActionRecord",
                                  {rec::required("execution_id", &R::execution_id),
                                   rec::required("idempotency_key", &R::idempotency_key),
                                   rec::required("organization_id", &R::organization_id),
                                   rec::nullable("hub_id", &R::hub_id),
                                   rec::nullable("source_hub_id", &R::source_hub_id),
                                   rec::nullable("rule_id", &R::rule_id),
                                   rec::nullable("rule_version", &R::rule_version),
                                   rec::nullable("event_id", &R::event_id),
                                   rec::nullable("event_type", &R::event_type),
                                   rec::nullable("camera_id", &R::camera_id),
                                   rec::nullable("trigger_area_id", &R::trigger_area_id),
                                   rec::required("action_code", &R::action_code),
                                   rec::nullable("target_area_id", &R::target_area_id),
                                   rec::nullable("device_id", &R::device_id),
                                   rec::nullable("device_ref", &R::device_ref),
                                   rec::required("route", &R::route),
                                   rec::required("status", &R::status),
                                   rec::nullable("error_code", &R::error_code),
                                   rec::nullable("error_params", &R::error_params),
                                   rec::nullable("result", &R::result),
                                   rec::nullable("executed_at", &R::executed_at)}};
    return s;
}

json to_row(const EdgeActionRecord& r) {
    // nlohmann::json keeps object members sorted by name.
    json row = json::object();
    row["organization_id"] = r.organization_id;
    row["hub_id"] = nullable_text(r.hub_id);
    row["source_hub_id"] = nullable_text(r.source_hub_id);
    row["rule_id"] = nullable_text(r.rule_id);
    row["rule_version"] = r.rule_version ? json(*r.rule_version) : json(nullptr);
    row["event_id"] = nullable_text(r.event_id);
    row["event_type"] = nullable_text(r.event_type);
    row["camera_id"] = nullable_text(r.camera_id);
    row["trigger_area_id"] = nullable_text(r.trigger_area_id);
    row["action_code"] = r.action_code;
    row["target_area_id"] = nullable_text(r.target_area_id);
    row["device_id"] = nullable_text(r.device_id);
    row["device_ref"] = nullable_text(r.device_ref);
    row["route"] = r.route;
    row["status"] = r.status;
    row["idempotency_key"] = r.idempotency_key;
    row["error_code"] = nullable_text(r.error_code);
    row["error_params"] = r.error_params ? *r.error_params : json(nullptr);
    row["result"] = r.result ? *r.result : json(nullptr);
    row["executed_at"] = nullable_text(r.executed_at);
    return row;
}

std::string now_rfc(const Clock& clock) { return format_rfc3339_millis(clock.now()); }

std::string now_rfc() { return now_rfc(*system_clock()); }

const rec::Schema<QueueEntry>& QueueEntry::schema() {
    using E = QueueEntry;
    static const rec::Schema<E> s{
        "QueueEntry",
        {rec::required("entry_id", &E::entry_id), rec::required("record", &E::record),
         rec::required("enqueued_at", &E::enqueued_at), rec::field("attempts", &E::attempts),
         rec::field("delayed", &E::delayed)},
        false};
    return s;
}

fs::path unreadable_aside_path(const fs::path& path, UtcTime now) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    return path.parent_path() /
           fmt::format("{}.unreadable-{:%Y%m%dT%H%M%SZ}", path.filename().string(), secs);
}

void keep_unreadable_copy(const fs::path& path, UtcTime now) {
    std::error_code ec;
    fs::copy_file(path, unreadable_aside_path(path, now), ec);
}

std::optional<QueueEntry> read_queue_line(std::string_view line) {
    auto node = rec::parse_json(line);
    if (!node || !node->is_table()) return std::nullopt;
    QueueEntry e;
    if (rec::decode_record(*node, e, rec::DecodeCtx{.strict_length = true})) return std::nullopt;
    return e;
}

namespace {

// The compact line of `e`; empty when it cannot be serialised.
std::string line_of(const QueueEntry& e) {
    try {
        return rec::to_json(e).dump();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

std::shared_ptr<ActionRecordQueue> ActionRecordQueue::open(const fs::path& folder,
                                                           std::shared_ptr<Clock> clock) {
    auto queue = std::make_shared<ActionRecordQueue>(folder / kFileName, std::move(clock));
    auto text = read_file(queue->path_);
    if (!text) {
        queue->unreadable_ = text.error() != std::errc::no_such_file_or_directory;
        return queue;
    }
    if (!is_valid_utf8(*text)) {
        queue->unreadable_ = true;
        return queue;
    }
    for_each_line(*text, [&](std::string_view line) {
        if (trim(line).empty()) return;
        auto e = read_queue_line(line);
        if (!e) {
            queue->unreadable_ = true;
            return;
        }
        // Written back in its own compact form, whatever spacing it was read with.
        std::string kept = line_of(*e);
        queue->entries_.push_back(Kept{std::move(*e), std::move(kept)});
    });
    return queue;
}

namespace {

Status write_outbox(const fs::path& path, const std::string& body) {
    if (auto made = create_dirs(path.parent_path()); !made)
        return fail(fmt::format("建留痕目录失败：{}", made.error()));
    fs::path tmp = path;
    tmp.replace_extension(".jsonl.tmp");
    auto written = write_file_via(path, tmp, body, 0600, FileSync::Full);
    if (!written) {
        if (written.error().step == WriteStep::Write)
            return fail(fmt::format("写留痕队列失败：{}", written.error().text));
        return fail(fmt::format("留痕队列落盘改名失败：{}", written.error().text));
    }
    return {};
}

}  // namespace

Status ActionRecordQueue::persist(const fs::path& path, const std::vector<QueueEntry>& entries) {
    std::string body;
    try {
        for (const auto& e : entries) {
            body += rec::to_json(e).dump();
            body += '\n';
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return write_outbox(path, body);
}

Status ActionRecordQueue::write_kept() {
    if (unreadable_) {
        unreadable_ = false;
        keep_unreadable_copy(path_, clock_->now());
    }
    std::size_t size = 0;
    for (const auto& k : entries_) size += k.line.size() + 1;
    std::string body;
    body.reserve(size);
    for (const auto& k : entries_) {
        if (k.line.empty()) continue;
        body += k.line;
        body += '\n';
    }
    return write_outbox(path_, body);
}

void ActionRecordQueue::enqueue(EdgeActionRecord record) {
    std::lock_guard lock(mu_);
    QueueEntry e{.entry_id = uuid_v4(),
                 .record = std::move(record),
                 .enqueued_at = now_rfc(*clock_),
                 .attempts = 0,
                 .delayed = false};
    std::string line = line_of(e);
    const bool encoded = !line.empty();
    entries_.push_back(Kept{std::move(e), std::move(line)});
    if (!encoded)
        spdlog::warn("automation.record_persist: 执行留痕落盘失败（内存队列保留）：{}",
                     "记录无法编码为 JSON");
    if (auto saved = write_kept(); !saved)
        spdlog::warn("automation.record_persist: 执行留痕落盘失败（内存队列保留）：{}",
                     saved.error());
}

std::vector<EdgeActionRecord> ActionRecordQueue::pending() const {
    std::lock_guard lock(mu_);
    std::vector<EdgeActionRecord> out;
    out.reserve(entries_.size());
    for (const auto& k : entries_) out.push_back(k.entry.record);
    return out;
}

std::vector<QueueEntry> ActionRecordQueue::entries() const {
    std::lock_guard lock(mu_);
    std::vector<QueueEntry> out;
    out.reserve(entries_.size());
    for (const auto& k : entries_) out.push_back(k.entry);
    return out;
}

void ActionRecordQueue::ack_keys(const std::set<std::string>& keys) {
    std::lock_guard lock(mu_);
    if (keys.empty() || entries_.empty()) return;
    std::erase_if(entries_,
                  [&](const Kept& k) { return keys.contains(k.entry.record.idempotency_key); });
    (void)write_kept();
}

void ActionRecordQueue::bump_attempts(const std::set<std::string>& keys) {
    std::lock_guard lock(mu_);
    if (keys.empty()) return;
    for (auto& k : entries_) {
        if (!keys.contains(k.entry.record.idempotency_key)) continue;
        ++k.entry.attempts;
        k.entry.delayed = true;
        k.line = line_of(k.entry);
    }
    (void)write_kept();
}

FlushCounts flush_records(ActionRecordQueue& queue, const cloud::SbClient& client) {
    const auto records = queue.pending();
    if (records.empty()) return {};
    std::set<std::string> acked;
    std::set<std::string> kept;
    for (const auto& record : records) {
        auto stored = client.upsert(kTable, kConflict, to_row(record));
        if (stored) {
            acked.insert(record.idempotency_key);
            continue;
        }
        kept.insert(record.idempotency_key);
        spdlog::debug("automation.flush_deferred: 留痕上行失败（下轮补传）：{}",
                      log_field(stored.error()));
        // No answer from the service: the records after this one wait for
        // the next pass instead of each waiting out its own time-out.
        if (cloud::is_transport_failure(stored.error())) break;
    }
    if (!acked.empty()) queue.ack_keys(acked);
    if (!kept.empty()) queue.bump_attempts(kept);
    return FlushCounts{acked.size(), kept.size()};
}

}  // namespace plenwarth

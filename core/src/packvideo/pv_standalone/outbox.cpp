/*
 * Holds hub events on disk until they are acknowledged, beside a list in memory that the methods
 * work from. Queuing appends one line and syncs it before the entry joins the list, while
 * acknowledging and counting attempts change the list first and then rewrite the whole file from
 * it. Loading sets the directory that the later writes go to. Around the queue, hub_event_payload
 * builds what goes in, and inbox_row turns a queued entry into the body of a cloud row.
 */
#include "packvideo/pv_standalone/outbox.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/crypto.hpp"
#include "base/json_access.hpp"
#include "base/json_io.hpp"
#include "base/jsonl_queue.hpp"
#include "base/time.hpp"
#include "packvideo/pv_standalone/local_index.hpp"
#include "packvideo/pv_standalone/state_files.hpp"

namespace plenwarth::pv_standalone {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A JSON value of any kind kept with its object members ascending.
struct SortedJsonCodec {
    static std::string expecting() { return "any valid JSON value"; }
    static rec::MaybeError read(const rec::Node& n, json& out, const rec::DecodeCtx&) {
        // nlohmann::json keeps object members in a map ordered by key, so {"b":1,"a":2} comes out
        // as a, then b, at every level.
        out = json(rec::to_json_value(n));
        return std::nullopt;
    }
    static rec::Node write(const json& v) { return rec::from_json_value(v); }
};

Result<std::string> entry_line(const OutboxEntry& e) {
    // The indent of -1 asks for the compact form. The file is read back line by line, so an entry
    // must not spread over several lines.
    auto line = dump_json_text(rec::to_json(e), -1, "outbox 序列化失败：");
    if (line) *line += '\n';
    return line;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

const rec::Schema<OutboxEntry>& OutboxEntry::schema() {
    using E = OutboxEntry;
    static const rec::Schema<OutboxEntry> s{
        "OutboxEntry",
        {rec::required("entry_id", &E::entry_id),
         rec::required("idempotency_key", &E::idempotency_key),
         rec::required("event_type", &E::event_type),
         rec::field<E, json, SortedJsonCodec>("payload", &E::payload, {.required = true}),
         rec::required("attempts", &E::attempts), rec::required("created_at", &E::created_at)},
        /*positional=*/false};
    return s;
}

Outbox Outbox::load(const fs::path& dir) {
    Outbox box;
    box.dir_ = dir;
    for (const auto& line : jsonl::read_lines(dir / kOutboxFile, /*whole_file_utf8=*/true)) {
        auto entry = read_record_object<OutboxEntry>(line);
        if (!entry) {
            spdlog::warn("standalone outbox 行解析失败（跳过）：{}", entry.error());
            continue;
        }
        box.entries_.push_back(std::move(*entry));
    }
    return box;
}

Result<std::string> Outbox::enqueue(std::string_view idempotency_key, std::string_view event_type,
                                    json payload, UtcTime now) {
    // Checked before the duplicate search, so an unknown event type is refused even when its key
    // is already queued.
    if (std::find(kHubEventTypes.begin(), kHubEventTypes.end(), event_type) == kHubEventTypes.end())
        return fail(fmt::format("事件名不在 Hub 事件词表内，拒绝入队：{}", event_type));
    // Only entries still in the list count as duplicates; once an entry is acknowledged, its key
    // can be queued again.
    if (std::any_of(entries_.begin(), entries_.end(),
                    [&](const OutboxEntry& e) { return e.idempotency_key == idempotency_key; }))
        return std::string(idempotency_key);
    OutboxEntry entry{
        uuid_v4(), std::string(idempotency_key), std::string(event_type), std::move(payload), 0,
        now};
    // The directory is made here rather than at load, so loading from a directory that does not
    // exist yet creates nothing on disk.
    if (auto made = create_dirs(dir_); !made) return fail("建 outbox 目录失败：" + made.error());
    auto line = entry_line(entry);
    if (!line) return fail(line.error());
    // The append comes before the entry joins the list, so a reported failure leaves the list as
    // it was and the caller can try again with the same key.
    if (auto appended = append_to_file(dir_ / kOutboxFile, *line, /*sync=*/true); !appended) {
        using Step = AppendError::Step;
        const auto step = appended.error().step;
        return fail((step == Step::Open    ? "打开 outbox 失败："
                     : step == Step::Write ? "写 outbox 失败："
                                           : "outbox 落盘失败：") +
                    appended.error().text);
    }
    entries_.push_back(std::move(entry));
    return std::string(idempotency_key);
}

Status Outbox::ack(const std::vector<std::string>& entry_ids) {
    // The entries leave memory before the file is rewritten. If the rewrite fails, the caller gets
    // the error, and any later successful rewrite, from here or from bump_attempts, also writes
    // the file without them.
    std::erase_if(entries_, [&](const OutboxEntry& e) { return listed(entry_ids, e.entry_id); });
    return rewrite_all();
}

void Outbox::bump_attempts(const std::vector<std::string>& entry_ids) {
    for (auto& e : entries_)
        if (listed(entry_ids, e.entry_id)) ++e.attempts;
    // The raised counts need no undo after a failed write, because the next rewrite takes them
    // from memory.
    if (auto written = rewrite_all(); !written)
        spdlog::warn("standalone outbox attempts 落盘失败（下轮重试）：{}", written.error());
}

Status Outbox::rewrite_all() const {
    // The whole text is built before anything is written, so one entry that does not serialise
    // stops the rewrite with the file untouched.
    std::string text;
    for (const auto& e : entries_) {
        auto line = entry_line(e);
        if (!line) return fail(line.error());
        text += *line;
    }
    return write_atomic(dir_ / kOutboxFile, text);
}

json hub_event_payload(std::string_view event_type, std::string_view hub_local_id,
                       const LocalSegment* segment, const json& extra, UtcTime now) {
    json p = json::object();
    p["type"] = event_type;
    p["hub_local_id"] = hub_local_id;
    p["emitted_at"] = format_rfc3339_offset(now);
    if (segment) {
        p["segment_local_id"] = segment->hub_local_id;
        p["hub_seq"] = segment->hub_seq;
        p["started_at"] = format_rfc3339_offset(segment->started_at);
        p["started_at_local"] = segment->started_at_local;
        p["clock_offset_ms"] = segment->clock_offset_ms;
        // An absent optional leaves its key out instead of writing null, so the payload of an open
        // segment has no "ended_at" unless extra brings one.
        if (segment->ended_at) p["ended_at"] = format_rfc3339_offset(*segment->ended_at);
        if (segment->tracking_id) p["tracking_id"] = *segment->tracking_id;
        if (segment->sha256) p["sha256"] = *segment->sha256;
        p["recovered"] = segment->recovered;
    }
    // Applied last so that the caller wins: extra {"tracking_id":"A1"} replaces the segment's own
    // value, and even "type" can be replaced. A null extra adds nothing.
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) p[key] = value;
    return p;
}

std::string payload_hash(const json& payload) {
    // With the keys in a fixed order, two payloads with the same members hash alike whatever order
    // they were filled in.
    return sha256_hex(json_access::compact_text(payload));
}

json inbox_row(const OutboxEntry& entry) {
    // The hash is worked out from the payload at each call and is not stored in the entry, so the
    // queue file has no copy to keep in step.
    return json{{"source_type", "hub_event"},
                {"idempotency_key", entry.idempotency_key},
                {"payload_hash", payload_hash(entry.payload)},
                {"payload", entry.payload}};
}

}  // namespace plenwarth::pv_standalone

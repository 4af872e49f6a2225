#pragma once
// The durable queue of standalone hub events, "standalone-outbox.jsonl" in the
// standalone data directory, and the builder of their payloads.
//
// File: one compact JSON object per line with the six keys in field order
// (payload members ascending at every level), each line ended by a line feed;
// an empty outbox is an empty file. No cap, no rotation. Lines that do not
// read (not JSON, a missing or repeated key, a wrong type) are skipped at load
// with one warning each and dropped at the next rewrite.
//
// The outbox belongs to the standalone supervisor's task; it is not
// thread-safe.
#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth::pv_standalone {

struct LocalSegment;

// The only event types the outbox accepts, compared exactly.
inline constexpr std::array<std::string_view, 7> kHubEventTypes{
    "hub.scan",           "hub.heartbeat",      "hub.bind_result",    "hub.camera_status",
    "hub.segment_opened", "hub.segment_closed", "hub.recorder_status"};

struct OutboxEntry {
    std::string entry_id;         // UUID v4 made at enqueue; acks address it
    std::string idempotency_key;  // at most one entry per key
    std::string event_type;       // a word of kHubEventTypes
    nlohmann::json payload;       // members kept ascending
    std::uint32_t attempts = 0;   // failed uploads so far; past a few, tried last
    UtcTime created_at{};

    bool operator==(const OutboxEntry&) const = default;
    static const rec::Schema<OutboxEntry>& schema();
};

class Outbox {
public:
    // The outbox of `dir`. Never fails: a missing or unreadable file, or one
    // that is not UTF-8 throughout, is an empty outbox (silently); a line that
    // does not read is skipped with the warning
    // "standalone outbox 行解析失败（跳过）：{}".
    static Outbox load(const std::filesystem::path& dir);

    // Queues an event: appends its line (file created 0600) and flushes it to
    // disk, then keeps the entry. An idempotency key already queued succeeds
    // and writes nothing (the new payload is dropped). Gives the key, or
    // "事件名不在 Hub 事件词表内，拒绝入队：{}", "建 outbox 目录失败：{}",
    // "outbox 序列化失败：{}", "打开 outbox 失败：{}", "写 outbox 失败：{}",
    // "outbox 落盘失败：{}".
    Result<std::string> enqueue(std::string_view idempotency_key, std::string_view event_type,
                                nlohmann::json payload, UtcTime now);
    // Drops the entries with these ids (unknown ids ignored) and rewrites the file.
    Status ack(const std::vector<std::string>& entry_ids);
    // Adds one attempt to the entries with these ids and rewrites the file; a
    // failed rewrite is logged "standalone outbox attempts 落盘失败（下轮重试）：{}"
    // and the counts stay in memory.
    void bump_attempts(const std::vector<std::string>& entry_ids);
    // Replaces the file with the entries in memory through write_atomic.
    // Errors: "outbox 序列化失败：{}" or write_atomic's.
    Status rewrite_all() const;

    const std::vector<OutboxEntry>& entries() const { return entries_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::vector<OutboxEntry> entries_;
};

// The payload of a hub event: "type", "hub_local_id", "emitted_at" (`now`,
// offset "+00:00"); with a segment also "segment_local_id", "hub_seq",
// "started_at", "started_at_local", "clock_offset_ms", "recovered", and
// "ended_at", "tracking_id", "sha256" when it has them; then every member of
// `extra` when it is an object, replacing what is there.
nlohmann::json hub_event_payload(std::string_view event_type, std::string_view hub_local_id,
                                 const LocalSegment* segment, const nlohmann::json& extra,
                                 UtcTime now);

// sha256_hex of the payload's compact text with its keys ascending.
std::string payload_hash(const nlohmann::json& payload);

// The body of the event inbox row for an entry: {"idempotency_key",
// "payload", "payload_hash", "source_type": "hub_event"}.
nlohmann::json inbox_row(const OutboxEntry& entry);

}  // namespace plenwarth::pv_standalone

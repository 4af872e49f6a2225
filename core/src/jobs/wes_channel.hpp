#pragma once
// The warehouse-execution event outbox: device events wait on disk, numbered
// per device, until the ingest endpoint has taken them.
//
// Files, in the outbox folder (the log directory on a station), owner-only
// like every other state file (folder 0700, files 0600):
//   "wes-outbox.jsonl"       one StoredWesEvent per line, compact JSON,
//                            oldest first, at most kOutboxCap lines after an
//                            enqueue;
//   "wes-outbox-state.json"  one WesOutboxState, pretty-printed (two-space
//                            indent, no final line feed), its map sorted by
//                            device id.
// Both are rewritten whole through "<name>.tmp" and a rename. Nothing is kept
// in memory between calls: each operation reads both files afresh.
//
// Reading never fails: a missing or unreadable event file, or one that is not
// UTF-8 throughout, holds no events; an unusable line (see base/jsonl_queue)
// is skipped and gone at the next rewrite. A state file that does not read
// whole (bad JSON, a value that is not an unsigned number, a repeated key,
// trailing text) is an empty map.
//
// Blocking file work; any thread. Each read-change-write holds the event
// file's lock (base/jsonl_queue), so a concurrent enqueue is never lost.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth {

// One waiting event; keys on its line in this order, `job_id` left out when
// absent (null reads as absent), `payload` null when missing.
struct StoredWesEvent {
    std::string device_id;
    std::uint64_t device_seq = 0;
    std::optional<std::string> job_id;
    std::string event_code;
    nlohmann::ordered_json payload;
    std::string occurred_at;
    std::string organization_id;

    bool operator==(const StoredWesEvent&) const = default;
    static const rec::Schema<StoredWesEvent>& schema();
};

// The content of "wes-outbox-state.json": the last number handed out per device.
struct WesOutboxState {
    std::map<std::string, std::uint64_t> next_seq_by_device;

    bool operator==(const WesOutboxState&) const = default;
    static const rec::Schema<WesOutboxState>& schema();
};

namespace wes {

inline constexpr std::size_t kOutboxCap = 2000;
inline constexpr std::string_view kOutboxFile = "wes-outbox.jsonl";
inline constexpr std::string_view kOutboxStateFile = "wes-outbox-state.json";

// The accepted event codes, compared byte for byte.
inline constexpr std::string_view kEventCodes[] = {
    "failed", "arrived", "accepted", "progress", "completed", "telemetry", "state_changed"};

// (device id, device_seq) of an event that needs no further sending.
using WesAck = std::pair<std::string, std::uint64_t>;

// Enqueues an event in the log directory; its number or the error.
Result<std::uint64_t> enqueue_event(std::string_view organization_id, std::string_view device_id,
                                    std::optional<std::string> job_id, std::string_view event_code,
                                    nlohmann::ordered_json payload, std::string occurred_at);

// Enqueues an event in `dir`: the number is one more than the larger of the
// device's highest queued number and its state entry. Errors: "未知 WES 事件码:
// <code>" (nothing touched), then "<step>失败: <cause>" for "创建 WES outbox
// 目录", "序列化 WES outbox 状态", "写 WES outbox 状态", "落盘 WES outbox 状态"
// (the event is not added) and "序列化 WES 事件", "写 WES outbox", "落盘 WES
// outbox" (the number stays used). Beyond kOutboxCap events the oldest are
// dropped with one warning.
Result<std::uint64_t> enqueue_event_in(const std::filesystem::path& dir,
                                       std::string_view organization_id, std::string_view device_id,
                                       std::optional<std::string> job_id,
                                       std::string_view event_code, nlohmann::ordered_json payload,
                                       std::string occurred_at);

// The oldest `max` events, in file order.
std::vector<StoredWesEvent> pending_events_in(const std::filesystem::path& dir, std::size_t max);

// Removes the acknowledged events (reading the file afresh) and gives how many
// remain. With an empty list nothing is written; otherwise the file is
// rewritten even when nothing matched.
Result<std::size_t> ack_events_in(const std::filesystem::path& dir,
                                  const std::vector<WesAck>& acks);

// The event file by the reading rules.
std::vector<StoredWesEvent> read_outbox_in(const std::filesystem::path& dir);
// Replaces the event file by `events`.
Status write_outbox_in(const std::filesystem::path& dir, const std::vector<StoredWesEvent>& events);

// The state file by its reading rules.
WesOutboxState read_outbox_state_in(const std::filesystem::path& dir);

}  // namespace wes
}  // namespace plenwarth

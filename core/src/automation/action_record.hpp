#pragma once
// Action records of the edge automation and the on-disk outbox that keeps
// them until the cloud has accepted them.
//
// EdgeActionRecord is one outcome of one action of one applied rule on one
// vision event. Its JSON form (the outbox's `record` member) lists all 21
// members in declared order, an absent optional written as null; reading
// takes members in any order, ignores unknown ones, reads a missing or null
// optional as absent, fails on a missing required member or a repeated one,
// and also takes an array of the 21 values. Its cloud row (`to_row`) is the
// 20 members other than `execution_id`, sorted by name, nulls written.
//
// ActionRecordQueue: "action-outbox.jsonl" in the engine's folder, one
// compact QueueEntry per line (members in field order), oldest first, and
// the list in memory behind one lock. Every change rewrites the whole file
// through "action-outbox.jsonl.tmp" and a rename. Each entry's line is
// serialised once and kept beside it, so a rewrite writes kept lines and
// serialises only what changed. Entries leave only by acknowledgement: no
// cap, no expiry. Thread-safe; shared by the engine's record emission and
// the cloud sync's drain.
//
// A file found unreadable at open (lines that do not read as an entry, bytes
// that are not UTF-8, or a read error other than "missing") is copied once to
// "<name>.unreadable-<UTC stamp>" before the first rewrite drops what it
// held.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth {

namespace cloud {
class SbClient;
}

struct EdgeActionRecord {
    std::string execution_id;
    std::string idempotency_key;
    std::string organization_id;
    std::optional<std::string> hub_id;
    std::optional<std::string> source_hub_id;
    std::optional<std::string> rule_id;
    std::optional<std::int64_t> rule_version;
    std::optional<std::string> event_id;
    std::optional<std::string> event_type;
    std::optional<std::string> camera_id;
    std::optional<std::string> trigger_area_id;
    std::string action_code;
    std::optional<std::string> target_area_id;
    std::optional<std::string> device_id;
    std::optional<std::string> device_ref;
    std::string route = "local";
    std::string status = "pending";
    std::optional<std::string> error_code;
    std::optional<nlohmann::json> error_params;
    std::optional<nlohmann::json> result;
    std::optional<std::string> executed_at;

    bool operator==(const EdgeActionRecord&) const = default;
    static const rec::Schema<EdgeActionRecord>& schema();
};

// The cloud row of `record` for "edge_action_executions".
nlohmann::json to_row(const EdgeActionRecord& record);

// The current UTC time with milliseconds and "Z": "2025-03-01T08:30:15.123Z".
std::string now_rfc();
std::string now_rfc(const Clock& clock);

// One line of the outbox; members written in this order.
struct QueueEntry {
    std::string entry_id;
    EdgeActionRecord record;
    std::string enqueued_at;
    std::uint32_t attempts = 0;
    bool delayed = false;

    bool operator==(const QueueEntry&) const = default;
    static const rec::Schema<QueueEntry>& schema();
};

// Where an unreadable state file at `path` is kept before its first
// rewrite: "<name>.unreadable-20250301T083015Z" beside it.
std::filesystem::path unreadable_aside_path(const std::filesystem::path& path, UtcTime now);

// Copies `path` to its unreadable_aside_path; failures are ignored (the
// rewrite goes ahead either way).
void keep_unreadable_copy(const std::filesystem::path& path, UtcTime now);

// One outbox line read as an entry; nothing when the line does not hold
// exactly one valid entry (white space around it is allowed).
std::optional<QueueEntry> read_queue_line(std::string_view line);

class ActionRecordQueue {
public:
    static constexpr const char* kFileName = "action-outbox.jsonl";

    // The queue of `folder`, loaded from its file: a missing, unreadable or
    // non-UTF-8 file is an empty queue, unreadable lines are skipped, both
    // silently. Never fails.
    static std::shared_ptr<ActionRecordQueue> open(const std::filesystem::path& folder,
                                                   std::shared_ptr<Clock> clock = system_clock());

    ActionRecordQueue(std::filesystem::path path, std::shared_ptr<Clock> clock)
        : path_(std::move(path)), clock_(std::move(clock)) {}

    // Appends a fresh entry for `record` and rewrites the file; a failed
    // write is logged and the entry stays in memory.
    void enqueue(EdgeActionRecord record);
    // A copy of every entry's record, oldest first.
    std::vector<EdgeActionRecord> pending() const;
    // A copy of every entry, oldest first.
    std::vector<QueueEntry> entries() const;
    // Removes the entries whose idempotency key is in `keys` and rewrites
    // the file (write errors ignored).
    void ack_keys(const std::set<std::string>& keys);
    // Counts a failed attempt on the entries whose idempotency key is in
    // `keys` and marks them delayed; rewrites the file (errors ignored).
    void bump_attempts(const std::set<std::string>& keys);

    // Writes `entries` as the complete outbox at `path` through its ".tmp"
    // sibling and a rename.
    static Status persist(const std::filesystem::path& path,
                          const std::vector<QueueEntry>& entries);

    const std::filesystem::path& path() const { return path_; }

private:
    // One entry and its line as written (without the line feed); an empty
    // line when the entry cannot be serialised: it is then held in memory
    // only.
    struct Kept {
        QueueEntry entry;
        std::string line;
    };

    // Rewrites the file from the kept lines; the first rewrite after an
    // unreadable file was found keeps a copy of it. Hold mu_.
    Status write_kept();

    std::filesystem::path path_;
    std::shared_ptr<Clock> clock_;
    mutable std::mutex mu_;
    std::vector<Kept> entries_;  // guarded by mu_
    bool unreadable_ = false;    // guarded by mu_
};

// The outcome of one drain: distinct keys acknowledged, distinct keys kept.
struct FlushCounts {
    std::size_t acked = 0;
    std::size_t kept = 0;
    bool operator==(const FlushCounts&) const = default;
};

// One drain of the outbox to "edge_action_executions", one upsert per record
// in queue order, no lock held while a request runs. Accepted keys are
// acknowledged, failed ones counted. A failure without an answer from the
// service ends the pass: that record is counted, the rest stay untouched
// until the next pass. Blocking: call through run_blocking from a coroutine.
FlushCounts flush_records(ActionRecordQueue& queue, const cloud::SbClient& client);

}  // namespace plenwarth

#pragma once
// The reconcile outbox of the segment catalogue: the names of segment files
// that retention removed and the machine API has not acknowledged yet, and
// the time of the last full list it accepted, kept across ticks and restarts
// in "pv-reconcile-outbox.json" of the data directory
// (packvideo/cloud/segment_sync.hpp reads, changes and reports it).
//
// Plain values and blocking file reads and writes; no state, no lock, no log.
// The tick is the file's only writer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace plenwarth {

inline constexpr std::int64_t kFullReconcileEverySecs = 604'800;  // 7 days
inline constexpr std::size_t kReconcileChunk = 500;

// Removed names the cloud has not acknowledged, the last accepted full list,
// and the names retention is about to remove (saved before the first removal,
// so a crash in the middle loses none of them). File form (compact, "deleted"
// first, "deleting" only while not empty):
//   {"deleted":["cam/seg-….mp4",…],"deleting":[…],"last_full_at":"2026-12-17T08:00:00Z"|null}
struct ReconcileOutbox {
    std::vector<std::string> deleted;     // removal order, no duplicates
    std::optional<UtcTime> last_full_at;  // absent before the first full list
    std::vector<std::string> deleting;    // planned removals not yet settled
    bool operator==(const ReconcileOutbox&) const = default;

    // Appends `name` unless an equal name is already there.
    void add_deleted(const std::string& name);
    // No full list yet, or the last one at least 7 days before `now` (one
    // later than `now` is not due).
    bool full_due(UtcTime now) const;
    // Settles the planned removals a crash left: each name whose file under
    // `segments_root` is gone counts as deleted; one still there is dropped
    // (the next plan decides again). True when there was any to settle.
    bool settle_deleting(const std::filesystem::path& segments_root);
};

// config_dir() / "pv-reconcile-outbox.json".
std::filesystem::path reconcile_outbox_path();
// The outbox a file's text holds; empty when the text is not a valid outbox
// (not UTF-8, bad JSON, a wrong type, a key given twice, anything but white
// space after the object). Keys other than the three are ignored; each may be
// missing; last_full_at takes any RFC 3339 time (or null). Never fails.
ReconcileOutbox parse_reconcile_outbox(std::string_view text);
// The outbox of the file; empty when it is missing or unreadable, or as
// parse_reconcile_outbox: the next full list covers what it held.
ReconcileOutbox load_reconcile_outbox(const std::filesystem::path& path);
// The file's text: compact JSON, "deleted" first, last_full_at with "Z" (a
// fraction only when not zero) or null. Error: "对账待办序列化失败：{}".
std::expected<std::string, std::string> reconcile_outbox_text(const ReconcileOutbox& outbox);
// Writes the outbox through "<name>.json.tmp" and a rename. Errors:
// "对账待办序列化失败：{}", "写对账待办失败：{}", "对账待办落盘改名失败：{}".
std::expected<void, std::string> save_reconcile_outbox(const std::filesystem::path& path,
                                                       const ReconcileOutbox& outbox);
// The reconcile body {"fileNames": names, "mode": mode} (keys sorted).
nlohmann::json reconcile_body(const std::vector<std::string>& names, const char* mode);

}  // namespace plenwarth

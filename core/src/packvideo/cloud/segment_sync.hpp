#pragma once
// The segment catalogue, retention and delete reconciliation of the cloud
// tick (packvideo/cloud/tick.hpp), in the tick's order:
//   - stub sweep: files that never received video are removed;
//   - catalogue: one row per live segment upserted into "pack_video_segments"
//     (conflict "hub_id,file_name"), one batch per camera;
//   - protected lookup: which live segments the cloud protects, asked in
//     chunks of 100 names;
//   - retention: cleanup_plan() (packvideo/dezizidado/retention.hpp) picks the
//     files to delete by age, then by the disk cap, never a protected one and
//     never one still being written; the removed names go into the reconcile
//     outbox (packvideo/cloud/reconcile_outbox.hpp);
//   - reconcile flush (flush_reconcile): removed names are posted
//     to the machine API 500 at a time, and every 7 days the whole list.
//
// A segment is keyed by its `name` everywhere (catalogue, lookup, plan,
// outbox); files are always removed by the `path` the scan found, since names
// are lossy UTF-8 and need not lead back to the file.
//
// The pure functions (groups, batches, chunks, queries, the plan, the outbox
// file) keep no state. The steps block on their requests (each carrying the
// tick's stop token), log their own failures and never fail the tick. Two
// process-wide records: the downgrade signature (below) and the tick's chain
// line (packvideo/cloud/tick.hpp).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.hpp"
#include "packvideo/cloud/reconcile_outbox.hpp"
#include "packvideo/dezizidado/retention.hpp"  // IWYU pragma: export
#include "packvideo/dezizidado/segments.hpp"

namespace plenwarth {

struct PvCloudContext;
class DeziZidadoHandle;
struct DeziZidadoSection;

// ---- catalogue -----------------------------------------------------------------

// Catalogue row size threshold: files this small are still being written (or
// stubs) and get no row; they are still looked up, planned and listed.
inline constexpr std::uint64_t kCatalogueMinBytes = kSmallSegmentMaxBytes + 1;

// The rows of one camera (or of segments mapped to none), before the batch is
// made. Rows are JSON objects with sorted keys: camera_id (only when the group
// has one), end_at, file_name, hub_id, organization_id, size_bytes, start_at.
struct CatalogueGroup {
    std::optional<std::string> camera_id;
    std::vector<nlohmann::json> rows;
};

// One upsert: the group's camera id (kept even when its rows were downgraded)
// and its rows as a JSON array.
struct CatalogueBatch {
    std::optional<std::string> camera_id;
    nlohmann::json rows = nlohmann::json::array();
};

// A camera id the cloud's camera rows do not know, and how many rows lost it.
struct DowngradeEntry {
    std::string camera_id;
    std::size_t rows = 0;
    bool operator==(const DowngradeEntry&) const = default;
};

struct CatalogueBatches {
    std::vector<CatalogueBatch> batches;
    std::vector<DowngradeEntry> downgrades;
};

// Groups `live` (sorted by start) by segment_camera_id() of `section`, in
// order of each group's first segment, and builds the row of every segment
// over kCatalogueMinBytes - 1 bytes: end_at by infer_end() with the next
// segment of the same group (whatever its size), times as RFC 3339 with
// "+00:00". One camera lookup per folder, not per segment.
std::vector<CatalogueGroup> catalogue_groups(const DeziZidadoSection& section,
                                             const std::vector<SegmentFile>& live,
                                             const std::string& hub_id, const std::string& org_id);

// The batches of `groups`, in order. A group whose camera id is not in a
// non-empty `known` set has "camera_id" set to null in every row and gives a
// downgrade entry (an empty set drops nothing). Within a batch every row gets
// every key of any row of the batch, null where it lacked it.
CatalogueBatches segment_upsert_batches(std::vector<CatalogueGroup> groups,
                                        const std::unordered_set<std::string>& known);

// "{id}×{rows}" of each entry joined with ",".
std::string downgrade_signature(const std::vector<DowngradeEntry>& entries);
// Logs the downgrade warning when `entries` is not empty and its signature
// differs from the last one logged (process-wide, under its own lock); true
// when it logged.
bool note_downgrades(const std::vector<DowngradeEntry>& entries);
// Forgets the last downgrade signature. For tests.
void reset_downgrade_signature_for_testing();

struct CatalogueOutcome {
    std::uint64_t registered = 0;  // rows of the accepted batches
    bool all_accepted = true;      // no batch was refused
};

// The catalogue step: nothing at all for an empty `live`; otherwise the
// groups, the cloud camera rows of `handle` as the known set, the downgrade
// warning, and one upsert per batch with rows (a refused batch logged with
// reason_code=segment_batch_upsert_failed; the next batch still goes).
CatalogueOutcome sync_segment_catalogue(const PvCloudContext& sync,
                                        const DeziZidadoSection& section,
                                        const DeziZidadoHandle& handle,
                                        const std::vector<SegmentFile>& live,
                                        std::stop_token stop = {});

// ---- protected lookup ----------------------------------------------------------

inline constexpr std::size_t kProtectedLookupChunk = 100;

// Consecutive chunks of at most kProtectedLookupChunk names, in order.
std::vector<std::vector<std::string>> protected_lookup_chunks(
    const std::vector<std::string>& names);
// "?hub_id=eq.{hub}&file_name=in.({names joined by ","})&select=file_name,protected",
// every value percent-encoded (a name reads back unchanged on the service).
std::string protected_lookup_query(const std::string& hub_id,
                                   const std::vector<std::string>& chunk);
// The file names of the rows whose "protected" is JSON true and "file_name" a
// JSON string; other rows are skipped, a reply that is no array gives none.
ProtectedSet protected_names_from_rows(const nlohmann::json& rows);
// The first error of `results` (in order), else the union of the sets.
std::expected<ProtectedSet, std::string> resolve_protected_set(
    const std::vector<std::expected<ProtectedSet, std::string>>& results);

// Asks "pack_video_segments" for the names of `live`, chunk by chunk; the
// first failed chunk stops the lookup and fails it. No segment: no request.
std::expected<ProtectedSet, std::string> lookup_protected(const PvCloudContext& sync,
                                                          const std::vector<SegmentFile>& live,
                                                          std::stop_token stop = {});

// ---- tick steps ------------------------------------------------------------------

// Removes every stub of `scanned` (is_stub_segment at `now`) by its path,
// except one still being written; logs "dezizidado: 清除残段文件 {name}" for
// each removal. Returns how many went.
std::size_t sweep_stub_segments(const std::vector<SegmentFile>& scanned, UtcTime now,
                                std::uint32_t segment_seconds);

// Protected lookup, plan and local deletions of one tick. `scanned` is the
// tick's scan (taken at `scan_time`), `live` its live list. A failed lookup
// logs "dezizidado: 反查保护状态失败（本轮跳过清理）：{}" and touches nothing.
// Otherwise the plan (now, ring_hours, retention_cap_bytes) sets the
// handle's protected-over-cap flag and, when set outside the Error state, the
// status detail; every planned file is removed by its path and noted in
// `outbox`, which is then saved (the reconcile outbox path), with the
// deletion count logged. Returns true when the plan deleted anything (the
// tick refreshes its view of the disk then).
bool apply_retention(const PvCloudContext& sync, const DeziZidadoSection& section,
                     DeziZidadoHandle& handle, const std::vector<SegmentFile>& scanned,
                     UtcTime scan_time, const std::vector<SegmentFile>& live,
                     ReconcileOutbox& outbox, std::stop_token stop = {});

// Reports the removed names of `outbox` to the machine API, 500 per post,
// dropping the acknowledged ones, then the whole live list of the segments
// root when a full list is due (clock.now()); saves the outbox after each
// change. Does nothing without a machine-API client.
void flush_reconcile(const PvCloudContext& ctx, const DeziZidadoSection& section,
                     ReconcileOutbox& outbox, const Clock& clock, std::stop_token stop = {});

}  // namespace plenwarth

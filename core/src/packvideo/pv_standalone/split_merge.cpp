/*
 * Edits split and merge records in the local index, and writes results or errors into the flags of
 * cloud windows. The index functions validate first, then create the new segments and mark the old
 * ones final; they neither save the index nor contact the cloud. The write-back functions send a
 * window's complete flags and use the ledger to remember a PATCH that failed, so a caller gets no
 * error back from them.
 */
#include "packvideo/pv_standalone/split_merge.hpp"

#include <chrono>

#include "base/crypto.hpp"
#include "base/time.hpp"
#include "cloud/sb_client.hpp"
#include "packvideo/pv_standalone/commands.hpp"
#include "packvideo/pv_standalone/state_files.hpp"
#include "packvideo/windows_table.hpp"

namespace plenwarth::pv_standalone {

using nlohmann::json;

namespace {

// Both states are end states for the functions below: a segment in either can be neither split nor
// merged again.
bool is_final(LocalSegState state) {
    return state == LocalSegState::Split || state == LocalSegState::Merged;
}

// A new segment's identity and state; the caller fills its times and copies.
LocalSegment new_segment(LocalIndex& index, std::optional<std::string> tracking_id) {
    LocalSegment seg;
    seg.hub_local_id = uuid_v4();
    // `next_seq` holds the last number handed out: at 7, the new segment gets 8 and the index
    // keeps 8. Call this only after all checks have passed, or a refused operation would use up a
    // number.
    seg.hub_seq = ++index.next_seq;
    seg.state = tracking_id ? LocalSegState::Bound : LocalSegState::PendingBind;
    seg.tracking_id = std::move(tracking_id);
    return seg;
}

}  // namespace

Result<std::pair<LocalSegment, LocalSegment>> apply_split(LocalIndex& index,
                                                          std::string_view local_id, UtcTime at) {
    const LocalSegment* parent = index.get(local_id);
    if (!parent) return fail("要切分的片段在本机索引里找不到");
    if (!parent->ended_at) return fail("片段还没有结束，不能切分");
    // Both bounds are strict, so neither half can be empty. For a segment from 10:00 to 10:05, a
    // cut at 10:02 gives two and three minutes, while a cut at 10:00 or 10:05 is refused.
    if (!(parent->started_at < at && at < *parent->ended_at))
        return fail("切分点必须落在片段起止之间");
    if (is_final(parent->state)) return fail("片段已经切分或合并过了");

    const LocalSegment base = *parent;  // the append below may move the parent
    auto child = [&](UtcTime from, UtcTime to) {
        LocalSegment c = new_segment(index, base.tracking_id);
        c.started_at = from;
        c.ended_at = to;
        c.parent_local_id = base.hub_local_id;
        c.started_at_local = base.started_at_local;
        c.clock_offset_ms = base.clock_offset_ms;
        c.scan_code = base.scan_code;
        c.scan_timing_mode = base.scan_timing_mode;
        // Both halves list all of the parent's files, since only the records are divided; the
        // start and end times tell the halves apart.
        c.file_names = base.file_names;
        c.recovered = base.recovered;
        c.local_file_expired = base.local_file_expired;
        return c;
    };
    LocalSegment first = child(base.started_at, at);
    LocalSegment second = child(at, *base.ended_at);
    // Marked before the appends, because `local_id` is a view: if it points at an id stored in the
    // index, moving the segments could leave it dangling.
    index.get_mut(local_id)->state = LocalSegState::Split;
    index.segments.push_back(first);
    index.segments.push_back(second);
    return std::pair{std::move(first), std::move(second)};
}

Result<LocalSegment> apply_merge(LocalIndex& index, std::string_view first_local_id,
                                 std::string_view second_local_id) {
    const LocalSegment* first = index.get(first_local_id);
    if (!first) return fail("要合并的第一段在本机索引里找不到");
    const LocalSegment* second = index.get(second_local_id);
    if (!second) return fail("要合并的第二段在本机索引里找不到");
    // Checked for both segments before anything changes, so a refusal never leaves just one of
    // them marked merged.
    if (is_final(first->state) || is_final(second->state))
        return fail("一段已经切分或合并过了，不能重复合并");
    if (!first->ended_at) return fail("第一段还没有结束，不能合并");
    // The cast drops fractions towards zero, so a gap of 2.9 s counts as 2 and passes, and an
    // overlap of 0.9 s counts as 0 and passes. A gap of 3 s or an overlap of 1 s is refused.
    const auto gap =
        std::chrono::duration_cast<std::chrono::seconds>(second->started_at - *first->ended_at)
            .count();
    // One segment is never adjacent to itself: merging it would mark it merged
    // into a copy of itself.
    if (first == second || gap < 0 || gap > 2)
        return fail("只能合并时间相邻的两段（第一段结束紧接第二段开始）");

    const LocalSegment a = *first;
    const LocalSegment b = *second;
    // The first segment's tracking id wins and the second's is used only when the first has none.
    // If they differ, the second id remains on its own record alone.
    LocalSegment merged = new_segment(index, a.tracking_id ? a.tracking_id : b.tracking_id);
    merged.started_at = a.started_at;
    merged.started_at_local = a.started_at_local;
    merged.clock_offset_ms = a.clock_offset_ms;
    merged.scan_timing_mode = a.scan_timing_mode;
    // The second segment's end is not required: if it is still open, the merged segment is open
    // too, and apply_split refuses it until it has an end.
    merged.ended_at = b.ended_at;
    merged.scan_code = a.scan_code ? a.scan_code : b.scan_code;
    merged.file_names = a.file_names;
    // The files stay in playing order, first segment then second, and a name present in both lists
    // is kept twice.
    merged.file_names.insert(merged.file_names.end(), b.file_names.begin(), b.file_names.end());
    merged.recovered = a.recovered || b.recovered;
    merged.local_file_expired = a.local_file_expired || b.local_file_expired;
    for (const std::string_view id : {first_local_id, second_local_id}) {
        LocalSegment* seg = index.get_mut(id);
        seg->state = LocalSegState::Merged;
        // The link lets a reader go from either old record to the segment that replaced it.
        seg->merged_into_local_id = merged.hub_local_id;
    }
    index.segments.push_back(merged);
    return merged;
}

Status patch_window_flags(const SaClient& client, std::string_view window_id, const json& flags) {
    const auto query = cloud::RestQuery().eq("id", window_id).str();
    auto answer = client.patch(kPackWindowsTable, query, json{{"flags", flags}});
    if (!answer) return fail(answer.error());
    return {};
}

void writeback_window_flags(const SaClient& client, const std::filesystem::path& data_dir,
                            PendingOps& pending_ops, std::string_view key,
                            std::string_view window_id, std::string_view op,
                            std::string_view fingerprint, const json& flags, UtcTime now) {
    // The PATCH carries the whole `flags` value, so `flags` must already hold every member the
    // window is to keep.
    auto done = patch_window_flags(client, window_id, flags);
    if (done) {
        pending_ops.clear(key);
        return;
    }
    append_local_audit(data_dir, "window_writeback_failed",
                       json{{"window_id", window_id}, {"op", op}, {"error", done.error()}}, now);
    // The operation itself is not reported as failed here; only the write is owed. `fingerprint`
    // matters only if the ledger has no entry for `key` yet.
    pending_ops.set_pending_flags(key, window_id, op, fingerprint, flags);
}

void writeback_merge_peer(const SaClient& client, const std::filesystem::path& data_dir,
                          PendingOps& pending_ops, std::string_view peer_window_id,
                          std::string_view merged_local_id, UtcTime now) {
    const auto query = cloud::RestQuery().eq("id", peer_window_id).select("flags").str();
    auto rows = client.get(kPackWindowsTable, query);
    // Nothing can be parked after a failed read, because the flags to write are derived from the
    // ones that could not be read.
    if (!rows) {
        append_local_audit(
            data_dir, "window_writeback_failed",
            json{{"window_id", peer_window_id}, {"op", "merge"}, {"error", rows.error()}}, now);
        return;
    }
    if (!rows->is_array() || rows->empty() || !(*rows)[0].is_object() ||
        !(*rows)[0].contains("flags"))
        return;
    const json& flags = (*rows)[0]["flags"];
    // The object test must come first, since value() throws on other JSON types. A missing mark
    // reads as null and, like the text "true" or the number 1, ends the call without a write.
    if (!flags.is_object() || flags.value("merge_pending", json()) != json(true)) return;
    const json result{{"hub_local_id", merged_local_id},
                      {"executed_at", format_rfc3339_offset(now)}};
    // The peer gets a ledger key of its own, so a failed write here is retried separately from the
    // window that started the merge.
    writeback_window_flags(client, data_dir, pending_ops, pending_op_key(peer_window_id, "merge"),
                           peer_window_id, "merge", pending_op_fingerprint(flags),
                           flags_with_result(flags, "merge_pending", "merge_result", result), now);
}

}  // namespace plenwarth::pv_standalone

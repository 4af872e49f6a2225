#pragma once
// Split and merge of local index segments, asked for by flags on cloud
// packing windows, and the write-back of their outcome into the windows'
// flags. Both index operations change records only (no video file is cut or
// joined) and check everything before changing anything, so a refused one
// leaves the index, `next_seq` included, as it was. Segments made here get a
// new UUID v4 id and the next sequence number, no fingerprint, no window,
// and state bound when they carry a tracking id, else pending_bind; split
// and merged parents stay in the index beside them.
//
// The write-backs never fail their caller: a failed flags PATCH is audited
// ("window_writeback_failed") and parked in the pending-op ledger for a
// later intake pass.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "packvideo/pv_standalone/local_index.hpp"
#include "packvideo/pv_standalone/pending_ops.hpp"
#include "packvideo/pv_standalone/sa_client.hpp"

namespace plenwarth::pv_standalone {

// Splits segment `local_id` at `at` into started_at..at and at..ended_at,
// appended in that order; the parent becomes split. Errors, checked in this
// order: "要切分的片段在本机索引里找不到", "片段还没有结束，不能切分",
// "切分点必须落在片段起止之间", "片段已经切分或合并过了".
Result<std::pair<LocalSegment, LocalSegment>> apply_split(LocalIndex& index,
                                                          std::string_view local_id, UtcTime at);

// Merges the two segments (in the order given) into a new one appended to
// the index; both become merged into it. Adjacent means the whole seconds
// from the first's end to the second's start (cut towards zero) lie in 0..2.
// Errors, in this order: "要合并的第一段在本机索引里找不到",
// "要合并的第二段在本机索引里找不到", "一段已经切分或合并过了，不能重复合并",
// "第一段还没有结束，不能合并", "只能合并时间相邻的两段（第一段结束紧接第二段开始）"
// (also for a segment merged with itself).
Result<LocalSegment> apply_merge(LocalIndex& index, std::string_view first_local_id,
                                 std::string_view second_local_id);

// One PATCH "pack_video_windows" "?id=eq.{window_id}" with {"flags": flags};
// a PATCH matching no row also counts as done.
Status patch_window_flags(const SaClient& client, std::string_view window_id,
                          const nlohmann::json& flags);

// patch_window_flags; done: the operation `key` leaves the ledger; failed:
// the audit line {"error","op","window_id"} and the flags parked under `key`.
void writeback_window_flags(const SaClient& client, const std::filesystem::path& data_dir,
                            PendingOps& pending_ops, std::string_view key,
                            std::string_view window_id, std::string_view op,
                            std::string_view fingerprint, const nlohmann::json& flags, UtcTime now);

// Marks the other window of a merge as done: reads its flags and, while they
// still hold "merge_pending": true, writes "merge_result" {"executed_at",
// "hub_local_id"} in its place (writeback_window_flags). A failed read is
// audited and dropped.
void writeback_merge_peer(const SaClient& client, const std::filesystem::path& data_dir,
                          PendingOps& pending_ops, std::string_view peer_window_id,
                          std::string_view merged_local_id, UtcTime now);

}  // namespace plenwarth::pv_standalone

/*
 * Registers the live segments in the cloud table, deletes old local files within the limits of age
 * and disk space, and reports the removals. Cataloguing turns the live list into one batch per
 * camera and upserts each batch on its own. Retention first asks the cloud which names are
 * protected, then plans, saves the planned names in the outbox, deletes, and saves again.
 * flush_reconcile later empties that outbox in chunks and sends a full list when one is due. The
 * outbox is the state shared by retention and reporting, and a failed request leaves its work for
 * a later call.
 */
#include "packvideo/cloud/segment_sync.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/log_field.hpp"
#include "base/time.hpp"
#include "cloud/machine_api.hpp"
#include "cloud/sb_client.hpp"
#include "logging/last_logged.hpp"
#include "packvideo/cloud/context.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {

using nlohmann::json;

namespace {

constexpr const char* kSegmentsTable = "pack_video_segments";

// One signature for the whole process, so the same downgrade warning is not repeated on every
// pass.
LastLogged& downgrade_sig() {
    static LastLogged sig;
    return sig;
}

// The folder part of a segment name ("" for a file in the root): everything
// segment_camera_id() reads of the name.
std::string_view name_folder(std::string_view name) {
    const auto slash = name.find('/');
    return slash == std::string_view::npos ? std::string_view{} : name.substr(0, slash);
}

// `next` is the following segment of the same group, or null for the last one, and serves to infer
// the end time. Without a camera the `camera_id` key is left out altogether, not set to null.
json segment_row(const SegmentFile& s, const SegmentFile* next, std::uint32_t segment_secs,
                 const std::optional<std::string>& camera_id, const std::string& hub_id,
                 const std::string& org_id) {
    json row = json::object();
    if (camera_id) row["camera_id"] = *camera_id;
    row["end_at"] = format_rfc3339_offset(infer_end(s, next, segment_secs));
    row["file_name"] = s.name;
    row["hub_id"] = hub_id;
    row["organization_id"] = org_id;
    row["size_bytes"] = s.size;
    row["start_at"] = format_rfc3339_offset(s.start);
    return row;
}

}  // namespace

// ---- catalogue -------------------------------------------------------------------

std::vector<CatalogueGroup> catalogue_groups(const DeziZidadoSection& section,
                                             const std::vector<SegmentFile>& live,
                                             const std::string& hub_id, const std::string& org_id) {
    // Members of each group, in live order; one camera lookup per folder.
    std::map<std::string, std::optional<std::string>, std::less<>> camera_of_folder;
    // Keyed by the optional id, so all segments without a camera share one group, and two folders
    // that resolve to the same camera fall into one group as well.
    std::unordered_map<std::optional<std::string>, std::size_t> group_of_camera;
    std::vector<std::pair<std::optional<std::string>, std::vector<const SegmentFile*>>> members;
    for (const auto& s : live) {
        const auto folder = name_folder(s.name);
        auto known = camera_of_folder.find(folder);
        if (known == camera_of_folder.end())
            known =
                camera_of_folder.emplace(std::string(folder), segment_camera_id(section, s.name))
                    .first;
        const auto& camera = known->second;
        // try_emplace stores the index the new group is about to get; for a camera already seen it
        // changes nothing and returns the old index. Groups therefore keep the order in which
        // their cameras first appear in `live`.
        auto [at, fresh] = group_of_camera.try_emplace(camera, members.size());
        if (fresh) members.emplace_back(camera, std::vector<const SegmentFile*>{});
        members[at->second].second.push_back(&s);
    }

    std::vector<CatalogueGroup> groups;
    groups.reserve(members.size());
    for (auto& [camera, segments] : members) {
        CatalogueGroup g{camera, {}};
        g.rows.reserve(segments.size());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const SegmentFile& s = *segments[i];
            // A file below the minimum size gets no row, but it stays in `segments` and still
            // serves as `next` for the one before it. With sizes big, tiny, big, the first row's
            // end is inferred from the tiny file, not from the third.
            if (s.size < kCatalogueMinBytes) continue;
            const SegmentFile* next = i + 1 < segments.size() ? segments[i + 1] : nullptr;
            g.rows.push_back(segment_row(s, next, section.segment_seconds, camera, hub_id, org_id));
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

CatalogueBatches segment_upsert_batches(std::vector<CatalogueGroup> groups,
                                        const std::unordered_set<std::string>& known) {
    CatalogueBatches out;
    out.batches.reserve(groups.size());
    for (auto& g : groups) {
        // An empty `known` switches this check off; otherwise a roster with no rows would strip
        // the camera from every group. With known = {A}, a group B of 3 rows keeps its rows, each
        // with a null camera_id, and is noted as {B, 3}.
        if (g.camera_id && !known.empty() && !known.contains(*g.camera_id)) {
            for (auto& row : g.rows) row["camera_id"] = nullptr;
            out.downgrades.push_back({*g.camera_id, g.rows.size()});
        }
        // Every key of the batch in every row.
        std::set<std::string> keys;
        for (const auto& row : g.rows)
            for (const auto& [key, value] : row.items()) keys.insert(key);
        // The batch keeps the original camera id even when its rows were downgraded to null, so a
        // later failure message can still name the group. The id is moved out here, after its last
        // use above.
        CatalogueBatch batch{std::move(g.camera_id), json::array()};
        auto& rows = batch.rows.get_ref<json::array_t&>();
        rows.reserve(g.rows.size());
        for (auto& row : g.rows) {
            // The key set is the union over the rows, so equal sizes mean equal keys and the inner
            // loop is needed only for a row that lacks some.
            if (row.size() != keys.size())
                for (const auto& key : keys)
                    if (!row.contains(key)) row[key] = nullptr;
            rows.push_back(std::move(row));
        }
        out.batches.push_back(std::move(batch));
    }
    return out;
}

// Two entries give for example "camA×3,camB×1". The row counts are part of the text, so a changed
// count makes a different signature even for the same cameras.
std::string downgrade_signature(const std::vector<DowngradeEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += ',';
        out += fmt::format("{}×{}", e.camera_id, e.rows);
    }
    return out;
}

bool note_downgrades(const std::vector<DowngradeEntry>& entries) {
    // Returns before the remembered signature is touched, so a pass without downgrades does not
    // reset it.
    if (entries.empty()) return false;
    const auto sig = downgrade_signature(entries);
    if (!downgrade_sig().changed(sig)) return false;
    spdlog::warn("dezizidado: 片段登记含已不在云端名册的 camera_id（已降级为空照常登记）：{}",
                 log_field(sig, 2000));
    return true;
}

void reset_downgrade_signature_for_testing() { downgrade_sig().reset(); }

CatalogueOutcome sync_segment_catalogue(const PvCloudContext& sync,
                                        const DeziZidadoSection& section,
                                        const DeziZidadoHandle& handle,
                                        const std::vector<SegmentFile>& live,
                                        std::stop_token stop) {
    CatalogueOutcome out;
    if (live.empty()) return out;
    auto groups = catalogue_groups(section, live, sync.hub_id, sync.org_id());
    std::unordered_set<std::string> known;
    for (const auto& row : handle.cloud_rows()) known.insert(row.id);
    auto made = segment_upsert_batches(std::move(groups), known);
    note_downgrades(made.downgrades);
    for (const auto& batch : made.batches) {
        // A group whose files are all below the minimum size has no rows and needs no request.
        if (batch.rows.empty()) continue;
        // Hub and file name are the conflict key, so sending a segment again updates its row
        // instead of adding a second one.
        auto sent = sync.client.upsert_batch(kSegmentsTable, "hub_id,file_name", batch.rows, stop);
        if (sent) {
            out.registered += batch.rows.size();
            continue;
        }
        // The loop goes on after a refused batch: one bad group does not keep the other cameras'
        // segments from being registered.
        out.all_accepted = false;
        spdlog::warn(
            "dezizidado: 片段清单同步失败（分组 camera_id={}，{} 行被拒，下轮重试）"
            "reason_code=segment_batch_upsert_failed：{}",
            log_field(batch.camera_id.value_or("")), batch.rows.size(), sent.error());
    }
    return out;
}

// ---- protected lookup ------------------------------------------------------------

std::vector<std::vector<std::string>> protected_lookup_chunks(
    const std::vector<std::string>& names) {
    std::vector<std::vector<std::string>> out;
    for (std::size_t at = 0; at < names.size(); at += kProtectedLookupChunk) {
        const auto end = std::min(names.size(), at + kProtectedLookupChunk);
        out.emplace_back(names.begin() + static_cast<std::ptrdiff_t>(at),
                         names.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

std::string protected_lookup_query(const std::string& hub_id,
                                   const std::vector<std::string>& chunk) {
    return cloud::RestQuery()
        .eq("hub_id", hub_id)
        .in("file_name", chunk)
        .select("file_name,protected")
        .str();
}

ProtectedSet protected_names_from_rows(const json& rows) {
    ProtectedSet out;
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        const auto p = row.find("protected");
        const auto name = row.find("file_name");
        // Only a JSON true counts; a missing value, null or the string "true" does not mark the
        // name as protected.
        if (p == row.end() || !p->is_boolean() || !p->get<bool>()) continue;
        if (name == row.end() || !name->is_string()) continue;
        out.insert(name->get<std::string>());
    }
    return out;
}

std::expected<ProtectedSet, std::string> resolve_protected_set(
    const std::vector<std::expected<ProtectedSet, std::string>>& results) {
    ProtectedSet out;
    for (const auto& r : results) {
        // One failed chunk fails the whole lookup. A partial set would make the protected files of
        // that chunk look free to delete.
        if (!r) return std::unexpected(r.error());
        out.insert(r->begin(), r->end());
    }
    return out;
}

std::expected<ProtectedSet, std::string> lookup_protected(const PvCloudContext& sync,
                                                          const std::vector<SegmentFile>& live,
                                                          std::stop_token stop) {
    std::vector<std::string> names;
    names.reserve(live.size());
    for (const auto& s : live) names.push_back(s.name);
    std::vector<std::expected<ProtectedSet, std::string>> results;
    for (const auto& chunk : protected_lookup_chunks(names)) {
        auto reply =
            sync.client.get(kSegmentsTable, protected_lookup_query(sync.hub_id, chunk), stop);
        if (!reply) {
            results.emplace_back(std::unexpected(std::move(reply.error())));
            // The remaining chunks need not be asked, since a single error already decides the
            // result.
            break;
        }
        results.emplace_back(protected_names_from_rows(*reply));
    }
    return resolve_protected_set(results);
}

// ---- tick steps ------------------------------------------------------------------

std::size_t sweep_stub_segments(const std::vector<SegmentFile>& scanned, UtcTime now,
                                std::uint32_t segment_seconds) {
    const auto open = segments_still_written(scanned, now, segment_seconds);
    std::size_t removed = 0;
    for (std::size_t i = 0; i < scanned.size(); ++i) {
        const auto& s = scanned[i];
        // `open` runs parallel to `scanned`. A file that may still be written is kept however
        // small it is, because a fresh recording also starts small.
        if (open[i] || !is_stub_segment(s, now, segment_seconds)) continue;
        std::error_code ec;
        // remove() returns false without an error when the file is already gone, so only files
        // deleted here are counted and logged.
        if (!std::filesystem::remove(s.path, ec) || ec) continue;
        ++removed;
        spdlog::info("dezizidado: 清除残段文件 {}", log_field(s.name));
    }
    return removed;
}

bool apply_retention(const PvCloudContext& sync, const DeziZidadoSection& section,
                     DeziZidadoHandle& handle, const std::vector<SegmentFile>& scanned,
                     UtcTime scan_time, const std::vector<SegmentFile>& live,
                     ReconcileOutbox& outbox, std::stop_token stop) {
    auto protect = lookup_protected(sync, live, stop);
    if (!protect) {
        spdlog::warn("dezizidado: 反查保护状态失败（本轮跳过清理）：{}", protect.error());
        return false;
    }
    // The files being written, found in the whole scan (a small newest file
    // is no live segment, yet it hides the one before it from nobody).
    const auto open_flags = segments_still_written(scanned, scan_time, section.segment_seconds);
    std::unordered_set<std::string> open_paths;
    for (std::size_t i = 0; i < scanned.size(); ++i)
        if (open_flags[i]) open_paths.insert(scanned[i].path.native());
    // Flags are carried over by path because `live` and `scanned` may differ in length and their
    // indexes do not match.
    std::vector<bool> still_written(live.size(), false);
    for (std::size_t i = 0; i < live.size(); ++i)
        still_written[i] = open_paths.contains(live[i].path.native());

    const auto now = handle.clock()->now();
    const auto plan = cleanup_plan(live, *protect, still_written, now, section.ring_hours,
                                   retention_cap_bytes(section.disk_cap_gb));
    // Runs before the early return below, so the flag is also refreshed when nothing is to be
    // deleted. The detail text of an Error state is left alone.
    handle.update_status([&](RecorderStatus& status) {
        status.over_cap_protected = plan.protected_over_cap;
        if (plan.protected_over_cap && status.state != RecorderState::Error)
            status.detail = fmt::format(
                "受保护录像已超过本地磁盘上限（{} MB），请尽快调取到云端后处理，"
                "本机不会自动删除受保护录像",
                plan.protected_bytes / 1'048'576);
    });
    if (plan.to_delete.empty()) return false;

    // The names go to the outbox before the first removal: after a crash in
    // the loop, the next load counts each one whose file is gone as deleted.
    outbox.deleting = plan.to_delete;
    if (auto saved = save_reconcile_outbox(reconcile_outbox_path(), outbox); !saved)
        spdlog::warn("dezizidado: 删片对账待办落盘失败（下轮 full 全集对账兜底）：{}",
                     saved.error());
    for (const std::size_t i : plan.delete_at) {
        const auto& s = live[i];
        std::error_code ec;
        std::filesystem::remove(s.path, ec);
        // A file that is already gone sets no error, so its name is still reported as deleted. A
        // file that cannot be removed stays out of `deleted`.
        if (ec) {
            spdlog::warn("dezizidado: 清理片段 {} 失败：{}", log_field(s.name), ec.message());
            continue;
        }
        outbox.add_deleted(s.name);
    }
    // Names whose removal failed are dropped here too; their files are still on disk for a later
    // plan to consider.
    outbox.deleting.clear();
    if (auto saved = save_reconcile_outbox(reconcile_outbox_path(), outbox); !saved)
        spdlog::warn("dezizidado: 删片对账待办落盘失败（下轮 full 全集对账兜底）：{}",
                     saved.error());
    spdlog::info("dezizidado: 本地清理删除 {} 个过期片段", plan.to_delete.size());
    return true;
}

void flush_reconcile(const PvCloudContext& ctx, const DeziZidadoSection& section,
                     ReconcileOutbox& outbox, const Clock& clock, std::stop_token stop) {
    if (!ctx.api) return;
    const auto path = reconcile_outbox_path();
    auto save = [&] {
        if (auto saved = save_reconcile_outbox(path, outbox); !saved)
            spdlog::warn("dezizidado: 对账待办落盘失败：{}", saved.error());
    };

    // Counts the leading names accepted so far. With 1,200 names the chunks end at 500, 1,000 and
    // 1,200; if the third fails, the first 1,000 are erased and 200 stay for the next call.
    std::size_t acknowledged = 0;
    while (acknowledged < outbox.deleted.size()) {
        const auto end = std::min(outbox.deleted.size(), acknowledged + kReconcileChunk);
        const std::vector<std::string> chunk(
            outbox.deleted.begin() + static_cast<std::ptrdiff_t>(acknowledged),
            outbox.deleted.begin() + static_cast<std::ptrdiff_t>(end));
        auto sent = ctx.api->post_json_inner(cloud::kSegmentsReconcilePath,
                                             reconcile_body(chunk, "deleted"), false, stop);
        if (!sent) {
            spdlog::warn("dezizidado: 删片对账上报失败（保留待办下轮重试）：{}", sent.error());
            break;
        }
        acknowledged = end;
    }
    if (acknowledged > 0) {
        // Erased only after acceptance, so a crash before the save leads to names being sent
        // again, not lost.
        outbox.deleted.erase(outbox.deleted.begin(),
                             outbox.deleted.begin() + static_cast<std::ptrdiff_t>(acknowledged));
        save();
    }

    if (!outbox.full_due(clock.now())) return;
    // Scans the folder afresh instead of taking an earlier list, so files removed in the meantime
    // are not reported as present. This step also runs when a chunk above has failed.
    const auto live = live_segments(scan_segments(section.resolved_segments_dir()), clock.now(),
                                    section.segment_seconds);
    std::vector<std::string> names;
    names.reserve(live.size());
    for (const auto& s : live) names.push_back(s.name);
    auto sent = ctx.api->post_json_inner(cloud::kSegmentsReconcilePath,
                                         reconcile_body(names, "full"), false, stop);
    if (!sent) {
        spdlog::warn("dezizidado: 全集对账上报失败（下轮重试）：{}", sent.error());
        return;
    }
    // Set only once the list is accepted; after a failure the old time stays and the full list
    // remains due.
    outbox.last_full_at = clock.now();
    save();
}

}  // namespace plenwarth

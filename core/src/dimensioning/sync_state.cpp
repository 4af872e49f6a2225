/*
 * Keeps a small JSON state file beside the queue. Loading goes through the record schema and falls
 * back to an empty state, while every change passes through update_sync_state_at, which loads,
 * edits and replaces the file under one lock. record_upload_success is the entry for callers that
 * only want to note an accepted upload: it supplies the path and the time text and logs a failure
 * instead of returning it.
 */
#include "dimensioning/sync_state.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "base/atomic_file.hpp"
#include "base/json_access.hpp"
#include "base/json_io.hpp"
#include "base/jsonl_queue.hpp"
#include "base/time.hpp"
#include "dimensioning/dim_queue.hpp"

namespace plenwarth::dimensioning {

namespace fs = std::filesystem;

const rec::Schema<DimSyncState>& DimSyncState::schema() {
    static const rec::Schema<DimSyncState> s{
        "DimSyncState",
        {rec::field("last_upload_success_at", &DimSyncState::last_upload_success_at),
         rec::field("last_flush_at", &DimSyncState::last_flush_at),
         rec::field("calibration_reported_a", &DimSyncState::calibration_reported_a),
         rec::field("calibration_reported_b", &DimSyncState::calibration_reported_b)},
        true,
        [](DimSyncState&, const rec::Node& n) -> rec::MaybeError {
            // Only the array form has a fixed length: three values are an error here, which
            // load_sync_state_at turns into the default state.
            if (n.kind == rec::Node::Kind::Array && n.items.size() != 4)
                return rec::invalid_length(n.items.size(), "struct DimSyncState with 4 elements",
                                           n.pos);
            return std::nullopt;
        }};
    return s;
}

fs::path sync_state_path() { return sibling_path(queue_path(), "dimensioning-sync-state.json"); }

DimSyncState load_sync_state_at(const fs::path& path) {
    auto text = read_file(path);
    // A file that does not exist yet takes this path too, so the first update starts from an empty
    // state and needs no set-up.
    if (!text) return {};
    auto state = rec::from_json_text<DimSyncState>(*text);
    return state ? *state : DimSyncState{};
}

DimSyncState load_sync_state() { return load_sync_state_at(sync_state_path()); }

std::string sync_state_text(const DimSyncState& state) {
    auto value = [](const auto& member) -> nlohmann::json {
        if (!member) return nullptr;
        return nlohmann::json(*member);  // objects re-keyed in ascending order
    };
    // Ordered, so the members keep the sequence written below; a sorted object would put the
    // calibration copies first.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["last_upload_success_at"] = value(state.last_upload_success_at);
    out["last_flush_at"] = value(state.last_flush_at);
    out["calibration_reported_a"] = value(state.calibration_reported_a);
    out["calibration_reported_b"] = value(state.calibration_reported_b);
    return json_access::compact_text(out);
}

Status update_sync_state_at(const fs::path& path,
                            const std::function<void(DimSyncState&)>& change) {
    // Taken before the load. If two writers both read first, the later one would write back the
    // old value of a member the other had just changed.
    std::lock_guard lock(jsonl::file_lock(path));
    DimSyncState state = load_sync_state_at(path);
    change(state);
    fs::path tmp = path;
    // Replaces the ".json" ending, so "a.json" gives "a.json.tmp" in the same folder.
    tmp.replace_extension("json.tmp");
    auto written = write_file_via(path, tmp, sync_state_text(state), 0600, FileSync::Full);
    if (!written) {
        const auto& e = written.error();
        return fail(
            (e.step == WriteStep::Write ? "写入量方同步状态失败：" : "替换量方同步状态失败：") +
            e.text);
    }
    return {};
}

Status record_upload_success_at(const fs::path& path, const std::string& at, bool flush) {
    return update_sync_state_at(path, [&](DimSyncState& s) {
        s.last_upload_success_at = at;
        // Without the flag the earlier flush time stays as loaded.
        if (flush) s.last_flush_at = at;
    });
}

void record_upload_success(bool flush, UtcTime now) {
    if (auto done = record_upload_success_at(sync_state_path(), format_rfc3339_offset(now), flush);
        !done)
        spdlog::error("量方同步状态打点失败：{}", done.error());
}

}  // namespace plenwarth::dimensioning

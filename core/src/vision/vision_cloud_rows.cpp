/*
 * Reads the camera roster from the cloud into records and writes two facts back to the rows. A
 * roster read goes from vision_cameras_query through fetch_rows to parse_vision_camera_rows, where
 * a bad row is skipped but a bad answer fails. The parsed rows then feed
 * backfill_credential_flags, which compares them with the local facts. Clock readings arrive
 * separately, through the callback that clock_writeback builds. Both writes end in
 * patch_vision_camera.
 */
#include "vision/vision_cloud_rows.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>

#include "base/fmt_format.hpp"
#include "base/json_access.hpp"
#include "base/log_field.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cloud/cloud_timing.hpp"
#include "cloud/sb_client.hpp"

namespace plenwarth::cloud {

using nlohmann::json;

namespace {

constexpr std::string_view kColumns =
    "id,source_type,adapter_code,nvr_host,channel_no,source_ref,stream_sub,stream_main,status,"
    "credential_set,name,warehouse_id,zone_id,station_id,point_kind,detect_config";

using json_access::member;

// The string "ref" of an object member, unless blank.
std::optional<std::string> stream_ref(const json& row, std::string_view key) {
    const json* v = member(row, key);
    if (!v || !v->is_object()) return std::nullopt;
    auto ref = row_text(*v, "ref");
    if (!ref || trim(*ref).empty()) return std::nullopt;
    return ref;
}

// Keeps the low 32 bits of an integer channel and reads them as signed, so -1 stays -1 and
// 4294967297 becomes 1. A float such as 3.0, a string or null gives nothing.
std::optional<std::int32_t> channel_of(const json& row) {
    const json* v = member(row, "channel_no");
    if (!v) return std::nullopt;
    std::uint64_t bits = 0;
    // The unsigned test comes first because nlohmann also reports unsigned values as integers;
    // values above the signed 64-bit range thus never pass through int64_t.
    if (v->is_number_unsigned())
        bits = v->get<std::uint64_t>();
    else if (v->is_number_integer())
        bits = static_cast<std::uint64_t>(v->get<std::int64_t>());
    else
        return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

}  // namespace

std::optional<std::string> row_text(const json& row, std::string_view key) {
    const json* v = member(row, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// The service returns at most 1000 rows, oldest first, so beyond that count the newest cameras are
// the ones left out.
std::string vision_cameras_query(std::string_view hub_row_id) {
    return RestQuery()
        .eq("hub_id", hub_row_id)
        .neq("status", "disabled")
        .select(kColumns)
        .order("created_at")
        .limit(1000)
        .str();
}

Result<json> fetch_rows(const SbClient& client, std::string_view table, std::string_view query) {
    auto answer = client.rest("GET", table, query);
    if (!answer) return fail(answer.error());
    // A valid JSON answer of another shape must stay an error, so that callers can tell it from an
    // empty roster.
    if (!answer->is_array()) return fail(std::string(kNotAnArray));
    return std::move(*answer);
}

std::vector<VisionCameraRow> parse_vision_camera_rows(const json& rows) {
    std::vector<VisionCameraRow> out;
    if (!rows.is_array()) return out;
    for (const auto& r : rows) {
        if (!r.is_object()) continue;
        auto id = row_text(r, "id");
        // One row without a usable id costs only that row; the rest of the roster is still parsed.
        if (!id) continue;
        const auto trimmed = trim(*id);
        if (trimmed.empty()) continue;
        VisionCameraRow row;
        row.id = std::string(trimmed);
        // These three fields keep the record's defaults when the member is absent or not a string,
        // while the optional ones below record the absence itself.
        if (auto v = row_text(r, "source_type")) row.source_type = std::move(*v);
        if (auto v = row_text(r, "adapter_code")) row.adapter_code = std::move(*v);
        if (auto v = row_text(r, "status")) row.status = std::move(*v);
        row.nvr_host = row_text(r, "nvr_host");
        row.source_ref = row_text(r, "source_ref");
        row.stream_sub = stream_ref(r, "stream_sub");
        row.stream_main = stream_ref(r, "stream_main");
        row.channel_no = channel_of(r);
        if (const json* v = member(r, "credential_set"); v && v->is_boolean())
            row.credential_set = v->get<bool>();
        // The check receives the record, not the JSON row, so it has to run after the fields above
        // are filled.
        row.refusal_note = row_refusal_note(row);
        out.push_back(std::move(row));
    }
    return out;
}

json credential_flag_body(bool local, std::string updated_at) {
    return json{{"credential_set", local}, {"updated_at", std::move(updated_at)}};
}

json clock_body(const ClockReport& report, std::string updated_at) {
    return json{{"clock_checked_at", format_rfc3339_offset(report.measured_at)},
                {"clock_offset_ms", report.offset_ms},
                {"updated_at", std::move(updated_at)}};
}

Status patch_vision_camera(const SbClient& client, std::string_view camera_id,
                           std::string_view organization_id, const json& body) {
    // Both filters must match, so an id that belongs to another organization changes no row. The
    // body of a successful answer is dropped.
    const auto query = RestQuery().eq("id", camera_id).eq("organization_id", organization_id).str();
    auto answer = client.patch("vision_cameras", query, body);
    if (!answer) return fail(answer.error());
    return {};
}

void backfill_credential_flags(const SbClient& client, std::string_view organization_id,
                               const std::vector<VisionCameraRow>& rows,
                               const std::map<std::string, bool>& local, const Clock& clock) {
    for (const auto& row : rows) {
        auto it = local.find(row.id);
        // A camera missing from `local` counts as having no credential: if its cloud flag is true,
        // it is patched to false. Rows that already agree cost no request.
        const bool fact = it != local.end() && it->second;
        if (fact == row.credential_set) continue;
        auto done = patch_vision_camera(client, row.id, organization_id,
                                        credential_flag_body(fact, now_iso(clock)));
        if (done)
            spdlog::info("vision: 已回填源 {} 的 credential_set 为 {}（与本地保险库事实对齐）",
                         log_field(row.id), fact);
        else
            spdlog::warn("vision credential_set 回填失败（下轮重试）: {}", log_field(done.error()));
    }
}

ClockCallback clock_writeback(const SbClient& client, std::string organization_id,
                              DetachedSpawner spawn, std::shared_ptr<Clock> clock) {
    // The callback can outlive this call, so it owns a clone of the client rather than the
    // reference. `clock` must not be null, because each task dereferences it.
    return [client = client.clone(), org = std::move(organization_id), spawn = std::move(spawn),
            clock = std::move(clock)](ClockReport report) {
        // The shared state is copied into each task because the callback may run again while
        // earlier tasks are still going. `updated_at` is taken when the task runs, so it can be
        // later than the reading's own time.
        spawn([client, org, clock, report = std::move(report)] {
            auto done = patch_vision_camera(client, report.camera_id, org,
                                            clock_body(report, now_iso(*clock)));
            if (!done)
                spdlog::warn("vision 对时结果回填失败（下轮审计再报）: {}",
                             log_field(done.error()));
        });
    };
}

}  // namespace plenwarth::cloud

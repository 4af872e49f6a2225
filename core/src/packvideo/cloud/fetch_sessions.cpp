/*
 * Closes as failed the viewing sessions that are open in the cloud table for this hub but are not
 * being served here. process_fetch_sessions reads the open rows, holds each against what the
 * handle reports as playing or active, and lets session_verdict decide. A row with a verdict is
 * patched through the filter of fetch_close_query. A failed patch is logged and the loop goes on;
 * a stop request ends it between rows.
 */
#include "packvideo/cloud/fetch_sessions.hpp"

#include <spdlog/spdlog.h>

#include "base/log_field.hpp"
#include "base/time.hpp"
#include "cloud/sb_client.hpp"
#include "packvideo/cloud/context.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/local_play.hpp"

namespace plenwarth {

using nlohmann::json;

std::string fetch_sessions_query(std::string_view hub_id) {
    return cloud::RestQuery()
        .eq("hub_id", hub_id)
        .in("status", {"connecting", "active"})
        .order("created_at")
        .limit(20)
        .select("id,status,created_at")
        .str();
}

std::string fetch_close_query(std::string_view id, std::string_view hub_id,
                              std::string_view status) {
    // The status filter makes the patch a compare-and-set: a row read as "connecting" that has
    // turned "active" since then matches nothing.
    return cloud::RestQuery().eq("id", id).eq("hub_id", hub_id).eq("status", status).str();
}

void process_fetch_sessions(const PvCloudContext& ctx,
                            const std::shared_ptr<DeziZidadoHandle>& handle, std::stop_token stop) {
    auto rows = ctx.client.get(kFetchRequestsTable, fetch_sessions_query(ctx.hub_id), stop);
    if (!rows) {
        spdlog::warn("dezizidado: 拉取观看会话失败：{}", rows.error());
        return;
    }
    if (!rows->is_array() || rows->empty()) return;
    // Read once before the loop, so the rows are judged against the same local play; one that
    // starts during the loop is first seen by the next call.
    const auto playing = handle->play_session();
    const Clock& clock = *handle->clock();
    for (const auto& row : *rows) {
        if (stop.stop_requested()) return;
        if (!row.is_object()) continue;
        const auto id_it = row.find("id");
        const auto status_it = row.find("status");
        if (id_it == row.end() || !id_it->is_string() || status_it == row.end() ||
            !status_it->is_string())
            continue;
        const auto& id = id_it->get_ref<const std::string&>();
        const auto& status = status_it->get_ref<const std::string&>();
        // Comes before session_verdict, so a remote session is left out whatever its age or
        // status.
        if (handle->b3_is_active(id)) continue;
        const auto created_it = row.find("created_at");
        const auto created = (created_it == row.end() ? std::nullopt : parse_cloud_ts(*created_it))
                                 .value_or(clock.now());
        const bool served_here = playing && *playing == id;
        const auto verdict = session_verdict(status, served_here, created, clock.now());
        if (!verdict) continue;
        const json body{{"status", "failed"},
                        {"error", *verdict},
                        {"completed_at", format_rfc3339_offset(clock.now())}};
        auto patched = ctx.client.patch(kFetchRequestsTable,
                                        fetch_close_query(id, ctx.hub_id, status), body, stop);
        if (patched)
            spdlog::info("dezizidado: 观看会话 {} 已收口 failed（{}）", log_field(id), *verdict);
        else
            spdlog::warn("dezizidado: 观看会话 {} 收口回写失败：{}", log_field(id),
                         patched.error());
    }
}

}  // namespace plenwarth

/*
 * Keeps the gateway's always-on set in step with the cloud, and clears live requests once the
 * media server has died under running sessions. Both jobs work on books held elsewhere, in the
 * gateway and the hub state.
 */
#include "cloudsync/live_relay/housekeeping.hpp"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "live/relay_gateway.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/hub_state.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth::cloud::live_relay {

namespace lg = live_gateway;

std::optional<std::vector<std::string>> read_always_on_cameras(const SbClient& sb) {
    // An empty array is an answer too: it returns an empty list and the platform configuration is
    // not asked. Only a failed request or a reply that is no array falls through.
    if (auto rows = sb.get("pack_cameras", "?always_on=eq.true&select=id");
        rows && rows->is_array()) {
        std::vector<std::string> ids;
        for (const auto& row : *rows)
            if (row.is_object())
                if (auto id = row.find("id"); id != row.end() && id->is_string())
                    ids.push_back(id->get<std::string>());
        return ids;
    }
    auto rows = sb.get("platform_config", "?key=eq.vision_live.always_on_cameras&select=value");
    if (!rows || !rows->is_array() || rows->empty() || !(*rows)[0].is_object()) return std::nullopt;
    auto value = (*rows)[0].find("value");
    if (value == (*rows)[0].end()) return std::nullopt;
    return lg::parse_always_on_cameras(*value);
}

void refresh_always_on_cameras(const SbClient& sb) {
    auto list = read_always_on_cameras(sb);
    // No list leaves the current set and its drives alone, whereas an empty list replaces the set.
    if (!list) return;
    for (const auto& [camera, session] : lg::set_always_on_cameras(*list))
        spdlog::info("live: 相机 {} 已移出常开集，摘除驱动账（会话 {} 不再保持/重驱）", camera,
                     session);
}

void drop_fork_requests_after_server_exit(const std::shared_ptr<HubState>& state) {
    if (state->dezizidado_handle && state->dezizidado_handle->clear_all_live_requests())
        spdlog::warn("live: mediamtx 已退出，已清直播请求（录像回无分流参数）");
    if (state->vision_runtime) state->vision_runtime->clear_all_live_requests();
}

void prune_and_handle_server_exit(const std::shared_ptr<HubState>& state) {
    const auto tracked = lg::tracker_active_ids();
    // With nothing tracked the function ends before the server is checked, so a stopped server
    // then clears no requests.
    if (tracked.empty()) return;
    lg::prune_session_books(tracked);
    if (lg::mediamtx_alive()) return;
    drop_fork_requests_after_server_exit(state);
}

}  // namespace plenwarth::cloud::live_relay

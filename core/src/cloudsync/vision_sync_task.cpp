/*
 * Reads the station's camera rows from the cloud, resolves them against the local configuration
 * and passes the outcome to the ingest runtime and then to the detection round. The parsed rows
 * drive the credential flags and the runtime, while detection gets the raw answer.
 */
#include "cloudsync/vision_sync_task.hpp"

#include <spdlog/spdlog.h>

#include <map>

#include "base/log_field.hpp"
#include "cloud/sb_client.hpp"
#include "cloudsync/cloud_snaps.hpp"
#include "detect/vision_pack_store.hpp"
#include "state/hub_state.hpp"
#include "vision/detect_context.hpp"
#include "vision/vision_cloud_rows.hpp"
#include "vision/vision_detect_runtime.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth::cloud {

void sync_vision_cameras(const std::shared_ptr<HubState>& state, const CloudCfg& snap,
                         SbClientCache& clients) {
    const std::string hub_row = snap.hub_row_id.value_or("");
    // Without a hub row id the query has no station to select by, so the round ends before a
    // client is requested.
    if (hub_row.empty()) return;
    auto client = clients.get(snap.supabase_url, snap.anon_key, snap.organization_id);
    // A client that could not be had becomes a failed answer, so both failures share the warning
    // below and `client` can be dereferenced after it.
    auto answer = client ? fetch_rows(*client, "vision_cameras", vision_cameras_query(hub_row))
                         : Result<nlohmann::json>(fail(client.error()));
    if (!answer) {
        spdlog::warn("vision 云端源拉取失败（下轮重试）: {}", log_field(answer.error()));
        return;
    }
    auto rows = parse_vision_camera_rows(*answer);

    std::map<std::string, RtspCredentials> secrets;
    std::map<std::string, bool> local;
    // Logins, local flags and settings are all taken inside one configuration read, so they belong
    // to the same round of values.
    const VisionSection vision = state->config.read([&](const HubConfig& c) {
        for (const auto& row : rows) {
            const std::optional<std::string_view> host =
                row.nvr_host ? std::optional<std::string_view>(*row.nvr_host) : std::nullopt;
            // When two rows share an id the later one decides: its login replaces the earlier one,
            // or its lack of a login removes it.
            if (auto login = c.resolve_vision_credentials(row.id, host))
                secrets.insert_or_assign(row.id, std::move(*login));
            else
                secrets.erase(row.id);
            local.insert_or_assign(row.id, c.vision_credential_set_local(row.id, host));
        }
        return c.vision;
    });

    backfill_credential_flags(*client, snap.organization_id, rows, local, *state->clock);

    auto& ingest = *state->vision_runtime;
    ingest.configure(vision.ring_seconds, vision.segment_seconds, vision.enabled,
                     vision.dev_sources_enabled);
    ingest.set_secrets(std::move(secrets));
    // The runtime belongs to the state: the callback must not keep it alive.
    std::weak_ptr<HubState> weak = state;
    // Once the state is gone the lock fails and the write-back is dropped.
    ingest.set_clock_callback(clock_writeback(
        *client, snap.organization_id,
        [weak](std::function<void()> fn) {
            if (auto s = weak.lock()) s->tasks.spawn(std::move(fn));
        },
        state->clock));
    // The rows follow the settings, logins and clock callback they run with. They are moved away
    // here, so the flag back-fill has to come earlier.
    ingest.set_rows(std::move(rows));

    sync_vision_detect(*state->detect_runtime, *client, snap, *answer, vision.enabled,
                       vision::packs_root());
}

void vision_sync_turn(const std::shared_ptr<HubState>& state, SbClientCache& clients) {
    auto snap = cloud_ready(state);
    if (!snap) return;
    sync_vision_cameras(state, *snap, clients);
}

}  // namespace plenwarth::cloud

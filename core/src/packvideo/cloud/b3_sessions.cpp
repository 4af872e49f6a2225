/*
 * Wires one claim round together: it builds the download lane and the stream callback from the
 * tick's context, then lets the round hand out sessions.
 */
#include "packvideo/cloud/b3_sessions.hpp"

#include "packvideo/cloud/b3_claim.hpp"
#include "packvideo/cloud/b3_stream.hpp"
#include "packvideo/cloud/context.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {

void process_b3_sessions(const PvCloudContext& ctx, const DeziZidadoSection& section,
                         const std::shared_ptr<DeziZidadoHandle>& handle,
                         const std::filesystem::path& segments_root, std::stop_token stop) {
    if (!ctx.api) {
        // With no client, the round gets an empty lane and an empty callback.
        b3_claim_round(std::nullopt, handle, {}, {});
        return;
    }
    const auto& api = *ctx.api;
    const std::uint32_t segment_seconds = section.segment_seconds;
    auto lane = b3_download_lane(api, handle, segments_root, segment_seconds);
    b3_claim_round(
        ctx.api, handle, lane,
        [&](ClaimedSession session) {
            // The task gets its own copies of the client and the path, so it can outlast this
            // tick.
            spawn_b3_stream(api, handle, segments_root, segment_seconds, std::move(session));
        },
        std::move(stop));
}

}  // namespace plenwarth

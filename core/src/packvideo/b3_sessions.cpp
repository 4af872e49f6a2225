// The remote viewing sessions' step of the packing-video cloud worker.
#include "packvideo/dezizidado/b3_claim.hpp"
#include "packvideo/dezizidado/b3_stream.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado_section.hpp"
#include "packvideo/pv_cloud_sync.hpp"

namespace plenwarth {

void CloudSync::process_b3_sessions(const DeziZidadoSection& section,
                                    const std::shared_ptr<DeziZidadoHandle>& handle,
                                    const std::filesystem::path& segments_root,
                                    std::stop_token stop) const {
    // Without a client the round still runs, because it is what records the missing channel; it
    // returns before it touches the empty lane or the empty callback.
    if (!api_) {
        b3_claim_round(std::nullopt, handle, {}, {});
        return;
    }
    const auto& api = *api_;
    const std::uint32_t segment_seconds = section.segment_seconds;
    auto lane = b3_download_lane(api, handle, segments_root, segment_seconds);
    b3_claim_round(
        api_, handle, lane,
        [&](ClaimedSession session) {
            // The round calls this before it returns, and only after the session's id took its
            // slot, so the references captured here still hold.
            spawn_b3_stream(api, handle, segments_root, segment_seconds, std::move(session));
        },
        std::move(stop));
}

}  // namespace plenwarth

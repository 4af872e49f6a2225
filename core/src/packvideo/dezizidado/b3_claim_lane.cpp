// Until the download lane runs its own worker: claimed downloads wait in the
// handle's download queue (counted as queued), nothing watches them, and the
// lane counts as busy while any wait, so no more downloads are claimed.
#include "packvideo/dezizidado/b3_claim.hpp"
#include "packvideo/dezizidado/handle.hpp"

namespace plenwarth {

B3DownloadLane b3_download_lane(const cloud::MachineApi&, std::shared_ptr<DeziZidadoHandle> handle,
                                const std::filesystem::path&, std::uint32_t) {
    B3DownloadLane lane;
    lane.watchdog = [] {};
    lane.busy = [handle] { return handle->b3_download_queue_len() > 0; };
    lane.hand_over = [handle](ClaimedSession session) {
        handle->b3_queue_mark(session.session_id);
        handle->b3_push_download(std::move(session));
    };
    return lane;
}

}  // namespace plenwarth

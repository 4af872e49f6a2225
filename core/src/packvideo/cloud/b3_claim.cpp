/*
 * Runs one round of taking remote viewing and download sessions from the cloud. The round checks
 * the client, lets the lane's watchdog run, starts waiting streams while slots are free, then
 * claims once per mode allowed at that moment and dispatches what came back. Dispatch hands
 * downloads to the lane, and starts streams or queues them when the slots are full. Slots, queue
 * and failure state live in the shared handle and so last from round to round.
 */
#include "packvideo/cloud/b3_claim.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log_field.hpp"
#include "cloud/machine_records.hpp"
#include "packvideo/dezizidado/handle.hpp"

namespace plenwarth {
using json = nlohmann::json;

namespace {
constexpr std::string_view kStream = "stream";
constexpr std::string_view kDownload = "download";
}  // namespace

std::vector<std::string> b3_claim_modes(std::size_t active_count, bool download_lane_busy) {
    // With all slots taken nothing is claimed, not even downloads; a busy lane leaves out only the
    // download claim.
    if (active_count >= kB3SlotLimit) return {};
    if (download_lane_busy) return {std::string(kStream)};
    return {std::string(kStream), std::string(kDownload)};
}

Result<std::vector<ClaimedSession>> b3_claim(const cloud::MachineApi& api, std::string_view mode,
                                             std::stop_token stop) {
    if (mode != kStream && mode != kDownload)
        return fail(fmt::format("claim mode 非法（只许 stream/download）：{}", mode));
    auto receipt =
        api.post_json(cloud::kSessionClaimPath, json{{"mode", std::string(mode)}}, std::move(stop));
    if (!receipt) return fail(receipt.error());
    json sessions;  // null unless the receipt has "sessions"
    if (receipt->is_object())
        if (auto it = receipt->find("sessions"); it != receipt->end()) sessions = *it;
    auto list = cloud::read_record_list<ClaimedSession>(sessions);
    if (!list) return fail(fmt::format("claim 响应解析失败：{}", list.error()));
    return std::move(*list);
}

namespace {

// Takes a slot for the stream session and starts it, or drops it when the
// id is already active.
void start_if_marked(DeziZidadoHandle& handle, ClaimedSession session,
                     const B3StreamStart& start_stream) {
    if (handle.b3_try_mark(session.session_id)) start_stream(std::move(session));
}

void dispatch(DeziZidadoHandle& handle, ClaimedSession session, const B3DownloadLane& lane,
              const B3StreamStart& start_stream) {
    if (handle.b3_is_active(session.session_id)) return;
    // A session without a mode is treated as a stream. Downloads go to the lane without a look at
    // the slot limit.
    if (session.mode && *session.mode == kDownload) {
        lane.hand_over(std::move(session));
        return;
    }
    if (handle.b3_active_count() < kB3SlotLimit) {
        start_if_marked(handle, std::move(session), start_stream);
        return;
    }
    // The mark goes with the place in the queue: b3_claim_round takes it off again when it pops
    // the session.
    handle.b3_queue_mark(session.session_id);
    handle.b3_push_stream(std::move(session));
}

}  // namespace

void b3_claim_round(const std::optional<cloud::MachineApi>& api,
                    const std::shared_ptr<DeziZidadoHandle>& handle, const B3DownloadLane& lane,
                    const B3StreamStart& start_stream, std::stop_token stop) {
    const auto now = handle->clock()->now();
    if (!api) {
        if (handle->claim_no_channel.failed("no channel", now))
            spdlog::warn("dezizidado: 机器通道未配置，本轮跳过观看/下载会话领取");
        return;
    }
    if (auto lasted = handle->claim_no_channel.ended(now))
        spdlog::info("dezizidado: 机器通道已就绪（此前未配置 {} 秒），恢复观看/下载会话领取",
                     *lasted);
    if (stop.stop_requested()) return;
    lane.watchdog(stop);
    // Waiting streams first, while slots are free (the queue is finite).
    for (std::size_t n = handle->b3_stream_queue_len(); n > 0; --n) {
        // Checked on each pass, because a stream started in the pass before may have taken the
        // last slot.
        if (handle->b3_active_count() >= kB3SlotLimit) break;
        auto next = handle->b3_pop_stream();
        if (!next) break;
        handle->b3_queue_unmark(next->session_id);
        start_if_marked(*handle, std::move(*next), start_stream);
    }
    // The mode list is fixed before the first claim, so downloads are still asked for when the
    // stream claim has just filled the slots.
    for (const auto& mode : b3_claim_modes(handle->b3_active_count(), lane.busy())) {
        if (stop.stop_requested()) return;
        auto claimed = b3_claim(*api, mode, stop);
        // A claim cut short by the stop is no failure of the channel and must not enter the
        // failure state.
        if (!claimed && stop.stop_requested()) return;
        RepeatedFailure& failing =
            mode == kStream ? handle->stream_claim_failing : handle->download_claim_failing;
        if (!claimed) {
            if (failing.failed(claimed.error(), now))
                spdlog::warn("dezizidado: 批三会话 {} 轮领取失败（下轮重试）：{}", mode,
                             log_field(claimed.error()));
            // A failed stream claim does not keep the download claim from being tried.
            continue;
        }
        if (auto lasted = failing.ended(now))
            spdlog::info("dezizidado: 批三会话 {} 轮领取已恢复（此前失败持续 {} 秒）", mode,
                         *lasted);
        for (auto& session : *claimed) dispatch(*handle, std::move(session), lane, start_stream);
    }
}

}  // namespace plenwarth

#pragma once
// The claim round of the remote viewing sessions: one polling round of the
// packing-video cloud tick and the retrieval tick, run on the tick's thread.
// It runs the download lane's stall watchdog, starts stream sessions that
// waited for a slot, claims sessions of the modes the station can take now
// (POST "/api/wms/dezi-zidado/sessions/claim" {"mode": …}) and hands each to
// a stream task of its own or to the download lane. At most 6 sessions are
// active; the round keeps no state (the handle does). Log lines:
//   warn "dezizidado: 机器通道未配置，本轮跳过观看/下载会话领取" (when the
//     channel goes missing; the rounds after it tell nothing)
//   info "dezizidado: 机器通道已就绪（此前未配置 {secs} 秒），恢复观看/下载会话领取"
//   warn "dezizidado: 批三会话 {mode} 轮领取失败（下轮重试）：{text}"
// Blocking: one machine-API request per claimed mode.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cloud/machine_api.hpp"
#include "packvideo/dezizidado/records.hpp"

namespace plenwarth {

class DeziZidadoHandle;

inline constexpr std::size_t kB3SlotLimit = 6;

// The modes to claim: none at 6 or more active sessions; "stream" while the
// download lane is busy; else "stream", "download". Pure.
std::vector<std::string> b3_claim_modes(std::size_t active_count, bool download_lane_busy);

// Claims the sessions of `mode`: the receipt's "sessions" (null when missing)
// read as a list of claimed sessions, all or nothing. Failures: "claim mode
// 非法（只许 stream/download）：{mode}" (nothing sent), the machine channel's
// text, "claim 响应解析失败：{reader's text}". Blocking.
// A stop request ends the request at once.
Result<std::vector<ClaimedSession>> b3_claim(const cloud::MachineApi& api, std::string_view mode,
                                             std::stop_token stop = {});

// What the round needs of the download lane.
struct B3DownloadLane {
    // Once per round, before anything starts; with the round's stop token (a
    // stopped round reports nothing).
    std::function<void(std::stop_token)> watchdog;
    std::function<bool()> busy;                     // worker running or downloads queued
    std::function<void(ClaimedSession)> hand_over;  // queue a claimed download
};

// The station's download lane for one round, built on the same inputs as the
// sessions (a copy of the client, the handle, the segments root, the
// segment length). Defined by the download lane's module.
B3DownloadLane b3_download_lane(const cloud::MachineApi& api,
                                std::shared_ptr<DeziZidadoHandle> handle,
                                const std::filesystem::path& segments_root,
                                std::uint32_t segment_seconds);

// Starts one stream session whose id is already in the active set.
using B3StreamStart = std::function<void(ClaimedSession)>;

// One round. Without a client only the warning line is written (not even the
// watchdog runs). `stop` (the tick's) ends a claim in flight, and once
// requested nothing more is claimed or reported.
void b3_claim_round(const std::optional<cloud::MachineApi>& api,
                    const std::shared_ptr<DeziZidadoHandle>& handle, const B3DownloadLane& lane,
                    const B3StreamStart& start_stream, std::stop_token stop = {});

}  // namespace plenwarth

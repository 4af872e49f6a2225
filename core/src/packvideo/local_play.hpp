#pragma once
// Local play: a page of the local API plays one recorded segment straight
// from this station. Each play is authorised by a play session, a row of the
// cloud table "pack_video_fetch_requests" that a viewer created for this hub
// ("awaiting_hub"); the station checks it and its packing window, streams the
// segment's bytes from the requested offset as binary WebSocket messages on
// the requesting connection, and moves the row through "connecting",
// "active" and "ended". At most one local play runs on the station (the
// handle's `active_play`).
//
//   play_start         checks a request in the table's order and starts the
//                      play task; a refusal changes nothing (no patch, no play).
//   play_stream_task   sends the file in 262,144-byte messages, waiting while
//                      the page's queue is full, re-reads the row at most
//                      every 5 s, and writes the end reason to the row.
//   session_verdict    the cloud tick's verdict on a row nobody serves.
//
// Blocking: play_start waits for two or three cloud requests; the play task
// runs on a thread of the given task group.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/outbound.hpp"
#include "cloud/pv_client.hpp"
#include "packvideo/desk_types.hpp"  // IWYU pragma: export
#include "packvideo/dezizidado/segments.hpp"

namespace plenwarth {

class DeziZidadoHandle;
class TaskGroup;
struct HubConfig;

// The sentence a fetch session row is closed with when it is "active" but this
// station no longer serves it.
inline constexpr std::string_view kPlayInterruptedText = "播放已中断（这台电脑上的播放服务已停止）";
// ... and when it is still "connecting" more than kConnectTimeout after it was
// created.
inline constexpr std::string_view kConnectTimedOutText =
    "连接超时：观看端点了播放，但这台电脑没有收到开始播放的请求，请重新打开播放再试一次";
// How long a viewer's request to start may take to reach the station.
inline constexpr std::chrono::seconds kConnectTimeout{60};

// Why the fetch session row with `status` should be closed as failed, or
// nothing when it should be left alone. Pure.
// - served here (`served_here`): nothing, whatever the status;
// - "active": kPlayInterruptedText;
// - "connecting": kConnectTimedOutText once `now` is more than 60 s after
//   `created_at` (60 s exactly is not enough; a creation time in the future
//   never is);
// - any other status: nothing.
std::optional<std::string> session_verdict(std::string_view status, bool served_here,
                                           UtcTime created_at, UtcTime now);

// ---- local play ---------------------------------------------------------------

// Bytes per binary message of a play.
inline constexpr std::size_t kPlayChunkBytes = 262'144;
// The play re-reads its session row at most this often.
inline constexpr std::chrono::seconds kPlayRowCheck{5};
// A send waiting for room in a full queue looks at the stop flag this often.
inline constexpr std::chrono::milliseconds kPlaySendYield{200};
// A queue that takes nothing for this long (of the handle's clock) counts as
// a page that went away: one stuck page must not hold the station's one play.
inline constexpr std::chrono::seconds kPlayRoomTimeout{60};

// End reasons, written to the row's "error".
inline constexpr std::string_view kPlayEndedText = "播放结束";
inline constexpr std::string_view kPlayOpenFailedText = "播放失败：录像片段读取不了";
inline constexpr std::string_view kPlaySeekFailedText = "播放失败：录像片段定位不了";
inline constexpr std::string_view kPlayViewerGoneText = "观看端已断开";
inline constexpr std::string_view kPlayReadFailedText = "播放失败：录像片段读取中断";
inline constexpr std::string_view kPlayStoppedText = "用户已关闭播放";

// A refusal (PlayReject, declared with PlayStarted in
// packvideo/desk_types.hpp) of this code and sentence.
PlayReject play_reject(std::string_view code, std::string_view message);

// Where a requested file name stands.
struct PlayTarget {
    enum class Kind { Found, OutsideWindow, Missing };
    Kind kind = Kind::Missing;
    std::optional<SegmentFile> segment;  // Found: a copy of the window's segment
    bool operator==(const PlayTarget&) const = default;
};

// The play target of `name`, a segment's name as listed ("seg-….mp4" in the
// segments root, "<camera folder>/seg-….mp4" in a camera's folder). Pure.
// 1. OutsideWindow when the name is not a segment's: its part after the last
//    "/" does not read as a segment file name, or it holds a second "/", starts
//    with "/", or its folder is "." or "..".
// 2. Found when a window segment has exactly this name.
// 3. OutsideWindow when a live segment has it, else Missing.
PlayTarget classify_play_target(const std::vector<SegmentFile>& live,
                                const std::vector<const SegmentFile*>& window,
                                std::string_view name);

// The session row of `session_id` for `hub_id` (select
// id,window_id,mode,status,created_at; on failure again without "mode"): its
// first row, nothing for an empty answer, or the second failure's text.
std::expected<std::optional<nlohmann::json>, std::string> fetch_play_session_row(
    const cloud::PvClient& client, std::string_view session_id, std::string_view hub_id);

// Patches the row while it is open (status in awaiting_hub, connecting,
// active). A failure is logged ("dezizidado: 播放会话 {} 状态回写失败：{}"), never
// retried or returned.
void patch_play_session(const cloud::PvClient& client, std::string_view session_id,
                        std::string_view hub_id, const nlohmann::json& body);

// What one play task works with.
struct PlayTask {
    cloud::PvClient client;
    std::string hub_id;
    std::string session_id;
    std::string stream_id;
    SegmentFile segment;
    std::uint64_t start_byte = 0;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<DeziZidadoHandle> handle;
    std::shared_ptr<OutboundSender> out;
};

// Runs one play to its end (blocking): opens and positions the file, patches
// the row "active", then sends chunk after chunk. A chunk waits while the
// queue is full, looking at the stop flag every kPlaySendYield, and gives up
// after kPlayRoomTimeout without room. Ends at the end of the file, on a
// read failure, a closed queue or a queue without room (kPlayViewerGoneText),
// the stop flag (seen after each chunk and while waiting), or a row check
// (every kPlayRowCheck) that finds the row gone or neither "connecting" nor
// "active" (then the row is left as it is). Otherwise the row is patched
// {"completed_at", "error": reason, "status": "ended"}. Last, the handle's
// play is emptied when it is still this one.
void play_stream_task(PlayTask task);

}  // namespace plenwarth

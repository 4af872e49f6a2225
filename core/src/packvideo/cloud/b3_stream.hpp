#pragma once
// The remote stream session: the recorded segments of a packing window sent
// as one byte stream through the relay to a remote viewer, who may seek.
//
// spawn_b3_stream starts b3_stream_task on the remote-session runtime and
// returns at once; the task reports its states (b3_report.hpp) and always
// takes its id out of the handle's active set at its end. A claim without a
// relay is not streamed: b3_local_watch_task keeps it counted while a local
// play of the same session runs (at most 300 s).
//
// While sending, the relay connection's reader always has a read
// outstanding; frames that come in during a send are handled once that send
// has completed, so each byte range goes out once per pass, without a gap.
// A send is never cancelled: one without progress for 60 s fails (the viewer
// counts as gone), and the session's 14,400 s limit also ends a send still
// running. Times are the handle's clock's.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/machine_api.hpp"
#include "packvideo/cloud/b3_relay.hpp"
#include "packvideo/dezizidado/records.hpp"
#include "packvideo/dezizidado/segments.hpp"

namespace plenwarth {

class DeziZidadoHandle;

// Operator texts of the stream's "failed" reports.
inline constexpr std::string_view kStreamNoWindowText =
    "这段录像的时间信息不完整，播放没能开始，请重新发起。";
inline constexpr std::string_view kStreamRelayFailedText =
    "远程观看通道连接失败，请检查网络后重新打开。";
inline constexpr std::string_view kStreamTokenExpiredText =
    "远程通道的凭证已过期，这次播放没能开始，请重新打开。";
inline constexpr std::string_view kStreamNoViewerText =
    "观看端一直没有连上，这次播放没能开始，请重新打开试试。";
inline constexpr std::string_view kStreamNoSegmentText =
    "这段时间的录像已经不在了（可能已被清理），无法播放。";
// Error texts of its "ended" reports.
inline constexpr std::string_view kStreamUserClosed = "user_closed";
inline constexpr std::string_view kStreamSessionTimeout = "session_timeout";

inline constexpr std::chrono::seconds kStreamViewerWait{75};
inline constexpr std::chrono::seconds kStreamTimeLimit{14'400};
inline constexpr std::chrono::seconds kStreamIdleTick{1};
inline constexpr std::chrono::seconds kStreamReportEvery{2};
inline constexpr std::uint64_t kStreamReportBytes = 1'048'576;
inline constexpr std::chrono::seconds kLocalWatchLimit{300};
inline constexpr std::chrono::seconds kLocalWatchPoll{5};
inline constexpr std::uint16_t kRelayTokenExpiredCode = 4401;

// What one session task works with (copies owned by the task).
struct B3StreamJob {
    cloud::MachineApi api;
    std::shared_ptr<DeziZidadoHandle> handle;
    std::filesystem::path segments_root;
    std::uint32_t segment_seconds = 60;
    ClaimedSession session;
    RelayLimits limits;  // the relay channel's limits (tests shorten nothing else)
};

void spawn_b3_stream(const cloud::MachineApi& api, std::shared_ptr<DeziZidadoHandle> handle,
                     const std::filesystem::path& segments_root, std::uint32_t segment_seconds,
                     ClaimedSession session);

boost::asio::awaitable<void> b3_stream_task(B3StreamJob job);

boost::asio::awaitable<void> b3_local_watch_task(std::shared_ptr<DeziZidadoHandle> handle,
                                                 std::string session_id);

// Fills `buf` (`cap` bytes) from the concatenation of `segments` (their
// recorded sizes) at `position`: each piece opens its file, reads once and
// closes it; a chunk may span segments. The bytes filled; 0 for no data, and
// for any open or read error (nothing of the chunk is used then). Blocking.
std::size_t read_virtual(const std::vector<SegmentFile>& segments, std::uint64_t position,
                         char* buf, std::size_t cap);

// The meta frame's segment entries: start, size and duration in whole
// milliseconds up to the next segment's start (the last one: start plus
// `segment_seconds`, cut back to its modification time when that lies
// between), at most twice `segment_seconds`.
nlohmann::json stream_segment_entries(const std::vector<SegmentFile>& segments,
                                      std::uint32_t segment_seconds);

}  // namespace plenwarth

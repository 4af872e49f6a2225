#pragma once
// One evidence download from claim to delivery: check the claim, pick the
// recorded segments, check the video tool, cut the span on the segment axis,
// connect to the relay, build the bundle (b3_bundle) in a task of its own
// while waiting for the viewer, send the file in 256 KiB frames, wait for the
// viewer's acknowledgement, report every state to the cloud and always
// release the session's slot. It never fails towards its caller: every
// failure becomes a "failed" report with an operator sentence.
//
// Temporary files live in a private folder made for the download (under
// `temp_base`, the system temporary directory when empty); it goes when the
// download and its bundle task have both let go of it. A download that ends
// before its bundle (deadline, viewer gone, failure) stops the bundle, which
// kills the video tool's process group.
//
// Runs as a coroutine on the remote sessions' runtime; the tool, file reads
// and HTTP run on the blocking pool; pauses follow the handle's clock.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/machine_api.hpp"
#include "packvideo/cloud/b3_lane.hpp"
#include "packvideo/cloud/b3_relay.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado/segments.hpp"

namespace plenwarth {

inline constexpr std::string_view kB3NoRelay =
    "远程下载通道尚未开通，这次下载没能开始；可以先在打包台电脑上直接看录像，或联系管理员开通远程通"
    "道。";
inline constexpr std::string_view kB3NoTool =
    "录像组件异常（ffmpeg 不可用），这次下载组不了包；已自动记录，请稍后重试或联系支持。";
inline constexpr std::string_view kB3NoWatermarkFilters =
    "这台电脑的录像组件缺少水印烧录能力，这次下载没能开始；请更新 Plenwarth "
    "后重试，或联系支持处理。";
inline constexpr std::string_view kB3RelayUnreachable =
    "远程下载通道连接失败，请检查网络后重新下载。";
inline constexpr std::string_view kB3ViewerNeverCame =
    "观看端一直没有连上，这次下载没能开始，请重新发起。";
inline constexpr std::string_view kB3ViewerGone =
    "传输中断：观看端已断开，下载未完成，请重新下载。";
inline constexpr std::string_view kB3WaitTimedOut = "这次下载没能完成（等待超时），请重新发起。";
inline constexpr std::string_view kB3NoAck =
    "传输中断：下载端没有确认收齐，文件可能不完整，请重新下载。";

// The bundle build and the viewer's arrival together, from the bundle's start.
inline constexpr std::chrono::seconds kB3BundleDeadline{600};
// The wait for the viewer's acknowledgement after the end frame.
inline constexpr std::chrono::seconds kB3AckWait{60};
// Progress reports: one per this many bytes sent, or per this span.
inline constexpr std::uint64_t kB3ProgressBytes = 1u << 20;
inline constexpr std::chrono::seconds kB3ProgressSpan{2};

// One status report of a session: (session id, status, error, total bytes,
// transferred bytes); its outcome is not looked at.
using B3StatusReport = std::function<boost::asio::awaitable<void>(
    std::string session_id, std::string status, std::optional<std::string> error,
    std::optional<std::uint64_t> total_bytes, std::optional<std::uint64_t> transferred_bytes)>;

// Reports through b3_post_status (b3_report), once, without looking at the
// outcome.
B3StatusReport b3_machine_status_report(cloud::MachineApi api);

// What a download needs besides its claim.
struct B3DownloadDeps {
    std::optional<cloud::MachineApi> api;  // bundle snapshots and the hub id
    std::shared_ptr<DeziZidadoHandle> handle;
    std::filesystem::path segments_dir;
    std::uint32_t segment_seconds = 60;
    B3StatusReport report;
    RelayLimits relay_limits;
    std::filesystem::path temp_base;  // empty: the system temporary directory
};

// Serves one claimed download (see the top of this file). Ends with
// DeziZidadoHandle::b3_unmark of the session id on every path.
boost::asio::awaitable<void> b3_download_one(B3DownloadDeps deps, ClaimedSession session);

// The length of a segment in seconds: the "Duration:" the tool prints for
// it when that is above 0.05 s; otherwise derived from the file times
// (infer_end with the next selected segment, at most two segment lengths),
// in whole milliseconds. Blocking.
double probe_duration_secs(const std::filesystem::path& tool, const SegmentFile& segment,
                           const SegmentFile* next, std::uint32_t segment_seconds);

// Whether the tool's "-filters" listing has drawtext, overlay, scale2ref,
// format and colorchannelmixer (a tool that cannot start has none). Blocking.
bool ffmpeg_has_export_watermark_filters(const std::filesystem::path& tool);

// The lane's work for the production runtime: downloads through
// b3_download_one with these values, failure reports through `report`,
// workers spawned on the remote sessions' runtime.
B3LaneWork b3_download_lane_work(B3DownloadDeps deps);

// b3_download_lane (b3_claim.hpp), the claim round's view of the lane, is
// defined with the download session: hand-overs and the watchdog on the
// lane above, the watchdog run on the sessions' runtime and waited for.

}  // namespace plenwarth

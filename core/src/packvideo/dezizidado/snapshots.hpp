#pragma once
// Preview snapshots: "snapshot.jpg" in a camera folder, one JPEG frame cut
// with the video tool from the newest finished segment, scaled down, and
// put in place by a rename from "snapshot.jpg.tmp" so that no reader ever
// sees half a picture. A failure leaves the old picture and is reported as a
// short text with a stable code ("[CODE] message").
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace plenwarth {

inline constexpr std::string_view kSnapshotFile = "snapshot.jpg";
inline constexpr std::string_view kSnapshotTmpFile = "snapshot.jpg.tmp";
// The caller bounds one whole call with this, and builds the time-out text.
inline constexpr std::chrono::seconds kSnapshotTimeout{15};
inline constexpr std::string_view kSnapTimeoutCode = "SNAP_TIMEOUT";
inline constexpr std::string_view kSnapTimeoutMessage = "抽帧超时";

// "[<code>] <message>".
std::string snapshot_degraded_text(std::string_view code, std::string_view message);

// Cuts a new preview for the camera folder `segments_dir` (blocking). The
// closed, non-stub segments are tried from the newest back, at most three;
// the first that gives a picture wins. The error is a degraded text:
//   "[SNAP_NO_CLOSED_SEGMENT] 暂无已收尾片段可抽帧"      no closed segment;
//   "[SNAP_SPAWN_FAILED] 抽帧进程启动失败：<system text>"  the tool did not start;
//   "[SNAP_SEGMENT_UNREADABLE] 抽帧失败（<exit status>）：<last error line, masked,
//        at most 160 characters>"                        the tool failed;
//   "[SNAP_WRITE_FAILED] 快照落盘改名失败：<system text>"  the rename failed;
// after three failed tries, the last one's. Each tool run is bounded by
// kSnapshotTimeout, so work left behind by a caller that gave up still ends.
Status produce_snapshot_blocking(const std::filesystem::path& ffmpeg,
                                 const std::filesystem::path& segments_dir,
                                 std::uint32_t segment_secs, UtcTime now);

// produce_snapshot_blocking() on the blocking pool, with the current time.
boost::asio::awaitable<Status> produce_snapshot_from_segment(std::filesystem::path ffmpeg,
                                                             std::filesystem::path segments_dir,
                                                             std::uint32_t segment_secs);

}  // namespace plenwarth

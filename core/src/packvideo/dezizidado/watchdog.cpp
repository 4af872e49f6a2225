#include "packvideo/dezizidado/watchdog.hpp"

#include <fmt/format.h>

namespace plenwarth {

std::uint64_t stall_threshold_secs(std::uint32_t segment_seconds) {
    // Short segments keep a five-minute floor; long ones get four segments.
    constexpr std::uint32_t kFloorUpTo = 75;
    constexpr std::uint64_t kFloorSecs = 300;
    if (segment_seconds <= kFloorUpTo) return kFloorSecs;
    return 4 * static_cast<std::uint64_t>(segment_seconds);
}

std::string stall_detail(std::uint64_t threshold_secs) {
    return fmt::format(
        "录像已停摆：超过 {} 分钟没有新片段产生，已自动重启录像；请检查摄像头与网络，若反复出现请"
        "发送诊断报告",
        threshold_secs / 60);
}

}  // namespace plenwarth

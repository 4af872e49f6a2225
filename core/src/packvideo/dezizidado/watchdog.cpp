#include "packvideo/dezizidado/watchdog.hpp"

#include <fmt/format.h>

namespace plenwarth {

std::string stall_detail(std::uint32_t threshold_secs) {
    return fmt::format(
        "录像已停摆：超过 {} 分钟没有新片段产生，已自动重启录像；请检查摄像头与网络，若反复出现请"
        "发送诊断报告",
        threshold_secs / 60);
}

}  // namespace plenwarth

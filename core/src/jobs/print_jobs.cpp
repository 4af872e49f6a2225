/*
 * Neither function reads its arguments: the feed hands back a fixed error text and the poll simply
 * returns.
 */
#include "jobs/print_jobs.hpp"

namespace plenwarth::cloud {

std::optional<std::string> realtime_loop(const SbClient&, const DeviceMap&, std::string_view,
                                         const std::optional<std::string>&) {
    return "Realtime 连接失败: 实时打印通道未启用";
}

void poll_once(const SbClient&, const DeviceMap&) {}

}  // namespace plenwarth::cloud

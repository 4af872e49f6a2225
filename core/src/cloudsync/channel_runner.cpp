#include "cloudsync/channel_runner.hpp"

#include <spdlog/spdlog.h>

#include "cloud/cloud_timing.hpp"
#include "cloudsync/supervised.hpp"

namespace plenwarth::cloud {

using namespace std::chrono_literals;

bool poll_loop(const Clock& clock, const ChannelOps& ops, const ChannelTiming& timing,
               const std::string& hub_row_id, std::chrono::nanoseconds probe,
               std::stop_token stop) {
    const auto spell_start = clock.mono();
    auto last_heartbeat = spell_start;
    auto last_resync = spell_start;
    std::uint64_t polls = 0;
    for (;;) {
        ops.poll_once();
        if (ops.scope_exited()) {
            spdlog::info("云配置变更，重新同步");
            return false;
        }
        auto now = clock.mono();
        if (whole_secs(now - last_heartbeat) >= 30) {
            last_heartbeat = now;
            ops.heartbeat();
        }
        now = clock.mono();
        if (whole_secs(now - last_resync) >= 300) {
            last_resync = now;
            if (auto err = ops.resync()) spdlog::error("台账重同步失败: {}", *err);
        }
        now = clock.mono();
        const auto elapsed = now - spell_start;
        if (elapsed >= probe) return true;
        const auto d = jittered_interval(timing.poll_interval, hub_row_id, polls);
        ++polls;
        const auto pause = std::min<std::chrono::nanoseconds>(d, probe - elapsed);
        const bool slept = ops.sleep ? ops.sleep(pause, stop) : sleep_for(clock, pause, stop);
        if (!slept) return false;
    }
}

void run_channels(const Clock& clock, const ChannelOps& ops, const ChannelTiming& timing,
                  const std::string& hub_row_id, std::stop_token stop) {
    std::chrono::nanoseconds probe = 10s;
    while (!stop.stop_requested()) {
        const auto started = clock.mono();
        auto err = ops.realtime_loop(stop);
        if (!err || stop.stop_requested()) return;
        if (whole_secs(clock.mono() - started) >= 60) probe = 10s;
        spdlog::warn("{}，转轮询兜底（{}s 后探针重试 Realtime）", *err, whole_secs(probe));
        if (!poll_loop(clock, ops, timing, hub_row_id, probe, stop)) return;
        probe = next_probe_backoff(probe);
    }
}

}  // namespace plenwarth::cloud

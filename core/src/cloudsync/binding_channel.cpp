#include "cloudsync/binding_channel.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/stop_wait.hpp"
#include "cloudsync/channel_runner.hpp"
#include "cloudsync/cloud_snaps.hpp"
#include "cloudsync/ledger_station.hpp"
#include "config/api_base.hpp"
#include "ledger/inventory.hpp"
#include "logging/last_logged.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::cloud {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kCyclePause{5};

}  // namespace

void run_binding_channel(const std::shared_ptr<HubState>& state, const std::string& binding_key,
                         std::stop_token stop) {
    const Clock& clock = *state->clock;
    std::chrono::seconds limit{10};
    UnusableAddressNote bad_address;
    // A ledger that fails the same way cycle after cycle is told when it
    // starts, changes and ends; the cycles between go to debug.
    RepeatedFailure ledger;
    // The feed's telling, kept across the channel's runs.
    RealtimeNews news;
    while (!stop.stop_requested()) {
        auto snap = binding_snap(state, binding_key);
        if (!snap) {
            spdlog::info("名册通道退出：条目 {} 已消失或未就绪", binding_key);
            return;
        }
        // No client can be made for such an address: neither a sync nor a
        // fall-back can run, so the cycle is only the pause.
        if (!validate_supabase_url(snap->supabase_url)) {
            bad_address.unusable(fmt::format("名册通道（条目 {}）", binding_key),
                                 snap->supabase_url, kCyclePause);
            if (!sleep_for(clock, kCyclePause, stop)) return;
            continue;
        }
        bad_address.usable();
        const std::string row = snap->hub_row_id.value_or("");
        if (auto inv = sync_inventory(ledger_station(state), *snap, true)) {
            limit = 10s;
            if (auto lasted = ledger.ended(clock.now()))
                spdlog::info("名册通道台账同步已恢复（条目 {}，此前失败持续 {} 秒）", binding_key,
                             *lasted);
            run_channels(state, inv->client, *snap, row, binding_key, std::move(inv->mapping), stop,
                         &news);
        } else {
            spdlog::log(
                ledger.failed(inv.error(), clock.now()) ? spdlog::level::err : spdlog::level::debug,
                "名册通道台账同步失败（条目 {}）: {}；只读兜底降级运行，{}s 后重试", binding_key,
                inv.error(), limit.count());
            if (auto fb = fallback_mapping(*snap)) {
                run_bounded(
                    clock, limit,
                    [&](std::stop_token s) {
                        run_channels(state, fb->client, *snap, fb->hub_row_id, binding_key,
                                     std::move(fb->mapping), s, &news);
                    },
                    stop);
            }
            limit = std::min(limit * 2, std::chrono::seconds{300});
        }
        if (!sleep_for(clock, kCyclePause, stop)) return;
    }
}

}  // namespace plenwarth::cloud

#pragma once
// The print channel runner of one cloud scope (the legacy slot or one roster
// binding): the realtime insert feed while it holds, else polling at
// jittered intervals with the hub-row heartbeat, a ledger re-sync every
// 5 minutes, a scope check on every turn and a realtime probe after a
// back-off of 10 s doubling to 300 s.
//
// The runner stops only at its own waits: a job that was claimed is printed
// and written back before a stop request takes effect.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.hpp"
#include "cloud/cloud_cfg.hpp"
#include "cloud/sb_client.hpp"
#include "jobs/print_realtime.hpp"
#include "ledger/inventory.hpp"

namespace plenwarth {

class HubState;

namespace cloud {

// What the runner does through the scope's client and the station.
struct ChannelOps {
    // The realtime feed until it ends: nothing when it ended without an
    // error, else the error text.
    std::function<std::optional<std::string>(std::stop_token)> realtime_loop;
    // One poll of the queued jobs (handles its own failures).
    std::function<void()> poll_once;
    // Whether the scope no longer names the run's hub row.
    std::function<bool()> scope_exited;
    // The hub-row heartbeat, the devices' last-seen refresh and the upgrade
    // poll's wake (outcomes ignored).
    std::function<void()> heartbeat;
    // A ledger re-sync: nothing on success (the mapping was replaced), else
    // the error text.
    std::function<std::optional<std::string>()> resync;
    // The runner's own wait; false when stopped. Unset: a sleep on the clock.
    std::function<bool(std::chrono::nanoseconds, std::stop_token)> sleep;
    // The run's telling of the feed's losses, shared with the feed itself
    // for its subscriptions; null: each loss is told.
    RealtimeNews* news = nullptr;
};

struct ChannelTiming {
    // Base of the jittered poll sleep (the `sync_fallback_interval_secs` knob).
    std::chrono::seconds poll_interval{30};
};

// One polling spell of at most `probe` (whole turns): true when the probe
// time has come, false when the scope changed or a stop was requested.
bool poll_loop(const Clock& clock, const ChannelOps& ops, const ChannelTiming& timing,
               const std::string& hub_row_id, std::chrono::nanoseconds probe, std::stop_token stop);

// The runner; returns when the realtime feed ends cleanly, the scope
// changed, or a stop was requested (at one of its waits).
void run_channels(const Clock& clock, const ChannelOps& ops, const ChannelTiming& timing,
                  const std::string& hub_row_id, std::stop_token stop);

// The runner on a scope's client and coordinates: the legacy slot without a
// scope key, a roster binding with its key. `mapping` may be replaced by a
// re-sync. `news` is the scope's telling of its feed, kept across its runs
// (null: one of this run's own).
void run_channels(const std::shared_ptr<HubState>& state, const SbClient& client,
                  const CloudCfg& snapshot, const std::string& hub_row_id,
                  const std::optional<std::string>& scope, DeviceMap mapping, std::stop_token stop,
                  RealtimeNews* news = nullptr);

// The print channel's pieces of the station state (printer list, task
// group, print limits, diagnostic events, clock); no re-sync set.
PrintChannelEnv print_channel_env(const std::shared_ptr<HubState>& state);

// Whether the scope no longer names the run's hub row.
bool scope_exited(const std::shared_ptr<HubState>& state, const std::optional<std::string>& scope,
                  const std::string& hub_row_id);

}  // namespace cloud
}  // namespace plenwarth

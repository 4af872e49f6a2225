#pragma once
// The realtime loop of a print channel (the legacy cloud slot or one roster
// binding): it joins "realtime:print_jobs" for the channel's organisation,
// catches up with one poll, then prints each inserted row of the channel's
// devices at once, sends the realtime heartbeat every 25 s (with the
// station's cloud heartbeat every third and the devices' refresh every
// second one), polls again every 60 s and re-syncs the device ledger when
// the configured printers or scales change.
//
// Both timers fire at once when created and then on their period; ticks
// missed while a job printed come afterwards as a burst (t0 + k·period). The
// ready event is picked fairly: the three sources are looked at in turn from
// a random start. Between events the loop sleeps until the next tick, a
// message or the silence limit. A connection that brings no message at all
// for 60 s (the server answers every heartbeat) is taken for dead, as the
// signal session does.
//
// The loop blocks its caller's thread and has no success exit: it returns the
// error text that ended it. A stop request is honoured at its waits only
// (a claimed job is printed and written back first).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "cloud/realtime.hpp"
#include "cloud/sb_client.hpp"
#include "jobs/print_executor.hpp"
#include "ledger/device_rows.hpp"

namespace plenwarth::cloud {

inline constexpr std::string_view kPrintJobsTopic = "realtime:print_jobs";

// The print channel's subscription: INSERTs of print_jobs of `org_id`.
PhxSubscription print_jobs_subscription(std::string_view org_id);

struct PrintRealtimeTiming {
    std::chrono::seconds connect{15};
    std::chrono::nanoseconds join{std::chrono::seconds{15}};
    std::chrono::nanoseconds heartbeat{std::chrono::seconds{25}};
    std::chrono::nanoseconds ledger{std::chrono::seconds{60}};
    // A joined connection that hears nothing for this long ends.
    std::chrono::seconds silence{60};
};

// What one print channel's run tells of its realtime feed. A feed that
// keeps dropping the same way tells it once: a loss is told when it is the
// run's first, when its kind (failure_kind in base/text.hpp) changes, or
// after the feed held kRealtimeHeld; the subscription after a told loss (and
// the run's first) is told. The others go to debug. Used from the channel's
// one thread.
class RealtimeNews {
public:
    // A feed that held this long was up, whatever ended it next.
    static constexpr std::chrono::seconds kRealtimeHeld{60};
    // The feed ended with `error` after `held` (from its connect): true when
    // the loss is to be told.
    bool lost(std::string_view error, std::chrono::nanoseconds held);
    // The feed subscribed: true when that is to be told.
    bool subscribed() { return std::exchange(tell_subscription_, false); }

private:
    std::optional<std::string> last_;  // the kind of the loss told last
    bool tell_subscription_ = true;
};

// What the loop needs besides the executor's pieces.
struct PrintChannelEnv {
    PrintJobEnv jobs;
    std::shared_ptr<const Clock> clock;  // the loop's timers and time stamps
    PhxConnector connect;                // null: realtime_connector(kRealtimeMaxJobMessage)
    PrintRealtimeTiming timing;
    // A ledger re-sync of the channel: nothing when the channel's cloud
    // coordinates are not ready, else the new mapping or the error text.
    std::function<std::optional<std::expected<DeviceMap, std::string>>()> resync;
    // The run's telling of its subscriptions; null: each is told.
    RealtimeNews* news = nullptr;
};

// Runs until the connection ends; the text that ended it:
// "Realtime 连接失败: {}", "Realtime 连接超时", "Realtime 发送 join 失败: {}",
// "Realtime 读取失败: {}", "Realtime 订阅超时", "Realtime 订阅被拒绝",
// "Realtime 心跳发送失败", "Realtime 连接关闭" (also for the server's
// phx_close or phx_error of the channel, and for a stop request),
// "Realtime 读取失败: 60s 内未收到任何数据" (silence).
std::string realtime_loop(const PrintChannelEnv& env, const SbClient& client,
                          std::string_view hub_row_id, const DeviceMap& mapping,
                          std::stop_token stop = {});

}  // namespace plenwarth::cloud

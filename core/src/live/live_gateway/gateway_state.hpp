#pragma once
// The relay gateway's book-keeping: one process-wide record behind one lock.
// It holds the media server this process started (or adopted), the relay
// pushes with their evidence and step ledgers, the session trackers and
// always-on drives, and the timed-check marks of the relay loop.
//
// Every operation on it takes the lock through `with_gateway` for one short
// synchronous section: no network, disk or child wait inside. A push's own
// `RelayPushShared` lock is never taken while the gateway lock is held. Log
// lines are written after the lock is released.
//
// Instants come from the gateway clock (the station clock by default; tests
// install a manual one).
//
// Inner to the live area: other areas include live/relay_gateway.hpp, which
// declares the part of this that the relay loop uses.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "live/live_types.hpp"

namespace plenwarth::live_gateway {

// Shared between a session's push entry and its supervisor; its own lock.
struct RelayPushShared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    RelayPushStatus status;  // guarded by mutex

    RelayPushStatus get() const {
        std::lock_guard lock(mutex);
        return status;
    }
    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex);
            std::forward<F>(f)(status);
        }
        changed.notify_all();
    }
    // Waits up to `limit` (real time) until `pred` holds for the status.
    template <class P>
    bool wait_for(P&& pred, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return pred(status); });
    }
};

// A one-shot stop signal between a push entry (the sender) and its
// supervisor. Sending it, or dropping the sender, ends the supervisor. Its
// descriptor turns readable once sent, so the supervisor can poll it beside
// the child's.
class PushStopSignal {
public:
    PushStopSignal();
    ~PushStopSignal();
    PushStopSignal(const PushStopSignal&) = delete;
    PushStopSignal& operator=(const PushStopSignal&) = delete;
    void send();
    bool sent() const;
    int fd() const { return fd_; }
    // Waits up to `limit` (real time) for the signal; true when it came.
    bool wait_for(std::chrono::milliseconds limit) const;

private:
    int fd_ = -1;  // an eventfd
};

// The sender: sends the signal when dropped.
class PushStopSender {
public:
    explicit PushStopSender(std::shared_ptr<PushStopSignal> signal) : signal_(std::move(signal)) {}
    PushStopSender(PushStopSender&&) noexcept = default;
    PushStopSender& operator=(PushStopSender&& o) noexcept {
        if (this != &o) {
            if (signal_) signal_->send();
            signal_ = std::move(o.signal_);
        }
        return *this;
    }
    PushStopSender(const PushStopSender&) = delete;
    PushStopSender& operator=(const PushStopSender&) = delete;
    ~PushStopSender() {
        if (signal_) signal_->send();
    }
    void send() {
        if (signal_) signal_->send();
    }

private:
    std::shared_ptr<PushStopSignal> signal_;
};

// One session's supervised push.
struct RelayPushEntry {
    std::optional<PushStopSender> stop;  // absent when no supervisor was started
    std::shared_ptr<RelayPushShared> shared;
};

// A pending check that a camera fork really carries frames.
struct ForkFrameProbe {
    std::string camera_id;
    MonoTime started_at{};

    bool operator==(const ForkFrameProbe&) const = default;
};

// The push program chosen by the push-tool check.
struct RelayProgram {
    bool resolved = false;
    std::optional<std::string> path;  // when resolved: the program, or none
};

struct LiveGatewayState {
    // The media server.
    std::optional<Child> mediamtx_child;
    std::optional<std::string> mediamtx_config_path;
    bool adopted = false;
    // The push program.
    RelayProgram relay_program;
    // Trackers and always-on drives.
    std::map<std::string, MonoTime> trackers;
    std::optional<MonoTime> last_tracker_change;
    std::set<std::string> always_on_cameras;
    std::map<std::string, AlwaysOnDrive> always_on_drives;
    // Timed checks.
    std::map<std::string, StreamHealthMark> stream_health;
    std::map<std::string, ForkFrameProbe> fork_probes;
    std::map<std::string, MonoTime> soft_signals;
    // Push evidence and pushes.
    std::map<std::string, RelayEvidenceAcc> relay_evidence;
    std::map<std::string, std::string_view> relay_health_reports;
    std::map<std::string, RelayPushEntry> relay_pushes;
    std::map<std::string, RelayStepLedger> relay_steps;
    // Push-tool check.
    bool stream_check_running = false;
    std::optional<std::uint8_t> relay_tls_class;
    // Idle sweep.
    bool idle_sweep_requested = false;
    bool idle_notice_logged = false;
};

namespace detail {
std::mutex& gateway_mutex();
LiveGatewayState& gateway_state_unlocked();
}  // namespace detail

// Runs `f` on the state under the gateway lock and returns its result. The
// state is made with its defaults on first use.
template <class F>
decltype(auto) with_gateway(F&& f) {
    std::lock_guard lock(detail::gateway_mutex());
    return std::forward<F>(f)(detail::gateway_state_unlocked());
}

// The clock of the gateway's instants and waits (gateway_clock and
// gateway_now in live/relay_gateway.hpp).
void set_gateway_clock(std::shared_ptr<Clock> clock);

// Whole seconds from `from` to `now`; 0 when `now` is not later.
std::uint64_t whole_secs_since(MonoTime from, MonoTime now);

// Puts the state back to its defaults (the media-server child is killed).
// Tests only.
void reset_gateway_for_tests();

// The idle check of every claim round: with no session watched for
// `relay_idle_autostop_secs`, asks for a sweep of residual session paths
// (logging the idle line once per idle period).
void gateway_idle_stop_check();

// Takes the sweep request: true when one was pending (it is cleared).
bool take_idle_sweep_request();

}  // namespace plenwarth::live_gateway

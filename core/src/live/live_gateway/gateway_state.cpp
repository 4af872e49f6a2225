/*
 * Keeps one process-wide record, its lock and the clock that stamps its instants. The clock slot
 * has a lock of its own, and the functions here read the time before they enter the gateway lock,
 * so the two are not nested. The idle check raises a sweep request in the record and a later take
 * lowers it, so asking and sweeping can happen at different moments.
 */
#include "live/live_gateway/gateway_state.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "config/live_debug.hpp"
#include "live/relay_gateway.hpp"

namespace plenwarth::live_gateway {

namespace {

std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<Clock>& clock_slot() {
    static std::shared_ptr<Clock> clock = system_clock();
    return clock;
}

}  // namespace

PushStopSignal::PushStopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PushStopSignal::~PushStopSignal() {
    if (fd_ >= 0) ::close(fd_);
}

// Nothing in this class reads the counter back, so the descriptor stays readable once written:
// repeated sends do no harm and later waits return at once.
void PushStopSignal::send() {
    const std::uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

bool PushStopSignal::sent() const { return wait_for(std::chrono::milliseconds{0}); }

bool PushStopSignal::wait_for(std::chrono::milliseconds limit) const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (n < 0 && errno == EINTR) continue;
        return n == 1;
    }
}

namespace detail {

std::mutex& gateway_mutex() {
    static std::mutex m;
    return m;
}

LiveGatewayState& gateway_state_unlocked() {
    // Never destroyed: supervisors may still reach it while the process ends.
    static auto* state = new LiveGatewayState();
    return *state;
}

}  // namespace detail

std::shared_ptr<Clock> gateway_clock() {
    std::lock_guard lock(clock_mutex());
    return clock_slot();
}

void set_gateway_clock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(clock_mutex());
    clock_slot() = std::move(clock);
}

MonoTime gateway_now() { return gateway_clock()->mono(); }

// Fractions are cut, not rounded: 14.9 s gives 14, so a limit of 15 is met only after 15 full
// seconds.
std::uint64_t whole_secs_since(MonoTime from, MonoTime now) {
    if (now <= from) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - from).count());
}

void reset_gateway_for_tests() {
    LiveGatewayState old;
    with_gateway([&](LiveGatewayState& s) { std::swap(old, s); });
    // `old` ends here, outside the lock: its child is killed, its pushes stopped.
}

void gateway_idle_stop_check() {
    const auto now = gateway_now();
    const bool log_line = with_gateway([&](LiveGatewayState& s) {
        // Without a recorded tracker change there is no start to measure idleness from, so no
        // sweep is asked for.
        if (s.trackers.empty() && s.last_tracker_change &&
            whole_secs_since(*s.last_tracker_change, now) >=
                live_debug_params().relay_idle_autostop_secs) {
            s.idle_sweep_requested = true;
            // The exchange yields the old flag, so only the first idle round returns true; a round
            // that is not idle clears it again.
            return !std::exchange(s.idle_notice_logged, true);
        }
        s.idle_notice_logged = false;
        return false;
    });
    if (log_line)
        spdlog::info("live: 无观看超过闲置窗，分发面保持常驻（0.2.26 ①），仅清残留会话 path");
}

bool take_idle_sweep_request() {
    return with_gateway(
        [](LiveGatewayState& s) { return std::exchange(s.idle_sweep_requested, false); });
}

}  // namespace plenwarth::live_gateway

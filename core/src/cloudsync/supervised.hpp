#pragma once
// Supervised tasks, restart loops and the timer-or-wake wait of the cloud
// thread's loops.
//
// Every loop here is a thread of its own that ends when its stop token is
// asked to stop (a station never asks; tests do). Waits read time through
// the injected Clock, so tests drive the loops with a manual or scaled clock.
// A body sees the stop request only at its own waits: whatever it is doing
// (a claim, a print, a write-back) runs to its end first.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "base/stop_wait.hpp"
#include "cloud/cloud_timing.hpp"
#include "diag/diag_report.hpp"

namespace plenwarth {

class HubState;

namespace cloud {

// The loops' stop-aware waits live in base/stop_wait.hpp.
using plenwarth::sleep_for;
using plenwarth::wait_timer_or_wake;
using plenwarth::WaitEnd;

// A body of a cloud task: runs until it returns, throws or sees `stop`.
using TaskBody = std::function<void(std::stop_token)>;

// Runs `fn` on the calling thread: what it threw (the exception's text, or
// "unknown" for a value that is no std::exception), or nothing when it
// returned. Loops that must outlive one bad turn run each turn through this.
std::optional<std::string> run_catching(const std::function<void()>& fn);

// Runs `body` on a thread of its own and waits for its end: "TASK_PANICKED"
// when it threw, "TASK_EXITED" when it returned (stopped or not). The thrown
// value's description goes to `what` when given.
std::string_view run_body_once(const TaskBody& body, std::stop_token stop,
                               std::string* what = nullptr);

// One diagnostic event per source and code per 10 minutes: loops that fail
// over and over do not flood the event queue. Thread-safe.
class EventGate {
public:
    static constexpr std::chrono::seconds kWindow{600};
    // True when an event of (`source`, `code`) may go out at `now`; the
    // window starts again at every admitted event.
    bool admit(std::string_view source, std::string_view code, MonoTime now);
    // Forgets every event (tests).
    void clear();

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, MonoTime> last_;  // guarded by mutex_
};

// The process-wide gate of the cloud side's events.
EventGate& cloud_event_gate();

// What a supervised loop needs of the station.
struct SuperviseEnv {
    std::shared_ptr<Clock> clock = system_clock();
    // Queues a diagnostic event (never fails the caller).
    std::function<void(DiagEventInput)> record = [](DiagEventInput) {};
    EventGate* gate = &cloud_event_gate();
};

// Keeps a long-running body alive: each run is built by `maker`, runs on a
// thread of its own, and when it ends (returned or threw) the restart is
// counted, logged, reported (at most once per 10 minutes per code) and made
// after the restart back-off (5 s doubling to 300 s while runs last under
// 600 s). Returns only when `stop` is requested.
void supervise(std::string_view task_name, const std::function<TaskBody()>& maker,
               const SuperviseEnv& env, std::stop_token stop);

// Restarts the packing-video supervisor body with the same back-off; logs
// its own lines, records no event and counts no restart.
void run_restart_runner(const TaskBody& body, const Clock& clock, std::stop_token stop);

// Endless periodic loop that waits first: each turn waits `period` or until
// `wake` is given (logging `woke_line` then), and runs `body` to its end.
void run_periodic(const Clock& clock, std::chrono::nanoseconds period, Notify* wake,
                  std::string_view woke_line, const std::function<void(std::stop_token)>& body,
                  std::stop_token stop);

// The station's environment for supervised loops: its clock, and events
// that go through the diagnostic service with the configured brand.
SuperviseEnv supervise_env(const std::shared_ptr<HubState>& state);

// `supervise` on the station state: `maker` gets a fresh clone of the handle
// for every run.
void spawn_supervised(const std::shared_ptr<HubState>& state, std::string_view task_name,
                      const std::function<TaskBody(std::shared_ptr<HubState>)>& maker,
                      std::stop_token stop);

}  // namespace cloud
}  // namespace plenwarth

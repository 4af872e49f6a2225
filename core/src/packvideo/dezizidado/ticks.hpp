#pragma once
// Scheduling of the packing-video cloud work: the full cloud tick while the
// cloud gate is open, the lighter retrieval tick while it is not.
//
// The supervisor owns one TickScheduler for its whole life and calls, from
// its round:
//   - `full_tick_step` in the rounds with the gate open, after the camera
//     statuses;
//   - `full_tick_end` first in the gate-off path, then `retrieval_tick_step`
//     after the camera statuses.
// Each kind runs at most one task (a StoppableTask) at a time, starts at most
// once per 30 s of the clock and only while the station is ready, and a full
// tick never starts while a retrieval tick runs, so the two never claim
// sessions at once. Both timers start as due: the first ready round starts a
// tick at once. A due full tick is stamped even when it is skipped (tried
// again 30 s later); a retrieval tick is stamped only when it starts.
//
// The tasks run on the scheduler's TurnThreads ("pv_cloud_tick"): one thread
// serves tick after tick, waiting between them, and a second one runs only
// beside a full tick that was let go. Each task gets a fresh cloud context
// (packvideo/cloud/context.hpp), made when the task starts from the round's
// cloud section and brand, a copy of the section and the shared handle.
// Its bodies and the context maker are handed in: the station
// (packvideo/station.cpp) gives `tick` and `tick_retrieval`
// (packvideo/cloud/tick.hpp) and `PvCloudContext::create`, tests give their
// own bodies.
//
// One thread (the supervisor's) calls the steps; `full_tick_end` waits at most
// 3 s of the clock for an aborted full tick.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.hpp"
#include "base/stoppable_task.hpp"
#include "config/cloud_section.hpp"
#include "config/dezizidado_section.hpp"

namespace plenwarth {

struct PvCloudContext;
class DeziZidadoHandle;

// What one tick task runs, with everything it owns.
using TickBody =
    std::function<void(const PvCloudContext& ctx, const DeziZidadoSection& section,
                       const std::shared_ptr<DeziZidadoHandle>& handle, std::stop_token stop)>;

struct TickBodies {
    TickBody full;       // the station's: tick
    TickBody retrieval;  // the station's: tick_retrieval
};

// Makes the cloud context of one tick task from the round's cloud section and
// brand (the station's: PvCloudContext::create). The task holds the context
// until it ends.
using TickContextMaker = std::function<std::shared_ptr<const PvCloudContext>(
    const CloudSection& cloud, const std::optional<std::string>& brand)>;

// What a round hands the tick steps (copies the round already holds).
struct TickRound {
    bool ready = false;                       // the station's readiness of this round
    const CloudSection& cloud;                // the cloud section after the identity override
    const std::optional<std::string>& brand;  // the hub section's brand id
    const DeziZidadoSection& section;         // the packing-video section (copied per task)
    const std::shared_ptr<DeziZidadoHandle>& handle;  // the primary handle
};

class TickScheduler {
public:
    // Minimum time between two starts of the same kind.
    static constexpr std::chrono::seconds kPeriod{30};
    // How long `full_tick_end` waits for an aborted full tick.
    static constexpr std::chrono::seconds kAbortWait{3};

    TickScheduler(std::shared_ptr<const Clock> clock, TickBodies bodies,
                  TickContextMaker make_context);
    // Lets running tasks go with a stop request (not waited for), and ends
    // the waiting tick thread.
    ~TickScheduler();
    TickScheduler(const TickScheduler&) = delete;
    TickScheduler& operator=(const TickScheduler&) = delete;

    // Gate open. Collects finished tasks (an abnormal end is logged at error
    // level), then, when ready and 30 s have passed since the last full tick
    // attempt, stamps the attempt and starts a full tick, unless a full tick
    // or a retrieval tick still runs (then a debug line, nothing started).
    // Never starts a retrieval tick.
    void full_tick_step(const TickRound& round);

    // Gate closed. Collects a finished retrieval tick, then, when ready, no
    // retrieval tick exists and 30 s have passed since the last one started,
    // stamps and starts one. Never starts a full tick.
    void retrieval_tick_step(const TickRound& round);

    // Gate closed, first step: takes the full tick task out of the run state.
    // A finished one is dropped unread; a running one is asked to stop and
    // waited for at most 3 s; when it is still running then, the warning line
    // is logged and it is let go (no longer tracked).
    void full_tick_end();

    // Whether a full / retrieval tick task is tracked (running or finished
    // and not yet collected).
    bool has_full_tick() const { return full_.task.valid(); }
    bool has_retrieval_tick() const { return retrieval_.task.valid(); }

private:
    // A tick task with the text of its abnormal end (set before it ends).
    struct Task {
        StoppableTask task;
        std::shared_ptr<std::optional<std::string>> failure;
    };
    bool due(const std::optional<MonoTime>& last) const;
    // Takes `t` out when it has finished; logs an abnormal end with `what`.
    static void collect(Task& t, const char* what);
    Task spawn(const TickBody& body, const TickRound& round);

    std::shared_ptr<const Clock> clock_;
    TickBodies bodies_;
    TickContextMaker make_context_;
    // Before the tasks: they are let go (stop requested) before it ends.
    TurnThreads threads_{"pv_cloud_tick"};
    Task full_;
    Task retrieval_;
    std::optional<MonoTime> full_last_attempt_;       // absent: due
    std::optional<MonoTime> retrieval_last_attempt_;  // absent: due
};

}  // namespace plenwarth

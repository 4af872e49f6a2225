#pragma once
// A body running on a thread of its own that can be asked to stop and waited
// for with a deadline.
//
// The recorder and the packing-video ticks run as such tasks: "abort" is a
// stop request that the body sees at its own waits, and a caller that must not
// hang waits at most a while for the end. A task that has not ended when its
// owner lets it go is not joined on the spot (that could block for as long as
// the body takes): its thread is handed to a process-wide list that joins it
// once it has ended, and at exit.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/clock.hpp"

namespace plenwarth {

class StoppableTask {
public:
    using Body = std::function<void(std::stop_token)>;

    // An empty task: finished, nothing to stop.
    StoppableTask() = default;
    // Starts `body` on a new thread. An exception escaping the body is logged
    // and counts as the end of the task.
    explicit StoppableTask(Body body);
    StoppableTask(StoppableTask&&) noexcept = default;
    StoppableTask& operator=(StoppableTask&& other) noexcept;
    StoppableTask(const StoppableTask&) = delete;
    StoppableTask& operator=(const StoppableTask&) = delete;
    // Asks the body to stop and lets it go (see above).
    ~StoppableTask();

    // True when a body was started (ended or not).
    bool valid() const { return shared_ != nullptr; }
    // Asks the body to stop; it sees the request at its own waits.
    void request_stop();
    // True when the body has returned (or no body was started).
    bool finished() const;
    // True when the body ended by an exception.
    bool panicked() const;
    // Waits until the body has returned or `timeout` of `clock`'s time has
    // passed; true when it returned.
    bool wait_finished(const Clock& clock, std::chrono::nanoseconds timeout) const;

    struct Shared;  // the body's end and stop request; private to the .cpp

private:
    std::shared_ptr<Shared> shared_;
    void release();
};

// Joins every let-go task thread that has ended by now, waiting at most
// `timeout` (real time) for the others; true when none is left. Called at exit.
bool join_released_tasks(std::chrono::milliseconds timeout);

}  // namespace plenwarth

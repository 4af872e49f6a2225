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
//
// An owner that starts a task every turn of a loop gives it a TurnThreads:
// the body then runs on a thread kept from the turn before instead of one
// started for it and ended after it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/clock.hpp"

namespace plenwarth {

class TurnThreads;

class StoppableTask {
public:
    using Body = std::function<void(std::stop_token)>;

    // An empty task: finished, nothing to stop.
    StoppableTask() = default;
    // Starts `body` on a new thread. An exception escaping the body is logged
    // and counts as the end of the task.
    explicit StoppableTask(Body body);
    // Starts `body` on a waiting thread of `threads`, or on a new thread of
    // theirs when none waits; otherwise as above (the task does not need
    // `threads` to outlive it).
    StoppableTask(Body body, TurnThreads& threads);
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

// Threads kept for tasks started one after another, a body each turn: a task
// takes the thread that waits for work, or starts a new one when every thread
// runs a body, and the thread waits for the next body once its own has
// returned (and before the task counts as finished, so a task started just
// after another has ended takes the same thread). At most one thread waits:
// one that finds another already waiting ends. So a single thread serves the
// turns, and a second one lives only while a body that was let go still runs.
//
// Thread-safe. The threads are named `name` for ps and top (Linux shows 15
// characters).
//
//   TurnThreads threads("pv_cloud_tick");
//   StoppableTask task([](std::stop_token stop) { ... }, threads);
class TurnThreads {
public:
    explicit TurnThreads(std::string name = {});
    // Ends the waiting thread at once (joined here). A thread still running a
    // body ends when the body returns and is joined then by
    // join_released_tasks; ask its task to stop before.
    ~TurnThreads();
    TurnThreads(const TurnThreads&) = delete;
    TurnThreads& operator=(const TurnThreads&) = delete;

    // Threads of this set that run a body or wait for one (a thread that
    // found another waiting is on its way out and no longer counts).
    std::size_t size() const;

    struct State;  // the threads and their work; private to the .cpp

private:
    friend class StoppableTask;
    std::shared_ptr<State> state_;
};

// Joins every let-go task thread that has ended by now, waiting at most
// `timeout` (real time) for the others; true when none is left. Called at exit.
bool join_released_tasks(std::chrono::milliseconds timeout);

}  // namespace plenwarth

#pragma once
// Work handed off a thread that must not wait for it, run one piece at a time
// in the order it was handed over, on a thread of the worker's own (started
// by the first piece, named `name` for ps and top).
//
// The destructor runs every piece still queued before it joins the thread:
// nothing handed over is dropped. A piece that throws is logged as a panic
// and the next one runs.
//
// Thread-safe.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace plenwarth {

class SerialWorker {
public:
    explicit SerialWorker(std::string name = {});
    // Runs what is queued, then joins.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Queues `fn` behind everything handed over before.
    void post(std::function<void()> fn);
    // Waits until every piece handed over so far has run.
    void drain();
    // Pieces queued or running.
    std::size_t pending() const;

private:
    void run();

    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;             // a piece queued, or the end
    std::condition_variable idle_;             // the queue ran empty
    std::deque<std::function<void()>> queue_;  // guarded by mutex_
    bool busy_ = false;                        // a piece runs; guarded by mutex_
    bool ending_ = false;                      // guarded by mutex_
    std::thread thread_;                       // started by the first post
};

}  // namespace plenwarth

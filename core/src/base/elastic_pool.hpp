#pragma once
// Threads for blocking work that grow with demand.
//
// A fixed pool lets a few slow jobs (a scale read that waits 30 s, a status
// query, a cloud call) hold every thread while quick jobs queue behind them.
// Here a job that finds no idle thread starts a new one, up to `max`; threads
// beyond `core` end after `linger` without work. Size `max` for the most jobs
// that may wait at once (one per connection, say), and nothing queues.
//
//   ElasticPool pool(2, 264);
//   pool.post([] { slow_read(); });
//   pool.join();  // runs what was posted, then ends every thread
//
// Thread safety: post() and threads() may be called from any thread; join()
// once, from a thread that is not one of the pool's.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace plenwarth {

class ElasticPool {
public:
    ElasticPool(std::size_t core, std::size_t max,
                std::chrono::milliseconds linger = std::chrono::seconds(10));
    ~ElasticPool();  // join()
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;

    // Queues `job`; starts a thread when none is idle and fewer than `max`
    // run. Never blocks. An exception escaping `job` ends only that job, with the panic line
    // (base/panic.hpp). After join() nothing runs any more and the job is dropped.
    void post(std::move_only_function<void()> job);

    // Runs the queued jobs to their end and ends every thread.
    void join();

    // Threads alive now.
    std::size_t threads() const;

private:
    void run_worker();

    const std::size_t core_;
    const std::size_t max_;
    const std::chrono::milliseconds linger_;
    // Joins the workers that have ended; called with mutex_ held, joins after releasing it.
    std::vector<std::thread> take_ended_locked();

    mutable std::mutex mutex_;
    std::condition_variable cv_;  // work or stop for the workers
    // Everything below is guarded by mutex_.
    std::deque<std::move_only_function<void()>> queue_;
    std::list<std::thread> workers_;
    std::vector<std::thread::id> ended_;  // workers that left run_worker(), not yet joined
    std::size_t alive_ = 0;               // workers not yet ended
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace plenwarth

/*
 * Runs posted jobs on threads that are created on demand up to a maximum and shrink back to the
 * core count when idle. post queues a job and either wakes a worker or adds one; a worker takes
 * jobs from the front until it has lingered too long or the pool stops. One mutex guards the
 * queue, the counters and the thread lists. A worker cannot join itself, so it leaves its id in
 * ended_ for a later post to collect.
 */
#include "base/elastic_pool.hpp"

#include <algorithm>

#include "base/panic.hpp"

namespace plenwarth {

// The maximum is never below 1 or below core: (0, 0) allows one thread, (4, 2) allows four.
ElasticPool::ElasticPool(std::size_t core, std::size_t max, std::chrono::milliseconds linger)
    : core_(core), max_(std::max<std::size_t>({1, core, max})), linger_(linger) {}

ElasticPool::~ElasticPool() { join(); }

std::vector<std::thread> ElasticPool::take_ended_locked() {
    std::vector<std::thread> out;
    for (auto id : ended_) {
        auto it = std::find_if(workers_.begin(), workers_.end(),
                               [&](const std::thread& t) { return t.get_id() == id; });
        if (it == workers_.end()) continue;
        out.push_back(std::move(*it));
        workers_.erase(it);
    }
    ended_.clear();
    return out;
}

void ElasticPool::post(std::move_only_function<void()> job) {
    std::vector<std::thread> reap;
    {
        std::lock_guard lock(mutex_);
        // Once join() has begun, a new job is dropped without being run.
        if (stopping_) return;
        queue_.push_back(std::move(job));
        reap = take_ended_locked();
        // A woken worker counts as idle until it gets the mutex, so the queue length matters: with
        // one idle thread, a second job posted quickly finds two queued and starts a new thread.
        if (idle_ >= queue_.size() || alive_ >= max_) {
            cv_.notify_one();
        } else {
            ++alive_;
            workers_.emplace_back([this] { run_worker(); });
        }
    }
    // Joined after unlocking, so waiting for a thread to exit does not hold up the pool.
    for (auto& t : reap) t.join();
}

void ElasticPool::run_worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            // Checked only when the queue is empty, so jobs already queued still run before the
            // pool stops.
            if (stopping_) break;
            ++idle_;
            const auto ready = [&] { return !queue_.empty() || stopping_; };
            // One of the `core` threads that stay sleeps until there is work:
            // an idle pool costs no wake-ups. A thread beyond them lingers.
            if (alive_ <= core_) {
                cv_.wait(lock, ready);
                --idle_;
                continue;
            }
            const bool woke = cv_.wait_for(lock, linger_, ready);
            --idle_;
            // The count is checked again after the wait, as other lingering threads may have left
            // meanwhile and the core ones must stay.
            if (!woke && alive_ > core_) break;  // lingered long enough
            continue;
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // A throw ends only this job, with the panic line.
        guard_thread([&] { job(); });
        job = nullptr;  // what the job owns goes before the next one starts
        lock.lock();
    }
    --alive_;
    ended_.push_back(std::this_thread::get_id());
}

// May be called again, as the destructor does: the second call finds no threads left. It must not
// be called from a job, which would join its own thread.
void ElasticPool::join() {
    std::list<std::thread> all;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        cv_.notify_all();
        all.swap(workers_);
        ended_.clear();
    }
    for (auto& t : all)
        if (t.joinable()) t.join();
}

std::size_t ElasticPool::threads() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

}  // namespace plenwarth

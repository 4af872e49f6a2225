/*
 * Queues closures under one mutex for a single thread. The loop runs each with the mutex released,
 * so a closure may itself post. A running one has left the queue, so draining and counting also
 * read busy_.
 */
#include "base/serial_worker.hpp"

#include <pthread.h>

#include "base/panic.hpp"

namespace plenwarth {

SerialWorker::SerialWorker(std::string name) : name_(std::move(name)) {}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void SerialWorker::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
        // Checked under the mutex, so two first posts cannot both start a thread.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void SerialWorker::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

std::size_t SerialWorker::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + (busy_ ? 1 : 0);
}

void SerialWorker::run() {
    // Linux refuses thread names longer than 15 characters.
    if (!name_.empty()) pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || ending_; });
        if (queue_.empty()) return;  // ending, and nothing left to run
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        guard_thread([&] { fn(); });
        // Destroys the captures while unlocked, so their destructors may post, and before busy_
        // clears, so drain() returns after they are gone.
        fn = nullptr;
        lock.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}

}  // namespace plenwarth

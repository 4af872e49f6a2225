/*
 * Implements the clocks and the callbacks scheduled on them. The default Clock::at turns a
 * deadline into a real instant through real_delay and hands it to one process-wide timer thread,
 * which the system and scaled clocks share. The manual clock keeps its own map of waits and runs
 * the due ones inside advance. Both schedulers work alike: an entry leaves the map and is marked
 * as running under the lock, its callback runs unlocked, and destroying the handle removes the
 * entry or blocks until the running callback has returned.
 */
#include "base/clock.hpp"

#include <condition_variable>
#include <thread>

#include "base/stop_wait.hpp"

namespace plenwarth {
namespace {

using Steady = std::chrono::steady_clock;

// Callbacks due at real (steady) instants, run by one thread of the process.
// The thread starts with the first wait and lives until the process ends.
class TimerThread {
public:
    struct Entry {
        std::function<void()> fn;
        bool cancelled = false;
    };
    using Map = std::multimap<Steady::time_point, std::shared_ptr<Entry>>;

    static TimerThread& get() {
        static auto* t = new TimerThread();  // never destroyed: waits may end at exit
        return *t;
    }

    std::shared_ptr<Entry> add(Steady::time_point when, std::function<void()> fn) {
        auto e = std::make_shared<Entry>();
        e->fn = std::move(fn);
        bool first;
        {
            std::lock_guard lock(mutex_);
            // Entries with equal instants keep the order they were added in, so one that ties with
            // the earliest is not at the front and needs no wake-up.
            const auto at = map_.emplace(when, e);
            first = at == map_.begin();
            if (!started_) {
                started_ = true;
                std::thread([this] { run(); }).detach();
            }
        }
        // The thread sleeps towards the earliest entry: only a new earliest
        // one needs it awake.
        if (first) cv_.notify_one();
        return e;
    }

    // Blocks while the callback of `e` runs, so calling it from that same callback would wait for
    // itself forever.
    void cancel(const std::shared_ptr<Entry>& e) {
        std::unique_lock lock(mutex_);
        e->cancelled = true;
        // A callback that runs right now finishes before the handle is gone.
        running_cv_.wait(lock, [&] { return running_ != e.get(); });
        // The map is keyed by time and several entries may share an instant, so the entry is found
        // by identity, in a scan of the whole map.
        std::erase_if(map_, [&](const auto& kv) { return kv.second == e; });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        // The front of the map is looked at afresh after each wake-up, so a spurious wake, an
        // earlier new entry and a cancelled one need no handling of their own.
        for (;;) {
            if (map_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = map_.begin();
            if (first->first > Steady::now()) {
                // A copy: a cancel erases the entry (and its key) while this waits.
                const auto when = first->first;
                cv_.wait_until(lock, when);
                continue;
            }
            auto e = first->second;
            map_.erase(first);
            if (e->cancelled) continue;
            // Set before the lock is released: a cancel that gets the mutex during the call then
            // sees this entry as running and waits.
            running_ = e.get();
            auto fn = std::move(e->fn);
            // Unlocked, so the callback itself may schedule new waits or cancel other ones.
            lock.unlock();
            fn();
            lock.lock();
            running_ = nullptr;
            running_cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable running_cv_;
    Map map_;                   // guarded by mutex_
    bool started_ = false;      // guarded by mutex_
    Entry* running_ = nullptr;  // guarded by mutex_
};

class TimerWait final : public ClockWait {
public:
    explicit TimerWait(std::shared_ptr<TimerThread::Entry> e) : e_(std::move(e)) {}
    ~TimerWait() override { TimerThread::get().cancel(e_); }

private:
    std::shared_ptr<TimerThread::Entry> e_;
};

class SystemClock final : public Clock {
public:
    UtcTime now() const override {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
    }
    MonoTime mono() const override { return Steady::now(); }
};

}  // namespace

std::unique_ptr<ClockWait> Clock::at(MonoTime deadline, std::function<void()> fn) const {
    auto left = deadline - mono();
    // A deadline in the past counts as due now.
    if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
    // On a clock with factor 60, a deadline 10 minutes ahead becomes a real instant 10 seconds
    // ahead.
    auto when =
        Steady::now() + real_delay(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    return std::make_unique<TimerWait>(TimerThread::get().add(when, std::move(fn)));
}

void Clock::sleep_for(std::chrono::nanoseconds span) const {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    // The predicate never holds, so it is the deadline that ends the wait.
    wait_until(lock, cv, *this, mono() + span, {}, [] { return false; });
}

std::shared_ptr<Clock> system_clock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

// ---- ScaledClock ------------------------------------------------------------

ScaledClock::ScaledClock(double factor)
    : factor_(factor < 1.0 ? 1.0 : factor),
      wall_start_(system_clock()->now()),
      mono_start_(Steady::now()),
      real_start_(mono_start_) {}

// With factor 60, one real second after creation this gives wall_start_ plus 60 seconds. Later
// changes of the system's wall time do not show, since only steady time is added.
UtcTime ScaledClock::now() const {
    auto real = Steady::now() - real_start_;
    return wall_start_ + std::chrono::duration_cast<std::chrono::nanoseconds>(real * factor_);
}

MonoTime ScaledClock::mono() const {
    auto real = Steady::now() - real_start_;
    return mono_start_ + std::chrono::duration_cast<Steady::duration>(real * factor_);
}

// The inverse of the scaling in mono(): a span of this clock's time is divided by the factor.
std::chrono::nanoseconds ScaledClock::real_delay(std::chrono::nanoseconds span) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(span / factor_);
}

// ---- ManualClock ------------------------------------------------------------

struct ManualClock::Waits {
    struct Entry {
        std::function<void()> fn;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::multimap<MonoTime, std::shared_ptr<Entry>> map;  // guarded by mutex
    // The entry whose callback advance() is running, or null; handles being destroyed wait on cv
    // until it is no longer theirs.
    Entry* running = nullptr;                             // guarded by mutex
};

namespace {
// Takes the cancelling as a function because Waits is private to ManualClock: the lambda made in
// ManualClock::at may use it, this class may not.
class ManualWait final : public ClockWait {
public:
    explicit ManualWait(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ~ManualWait() override { cancel_(); }

private:
    std::function<void()> cancel_;
};
}  // namespace

// Monotonic time starts at 1000 hours rather than zero, so an instant computed somewhat before the
// start is still positive.
ManualClock::ManualClock(UtcTime start)
    : wall_(start), mono_(std::chrono::hours{1000}), waits_(std::make_shared<Waits>()) {}

ManualClock::~ManualClock() = default;

UtcTime ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

MonoTime ManualClock::mono() const {
    std::lock_guard lock(mutex_);
    return mono_;
}

std::unique_ptr<ClockWait> ManualClock::at(MonoTime deadline, std::function<void()> fn) const {
    auto e = std::make_shared<Waits::Entry>();
    e->fn = std::move(fn);
    bool due;
    {
        std::lock_guard lock(mutex_);
        due = deadline <= mono_;
    }
    if (due) {
        // Already due: run it on the timer thread, as a real clock would.
        return system_clock()->at(system_clock()->mono(), std::move(e->fn));
    }
    {
        std::lock_guard lock(waits_->mutex);
        waits_->map.emplace(deadline, e);
    }
    // The handle may outlive the clock: it holds the waits weakly, and cancelling after they are
    // gone does nothing. It does hold the entry itself, so the address compared with `running`
    // cannot be reused by another entry.
    std::weak_ptr<Waits> weak = waits_;
    return std::make_unique<ManualWait>([weak, e] {
        auto w = weak.lock();
        if (!w) return;
        std::unique_lock lock(w->mutex);
        w->cv.wait(lock, [&] { return w->running != e.get(); });
        std::erase_if(w->map, [&](const auto& kv) { return kv.second == e; });
    });
}

// The time moves in one step before any callback runs. With waits due in 3 and 7 seconds,
// advance(10s) runs both in that order, and both see mono() already 10 seconds on.
void ManualClock::advance(std::chrono::nanoseconds by) {
    MonoTime now;
    {
        std::lock_guard lock(mutex_);
        wall_ += by;
        mono_ += by;
        now = mono_;
    }
    std::unique_lock lock(waits_->mutex);
    // Each pass runs one due callback; the map only shrinks while due ones remain.
    for (;;) {
        auto first = waits_->map.begin();
        if (first == waits_->map.end() || first->first > now) break;
        auto e = first->second;
        waits_->map.erase(first);
        waits_->running = e.get();
        auto fn = std::move(e->fn);
        // Unlocked so that the callback may call at() or cancel another wait, which both take this
        // mutex.
        lock.unlock();
        if (fn) fn();
        lock.lock();
        waits_->running = nullptr;
        waits_->cv.notify_all();
    }
}

// Runs no callbacks, as deadlines are monotonic instants and mono_ stays as it is.
void ManualClock::set_now(UtcTime t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
}

// A callback that is running is no longer counted, because advance() erases its entry first.
std::size_t ManualClock::pending_waits() const {
    std::lock_guard lock(waits_->mutex);
    return waits_->map.size();
}

std::optional<MonoTime> ManualClock::next_deadline() const {
    std::lock_guard lock(waits_->mutex);
    if (waits_->map.empty()) return std::nullopt;
    return waits_->map.begin()->first;
}

}  // namespace plenwarth

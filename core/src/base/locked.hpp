#pragma once
// A value behind a read-write lock, used only for short sections: readers copy
// what they need, writers change (and save) and release. Never hold it across
// a wait (co_await, network, device I/O).
//
//   Locked<HubConfig> config{std::move(cfg)};
//   auto salt = config.read([](const HubConfig& c) { return c.hub.token_salt; });
//   config.write([](HubConfig& c) { c.hub.lan_mode = true; return c.save(); });
#include <shared_mutex>
#include <utility>

namespace plenwarth {

template <class T>
class Locked {
public:
    explicit Locked(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(std::as_const(value_));
    }
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    // Whether a writer holds the lock right now, so that a reader would wait
    // (code that must not wait goes elsewhere then). A hint only: it may be
    // stale by the time it is used, and may say true spuriously.
    bool busy() const {
        if (!mutex_.try_lock_shared()) return true;
        mutex_.unlock_shared();
        return false;
    }
    // A copy taken under the read lock.
    T snapshot() const {
        std::shared_lock lock(mutex_);
        return value_;
    }

private:
    mutable std::shared_mutex mutex_;
    T value_;  // guarded by mutex_
};

}  // namespace plenwarth

#pragma once
// Values behind a lock, used only for short sections. Never hold one across a
// wait (co_await, network, device I/O).
//
// Locked<T>: a read-write lock; readers copy what they need, writers change
// (and save) and release.
//   Locked<HubConfig> config{std::move(cfg)};
//   auto salt = config.read([](const HubConfig& c) { return c.hub.token_salt; });
//   config.write([](HubConfig& c) { c.hub.lan_mode = true; return c.save(); });
//
// BreakableLock<T>: a plain mutex around a value that an exception leaving a
// holder breaks for good (the value may be half-changed); every later holder
// is refused. For long-lived shared objects whose use can throw (a model).
//   BreakableLock<Model> model{...};
//   auto out = model.with([&](Model& m) { return m.run(input); });  // none: broken
//
// Guarded<T>: a plain mutex, for one copy or one write at a time.
//   Guarded<std::optional<std::string>> last_org;
//   last_org.set("org-1");
//   auto org = last_org.get();
#include <mutex>
#include <optional>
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

template <class T>
class BreakableLock {
public:
    template <class... A>
    explicit BreakableLock(A&&... args) : value_(std::forward<A>(args)...) {}

    // fn(value) under the lock, or none when the lock is broken (before, or
    // by an exception leaving fn now, which is not passed on).
    template <class F>
    auto with(F&& fn) -> std::optional<decltype(fn(std::declval<T&>()))> {
        std::lock_guard lock(mutex_);
        if (broken_) return std::nullopt;
        try {
            return fn(value_);
        } catch (...) {
            broken_ = true;
            return std::nullopt;
        }
    }

    // Whether an exception broke it.
    bool broken() const {
        std::lock_guard lock(mutex_);
        return broken_;
    }
    // A new value, and the lock whole again (a process-wide book emptied
    // between tests).
    void reset(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        broken_ = false;
    }

private:
    mutable std::mutex mutex_;
    bool broken_ = false;  // guarded by mutex_
    T value_;              // guarded by mutex_
};

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T v) : value_(std::move(v)) {}
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T v) {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
    }
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(std::as_const(value_));
    }

private:
    mutable std::mutex mutex_;
    T value_{};  // guarded by mutex_
};

}  // namespace plenwarth

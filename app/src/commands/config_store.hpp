#pragma once
// The shared configuration as the desktop commands see it.
//
// The station state holds the one HubConfig behind a read-write lock; the
// commands reach it only through this interface, so the state can implement
// it over its own lock. with_write() runs the edit under the write lock (the
// edit saves with HubConfig::save itself, so the lock is held from the lookup
// through the save); with_read() runs a look under the read lock. Both block
// the calling thread until the lock is free.
#include <functional>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "config/config.hpp"

namespace plenwarth::commands {

class ConfigStore {
public:
    virtual ~ConfigStore() = default;
    virtual void with_write(const std::function<void(HubConfig&)>& edit) = 0;
    virtual void with_read(const std::function<void(const HubConfig&)>& look) const = 0;

    // Runs `fn` under the write lock and returns its result.
    template <class F>
    auto write(F&& fn) -> std::invoke_result_t<F, HubConfig&> {
        using R = std::invoke_result_t<F, HubConfig&>;
        if constexpr (std::is_void_v<R>) {
            with_write([&](HubConfig& c) { fn(c); });
        } else {
            std::optional<R> out;
            with_write([&](HubConfig& c) { out.emplace(fn(c)); });
            return std::move(*out);
        }
    }
    // Runs `fn` under the read lock and returns its result.
    template <class F>
    auto read(F&& fn) const -> std::invoke_result_t<F, const HubConfig&> {
        using R = std::invoke_result_t<F, const HubConfig&>;
        if constexpr (std::is_void_v<R>) {
            with_read([&](const HubConfig& c) { fn(c); });
        } else {
            std::optional<R> out;
            with_read([&](const HubConfig& c) { out.emplace(fn(c)); });
            return std::move(*out);
        }
    }
    // A deep copy taken under the read lock.
    HubConfig snapshot() const {
        return read([](const HubConfig& c) { return c.clone(); });
    }
};

// The plain form: the record behind one std::shared_mutex.
class LockedConfigStore final : public ConfigStore {
public:
    explicit LockedConfigStore(HubConfig cfg) : cfg_(std::move(cfg)) {}
    void with_write(const std::function<void(HubConfig&)>& edit) override {
        std::unique_lock lock(mu_);
        edit(cfg_);
    }
    void with_read(const std::function<void(const HubConfig&)>& look) const override {
        std::shared_lock lock(mu_);
        look(cfg_);
    }

private:
    mutable std::shared_mutex mu_;
    HubConfig cfg_;
};

}  // namespace plenwarth::commands

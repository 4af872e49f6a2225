#pragma once
// log_on_change (logging/logging.hpp) for a record that several threads share:
// a process-wide "log this warning once per distinct text"; and the same for
// a failure that repeats, with a line when it ends.
//
//   static LastLogged stale;
//   if (stale.changed(ids)) spdlog::warn("... {}", ids);
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/time_units.hpp"
#include "logging/logging.hpp"

namespace plenwarth {

// The last text behind a mutex of its own, held only to compare and store.
class LastLogged {
public:
    // True when `text` differs from the last one (or none was kept); then it
    // is kept.
    bool changed(std::string_view text) {
        std::lock_guard lock(mutex_);
        return log_on_change(last_, text);
    }
    // Forgets the last text.
    void reset() {
        std::lock_guard lock(mutex_);
        last_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<std::string> last_;  // guarded by mutex_
};

// A failure that repeats unchanged round after round: told when it starts,
// when its kind changes, and when it ends, with how long it lasted; the
// rounds between tell nothing. Failures compare by kind (failure_kind in
// base/text.hpp): a time-out that took 1501 ms and then 1500 ms, or met
// another address, is the same failure. Shared by threads like LastLogged.
//
//   static RepeatedFailure enroll;
//   if (!r) { if (enroll.failed(r.error(), now)) spdlog::warn("... {}", r.error()); }
//   else if (auto lasted = enroll.ended(now)) spdlog::info("... 已恢复（失败持续 {} 秒）",
//   *lasted);
class RepeatedFailure {
public:
    // True when `text` is not of the kind told last (it starts, or it
    // changed): the caller logs it. The failure's start is kept from its
    // first round, whatever its text does after.
    bool failed(std::string_view text, UtcTime now) {
        const auto kind = failure_kind(text);
        std::lock_guard lock(mutex_);
        if (!since_) since_ = now;
        return log_on_change(last_, kind);
    }
    // The round went well: when a failure was being told, the whole seconds
    // it lasted (from its first round; the caller logs the end) and the
    // failure is forgotten; otherwise nothing.
    std::optional<std::int64_t> ended(UtcTime now) {
        std::lock_guard lock(mutex_);
        if (!since_) return std::nullopt;
        const auto lasted = std::max<std::int64_t>(0, whole_secs(now - *since_));
        since_.reset();
        last_.reset();
        return lasted;
    }

private:
    std::mutex mutex_;
    std::optional<std::string> last_;  // guarded by mutex_: the kind told last
    std::optional<UtcTime> since_;     // guarded by mutex_
};

// RepeatedFailure for each of several sources that fail apart (the bindings
// of a round, its targets): one source's failure, its change and its end are
// told, whatever the others do. Shared by threads like LastLogged.
//
//   static RepeatedFailures listing;
//   if (!r) { if (listing.failed(target.hub_row_id, r.error(), now)) spdlog::warn(...); }
//   else if (auto lasted = listing.ended(target.hub_row_id, now)) spdlog::info(...);
class RepeatedFailures {
public:
    // As RepeatedFailure::failed, for the source `key`.
    bool failed(std::string_view key, std::string_view text, UtcTime now) {
        const auto kind = failure_kind(text);
        std::lock_guard lock(mutex_);
        auto& one = sources_[std::string(key)];
        if (!one.since) one.since = now;
        return log_on_change(one.last, kind);
    }
    // As RepeatedFailure::ended, for the source `key`.
    std::optional<std::int64_t> ended(std::string_view key, UtcTime now) {
        std::lock_guard lock(mutex_);
        auto it = sources_.find(key);
        if (it == sources_.end()) return std::nullopt;
        const auto lasted = std::max<std::int64_t>(0, whole_secs(now - *it->second.since));
        sources_.erase(it);
        return lasted;
    }

private:
    struct Source {
        std::optional<std::string> last;
        std::optional<UtcTime> since;
    };
    std::mutex mutex_;
    std::map<std::string, Source, std::less<>> sources_;  // guarded by mutex_: failing ones only
};

}  // namespace plenwarth

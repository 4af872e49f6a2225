#pragma once
// log_on_change (logging/logging.hpp) for a record that several threads share:
// a process-wide "log this warning once per distinct text".
//
//   static LastLogged stale;
//   if (stale.changed(ids)) spdlog::warn("... {}", ids);
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace plenwarth

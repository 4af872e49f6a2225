#pragma once
// Which hub rows have had a report segment accepted, so each segment goes out
// once per row and process. Thread-safe.
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace plenwarth {

class RowMarks {
public:
    void mark(std::string_view row) {
        std::lock_guard lock(mutex_);
        rows_.emplace(row);
    }
    bool has(std::string_view row) const {
        std::lock_guard lock(mutex_);
        return rows_.contains(row);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> rows_;  // guarded by mutex_
};

}  // namespace plenwarth

#include "dimensioning/dim_report.hpp"

#include <map>
#include <mutex>
#include <string>

#include "base/json_merge.hpp"

namespace plenwarth::dim_report {

namespace {

struct Mark {
    std::uint64_t fingerprint = 0;
    MonoTime at;
};

struct Marks {
    std::mutex mutex;
    std::map<std::string, Mark, std::less<>> by_row;  // guarded by mutex
};

Marks& marks() {
    static Marks m;
    return m;
}

}  // namespace

std::optional<DimSegment> dim_segment_for(const HubConfig&, std::string_view, const Clock&) {
    return std::nullopt;
}

std::optional<DimSegment> dim_segment_fresh(const HubConfig&) { return std::nullopt; }

void mark_dim_reported(std::string_view hub_row_id, std::uint64_t fingerprint, const Clock& clock) {
    auto& m = marks();
    std::lock_guard lock(m.mutex);
    m.by_row[std::string(hub_row_id)] = Mark{fingerprint, clock.mono()};
}

bool dim_recently_reported(std::string_view hub_row_id, std::uint64_t fingerprint,
                           const Clock& clock) {
    auto& m = marks();
    std::lock_guard lock(m.mutex);
    auto it = m.by_row.find(hub_row_id);
    return it != m.by_row.end() && it->second.fingerprint == fingerprint &&
           clock.mono() - it->second.at < kRepeatAfter;
}

nlohmann::json merge_dim_segment(nlohmann::json body,
                                 const std::optional<nlohmann::json>& segment) {
    return merge_members(std::move(body), segment);
}

}  // namespace plenwarth::dim_report

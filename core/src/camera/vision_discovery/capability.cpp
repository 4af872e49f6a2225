#include "camera/vision_discovery/capability.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/json_merge.hpp"

namespace plenwarth::vision_discovery {

namespace {

struct Reported {
    std::mutex mutex;
    std::optional<std::set<std::string, std::less<>>> rows;  // guarded by mutex; made on first mark
};

Reported& reported() {
    static Reported r;
    return r;
}

}  // namespace

std::optional<nlohmann::json> discovery_capability_segment_for(std::string_view hub_row_id) {
    if (!kSupportsNvrDiscovery || discovery_capability_reported(hub_row_id)) return std::nullopt;
    return nlohmann::json{{"supports_nvr_discovery", true}};
}

void mark_discovery_capability_reported(std::string_view hub_row_id) {
    auto& r = reported();
    std::lock_guard lock(r.mutex);
    if (!r.rows) r.rows.emplace();
    r.rows->emplace(hub_row_id);
}

bool discovery_capability_reported(std::string_view hub_row_id) {
    auto& r = reported();
    std::lock_guard lock(r.mutex);
    return r.rows && r.rows->contains(hub_row_id);
}

nlohmann::json merge_discovery_capability_segment(nlohmann::json body,
                                                  const std::optional<nlohmann::json>& segment) {
    return merge_members(std::move(body), segment);
}

}  // namespace plenwarth::vision_discovery

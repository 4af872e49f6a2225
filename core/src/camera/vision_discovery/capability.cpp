#include "camera/vision_discovery/capability.hpp"

#include <optional>
#include <string>

#include "base/json_merge.hpp"
#include "base/row_marks.hpp"

namespace plenwarth::vision_discovery {

namespace {

RowMarks& reported() {
    static RowMarks r;
    return r;
}

}  // namespace

std::optional<nlohmann::json> discovery_capability_segment_for(std::string_view hub_row_id) {
    if (discovery_capability_reported(hub_row_id)) return std::nullopt;
    return nlohmann::json{{"supports_nvr_discovery", true}};
}

void mark_discovery_capability_reported(std::string_view hub_row_id) {
    reported().mark(hub_row_id);
}

bool discovery_capability_reported(std::string_view hub_row_id) {
    return reported().has(hub_row_id);
}

nlohmann::json merge_discovery_capability_segment(nlohmann::json body,
                                                  const std::optional<nlohmann::json>& segment) {
    return merge_members(std::move(body), segment);
}

}  // namespace plenwarth::vision_discovery

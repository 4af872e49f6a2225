/*
 * Overlays top-level members only: a nested object is replaced whole, and a null value overwrites
 * rather than deletes.
 */
#include "base/json_merge.hpp"

namespace plenwarth {

nlohmann::json merge_members(nlohmann::json body, const std::optional<nlohmann::json>& segment) {
    if (!body.is_object() || !segment || !segment->is_object()) return body;
    for (const auto& [key, value] : segment->items()) body[key] = value;
    return body;
}

}  // namespace plenwarth

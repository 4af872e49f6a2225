#pragma once
// Merging a status segment into a body: every top-level member of the
// segment is copied into the body, replacing a member of the same name.
// Nothing happens unless both are JSON objects.
#include <nlohmann/json.hpp>
#include <optional>

namespace plenwarth {

nlohmann::json merge_members(nlohmann::json body, const std::optional<nlohmann::json>& segment);

}  // namespace plenwarth

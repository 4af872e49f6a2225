#pragma once
// A time as a JSON value.
#include <nlohmann/json.hpp>
#include <optional>

#include "base/time.hpp"

namespace plenwarth {

// The time as its RFC 3339 text with offset (format_rfc3339_offset); JSON
// null when there is none.
inline nlohmann::json time_or_null(const std::optional<UtcTime>& t) {
    return t ? nlohmann::json(format_rfc3339_offset(*t)) : nlohmann::json(nullptr);
}

}  // namespace plenwarth

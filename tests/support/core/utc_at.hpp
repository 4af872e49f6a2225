#pragma once
// The instant an RFC 3339 text names, for test data written as text
// ("2026-03-01T10:00:00Z"). A text that does not read fails the test.
#include <string_view>

#include "base/time.hpp"

namespace plenwarth::test {

inline UtcTime at(std::string_view text) { return parse_rfc3339(text).value(); }

}  // namespace plenwarth::test

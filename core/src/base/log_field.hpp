#pragma once
// Text from outside (a device, a request, a file) in a log line.
#include <cstddef>
#include <string>
#include <string_view>

namespace plenwarth {

// A field that came from outside (a request's action, a header, a path) made
// safe for one log line: control characters are written as \n, \r, \t or
// \xNN, so the field can never start a line of its own, and a field longer
// than `max_chars` characters is cut there (never inside a UTF-8 sequence)
// with "…(共 N 字节)" after it.
std::string log_field(std::string_view text, std::size_t max_chars = 200);

}  // namespace plenwarth

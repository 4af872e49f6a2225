#pragma once
// Found texts quoted the way the record reader's messages show them.
#include <optional>
#include <string>
#include <string_view>

namespace plenwarth {

// `s` in double quotes: quote, backslash, LF, CR, tab and NUL as \" \\ \n \r
// \t \0, any other control character or DEL as \u{1b} (lower-case hex, no
// leading zero); all other bytes unchanged.
std::string debug_quoted(std::string_view s);

// An optional text as a debug print: Some("text") or None. The text goes in as
// it is: pass one from outside through log_field first.
std::string debug_optional(std::optional<std::string_view> s);

}  // namespace plenwarth

#pragma once
// Found texts quoted the way the record reader's messages show them.
#include <string>
#include <string_view>

namespace plenwarth {

// `s` in double quotes: quote, backslash, LF, CR, tab and NUL as \" \\ \n \r
// \t \0, any other control character or DEL as \u{1b} (lower-case hex, no
// leading zero); all other bytes unchanged.
std::string debug_quoted(std::string_view s);

}  // namespace plenwarth

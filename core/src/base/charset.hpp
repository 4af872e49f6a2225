#pragma once
// Text from outside in a declared character set, turned into UTF-8 (ICU's
// converters underneath; their headers stay in charset.cpp).
//
// Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace plenwarth {

// The charset parameter of a Content-Type value ("text/xml; charset="GBK""
// gives GBK), quotes removed; nothing when the value has none or it is empty.
std::optional<std::string> content_type_charset(std::string_view content_type);

// `bytes` decoded from `charset` (any name or alias ICU knows, letter case
// ignored) into UTF-8; bytes that do not decode become U+FFFD. A charset
// nobody knows is read as UTF-8, as is the empty name.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

}  // namespace plenwarth

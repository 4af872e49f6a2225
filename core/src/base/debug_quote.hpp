#pragma once
// Found texts quoted the way the record reader's messages show them.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace plenwarth {

// `s` in double quotes: quote, backslash, LF, CR, tab and NUL as \" \\ \n \r
// \t \0, any other control character or DEL as \u{1b} (lower-case hex, no
// leading zero); all other bytes unchanged.
std::string debug_quoted(std::string_view s);

// An optional value as the log lines show one: "None", or "Some(…)" holding
// the value: a text as debug_quoted writes it, a flag as true or false, a
// number in decimal.
template <class T>
std::string some_or_none(const std::optional<T>& v) {
    if (!v) return "None";
    if constexpr (std::is_same_v<T, bool>)
        return *v ? "Some(true)" : "Some(false)";
    else if constexpr (std::is_convertible_v<const T&, std::string_view>)
        return "Some(" + debug_quoted(*v) + ")";
    else
        return "Some(" + std::to_string(*v) + ")";
}

}  // namespace plenwarth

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

// An optional text as a debug print: Some("text") or None. The text goes in as
// it is: pass one from outside through log_field first.
std::string debug_optional(std::optional<std::string_view> s);

// An optional text as a debug print with the text quoted by debug_quoted:
// Some("a \"b\"") or None.
std::string debug_optional_quoted(const std::optional<std::string>& s);

// An optional flag or number as the log lines show one: "None", "Some(true)",
// "Some(false)" or "Some(<decimal>)". (A text goes through debug_optional.)
template <class T>
std::string some_or_none(const std::optional<T>& v) {
    static_assert(!std::is_convertible_v<const T&, std::string_view>, "use debug_optional");
    if (!v) return "None";
    if constexpr (std::is_same_v<T, bool>)
        return *v ? "Some(true)" : "Some(false)";
    else
        return "Some(" + std::to_string(*v) + ")";
}

// An optional value shown through `show` (a text as it is, unquoted):
// "None" or "Some(<show(v)>)".
template <class T, class F>
std::string some_or_none(const std::optional<T>& v, F&& show) {
    if (!v) return "None";
    return "Some(" + std::string(show(*v)) + ")";
}

}  // namespace plenwarth

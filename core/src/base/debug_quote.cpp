/*
 * Renders texts for messages, escaped in double quotes or as a Some/None print. debug_optional
 * puts the text in as it is, while debug_optional_quoted sends it through debug_quoted.
 */
#include "base/debug_quote.hpp"

#include <fmt/format.h>

namespace plenwarth {

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += ch;
        }
    }
    out += '"';
    return out;
}

std::string debug_optional(std::optional<std::string_view> s) {
    return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
}

std::string debug_optional_quoted(const std::optional<std::string>& s) {
    return s ? "Some(" + debug_quoted(*s) + ")" : std::string("None");
}

}  // namespace plenwarth

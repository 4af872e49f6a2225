/*
 * Copies text byte by byte into a form that stays on one log line, up to a character limit.
 */
#include "base/log_field.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace plenwarth {

std::string log_field(std::string_view text, std::size_t max_chars) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min<std::size_t>(text.size(), max_chars * 4) + 16);
    std::size_t chars = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool continuation = (c & 0xC0) == 0x80;
        if (!continuation) {
            // Tested only at a byte that starts a character: with a limit of 1, "éa" keeps both
            // bytes of "é" and stops at "a".
            if (chars == max_chars) break;
            ++chars;
        }
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    // Bytes are left over only when the limit ended the loop.
    if (i < text.size()) out += fmt::format("…(共 {} 字节)", text.size());
    return out;
}

}  // namespace plenwarth

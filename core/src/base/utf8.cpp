#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace plenwarth {
namespace utf8 {
namespace {

unsigned char byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Where the character that holds byte `p` starts. REQUIRES: p < s.size().
std::size_t start_of_char_at(std::string_view s, std::size_t p) {
    for (std::size_t k = 0; k < 4 && k <= p; ++k) {
        std::size_t q = p - k;
        if (is_continuation(byte_at(s, q))) continue;
        return q + decode(s, q).len > p ? q : p;
    }
    return p;  // a continuation byte no lead reaches: a piece of its own
}

}  // namespace

Decoded decode(std::string_view s, std::size_t pos) {
    const unsigned char c = byte_at(s, pos);
    if (c < 0x80) return {c, 1, true};
    // The length of the sequence this byte starts, and the range allowed for
    // its second byte (narrower after E0, ED, F0 and F4: that is what rules
    // out overlong forms, surrogates and values above U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c == 0xE0)
        len = 3, lo = 0xA0;
    else if (c == 0xED)
        len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF)
        len = 3;
    else if (c == 0xF0)
        len = 4, lo = 0x90;
    else if (c == 0xF4)
        len = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3)
        len = 4;
    else
        return {kReplacement, 1, false};  // 80-C1, F5-FF start nothing

    std::size_t good = 1;  // bytes of a well-formed beginning, the lead included
    while (good < len && pos + good < s.size()) {
        const unsigned char b = byte_at(s, pos + good);
        const bool ok = good == 1 ? (b >= lo && b <= hi) : is_continuation(b);
        if (!ok) break;
        ++good;
    }
    if (good < len) return {kReplacement, good, false};

    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (byte_at(s, pos + k) & 0x3F);
    return {cp, len, true};
}

std::size_t start_before(std::string_view s, std::size_t end) {
    for (std::size_t k = 1; k <= 4 && k <= end; ++k) {
        std::size_t q = end - k;
        if (is_continuation(byte_at(s, q))) continue;
        // The character that starts at q either ends exactly at `end`, or
        // stops short and leaves continuation bytes that are pieces of their own.
        return q + decode(s, q).len == end ? q : end - 1;
    }
    return end - 1;
}

void append(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += decode(s, i).len) ++n;
    return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (; n > 0 && i < s.size(); --n) i += decode(s, i).len;
    return s.substr(0, i);
}

std::string_view last_chars(std::string_view s, std::size_t n) {
    std::size_t i = s.size();
    for (; n > 0 && i > 0; --n) i = start_before(s, i);
    return s.substr(i);
}

std::string_view first_bytes(std::string_view s, std::size_t max_bytes) {
    if (max_bytes >= s.size()) return s;
    return s.substr(0, start_of_char_at(s, max_bytes));
}

std::string_view last_bytes(std::string_view s, std::size_t max_bytes) {
    if (max_bytes >= s.size()) return s;
    if (max_bytes == 0) return s.substr(s.size());
    const std::size_t p = s.size() - max_bytes;
    const std::size_t start = start_of_char_at(s, p);
    return s.substr(start == p ? p : start + decode(s, start).len);
}

}  // namespace utf8

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Runs of ASCII eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= s.size()) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const utf8::Decoded d = utf8::decode(s, i);
        if (!d.valid) return false;
        i += d.len;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;  // s[copied, i) is well-formed and not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        const utf8::Decoded d = utf8::decode(s, i);
        if (!d.valid) {
            out.append(s.substr(copied, i - copied));
            out.append(utf8::kReplacementText);
            copied = i + d.len;
        }
        i += d.len;
    }
    out.append(s.substr(copied));
    return out;
}

}  // namespace plenwarth

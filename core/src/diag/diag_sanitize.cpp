#include "diag/diag_sanitize.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cstdint>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth::diag_report {
namespace {

constexpr std::string_view kQueryMask = "?[redacted]";
constexpr std::string_view kBearerMask = "Bearer ***";
constexpr std::string_view kMask = "***";

// Secret keys of stage 5, tried in this order.
constexpr std::array<std::string_view, 11> kSecretKeys{"token",    "pairing", "code",   "secret",
                                                       "password", "passwd",  "apikey", "api_key",
                                                       "api-key",  "auth",    "key"};

// The character at s[i] and its length in bytes; an ill-formed UTF-8 piece
// counts as one character (U+FFFD).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const utf8::Decoded d = utf8::decode(s, i);
    len = d.len;
    return d.cp;
}

// Alphabetic, any Number category, "_" or "-".
bool is_word(char32_t cp) {
    if (cp == '_' || cp == '-') return true;
    if (cp < 0x80)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_quote(char32_t c) { return c == '"' || c == '\''; }

// Stage 0: "scheme://user:password@host" keeps everything but the password.
std::string mask_userinfo(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t k = s.find("://", pos);
        if (k == std::string_view::npos) break;
        std::size_t a = k + 3, e = a;
        while (e < s.size()) {
            std::size_t len = 0;
            char32_t c = decode_at(s, e, len);
            if (utf8::is_white_space(c) || is_quote(c) || c == '/' || c == '?' || c == '#' ||
                c == '<' || c == '>')
                break;
            e += len;
        }
        std::string_view authority = s.substr(a, e - a);
        std::size_t at = authority.rfind('@');
        std::size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
        if (colon != std::string_view::npos && at > colon + 1) {
            out.append(s.substr(pos, a + colon + 1 - pos));
            out.append(kMask);
            pos = a + at;
        } else {
            out.append(s.substr(pos, a - pos));
            pos = a;
        }
    }
    out.append(s.substr(pos));
    return out;
}

// Stage 1: queries and fragments of web addresses.
std::string mask_url_queries(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.substr(i).starts_with("http://") || s.substr(i).starts_with("https://")) {
            std::size_t e = i;
            while (e < s.size()) {
                std::size_t len = 0;
                char32_t c = decode_at(s, e, len);
                if (utf8::is_white_space(c) || is_quote(c) || c == '<' || c == '>') break;
                e += len;
            }
            std::string_view addr = s.substr(i, e - i);
            std::size_t q = addr.find('?');
            if (q == std::string_view::npos) {
                out.append(addr);
            } else {
                out.append(addr.substr(0, q));
                out.append(kQueryMask);
            }
            i = e;
            continue;
        }
        std::size_t len = 0;
        decode_at(s, i, len);
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// Stage 2: a query after a path-like run.
std::string mask_path_queries(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool slash = false;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        char32_t c = decode_at(s, i, len);
        if (c == '?' && slash) {
            out.append(kQueryMask);
            i += len;
            while (i < s.size()) {
                char32_t d = decode_at(s, i, len);
                if (utf8::is_white_space(d) || is_quote(d)) break;
                i += len;
            }
            slash = false;
            continue;
        }
        if (utf8::is_white_space(c))
            slash = false;
        else if (c == '/')
            slash = true;
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// Stage 4: bearer credentials.
std::string mask_bearer(std::string_view s) {
    std::string lower = to_lower_ascii(s);
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t k = lower.find("bearer ", pos);
        if (k == std::string::npos) break;
        out.append(s.substr(pos, k - pos));
        out.append(kBearerMask);
        std::size_t j = k + 7;
        while (j < s.size()) {
            char c = s[j];
            if (c == '\t' || c == ' ' || c == '"' || c == '\'' || c == ',' || c == ';') break;
            ++j;
        }
        pos = j;
    }
    out.append(s.substr(pos));
    return out;
}

bool secret_word(std::string_view word) {
    std::string w = to_lower_ascii(word);
    for (std::string_view key : kSecretKeys) {
        if (w == key) return true;
        if (w.size() > key.size() && w.ends_with(key)) {
            char before = w[w.size() - key.size() - 1];
            if (before == '_' || before == '-') return true;
        }
    }
    return false;
}

bool ends_unquoted_value(char c) {
    switch (c) {
        case '\t':
        case '\n':
        case ' ':
        case '"':
        case '&':
        case '\'':
        case ')':
        case ',':
        case ';':
        case '}': return true;
        default: return false;
    }
}

// Stage 5: values of secret-looking keys.
std::string mask_key_values(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        if (!is_word(decode_at(s, i, len))) {
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        std::size_t end = i + len;
        while (end < s.size() && is_word(decode_at(s, end, len))) end += len;
        std::string_view word = s.substr(i, end - i);
        std::size_t j = end;
        while (j < s.size() && s[j] == ' ') ++j;
        if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
            ++j;
            while (j < s.size() && s[j] == ' ') ++j;
        }
        bool separator = j < s.size() && (s[j] == '=' || s[j] == ':');
        if (!separator || !secret_word(word)) {
            out.append(word);
            i = end;
            continue;
        }
        out.append(s.substr(i, j + 1 - i));  // the word, what led to the separator, the separator
        ++j;
        while (j < s.size() && s[j] == ' ') {
            out.push_back(' ');
            ++j;
        }
        out.append(kMask);
        if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
            std::size_t close = s.find(s[j], j + 1);
            j = close == std::string_view::npos ? s.size() : close + 1;
        } else {
            while (j < s.size() && !ends_unquoted_value(s[j])) ++j;
        }
        i = j;
    }
    return out;
}

// Stage 6: runs of exactly six ASCII digits.
std::string mask_six_digits(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (!is_digit(s[i])) {
            out.push_back(s[i++]);
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && is_digit(s[j])) ++j;
        if (j - i == 6)
            out.append(kMask);
        else
            out.append(s.substr(i, j - i));
        i = j;
    }
    return out;
}

bool opens_path(char before) {
    switch (before) {
        case '\t':
        case ' ':
        case '"':
        case '\'':
        case '(':
        case ':':
        case '=': return true;
        default: return false;
    }
}

}  // namespace

std::string redact_local_paths(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const bool after_opener = i == 0 || opens_path(s[i - 1]);
        const auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
        bool start = false;
        if (after_opener && is_ascii_letter(s[i]) && at(i + 1) == ':')
            start = at(i + 2) == '\\' || (at(i + 2) == '/' && at(i + 3) != '/');
        else if (after_opener && s[i] == '/')
            start = at(i + 1) != '/';
        if (start) {
            std::size_t e = i;
            std::size_t separators = 0, last_sep = 0;
            while (e < s.size()) {
                std::size_t len = 0;
                char32_t c = decode_at(s, e, len);
                if (utf8::is_white_space(c) || is_quote(c) || c == ',' || c == '<' || c == '>')
                    break;
                if (c == '/' || c == '\\') {
                    ++separators;
                    last_sep = e;
                }
                e += len;
            }
            if (separators >= 2) {
                out.append(s.substr(last_sep + 1, e - last_sep - 1));
                i = e;
                continue;
            }
            out.push_back(s[i++]);  // an ASCII character: "/" or the drive letter
            continue;
        }
        std::size_t len = 0;
        decode_at(s, i, len);
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

std::string sanitize_message(std::string_view text) {
    if (text.empty()) return {};
    std::string s = mask_userinfo(text);
    s = mask_url_queries(s);
    s = mask_path_queries(s);
    s = redact_local_paths(s);
    s = mask_bearer(s);
    s = mask_key_values(s);
    return mask_six_digits(s);
}

std::string sanitize_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool first = true;
    for_each_line(text, [&](std::string_view line) {
        if (!first) out.push_back('\n');
        first = false;
        out.append(sanitize_message(line));
    });
    return out;
}

}  // namespace plenwarth::diag_report

#include "diag/diag_sanitize.hpp"

#include <array>
#include <cstdint>

#include "base/icu_lazy.hpp"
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
    // Without ICU every other character counts as a letter: a name in any
    // script is then masked whole rather than cut apart.
    const IcuApi* icu = icu_api();
    if (!icu) return true;
    auto c = static_cast<UChar32>(cp);
    if (icu->u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto type = icu->u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_quote(char32_t c) { return c == '"' || c == '\''; }

// Each stage gives its edited text, or nothing when it changed nothing (the
// chain then goes on with the text it had). A stage looks only at places
// where its pattern can start; every other byte is kept as it is. That is
// exact because the patterns start with ASCII bytes, and a UTF-8 reading
// never takes an ASCII byte into another character.
using Edited = std::optional<std::string>;

// Stage 0: "scheme://user:password@host" keeps everything but the password.
Edited mask_userinfo(std::string_view s) {
    TextSplice out(s);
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
            out.replace(a + colon + 1, a + at, kMask);
            pos = a + at;
        } else {
            pos = a;
        }
    }
    return std::move(out).take_if_changed();
}

// Stage 1: queries and fragments of web addresses.
Edited mask_url_queries(std::string_view s) {
    TextSplice out(s);
    std::size_t i = s.find("http");
    while (i != std::string_view::npos) {
        const std::string_view rest = s.substr(i);
        if (!rest.starts_with("http://") && !rest.starts_with("https://")) {
            i = s.find("http", i + 1);
            continue;
        }
        std::size_t e = i;
        while (e < s.size()) {
            std::size_t len = 0;
            char32_t c = decode_at(s, e, len);
            if (utf8::is_white_space(c) || is_quote(c) || c == '<' || c == '>') break;
            e += len;
        }
        const std::size_t q = s.substr(i, e - i).find('?');
        if (q != std::string_view::npos) out.replace(i + q, e, kQueryMask);
        i = s.find("http", e);
    }
    return std::move(out).take_if_changed();
}

// Stage 2: a query after a path-like run.
Edited mask_path_queries(std::string_view s) {
    if (s.find('?') == std::string_view::npos) return std::nullopt;
    TextSplice out(s);
    bool slash = false;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        char32_t c = decode_at(s, i, len);
        if (c == '?' && slash) {
            const std::size_t from = i;
            i += len;
            while (i < s.size()) {
                char32_t d = decode_at(s, i, len);
                if (utf8::is_white_space(d) || is_quote(d)) break;
                i += len;
            }
            out.replace(from, i, kQueryMask);
            slash = false;
            continue;
        }
        if (utf8::is_white_space(c))
            slash = false;
        else if (c == '/')
            slash = true;
        i += len;
    }
    return std::move(out).take_if_changed();
}

// Stage 4: bearer credentials.
Edited mask_bearer(std::string_view s) {
    TextSplice out(s);
    for (std::size_t k = find_ascii_ci(s, "bearer "); k != std::string_view::npos;) {
        std::size_t j = k + 7;
        while (j < s.size()) {
            char c = s[j];
            if (c == '\t' || c == ' ' || c == '"' || c == '\'' || c == ',' || c == ';') break;
            ++j;
        }
        out.replace(k, j, kBearerMask);
        k = find_ascii_ci(s, "bearer ", j);
    }
    return std::move(out).take_if_changed();
}

bool secret_word(std::string_view w) {
    for (std::string_view key : kSecretKeys) {
        if (equals_ascii_ci(w, key)) return true;
        if (w.size() > key.size() && equals_ascii_ci(w.substr(w.size() - key.size()), key)) {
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
Edited mask_key_values(std::string_view s) {
    if (s.find_first_of("=:") == std::string_view::npos) return std::nullopt;
    TextSplice out(s);
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        if (!is_word(decode_at(s, i, len))) {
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
            i = end;
            continue;
        }
        ++j;  // the word, what led to the separator and the separator stay
        while (j < s.size() && s[j] == ' ') ++j;
        const std::size_t value = j;
        if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
            std::size_t close = s.find(s[j], j + 1);
            j = close == std::string_view::npos ? s.size() : close + 1;
        } else {
            while (j < s.size() && !ends_unquoted_value(s[j])) ++j;
        }
        out.replace(value, j, kMask);
        i = j;
    }
    return std::move(out).take_if_changed();
}

// Stage 6: runs of exactly six ASCII digits.
Edited mask_six_digits(std::string_view s) {
    TextSplice out(s);
    std::size_t i = 0;
    while (i < s.size()) {
        if (!is_digit(s[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && is_digit(s[j])) ++j;
        if (j - i == 6) out.replace(i, j, kMask);
        i = j;
    }
    return std::move(out).take_if_changed();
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

Edited redact_local_paths_edit(std::string_view s) {
    // Every path starts at "/" or at a drive letter followed by ":\" or ":/".
    if (s.find_first_of("/\\") == std::string_view::npos) return std::nullopt;
    TextSplice out(s);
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
                out.replace(i, last_sep + 1, {});  // keeps the last component
                i = e;
                continue;
            }
            ++i;  // an ASCII character: "/" or the drive letter
            continue;
        }
        std::size_t len = 0;
        decode_at(s, i, len);
        i += len;
    }
    return std::move(out).take_if_changed();
}

}  // namespace

std::string redact_local_paths(std::string_view s) {
    return redact_local_paths_edit(s).value_or(std::string(s));
}

std::string sanitize_message(std::string_view text) {
    if (text.empty()) return {};
    std::string s(text);
    for (auto stage : {mask_userinfo, mask_url_queries, mask_path_queries, redact_local_paths_edit,
                       mask_bearer, mask_key_values, mask_six_digits})
        if (auto edited = stage(s)) s = std::move(*edited);
    return s;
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

#include "diag/log_redact.hpp"

#include <array>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "diag/diag_sanitize.hpp"

namespace plenwarth::log_pull {
namespace {

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool key_byte(char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }
bool token_char(char c) { return ascii_alnum(c) || c == '_' || c == '-'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Bytes of the character at `i` (at least 1).
std::size_t char_len(std::string_view s, std::size_t i) { return utf8::decode(s, i).len; }

bool white_at(std::string_view s, std::size_t i) {
    auto d = utf8::decode(s, i);
    return d.valid && utf8::is_white_space(d.cp);
}

constexpr std::array<std::string_view, 11> kKeyFragments{
    "token",         "secret",     "password",    "passwd",  "api_key",  "apikey",
    "authorization", "credential", "private_key", "session", "signature"};

bool is_key_word(std::string_view word) {
    const std::string lower = to_lower_ascii(word);
    if (lower == "sig") return true;
    for (auto f : kKeyFragments)
        if (lower.find(f) != std::string::npos) return true;
    return false;
}

bool skip_quote_blank(char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; }

}  // namespace

std::string redact_key_values(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
        if (!key_byte(line[i])) {
            const std::size_t len = char_len(line, i);
            out.append(line.substr(i, len));
            i += len;
            continue;
        }
        const std::size_t start = i;
        std::size_t end = i;
        while (end < n && key_byte(line[end])) ++end;
        const std::string_view word = line.substr(start, end - start);
        if (!is_key_word(word)) {
            out.append(word);
            i = end;
            continue;
        }
        std::size_t j = end;
        while (j < n && skip_quote_blank(line[j])) ++j;
        if (j >= n || (line[j] != ':' && line[j] != '=')) {
            out.append(word);
            i = end;
            continue;
        }
        std::size_t k = j + 1;
        while (k < n && (line[k] == ' ' || line[k] == '\t')) ++k;
        out.append(line.substr(start, k - start));
        out.append(kRedacted);
        if (k >= n) {
            i = n;
        } else if (line[k] == '"' || line[k] == '\'') {
            const std::size_t close = line.find(line[k], k + 1);
            i = close == std::string_view::npos ? n : close + 1;
        } else {
            std::size_t stop = k;
            while (stop < n) {
                const char c = line[stop];
                if (c == '\t' || c == ' ' || c == '"' || c == '\'' || c == ',' || c == ']' ||
                    c == '}')
                    break;
                ++stop;
            }
            i = stop;
        }
    }
    return out;
}

namespace {

// End of a JWT starting at `p`, or npos.
std::size_t jwt_end(std::string_view s, std::size_t p) {
    if (s.substr(p, 3) != "eyJ") return std::string_view::npos;
    std::size_t q = p;
    while (q < s.size() && token_char(s[q])) ++q;
    if (q >= s.size() || s[q] != '.' || q - p < 8) return std::string_view::npos;
    std::size_t a = q + 1;
    if (a >= s.size()) return std::string_view::npos;
    std::size_t b = a;
    while (b < s.size() && token_char(s[b])) ++b;
    if (b >= s.size() || s[b] != '.' || b - a < 8) return std::string_view::npos;
    std::size_t c = b + 1;
    std::size_t e = c;
    while (e < s.size() && token_char(s[e])) ++e;
    if (e - c < 8) return std::string_view::npos;
    return e;
}

}  // namespace

std::string redact_jwts(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == 'e') {
            if (auto end = jwt_end(text, i); end != std::string_view::npos) {
                out.append(kRedacted);
                i = end;
                continue;
            }
        }
        const std::size_t len = char_len(text, i);
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

std::string redact_conn_strings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t sep = text.find("://", pos);
        if (sep == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        const std::size_t auth = sep + 3;
        std::size_t end = auth;
        while (end < text.size()) {
            const char c = text[end];
            if (c == '"' || c == '\'' || c == '/' || white_at(text, end)) break;
            end += char_len(text, end);
        }
        const std::string_view cand = text.substr(auth, end - auth);
        const std::size_t at = cand.find('@');
        if (at != std::string_view::npos) {
            const std::size_t colon = cand.substr(0, at).find(':');
            if (colon != std::string_view::npos && at - colon > 1) {
                out.append(text.substr(pos, auth - pos));
                out.append(cand.substr(0, colon + 1));
                out.append(kRedacted);
                pos = auth + at;
                continue;
            }
        }
        out.append(text.substr(pos, auth - pos));
        pos = auth;
    }
}

namespace {

bool luhn_ok(const std::string& digits) {
    int sum = 0;
    bool twice = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        int d = *it - '0';
        if (twice) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
        twice = !twice;
    }
    return sum % 10 == 0;
}

}  // namespace

std::string redact_card_numbers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        if (!digit(text[i])) {
            const std::size_t len = char_len(text, i);
            out.append(text.substr(i, len));
            i += len;
            continue;
        }
        std::string digits;
        std::size_t j = i;
        while (j < n) {
            if (digit(text[j])) {
                digits += text[j];
                ++j;
            } else if ((text[j] == ' ' || text[j] == '-') && j + 1 < n && digit(text[j + 1])) {
                ++j;  // a single separator between two digits
            } else {
                break;
            }
        }
        if (digits.size() >= 13 && digits.size() <= 19 && luhn_ok(digits))
            out.append(kRedacted);
        else
            out.append(text.substr(i, j - i));
        i = j;
    }
    return out;
}

namespace {

constexpr std::array<std::string_view, 10> kResidueKeys{
    "hub_token",     "access_token",  "refresh_token", "api_key",    "apikey",
    "client_secret", "authorization", "session",       "credential", "signature"};

// From `p`, up to the first white space or one of `stops`.
std::string_view value_at(std::string_view s, std::size_t p, std::string_view stops) {
    std::size_t e = p;
    while (e < s.size()) {
        if (stops.find(s[e]) != std::string_view::npos || white_at(s, e)) break;
        e += char_len(s, e);
    }
    return s.substr(p, e - p);
}

bool masked(std::string_view v) { return v.empty() || v == "***" || v.starts_with(kRedacted); }

}  // namespace

std::optional<std::string> sensitive_residue(std::string_view text) {
    std::optional<std::string> found;
    for_each_line(text, [&](std::string_view line) {
        if (found) return;
        if (redact_jwts(line) != line)
            found = "jwt";
        else if (redact_conn_strings(line) != line)
            found = "conn_string_password";
        else if (redact_card_numbers(line) != line)
            found = "card_number";
    });
    if (found) return found;

    const std::string lower = to_lower_ascii(text);
    for (std::size_t p = lower.find("bearer "); p != std::string::npos;
         p = lower.find("bearer ", p + 1)) {
        if (!masked(value_at(text, p + 7, "\"'"))) return "bearer";
    }
    for (auto key : kResidueKeys) {
        for (std::size_t p = lower.find(key); p != std::string::npos; p = lower.find(key, p + 1)) {
            std::size_t q = p + key.size();
            while (q < lower.size() && skip_quote_blank(lower[q])) ++q;
            if (q >= lower.size() || (lower[q] != '=' && lower[q] != ':')) continue;
            ++q;
            while (q < lower.size() && skip_quote_blank(lower[q])) ++q;
            const std::string_view v = value_at(lower, q, "\"',}");
            if (masked(v) || v == "bearer" || v == "null") continue;
            if (key == "authorization" && (v == "none" || v == "empty" || v == "false" ||
                                           v == "denied" || v == "missing" || v == "required"))
                continue;
            return std::string(key);
        }
    }
    return std::nullopt;
}

Result<std::string> redact_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool first = true;
    for_each_line(text, [&](std::string_view line) {
        if (!first) out += '\n';
        first = false;
        std::string l = diag_report::sanitize_message(line);
        l = redact_key_values(l);
        l = redact_jwts(l);
        l = redact_conn_strings(l);
        out += redact_card_numbers(l);
    });
    if (auto kind = sensitive_residue(out)) return fail("脱敏后仍检出残留敏感形: " + *kind);
    return out;
}

}  // namespace plenwarth::log_pull

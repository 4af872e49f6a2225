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
    if (equals_ascii_ci(word, "sig")) return true;
    for (auto f : kKeyFragments)
        if (find_ascii_ci(word, f) != std::string_view::npos) return true;
    return false;
}

bool skip_quote_blank(char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; }

}  // namespace

// The passes below look only at places where their patterns can start and
// keep every other byte as it is: the patterns start with ASCII bytes, and a
// UTF-8 reading never takes an ASCII byte into another character.

namespace {

using Edited = std::optional<std::string>;

std::string or_copy(Edited edited, std::string_view s) {
    return edited ? std::move(*edited) : std::string(s);
}

Edited key_values_edit(std::string_view line) {
    TextSplice out(line);
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
        if (!key_byte(line[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        std::size_t end = i;
        while (end < n && key_byte(line[end])) ++end;
        std::size_t j = end;
        while (j < n && skip_quote_blank(line[j])) ++j;
        if (j >= n || (line[j] != ':' && line[j] != '=') ||
            !is_key_word(line.substr(start, end - start))) {
            i = end;
            continue;
        }
        std::size_t k = j + 1;
        while (k < n && (line[k] == ' ' || line[k] == '\t')) ++k;
        std::size_t stop = n;
        if (k < n && (line[k] == '"' || line[k] == '\'')) {
            const std::size_t close = line.find(line[k], k + 1);
            stop = close == std::string_view::npos ? n : close + 1;
        } else if (k < n) {
            stop = k;
            while (stop < n) {
                const char c = line[stop];
                if (c == '\t' || c == ' ' || c == '"' || c == '\'' || c == ',' || c == ']' ||
                    c == '}')
                    break;
                ++stop;
            }
        }
        out.replace(k, stop, kRedacted);
        i = stop;
    }
    return std::move(out).take_if_changed();
}

}  // namespace

std::string redact_key_values(std::string_view line) {
    return or_copy(key_values_edit(line), line);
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

// Calls fn(from, to) for each JWT, in order; stops early when fn gives false.
template <class Fn>
void for_each_jwt(std::string_view text, Fn&& fn) {
    for (std::size_t i = text.find("eyJ"); i != std::string_view::npos;) {
        if (auto end = jwt_end(text, i); end != std::string_view::npos) {
            if (!fn(i, end)) return;
            i = text.find("eyJ", end);
        } else {
            i = text.find("eyJ", i + 1);
        }
    }
}

// Calls fn(from, to) for the password of each "scheme://user:password@"
// authority, in order; stops early when fn gives false.
template <class Fn>
void for_each_conn_password(std::string_view text, Fn&& fn) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t sep = text.find("://", pos);
        if (sep == std::string_view::npos) return;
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
                if (!fn(auth + colon + 1, auth + at)) return;
                pos = auth + at;
                continue;
            }
        }
        pos = auth;
    }
}

}  // namespace

namespace {
Edited redact_jwts_edit(std::string_view text) {
    TextSplice out(text);
    for_each_jwt(text, [&](std::size_t from, std::size_t to) {
        out.replace(from, to, kRedacted);
        return true;
    });
    return std::move(out).take_if_changed();
}
}  // namespace

std::string redact_jwts(std::string_view text) { return or_copy(redact_jwts_edit(text), text); }

namespace {
Edited redact_conn_strings_edit(std::string_view text) {
    TextSplice out(text);
    for_each_conn_password(text, [&](std::size_t from, std::size_t to) {
        out.replace(from, to, kRedacted);
        return true;
    });
    return std::move(out).take_if_changed();
}
}  // namespace

std::string redact_conn_strings(std::string_view text) {
    return or_copy(redact_conn_strings_edit(text), text);
}

namespace {

// The digit runs that read as card numbers: 13 to 19 digits, single spaces or
// hyphens allowed between two digits, passing the Luhn check. Calls
// fn(from, to) for each, in order; stops early when fn gives false.
template <class Fn>
void for_each_card_number(std::string_view text, Fn&& fn) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (!digit(text[i])) {
            ++i;
            continue;
        }
        char digits[20];
        std::size_t count = 0;
        std::size_t j = i;
        while (j < n) {
            if (digit(text[j])) {
                if (count < sizeof digits) digits[count] = text[j];
                ++count;
                ++j;
            } else if ((text[j] == ' ' || text[j] == '-') && j + 1 < n && digit(text[j + 1])) {
                ++j;  // a single separator between two digits
            } else {
                break;
            }
        }
        if (count >= 13 && count <= 19) {
            int sum = 0;
            bool twice = false;
            for (std::size_t k = count; k-- > 0;) {
                int d = digits[k] - '0';
                if (twice) {
                    d *= 2;
                    if (d > 9) d -= 9;
                }
                sum += d;
                twice = !twice;
            }
            if (sum % 10 == 0 && !fn(i, j)) return;
        }
        i = j;
    }
}

}  // namespace

namespace {
Edited redact_card_numbers_edit(std::string_view text) {
    TextSplice out(text);
    for_each_card_number(text, [&](std::size_t from, std::size_t to) {
        out.replace(from, to, kRedacted);
        return true;
    });
    return std::move(out).take_if_changed();
}
}  // namespace

std::string redact_card_numbers(std::string_view text) {
    return or_copy(redact_card_numbers_edit(text), text);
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
// The same, ASCII letters compared without case.
bool masked_ci(std::string_view v) {
    return v.empty() || v == "***" || starts_with_ci(v, kRedacted);
}

// Whether a pass would change the line: a password equal to the mask text
// is left as it was, so only a different one counts.
bool has_jwt(std::string_view line) {
    bool found = false;
    for_each_jwt(line, [&](std::size_t, std::size_t) { return !(found = true); });
    return found;
}
bool has_conn_password(std::string_view line) {
    bool found = false;
    for_each_conn_password(line, [&](std::size_t from, std::size_t to) {
        found = line.substr(from, to - from) != kRedacted;
        return !found;
    });
    return found;
}
bool has_card_number(std::string_view line) {
    bool found = false;
    for_each_card_number(line, [&](std::size_t, std::size_t) { return !(found = true); });
    return found;
}

}  // namespace

std::optional<std::string> sensitive_residue(std::string_view text) {
    std::optional<std::string> found;
    for_each_line(text, [&](std::string_view line) {
        if (found) return;
        if (has_jwt(line))
            found = "jwt";
        else if (has_conn_password(line))
            found = "conn_string_password";
        else if (has_card_number(line))
            found = "card_number";
    });
    if (found) return found;

    for (std::size_t p = find_ascii_ci(text, "bearer "); p != std::string_view::npos;
         p = find_ascii_ci(text, "bearer ", p + 1)) {
        if (!masked(value_at(text, p + 7, "\"'"))) return "bearer";
    }
    // A key counts where it ends right before optional quotes and blanks and
    // then "=" or ":"; so only those separators are looked at, each once, and
    // the first key of the list with an unmasked value anywhere is named.
    std::array<bool, kResidueKeys.size()> hit{};
    for (std::size_t sep = text.find_first_of("=:"); sep != std::string_view::npos;
         sep = text.find_first_of("=:", sep + 1)) {
        std::size_t r = sep;
        while (r > 0 && skip_quote_blank(text[r - 1])) --r;
        if (r == 0 || !ascii_alnum(text[r - 1])) continue;  // every key ends in a letter
        std::size_t q = sep + 1;
        while (q < text.size() && skip_quote_blank(text[q])) ++q;
        const std::string_view v = value_at(text, q, "\"',}");
        if (masked_ci(v) || equals_ascii_ci(v, "bearer") || equals_ascii_ci(v, "null")) continue;
        const bool harmless_authorization =
            equals_ascii_ci(v, "none") || equals_ascii_ci(v, "empty") ||
            equals_ascii_ci(v, "false") || equals_ascii_ci(v, "denied") ||
            equals_ascii_ci(v, "missing") || equals_ascii_ci(v, "required");
        const std::string_view before = text.substr(0, r);
        for (std::size_t k = 0; k < kResidueKeys.size(); ++k) {
            const std::string_view key = kResidueKeys[k];
            if (before.size() < key.size() ||
                !equals_ascii_ci(before.substr(before.size() - key.size()), key))
                continue;
            if (key == "authorization" && harmless_authorization) continue;
            hit[k] = true;
        }
    }
    for (std::size_t k = 0; k < kResidueKeys.size(); ++k)
        if (hit[k]) return std::string(kResidueKeys[k]);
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
        for (auto pass : {key_values_edit, redact_jwts_edit, redact_conn_strings_edit,
                          redact_card_numbers_edit})
            if (auto edited = pass(l)) l = std::move(*edited);
        out += l;
    });
    if (auto kind = sensitive_residue(out)) return fail("脱敏后仍检出残留敏感形: " + *kind);
    return out;
}

}  // namespace plenwarth::log_pull

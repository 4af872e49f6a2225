// Credential masking for log lines.
#include <array>

#include "logging/log_text.hpp"
#include "logging/logging.hpp"

namespace plenwarth {
namespace {

// Copies text while replacing credentials with a fixed mask. append_masked makes one forward pass
// and tries three forms at each position: user information in a URL, a value after a key that
// secret_key accepts, and the word after "bearer" or "basic". Each match masks a span and moves
// the scan past it; the text between spans is appended in bulk. mask_secrets wraps this for
// callers that want a new string.
constexpr std::string_view kMask = "***";

bool key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

bool alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Ends a secret value that is not quoted.
bool value_end(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case '&':
        case ',':
        case ';':
        case '"':
        case '\'':
        case '}':
        case ')':
        case ']':
        case '<':
        case '>': return true;
        default: return false;
    }
}

// Ends the authority part of a URL.
bool authority_end(char c) {
    // The cast keeps UTF-8 bytes, negative where char is signed, from counting as control
    // characters.
    return c == '/' || c == '?' || c == '#' || value_end(c) || static_cast<unsigned char>(c) < 0x20;
}

// Key names whose values are credentials: exact names, and endings that catch
// access_token, x-amz-security-token, client_secret, x-api-key and the like.
// Compared in lower case with "-" read as "_".
bool secret_key(std::string_view key) {
    if (key.empty() || key.size() > 64) return false;
    std::string k;
    k.reserve(key.size());
    for (char c : key)
        k += c == '-' ? '_' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // These short words must match whole, because as endings "key" would also catch "monkey" and
    // "pass" would catch "compass". Entries in both lists must be lower case with "_", as k is:
    // "X-Api-Key" becomes "x_api_key" and matches the ending "api_key".
    static constexpr std::array<std::string_view, 6> exact = {"key",  "sig",  "pwd",
                                                              "pass", "auth", "credentials"};
    static constexpr std::array<std::string_view, 10> endings = {
        "token",   "secret",   "password",    "passwd",    "apikey",
        "api_key", "anon_key", "private_key", "signature", "access_key"};
    for (auto e : exact)
        if (k == e) return true;
    for (auto e : endings)
        if (k.ends_with(e)) return true;
    return false;
}

// word must be given in lower case, since only the characters of s are folded.
bool word_ci(std::string_view s, std::size_t at, std::string_view word) {
    if (at + word.size() > s.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = s[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

}  // namespace

// s must not point into out, because appending may move out's buffer.
void append_masked(std::string& out, std::string_view s) {
    std::size_t copied = 0;  // s[copied, i) is still to be copied
    // Spans must come in ascending order without overlap, or from - copied would wrap around. The
    // scan ensures this by resuming at or after the end of each masked span.
    auto mask = [&](std::size_t from, std::size_t to) {
        out.append(s.substr(copied, from - copied));
        out.append(kMask);
        copied = to;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ':' && s.compare(i, 3, "://") == 0) {
            std::size_t a = i + 3, e = a;
            while (e < s.size() && !authority_end(s[e])) ++e;
            std::size_t at = s.rfind('@', e == 0 ? 0 : e - 1);
            if (at != std::string_view::npos && at >= a && e > a) {
                std::size_t colon = s.find(':', a);
                std::size_t from = (colon != std::string_view::npos && colon < at) ? colon + 1 : a;
                if (at > from) mask(from, at);
                i = at + 1;
            } else {
                i = a;
            }
            continue;
        }
        if (c == '=' || c == ':') {
            // The key before the separator, possibly in double quotes ("key":).
            std::size_t kend = i;
            bool quoted_key = kend > 0 && s[kend - 1] == '"';
            if (quoted_key) --kend;
            std::size_t kbeg = kend;
            while (kbeg > 0 && key_char(s[kbeg - 1])) --kbeg;
            // A quoted key counts only if its opening quote directly precedes the key characters;
            // otherwise the key is made empty and the test below rejects it.
            if (quoted_key && (kbeg == 0 || s[kbeg - 1] != '"')) kbeg = kend;
            if (kbeg < kend && secret_key(s.substr(kbeg, kend - kbeg))) {
                std::size_t v = i + 1;
                if (c == ':')
                    while (v < s.size() && s[v] == ' ') ++v;
                std::size_t ve = v;
                if (v < s.size() && (s[v] == '"' || s[v] == '\'') && c == ':') {
                    char q = s[v++];
                    ve = v;
                    while (ve < s.size() && s[ve] != q) ++ve;
                } else {
                    while (ve < s.size() && !value_end(s[ve])) ++ve;
                }
                std::string_view value = s.substr(v, ve - v);
                if (!value.empty() && value != "-" && value != kMask) mask(v, ve);
                // Resumes on the character that ended the value, so in "token=ab&sig=cd" the scan
                // goes on from "&" and finds the second pair too.
                i = ve;
                continue;
            }
        }
        // The character before must not be a letter or digit, so "nonbasic x" keeps its "x".
        if ((c == 'B' || c == 'b') && (i == 0 || !alnum(s[i - 1])) &&
            (word_ci(s, i, "bearer ") || word_ci(s, i, "basic "))) {
            std::size_t v = i + (word_ci(s, i, "bearer ") ? 7 : 6);
            while (v < s.size() && s[v] == ' ') ++v;
            std::size_t ve = v;
            while (ve < s.size() && !value_end(s[ve])) ++ve;
            if (ve > v && s.substr(v, ve - v) != kMask) mask(v, ve);
            i = ve > v ? ve : v;
            continue;
        }
        ++i;
    }
    // Copies what follows the last masked span, or the whole text when nothing matched.
    out.append(s.substr(copied));
}

std::string mask_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_masked(out, text);
    return out;
}

}  // namespace plenwarth

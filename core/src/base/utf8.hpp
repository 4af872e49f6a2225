#pragma once
// UTF-8: the one decoder of the station and what is built on it.
//
// Decoding is strict: a well-formed sequence is one of the forms of the
// Unicode standard's table of well-formed byte sequences (no overlong form, no
// surrogate, nothing above U+10FFFF, every continuation byte checked). Anything
// else is read as ill-formed pieces, each a "maximal subpart": the longest run
// that starts like a well-formed sequence but is cut short, or a single byte
// that can start nothing. Each piece counts as one character and becomes one
// U+FFFD in lossy text, as the standard recommends:
//
//   "\xE3\x80"      -> one piece (a truncated sequence)       -> "\uFFFD"
//   "\xC0\xAF"      -> two pieces (C0 never starts a sequence) -> "\uFFFD\uFFFD"
//   "\xE3@\x80x"    -> piece, "@", piece, "x"                  -> "\uFFFD@\uFFFDx"
//
// Because a piece only ever takes continuation bytes after its first byte, a
// byte that is not a continuation byte (00-7F, C0-FF) always starts a new
// character; the cut points below rely on that.
//
// Pure functions on byte strings: no allocation except where a string is
// returned, no locale, any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace plenwarth {

// Whether `s` is entirely well-formed UTF-8 (the empty text is).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed piece replaced by one U+FFFD; well-formed text
// comes back unchanged.
std::string lossy_utf8(std::string_view s);

namespace utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

// One character read from a byte string.
struct Decoded {
    char32_t cp;      // the scalar value; kReplacement for an ill-formed piece
    std::size_t len;  // bytes taken, at least 1
    bool valid;       // false for an ill-formed piece
};

// The character that starts at byte `pos`. REQUIRES: pos < s.size().
Decoded decode(std::string_view s, std::size_t pos);

// Where the character that ends at byte `end` starts. REQUIRES: 0 < end <=
// s.size() and `end` is a character boundary (s.size() always is).
std::size_t start_before(std::string_view s, std::size_t end);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF is
// written as U+FFFD.
void append(std::string& out, char32_t cp);

// The Unicode White_Space property: tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp);

// The number of characters in `s` (ill-formed pieces counted one each).
std::size_t count_chars(std::string_view s);

// Safe cut points: the parts returned never split a character, so well-formed
// text stays well-formed and an ill-formed piece is kept whole or dropped.
// The first `n` characters of `s` (all of it when it has fewer).
std::string_view first_chars(std::string_view s, std::size_t n);
// The last `n` characters of `s` (all of it when it has fewer).
std::string_view last_chars(std::string_view s, std::size_t n);
// The longest front of `s` with at most `max_bytes` bytes.
std::string_view first_bytes(std::string_view s, std::size_t max_bytes);
// The longest end of `s` with at most `max_bytes` bytes.
std::string_view last_bytes(std::string_view s, std::size_t max_bytes);

}  // namespace utf8
}  // namespace plenwarth

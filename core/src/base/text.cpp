/*
 * Trims, searches, splits, lower-cases and checks text, either byte by byte or by UTF-8 code
 * point. The code point functions step with utf8::decode and move on by the length it reports,
 * also over ill-formed pieces, so odd input is passed over and never raises an error. The ASCII
 * functions change or fold only A to Z, which leaves the bytes of multi-byte characters intact.
 * Functions returning string_view hand out parts of the caller's text, so that text must outlive
 * the results.
 */
#include "base/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "base/utf8.hpp"

namespace plenwarth {

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        const utf8::Decoded d = utf8::decode(s, 0);
        if (!d.valid || !utf8::is_white_space(d.cp)) break;
        s.remove_prefix(d.len);
    }
    while (!s.empty()) {
        // UTF-8 cannot be decoded backwards, so the start of the last code point is found first
        // and decoded from there. For "a" followed by a no-break space (61 C2 A0) the start is 1,
        // and both bytes are removed together.
        const std::size_t start = utf8::start_before(s, s.size());
        const utf8::Decoded d = utf8::decode(s, start);
        if (!d.valid || !utf8::is_white_space(d.cp)) break;
        s.remove_suffix(d.len);
    }
    return s;
}

bool contains_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Decoded d = utf8::decode(s, i);
        if (d.valid && utf8::is_white_space(d.cp)) return true;
        // The step relies on a length of at least 1 for ill-formed pieces too; a zero would keep
        // the loop on the same byte.
        i += d.len;
    }
    return false;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

// The size test comes first so that the cut prefix has the full length; an empty prefix matches
// every text.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equals_ascii_ci(s.substr(0, prefix.size()), prefix);
}

// Hops between places where the first letter of the needle stands in either case, and compares the
// rest only there. An empty needle is found at `pos` itself, up to and including the end of the
// text.
std::size_t find_ascii_ci(std::string_view s, std::string_view needle, std::size_t pos) {
    if (needle.empty()) return pos <= s.size() ? pos : std::string_view::npos;
    // The first test guards the subtraction in the second, which would wrap around for a needle
    // longer than the text.
    if (s.size() < needle.size() || pos > s.size() - needle.size()) return std::string_view::npos;
    const char lower = lower_ascii(needle.front());
    const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A') : lower;
    const std::size_t last = s.size() - needle.size();
    // The next place of either case of the first letter, each found by memchr.
    std::size_t next_lower = s.find(lower, pos);
    // A first character without a second case needs one search only; npos keeps the other side out
    // of the minimum below.
    std::size_t next_upper = upper == lower ? std::string_view::npos : s.find(upper, pos);
    for (;;) {
        const std::size_t i = std::min(next_lower, next_upper);
        if (i == std::string_view::npos || i > last) return std::string_view::npos;
        if (equals_ascii_ci(s.substr(i + 1, needle.size() - 1), needle.substr(1))) return i;
        // Only the search that gave `i` moves on; the other still points further ahead. In "xAbac"
        // with needle "AC", upper starts at 1 and lower at 3: 1 fails on "b", upper becomes npos,
        // and 3 matches.
        if (i == next_lower)
            next_lower = s.find(lower, i + 1);
        else
            next_upper = s.find(upper, i + 1);
    }
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
    return lines;
}

std::string_view first_line(std::string_view text) {
    const std::size_t nl = text.find('\n');
    // Without a line feed the whole text is the line, and a trailing CR stays, since CR alone ends
    // no line.
    if (nl == std::string_view::npos) return text;
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::vector<std::string_view> split_ascii_whitespace(std::string_view line) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && ws(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !ws(line[j])) ++j;
        // Trailing white space leaves `j` equal to `i` at the end of the line; the test keeps that
        // from adding an empty word.
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::optional<std::uint64_t> parse_u64_plus(std::string_view s) {
    // from_chars takes no plus sign, so one is removed here. A second one, as in "++5", then fails
    // in from_chars, and a lone "+" is caught by the empty test.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops quietly at the first non-digit, so the end pointer has to be checked as
    // well: "12a" parses as 12 but is refused.
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool header_value_ok(std::string_view v) {
    for (char ch : v) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the control
        // character test; as unsigned they pass.
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
    }
    return true;
}

namespace {

// The C library's Unicode tables, independent of the process locale.
locale_t unicode_ctype() {
    // Created once at the first call and kept for the life of the process. It may be null when the
    // system has no such locale; both callers then fall back to ASCII rules.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool is_letter(std::uint32_t cp) {
    locale_t loc = unicode_ctype();
    return loc ? iswalpha_l(static_cast<wint_t>(cp), loc) != 0
               : (cp < 0x80 && std::isalpha(static_cast<int>(cp)));
}

std::uint32_t simple_lower(std::uint32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    locale_t loc = unicode_ctype();
    return loc ? static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

}  // namespace

// Decodes the whole text first, because the sigma rule needs the code points on both sides of the
// current one.
std::string to_lower_unicode(std::string_view s) {
    std::vector<utf8::Decoded> cps;
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Decoded c = utf8::decode(s, i);
        cps.push_back(c);
        i += c.len;
    }
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < cps.size(); ++k) {
        const utf8::Decoded& c = cps[k];
        if (!c.valid) {
            out += s.substr(at, c.len);
        } else if (c.cp == 0x130) {
            // This letter becomes two code points, which the one-to-one mapping of simple_lower
            // cannot give.
            out += "i\xcc\x87";  // i + combining dot above
        } else if (c.cp == 0x3a3) {
            // Only the direct neighbours count. In "ΟΔΟΣ" the sigma follows a letter and nothing
            // comes after it, so it becomes the final form 0x3c2; a sigma standing alone becomes
            // 0x3c3.
            bool after_letter = k > 0 && cps[k - 1].valid && is_letter(cps[k - 1].cp);
            bool before_letter = k + 1 < cps.size() && cps[k + 1].valid && is_letter(cps[k + 1].cp);
            utf8::append(out, after_letter && !before_letter ? 0x3c2 : 0x3c3);
        } else {
            utf8::append(out, simple_lower(c.cp));
        }
        // `at` is the byte offset of the current piece in the source, needed to copy ill-formed
        // pieces unchanged.
        at += c.len;
    }
    return out;
}

std::string failure_kind(std::string_view text) {
    static constexpr std::string_view kUnits[] = {"milliseconds", "ms", "seconds", "bytes",
                                                  "out of"};
    static constexpr std::string_view kSchemes[] = {"http://", "https://"};
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto unit_at = [&](std::string_view rest) {
        if (rest.starts_with(' ')) rest.remove_prefix(1);
        for (const auto unit : kUnits) {
            if (!rest.starts_with(unit)) continue;
            // A whole word: "ms" is not the start of "msg".
            const auto after = rest.substr(unit.size());
            if (after.empty() || !std::isalnum(static_cast<unsigned char>(after.front())))
                return true;
        }
        return false;
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto rest = text.substr(i);
        if (std::any_of(std::begin(kSchemes), std::end(kSchemes),
                        [&](std::string_view s) { return rest.starts_with(s); })) {
            // The scheme's own first letter passes both tests, so `i` moves at least once and the
            // outer loop cannot stall.
            while (i < text.size() && text[i] != ')' &&
                   !std::isspace(static_cast<unsigned char>(text[i])))
                ++i;
            out += "<url>";
            continue;
        }
        if (!is_digit(text[i])) {
            out += text[i++];
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && is_digit(text[j])) ++j;
        // Only a number of its own: the digits of a word ("h2") stay.
        const bool alone = i == 0 || !std::isalpha(static_cast<unsigned char>(text[i - 1]));
        // "after 1501 ms" gives "after N ms", while "status 404" keeps its number for want of a
        // unit. The digits in "h2 ms" stay because a letter stands right before them.
        if (alone && unit_at(text.substr(j)))
            out += 'N';
        else
            out.append(text.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace plenwarth

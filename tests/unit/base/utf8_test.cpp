#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/text.hpp"

namespace plenwarth {
namespace {

std::string show(std::string_view s) { return testing::PrintToString(std::string(s)); }

// Character boundaries found by decoding forward from the start: the
// definition every cut point must agree with.
std::vector<std::size_t> boundaries(std::string_view s) {
    std::vector<std::size_t> b{0};
    for (std::size_t i = 0; i < s.size();) b.push_back(i += utf8::decode(s, i).len);
    return b;
}

TEST(Utf8, DecodesOnlyWellFormedSequences) {
    struct Case {
        std::string_view why, bytes;
        char32_t cp;  // U+FFFD for an ill-formed piece
        std::size_t len;
        bool valid;
    };
    const Case cases[] = {
        {"NUL", std::string_view("\0", 1), 0, 1, true},
        {"last one-byte", "\x7F", 0x7F, 1, true},
        {"first two-byte", "\xC2\x80", 0x80, 2, true},
        {"last two-byte", "\xDF\xBF", 0x7FF, 2, true},
        {"first three-byte", "\xE0\xA0\x80", 0x800, 3, true},
        {"before surrogates", "\xED\x9F\xBF", 0xD7FF, 3, true},
        {"after surrogates", "\xEE\x80\x80", 0xE000, 3, true},
        {"last three-byte", "\xEF\xBF\xBF", 0xFFFF, 3, true},
        {"first four-byte", "\xF0\x90\x80\x80", 0x10000, 4, true},
        {"last scalar", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"overlong '/' in two bytes", "\xC0\xAF", 0xFFFD, 1, false},
        {"overlong in two bytes, C1", "\xC1\xBF", 0xFFFD, 1, false},
        {"overlong '/' in three bytes", "\xE0\x80\xAF", 0xFFFD, 1, false},
        {"overlong '/' in four bytes", "\xF0\x80\x80\xAF", 0xFFFD, 1, false},
        {"high surrogate", "\xED\xA0\x80", 0xFFFD, 1, false},
        {"low surrogate", "\xED\xBF\xBF", 0xFFFD, 1, false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
        {"F5 starts nothing", "\xF5\x80\x80\x80", 0xFFFD, 1, false},
        {"FF", "\xFF", 0xFFFD, 1, false},
        {"stray continuation", "\x80", 0xFFFD, 1, false},
        {"truncated two-byte", "\xC3", 0xFFFD, 1, false},
        {"truncated three-byte", "\xE4\xBD", 0xFFFD, 2, false},
        {"truncated four-byte", "\xF0\x9F\x98", 0xFFFD, 3, false},
        {"continuation replaced by ASCII", "\xE3@\x80", 0xFFFD, 1, false},
    };
    for (const auto& c : cases) {
        const utf8::Decoded d = utf8::decode(c.bytes, 0);
        EXPECT_EQ(d.cp, c.cp) << c.why;
        EXPECT_EQ(d.len, c.len) << c.why;
        EXPECT_EQ(d.valid, c.valid) << c.why;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid && c.len == c.bytes.size()) << c.why;
    }
}

TEST(Utf8, Validity) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"配对码", true},
        {"ok\xC3\xA9", true},
        {"\xC3\xA9\xC3", false},  // cut short at the end
        {"a\xED\xA0\x80z", false},
        {"\xF0\x9F\x98\x80\x80", false},  // one continuation byte too many
        // Long ASCII runs are checked by the word: a bad byte at every place
        // of the word, and a character cut by the word's end.
        {"abcdefgh\x80", false},
        {"abcdefg\x80h", false},
        {"\200bcdefghijklmnop", false},  // (octal: a hex escape would run on into "bcdef")
        {"abcdefghijklmno\xC3", false},
        {"abcdefg\xC3\xA9ijklmnop", true},
        {"abcdefghijklmnopqrstuvwxyz0123456789", true},
    };
    for (const auto& [s, valid] : cases) EXPECT_EQ(is_valid_utf8(s), valid) << show(s);
}

// The examples of the Unicode standard (chapter 3, "U+FFFD Substitution of
// Maximal Subparts"): one U+FFFD per maximal subpart.
TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
        // Non-shortest forms.
        {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41",
         "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDA"},
        // Surrogates.
        {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41",
         "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDA"},
        // Other ill-formed sequences.
        {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDA\uFFFD\uFFFDB"},
        // Truncated sequences.
        {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", "\uFFFD\uFFFD\uFFFD\uFFFDA"},
        {"ok \xE4\xBD\xA0", "ok \xE4\xBD\xA0"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(lossy_utf8(in), out) << show(in);
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(in))) << show(in);
    }
}

// Where the station's former copies of the decoder disagreed, the strict
// reading holds everywhere.
TEST(Utf8, FormerDisagreementsSettleOnTheStrictReading) {
    struct Case {
        std::string_view why, in, lossy, trimmed;
    };
    const Case cases[] = {
        // One copy gave a U+FFFD per byte of a truncated sequence, another one
        // per sequence.
        {"truncated sequence: one replacement", "\xE4\xBD", "\uFFFD", "\xE4\xBD"},
        {"truncated before text: one replacement", "\xE4\xBDx", "\uFFFDx", "\xE4\xBDx"},
        // A decoder that did not check continuation bytes read E3 40 80 as
        // U+3000 (ideographic space), so trimming swallowed the "@".
        {"unchecked continuation is not white space", "\xE3@\x80x", "\uFFFD@\uFFFDx", "\xE3@\x80x"},
        {"unchecked continuation at the end", "x\xE3@\x80", "x\uFFFD@\uFFFD", "x\xE3@\x80"},
        // A decoder that allowed overlong forms read C0 AF as "/", a path
        // separator to the log masking.
        {"overlong slash is two pieces, no slash", "\xC0\xAF", "\uFFFD\uFFFD", "\xC0\xAF"},
        {"overlong space is not white space", " \xC0\xA0 ", " \uFFFD\uFFFD ", "\xC0\xA0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.why;
        EXPECT_EQ(trim(c.in), c.trimmed) << c.why;
        EXPECT_EQ(lossy_utf8(c.in).find('/'), std::string::npos) << c.why;
    }
    EXPECT_NE(utf8::decode("\xC0\xAF", 0).cp, U'/');
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
    for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                        0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
        EXPECT_TRUE(utf8::is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    for (char32_t cp : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x180E, 0x200B, 0xFEFF, 0xFFFD})
        EXPECT_FALSE(utf8::is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
}

TEST(Utf8, AppendEncodesScalarsAndReplacesTheRest) {
    const std::pair<char32_t, std::string_view> cases[] = {
        {U'A', "A"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, utf8::kReplacementText},
        {0xDFFF, utf8::kReplacementText},
        {0x110000, utf8::kReplacementText},
        {0xFFFFFFFF, utf8::kReplacementText},
    };
    for (const auto& [cp, bytes] : cases) {
        std::string out;
        utf8::append(out, cp);
        EXPECT_EQ(out, bytes) << std::hex << static_cast<std::uint32_t>(cp);
    }
    // Every scalar value survives a round trip.
    for (char32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x3000 ? 1 : 97)) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string out;
        utf8::append(out, cp);
        const utf8::Decoded d = utf8::decode(out, 0);
        ASSERT_TRUE(d.valid && d.cp == cp && d.len == out.size())
            << std::hex << static_cast<std::uint32_t>(cp);
    }
}

// Texts for the cut points: well-formed ones, the standard's ill-formed
// examples, and every short mix of bytes that matter to the decoder.
std::vector<std::string> cut_texts() {
    std::vector<std::string> texts = {
        "",
        "abc",
        "配对码 ok",
        "\xF0\x9F\x98\x80x\xF0\x9F\x98\x80",
        "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
        "\x80\x80\x80\x80\x80",
        "\xF0\x9F\x98\x80\x80\x80",
        "\xE3@\x80x",
    };
    const unsigned char alphabet[] = {'a',  0x80, 0xA0, 0xBF, 0xC2, 0xE0,
                                      0xE3, 0xED, 0xF0, 0xF4, 0xFF};
    constexpr std::size_t n = sizeof alphabet;
    // All strings of four letters of the alphabet.
    for (std::size_t code = 0; code < n * n * n * n; ++code) {
        std::string s;
        for (std::size_t k = 0, c = code; k < 4; ++k, c /= n)
            s += static_cast<char>(alphabet[c % n]);
        texts.push_back(std::move(s));
    }
    return texts;
}

TEST(Utf8, StepsBackToTheBoundaryDecodingForwardFinds) {
    for (const std::string& s : cut_texts()) {
        const auto b = boundaries(s);
        for (std::size_t k = 1; k < b.size(); ++k)
            ASSERT_EQ(utf8::start_before(s, b[k]), b[k - 1]) << show(s) << " end " << b[k];
        ASSERT_EQ(utf8::count_chars(s), b.size() - 1) << show(s);
    }
}

TEST(Utf8, CutPointsNeverSplitACharacter) {
    for (const std::string& s : cut_texts()) {
        const auto b = boundaries(s);
        const std::size_t chars = b.size() - 1;
        for (std::size_t n = 0; n <= chars + 1; ++n) {
            const std::size_t take = std::min(n, chars);
            ASSERT_EQ(utf8::first_chars(s, n), std::string_view(s).substr(0, b[take])) << show(s);
            ASSERT_EQ(utf8::last_chars(s, n), std::string_view(s).substr(b[chars - take]))
                << show(s);
        }
        for (std::size_t max = 0; max <= s.size() + 1; ++max) {
            // The longest front and end within `max` bytes that end and start on a boundary.
            std::size_t front = 0, back = s.size();
            for (std::size_t x : b) {
                if (x <= max) front = x;
                if (s.size() - x <= max) back = std::min(back, x);
            }
            ASSERT_EQ(utf8::first_bytes(s, max), std::string_view(s).substr(0, front))
                << show(s) << " max " << max;
            ASSERT_EQ(utf8::last_bytes(s, max), std::string_view(s).substr(back))
                << show(s) << " max " << max;
        }
    }
}

TEST(Utf8, CutsOfWellFormedTextStayWellFormed) {
    const std::string s = "日志 log \xF0\x9F\x98\x80 末尾";
    for (std::size_t max = 0; max <= s.size(); ++max) {
        EXPECT_TRUE(is_valid_utf8(utf8::first_bytes(s, max))) << max;
        EXPECT_TRUE(is_valid_utf8(utf8::last_bytes(s, max))) << max;
    }
    EXPECT_EQ(utf8::first_chars(s, 2), "日志");
    EXPECT_EQ(utf8::last_chars(s, 2), "末尾");
    EXPECT_EQ(utf8::first_bytes(s, 5), "日");  // the second character would need 6 bytes
    EXPECT_EQ(utf8::last_bytes(s, 4), "尾");
}

}  // namespace
}  // namespace plenwarth

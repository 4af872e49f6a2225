#include "base/text.hpp"

#include <gtest/gtest.h>

namespace plenwarth {
namespace {

TEST(Text, Utf8Validity) {
    struct Case {
        std::string_view s;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"配对码", true},
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xC3", false},              // cut short
        {"\xE9\x85", false},          // cut short
        {"\x80", false},              // stray continuation
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xFF", false},
        {"ok\xC3\xA9", true},
        {"\xC3\xA9\xC3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.s), c.valid) << testing::PrintToString(std::string(c.s));
}

TEST(Text, TrimUnicodeWhiteSpace) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\n\r\v\fx\n", "x"},
        {"\u3000\u00A0x\u2003\u2029", "x"},
        {"\u200Bx", "\u200Bx"},  // zero-width space is not white space
        {"   ", ""},
        {"配对", "配对"},
        {"\xC3", "\xC3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(std::string(c.in));
}

TEST(Text, LowerAsciiOnly) {
    EXPECT_EQ(to_lower_ascii("HTTPS://WMS.Example"), "https://wms.example");
    EXPECT_EQ(to_lower_ascii("ÀÉ"), "ÀÉ");
    EXPECT_TRUE(starts_with_ci("HTTPS://x", "https://"));
    EXPECT_FALSE(starts_with_ci("HTTP", "https"));
}

}  // namespace
}  // namespace plenwarth

/*
 * Pins down a strict base64: one text per byte string, and a fixed message for each kind of
 * refusal. Decoding and the size computation must agree on which texts they accept and on the
 * error, so that a text that passed the size check can go to the unchecked decoder with that size.
 * Tables cover known pairs and refusals, and a loop covers byte values and lengths.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plenwarth {
namespace {

TEST(Base64, EncodesTheStandardVectorsAndReadsThemBack) {
    struct Case {
        std::string bytes, text;
    };
    // "f" is 01100110: the first six bits give 25, 'Z', the last two padded with zeros give 32,
    // 'g', and "==" fills the group.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="},  // '/' and '+'-side symbols
        {std::string("\xfb\xef\xbe", 3), "++++"},
        {"%PDF-", "JVBERi0="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        auto back = base64_decode(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error();
        EXPECT_EQ(*back, c.bytes) << c.text;
        // No row decodes to 999 bytes, so a refusal shows up as a wrong size.
        EXPECT_EQ(base64_decoded_size(c.text).value_or(999), c.bytes.size()) << c.text;
        EXPECT_EQ(base64_decode_checked(c.text, c.bytes.size()), c.bytes) << c.text;
    }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
    std::string bytes;
    // 37 is odd, so the first 256 steps (11, 48, 85, ...) meet each byte value exactly once.
    for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) & 0xff));
    // Steps of 7 pass through all three padding cases: 0, 7 and 14 leave 0, 1 and 2 bytes over.
    // The last length is 294.
    for (std::size_t n = 0; n <= bytes.size(); n += 7) {
        const std::string part = bytes.substr(0, n);
        auto back = base64_decode(base64_encode(part));
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, part) << n;
    }
}

TEST(Base64, RefusesEverythingButTheOneCanonicalForm) {
    struct Case {
        const char* why;
        std::string text;
        std::string error;
    };
    // In "Zh==", 'h' stands for 33, binary 100001, but one byte uses only its top two bits, so the
    // low four must be zero; 'g', 100000, is the valid form. Messages name the symbol by its byte
    // value and count offsets from 0.
    const Case cases[] = {
        {"padding left out (2 symbols)", "Zg", "Invalid padding"},
        {"padding left out (3 symbols)", "Zm8", "Invalid padding"},
        {"padding short", "Zg=", "Invalid padding"},
        {"padding too long", "Zm8==", "Invalid padding"},
        {"padding after a full group", "Zm9v=", "Invalid padding"},
        {"padding alone", "=", "Invalid padding"},
        {"one symbol in the last group", "Zm9vY===", "Invalid input length."},
        {"one symbol, nothing else", "Z", "Invalid input length."},
        {"unused bits set after two symbols", "Zh==", "Invalid last symbol 104, offset 1."},
        {"unused bits set after three symbols", "Zm9=", "Invalid last symbol 57, offset 2."},
        {"white space inside", "Zm 9v", "Invalid symbol 32, offset 2."},
        {"line break at the end", "Zm9v\n", "Invalid symbol 10, offset 4."},
        {"URL-safe alphabet", "Zm-_", "Invalid symbol 45, offset 2."},
        {"padding inside", "Zg==Zg==", "Invalid symbol 90, offset 4."},
        {"symbol after padding", "Zm9vYg=a", "Invalid symbol 97, offset 7."},
        {"non-ASCII byte", "Zm9\xc3\xa9", "Invalid symbol 195, offset 3."},
    };
    for (const auto& c : cases) {
        auto got = base64_decode(c.text);
        ASSERT_FALSE(got) << c.why;
        EXPECT_EQ(got.error(), c.error) << c.why;
        auto size = base64_decoded_size(c.text);
        ASSERT_FALSE(size) << c.why;
        EXPECT_EQ(size.error(), c.error) << c.why;
        // Handed a text the check refused, the unchecked decoder still
        // writes nothing past its result (AddressSanitizer watches) and gives
        // at most the size it was told.
        EXPECT_LE(base64_decode_checked(c.text, 1).size(), 1u) << c.why;
        EXPECT_LE(base64_decode_checked(c.text, 99).size(), 99u) << c.why;
    }
}

}  // namespace
}  // namespace plenwarth

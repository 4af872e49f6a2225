#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/hex.hpp"

namespace plenwarth {
namespace {

TEST(Hex, EncodeAndDecode) {
    const std::uint8_t bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(hex_encode(bytes), "00017f80abff");
    EXPECT_EQ(hex_encode(std::string_view("\x0f\xf0", 2)), "0ff0");
    EXPECT_EQ(hex_encode(std::string_view()), "");
    EXPECT_EQ(hex_decode("00017F80abFF"),
              std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
    EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
    for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1"})
        EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
}

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.substr(0, 20);
        EXPECT_EQ(hex_encode(sha256(c.input)), c.digest);
        // Fed in uneven pieces, the stream digest is the same.
        Sha256 h;
        for (std::size_t pos = 0, step = 1; pos < c.input.size(); pos += step, step = step * 3 + 1)
            h.update(std::string_view(c.input).substr(pos, step));
        EXPECT_EQ(hex_encode(h.finish()), c.digest);
    }
}

TEST(Sha1, KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex_encode(sha1(c.input)), c.digest) << c.input.substr(0, 20);
}

TEST(SecureRandom, Uuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string u = uuid_v4();
        ASSERT_EQ(u.size(), 36u);
        ASSERT_TRUE(is_uuid_text(u)) << u;
        for (char c : u)
            ASSERT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << u;
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
    for (const char* bad :
         {"", "123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-4266141740000",
          "123e4567e89b-12d3-a456-426614174000-", "123e4567-e89b-12d3-a456-42661417400g"})
        EXPECT_FALSE(is_uuid_text(bad)) << bad;
    EXPECT_TRUE(is_uuid_text("123E4567-E89B-12D3-A456-426614174000"));
}

TEST(SecureRandom, BytesVary) {
    EXPECT_TRUE(secure_random_bytes(0).empty());
    EXPECT_EQ(secure_random_bytes(33).size(), 33u);
    EXPECT_NE(secure_random_bytes(32), secure_random_bytes(32));
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 64; ++i) seen.insert(secure_random_u64());
    EXPECT_EQ(seen.size(), 64u);
}

TEST(ConstantTimeEqual, Cases) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"", "a", false},
        {"ABC", "abc", false},
        {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
        {std::string_view("a\0b", 3), std::string_view("a\0b", 3), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal);
    }
}

}  // namespace
}  // namespace plenwarth

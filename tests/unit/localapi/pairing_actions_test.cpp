/*
 * Checks how an optional address and an optional key become one of three results: CloudCoords,
 * InvalidCoords or std::monostate. The first test varies the address and keeps the key valid, so a
 * refusal there comes from the address; the second keeps the address valid and varies the key, or
 * leaves one text out. Both look at which alternative the variant holds, which keeps "not given"
 * apart from "given but wrong".
 */
#include "localapi/pairing_actions.hpp"

#include <gtest/gtest.h>

namespace plenwarth {
namespace {

TEST(CloudCoordsFromParams, ChecksTheDataServiceAddress) {
    struct Case {
        const char* why;
        std::string url;
        std::optional<std::string> stored;  // nothing: invalid
    };
    const Case cases[] = {
        {"https, any host", "https://db.example.test", "https://db.example.test"},
        {"trimmed, trailing slashes gone, path kept", " \u3000https://db.example.test/rest// ",
         "https://db.example.test/rest"},
        {"scheme keeps its letter case", "HTTPS://db.example.test", "HTTPS://db.example.test"},
        {"port of digits", "https://db.example.test:8443", "https://db.example.test:8443"},
        {"empty port passes", "https://db.example.test:/x", "https://db.example.test:/x"},
        {"http to localhost", "http://localhost:54321", "http://localhost:54321"},
        {"http to 127.0.0.1", "http://127.0.0.1", "http://127.0.0.1"},
        {"http elsewhere", "http://db.example.test", std::nullopt},
        {"http host compared byte for byte", "http://LOCALHOST", std::nullopt},
        {"other scheme", "ftp://db.example.test", std::nullopt},
        {"no scheme", "db.example.test", std::nullopt},
        {"query", "https://db.example.test/?a=1", std::nullopt},
        {"fragment", "https://db.example.test#x", std::nullopt},
        {"user info", "https://u@db.example.test", std::nullopt},
        {"empty authority", "https:///x", std::nullopt},
        {"empty host", "https://:443", std::nullopt},
        {"host with a leading dot", "https://.example.test", std::nullopt},
        {"host with a trailing dot", "https://example.test.", std::nullopt},
        {"host with two dots in a row", "https://db..example.test", std::nullopt},
        {"host with an underscore", "https://db_1.example.test", std::nullopt},
        {"port with a letter", "https://db.example.test:44a", std::nullopt},
        {"blank inside", "https://db.example .test", std::nullopt},
        {"Unicode white space inside", "https://db.example\u2003.test", std::nullopt},
        {"control character inside", "https://db.example\x7f.test", std::nullopt},
        {"nothing after trimming", " \t", std::nullopt},
    };
    for (const auto& c : cases) {
        // The blanks around the key make each accepted row also prove that the key is trimmed to
        // "anon-key".
        CoordsResult r = cloud_coords_from_params(c.url, std::string(" anon-key "));
        if (!c.stored) {
            EXPECT_TRUE(std::holds_alternative<InvalidCoords>(r)) << c.why;
            continue;
        }
        // This has to be an ASSERT: std::get on another alternative would throw.
        ASSERT_TRUE(std::holds_alternative<CloudCoords>(r)) << c.why;
        EXPECT_EQ(std::get<CloudCoords>(r), (CloudCoords{*c.stored, "anon-key"})) << c.why;
    }
}

TEST(CloudCoordsFromParams, NeedsBothTextsAndABlankFreeKey) {
    const std::optional<std::string> url = "https://db.example.test";
    // One missing text is enough for std::monostate, even when the other one is usable.
    EXPECT_TRUE(
        std::holds_alternative<std::monostate>(cloud_coords_from_params(std::nullopt, "k")));
    EXPECT_TRUE(
        std::holds_alternative<std::monostate>(cloud_coords_from_params(url, std::nullopt)));
    EXPECT_TRUE(std::holds_alternative<InvalidCoords>(cloud_coords_from_params(url, "a b")));
    EXPECT_TRUE(std::holds_alternative<InvalidCoords>(cloud_coords_from_params(url, "a\u00A0b")));
    // A key that is empty after trimming was still given, so it is invalid rather than absent.
    EXPECT_TRUE(std::holds_alternative<InvalidCoords>(cloud_coords_from_params(url, " ")));
    // Bytes that only an unchecked decoder would read as white space (E3 40 80
    // as U+3000) are not white space.
    EXPECT_TRUE(std::holds_alternative<CloudCoords>(cloud_coords_from_params(url, "k\xE3@\x80")));
}

}  // namespace
}  // namespace plenwarth

#include "base/url_parts.hpp"

#include <gtest/gtest.h>

namespace plenwarth {
namespace {

TEST(UrlParts, CutsByPlainTextRules) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> scheme;  // nothing: no "://"
        std::string_view authority, host, loose;
    };
    const Case cases[] = {
        {"https://a.example:8443/x?y#z", "https", "a.example:8443", "a.example", "a.example"},
        {"HTTP://Local", "HTTP", "Local", "Local", "Local"},
        {"https://user:pw@host/p", "https", "user:pw@host", "user", "user"},
        {"https://u@host?x", "https", "u@host", "u@host", "u@host"},
        {"http://h#f", "http", "h", "h", "h"},
        {"://host", "", "host", "host", "host"},
        {"https://", "https", "", "", ""},
        {"https://a.example://b.example", "https", "a.example:", "a.example", "a.example"},
        {"https://x://y.example/p", "https", "x:", "x", "x"},
        {"bare.example:80/p", std::nullopt, "", "", "bare.example"},
    };
    for (const auto& c : cases) {
        auto split = split_scheme(c.text);
        ASSERT_EQ(split.has_value(), c.scheme.has_value()) << c.text;
        EXPECT_EQ(loose_host(c.text), c.loose) << c.text;
        if (!split) continue;
        EXPECT_EQ(split->scheme, *c.scheme) << c.text;
        EXPECT_EQ(authority_of(split->rest), c.authority) << c.text;
        EXPECT_EQ(host_of(split->rest), c.host) << c.text;
    }
}

TEST(UrlParts, HostUnderDomainNeedsADotBoundary) {
    EXPECT_TRUE(host_under_domain("brand.example", "brand.example"));
    EXPECT_TRUE(host_under_domain("app.eu.brand.example", "brand.example"));
    EXPECT_FALSE(host_under_domain("evilbrand.example", "brand.example"));
    EXPECT_FALSE(host_under_domain(".brand.example.org", "brand.example"));
    EXPECT_FALSE(host_under_domain("example", "brand.example"));
    EXPECT_FALSE(host_under_domain("Brand.Example", "brand.example"));  // byte for byte
}

TEST(UrlParts, PercentDecodeStrictAndLenient) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> strict;  // nothing: a malformed escape
        std::string_view lenient;
    };
    const Case cases[] = {
        {"a%20b", "a b", "a b"},
        {"%E4%BD%A0", "\xE4\xBD\xA0", "\xE4\xBD\xA0"},
        {"a+b", "a+b", "a+b"},
        {"%2e%2E", "..", ".."},
        {"%41%", std::nullopt, "A%"},
        {"%4", std::nullopt, "%4"},
        {"%zz%41", std::nullopt, "%zzA"},
        {"100%", std::nullopt, "100%"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto strict = percent_decode(c.text);
        ASSERT_EQ(strict.has_value(), c.strict.has_value()) << c.text;
        if (strict) EXPECT_EQ(*strict, *c.strict) << c.text;
        EXPECT_EQ(percent_decode_lenient(c.text), c.lenient) << c.text;
    }
    // A NUL escape decodes; the callers that refuse one check for it.
    EXPECT_EQ(percent_decode("a%00b"), std::string("a\0b", 3));
}

}  // namespace
}  // namespace plenwarth

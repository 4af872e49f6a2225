/*
 * Checks how URLs are cut into scheme, authority and host, how hosts are matched against a domain,
 * how percent escapes are decoded, and how a name becomes its ASCII form. The cutting helpers only
 * look for separators and neither validate nor change letter case. The name conversion is the
 * strict one: it folds case and refuses the whole name for one unfit byte. Optional expectations
 * in the tables mark inputs for which a helper gives nothing.
 */
#include "base/url_parts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace plenwarth {
namespace {

TEST(UrlParts, CutsByPlainTextRules) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> scheme;  // nothing: no "://"
        std::string_view authority, host, loose;
    };
    // The first "://" ends the scheme, the authority runs to the next "/", "?" or "#", and the
    // host ends at the first colon in it. So "user:pw@host" has the host "user", and a second
    // "://" leaves "a.example:" as the authority. An empty scheme, as in "://host", still counts
    // as a scheme.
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
        // Checked before the skip below, because loose_host also answers for text without a
        // scheme: "bare.example:80/p" gives "bare.example".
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
    // The text ends with the domain, but the byte before it is "l" rather than a dot.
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
    // One malformed escape makes the strict form refuse the whole text. The lenient form keeps the
    // bad percent sign as it stands and goes on decoding, so "%zz%41" becomes "%zzA". A plus sign
    // is not a space in either.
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
        // Fatal on a mismatch, so the expected value is dereferenced below only when both sides
        // hold one.
        ASSERT_EQ(strict.has_value(), c.strict.has_value()) << c.text;
        if (strict) EXPECT_EQ(*strict, *c.strict) << c.text;
        EXPECT_EQ(percent_decode_lenient(c.text), c.lenient) << c.text;
    }
    // A NUL escape decodes; the callers that refuse one check for it.
    EXPECT_EQ(percent_decode("a%00b"), std::string("a\0b", 3));
}

// A name holds only host-name bytes, judged before the plain-ASCII shortcut:
// what libcurl's parser lets through ("|", "~", "%", DEL) or a decoded NUL
// never comes back as a name to look up.
TEST(UrlParts, DomainToAsciiTakesOnlyHostNameBytes) {
    // The text is an owning string because some cases are temporaries built with a length to keep
    // a NUL inside; a view of them would dangle once the table is built.
    struct Case {
        std::string text;
        std::optional<std::string_view> ascii;
    };
    // Accepted names come back in lower case, with non-ASCII labels in their xn-- form; a label
    // already encoded is only folded. Some literals are split after \xBC because the "c" that
    // follows would be read as another hex digit. The fullwidth "!" matters because Unicode
    // compatibility mapping turns it into a plain one.
    const Case cases[] = {
        {"Box.LAN", "box.lan"},
        {"10.77.0.20.box.lan", "10.77.0.20.box.lan"},
        {"desk_7-a.lan", "desk_7-a.lan"},
        {"bücher.example", "xn--bcher-kva.example"},
        {"XN--BCHER-KVA.example", "xn--bcher-kva.example"},
        {std::string("box\0.lan", 8), std::nullopt},
        {std::string("b\xC3\xBC\0cher.example", 13), std::nullopt},
        {"box .lan", std::nullopt},
        {"box\t.lan", std::nullopt},
        {"box\x7F.lan", std::nullopt},
        {"box%41.lan", std::nullopt},
        {"box|.lan", std::nullopt},
        {"box~.lan", std::nullopt},
        {"box!.lan", std::nullopt},
        {"u@box.lan", std::nullopt},
        {"box:80", std::nullopt},
        {"box/x", std::nullopt},
        {"b\xC3\xBC"
         "cher!.example",
         std::nullopt},
        {"b\xC3\xBC"
         "cher\xEF\xBC\x81.example",
         std::nullopt},  // a fullwidth "!"
        {"\xFF.lan", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(domain_to_ascii(c.text), c.ascii);
    }
}

}  // namespace
}  // namespace plenwarth

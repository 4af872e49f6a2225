// Redaction of pulled log text: each pass as a table, then the whole call
// with its residue check.
#include "diag/log_redact.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace plenwarth::log_pull {
namespace {

struct Case {
    const char* why;
    std::string in;
    std::string out;
};

void run(const std::vector<Case>& cases, std::string (*pass)(std::string_view)) {
    for (const auto& c : cases) EXPECT_EQ(pass(c.in), c.out) << c.why;
}

TEST(RedactJwts, ThreeSegmentsOfEightOrMoreStartingWithTheHeaderFormOnly) {
    const std::string a8 = "abcdefgh", b8 = "ABCDEFGH", c8 = "12345678";
    run(
        {
            {"eight characters per segment", "t=eyJhbGci." + b8 + "." + c8 + " end",
             "t=[redacted] end"},
            {"glued to a word", "xxeyJhbGciO." + b8 + "." + c8, "xx[redacted]"},
            {"first segment of 7", "eyJhbGc." + b8 + "." + c8, "eyJhbGc." + b8 + "." + c8},
            {"second segment of 7", "eyJhbGci.ABCDEFG." + c8, "eyJhbGci.ABCDEFG." + c8},
            {"third segment of 7", "eyJhbGci." + b8 + ".1234567", "eyJhbGci." + b8 + ".1234567"},
            {"only two segments", "eyJhbGci." + b8, "eyJhbGci." + b8},
            {"second segment runs to the end", "eyJhbGci." + b8 + "x", "eyJhbGci." + b8 + "x"},
            {"not the header form", "eyKhbGci." + b8 + "." + c8, "eyKhbGci." + b8 + "." + c8},
            {"stop byte kept", "(eyJ" + a8 + "." + b8 + "." + c8 + ")", "([redacted])"},
            {"non-ASCII around", "令牌eyJ" + a8 + "." + b8 + "." + c8 + "好", "令牌[redacted]好"},
        },
        redact_jwts);
}

TEST(RedactConnStrings, OnlyANonEmptyPasswordBeforeTheFirstAt) {
    run(
        {
            {"user and password", "db=postgres://app:s3cret@db.local:5432/x ok",
             "db=postgres://app:[redacted]@db.local:5432/x ok"},
            {"password holding @ is cut at the first @", "redis://u:p@ss@host/0",
             "redis://u:[redacted]@ss@host/0"},
            {"empty user name", "amqp://:pw@mq", "amqp://:[redacted]@mq"},
            {"no password", "ftp://user@host/a", "ftp://user@host/a"},
            {"empty password", "ftp://user:@host/a", "ftp://user:@host/a"},
            {"no user info", "https://example.test:8443/a", "https://example.test:8443/a"},
            {"two addresses", "a://u:1@h b://v:2@k", "a://u:[redacted]@h b://v:[redacted]@k"},
            {"the authority ends at white space", "x://u:p h@q", "x://u:p h@q"},
        },
        redact_conn_strings);
}

TEST(RedactCardNumbers, LuhnRunsOfThirteenToNineteenDigitsWithSingleSeparators) {
    run(
        {
            {"spaces", "card 4111 1111 1111 1111 ok", "card [redacted] ok"},
            {"hyphens", "4111-1111-1111-1111", "[redacted]"},
            {"plain", "x4111111111111111y", "x[redacted]y"},
            {"one digit changed fails Luhn", "4111 1111 1111 1112", "4111 1111 1111 1112"},
            {"twelve digits", "411111111116", "411111111116"},
            {"twenty digits", "41111111111111111113", "41111111111111111113"},
            {"two separators end the run", "4111  1111 1111 1111", "4111  1111 1111 1111"},
            {"a trailing separator is not taken", "4111111111111111- x", "[redacted]- x"},
            {"thirteen digits", "4222222222222", "[redacted]"},
        },
        redact_card_numbers);
}

TEST(RedactKeyValues, SecretKeysLoseTheirValues) {
    run(
        {
            {"unquoted value to a blank", "hub_token=abc def", "hub_token=[redacted] def"},
            {"unquoted value to a comma", "session=abc,next", "session=[redacted],next"},
            {"quoted JSON member", R"({"password": "p w", "user": "u"})",
             R"({"password": [redacted], "user": "u"})"},
            {"dotted key", "cloud.client_secret = xyz", "cloud.client_secret = [redacted]"},
            {"a word containing a fragment", "sessions: 3", "sessions: [redacted]"},
            {"separator at the end", "token:", "token:[redacted]"},
            {"sig alone", "sig=abc", "sig=[redacted]"},
            {"not a key", "signal=5 design=x", "signal=5 design=x"},
            {"a key without separator", "token is here", "token is here"},
            {"unclosed quote runs to the end", "apikey='abc def", "apikey=[redacted]"},
        },
        redact_key_values);
}

TEST(RedactLogText, WholeCallsAndTheirResidue) {
    struct Whole {
        const char* why;
        std::string in;
        std::optional<std::string> out;  // none: refused
        std::string kind;
    };
    const std::vector<Whole> cases{
        {"empty", "", std::string(), ""},
        {"plain text, CRLF and the final break dropped", "a\r\nb\n\nc\n", "a\nb\n\nc", ""},
        // The sanitiser writes "Bearer ***"; the key pass then takes "Bearer".
        {"bearer credential masked", "Authorization: Bearer abc.def",
         "Authorization: [redacted] ***", ""},
        {"bearer value glued to a comma is residue",
         "upstream said bearer abc123, retry",
         {},
         "bearer"},
        {"a card number in a JSON member", R"({"pan":"4111111111111111"})",
         R"({"pan":"[redacted]"})", ""},
        // The sanitiser's "***" is a non-empty password to the second layer.
        {"connection string", "url=postgres://u:pw@h/db", "url=postgres://u:[redacted]@h/db", ""},
        {"jwt", "id eyJhbGciOi.ABCDEFGHI.123456789 x", "id [redacted] x", ""},
    };
    for (const auto& c : cases) {
        auto r = redact_log_text(c.in);
        if (c.out) {
            ASSERT_TRUE(r) << c.why << ": " << r.error();
            EXPECT_EQ(*r, *c.out) << c.why;
        } else {
            ASSERT_FALSE(r) << c.why << ": " << *r;
            EXPECT_EQ(r.error(), "脱敏后仍检出残留敏感形: " + c.kind) << c.why;
        }
    }
}

TEST(SensitiveResidue, KeysAndValuesThatStillLookSecret) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"access_token=abc", "access_token"},
        {"access_token=[redacted]", std::nullopt},
        {"refresh_token: ***", std::nullopt},
        {"authorization: missing", std::nullopt},
        {"authorization: nope", "authorization"},
        {"api_key=null", std::nullopt},
        {"session = 'bearer'", std::nullopt},
        {"Bearer ***", std::nullopt},
        {"bearer xyz", "bearer"},
        {"4111111111111111", "card_number"},
        {"s://a:b@c", "conn_string_password"},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(sensitive_residue(text), kind) << text;
}

TEST(RedactLogText, ASuccessNeverHoldsResidueAndStaysUtf8) {
    // Lines mixing every form with multi-byte text.
    const std::string text =
        "2026-12-16 08:00:00 INFO 上报 token=abc 卡号 4111 1111 1111 1111\n"
        "连接 mysql://root:pa@ss@db/x jwt eyJhbGciOi.ABCDEFGHI.123456789\r\n"
        "{\"client_secret\": \"s\", \"n\": 1}\n";
    auto r = redact_log_text(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(is_valid_utf8(*r));
    EXPECT_FALSE(sensitive_residue(*r));
    for (const char* secret : {"abc", "4111", "pa@", "eyJ", "\"s\""})
        EXPECT_EQ(r->find(secret), std::string::npos) << secret << " in " << *r;
}

}  // namespace
}  // namespace plenwarth::log_pull

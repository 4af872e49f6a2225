// The release manifest, the order of versions and the publication text.
#include "upgrade/release_updater.hpp"

#include <gtest/gtest.h>

namespace plenwarth::upgrade {
namespace {

// Parsing is checked through text(), which gives the version back without any leading `v`.
// Pre-release and build parts survive unchanged.
TEST(SemVer, ParsesAndRefuses) {
    struct Case {
        const char* text;
        std::optional<std::string> parsed;
    };
    // Leading zeros are refused in the three numbers and in a numeric pre-release part, so
    // `1.0.0-01` fails while `1.0.0+001` passes. 18446744073709551616 is 2 to the power of 64, one
    // more than an unsigned 64-bit number can hold.
    const Case cases[] = {
        {"0.2.32", "0.2.32"},         {"v0.3.0", "0.3.0"},
        {"vv1.0.0", "1.0.0"},         {"1.0.0-rc.1+build.5", "1.0.0-rc.1+build.5"},
        {"1.0.0+001", "1.0.0+001"},  // build identifiers may have leading zeros
        {"1.0", std::nullopt},        {"1.0.0.0", std::nullopt},
        {"01.0.0", std::nullopt},     {"1.0.0-01", std::nullopt},
        {"1.0.0-", std::nullopt},     {"1.0.0-rc..1", std::nullopt},
        {"1.0.0-rc_1", std::nullopt}, {"V1.0.0", std::nullopt},
        {" 1.0.0", std::nullopt},     {"18446744073709551616.0.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = SemVer::parse(c.text);
        // Both sides are optionals, so one check covers a wrong text, a version wrongly refused
        // and one wrongly accepted.
        EXPECT_EQ(v ? std::optional(v->text()) : std::nullopt, c.parsed);
    }
}

// Numbers compare as numbers, so 0.2.9 is below 0.2.10 and beta.2 below beta.11; a numeric part is
// below a word, and a pre-release below its release. Build parts count here as well, although the
// semantic versioning standard ignores them for precedence: 1.0.0 < 1.0.0+1 < 1.0.0+2 < 1.0.0+a.
TEST(SemVer, OrdersAsSemanticVersions) {
    // Each is below the next.
    const char* ascending[] = {
        "0.2.9",         "0.2.10",           "0.10.0",     "1.0.0-alpha",
        "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",      "1.0.0+1",
        "1.0.0+2",       "1.0.0+a",          "1.0.1",
    };
    // Neighbours are compared in both directions, so a new version must be inserted at its place
    // in the order. The dereferences need every text in the list to parse.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
        EXPECT_LT(*SemVer::parse(ascending[i]), *SemVer::parse(ascending[i + 1]));
        EXPECT_GT(*SemVer::parse(ascending[i + 1]), *SemVer::parse(ascending[i]));
    }
    EXPECT_EQ(*SemVer::parse("v1.2.3"), *SemVer::parse("1.2.3"));
}

// Pastes its arguments in without escaping. `entry` is raw JSON, so "null" becomes a JSON null and
// not a text, and `extra` has to start with a comma because it follows the notes.
std::string manifest(std::string version, std::string entry, std::string extra = "") {
    return R"({"version": ")" + version + R"(", "notes": "fixes")" + extra +
           R"(, "platforms": {"linux-test": )" + entry + "}}";
}

// Parentheses matter: braces would make a string of two characters instead of 64. It must also
// stay above kEntry, which copies it during start-up.
const std::string kSha(64, 'a');
const std::string kEntry = R"({"url": "https://d/p.tar.gz", "signature": "c2ln", "sha256": ")" +
                           kSha + R"(", "size": 4096})";

// parse_manifest has three outcomes: an error, success with an empty optional when there is
// nothing newer, and success holding the update.
TEST(Manifest, OffersOnlyANewerVersionWithAUsableEntry) {
    struct Case {
        const char* name;
        std::string text;
        bool offered;
        std::optional<std::string> error;
    };
    // The platform entry matters just for a newer version: 0.2.32 with a null entry is quietly not
    // offered, while 0.2.33 with the same entry is an error. An entry with an unusable field gets
    // the same error as a missing one.
    const Case cases[] = {
        {"newer", manifest("0.2.33", kEntry), true, std::nullopt},
        {"newer with v", manifest("v0.3.0", kEntry), true, std::nullopt},
        {"equal", manifest("0.2.32", kEntry), false, std::nullopt},
        {"older", manifest("0.2.31", kEntry), false, std::nullopt},
        {"pre-release of the running", manifest("0.2.32-rc.1", kEntry), false, std::nullopt},
        {"equal without entry", manifest("0.2.32", "null"), false, std::nullopt},
        {"newer without entry", manifest("0.2.33", "null"), false,
         "no package for platform linux-test"},
        {"newer, short digest",
         manifest("0.2.33", R"({"url": "u", "signature": "s", "sha256": "ab", "size": 1})"), false,
         "no package for platform linux-test"},
        {"newer, upper-case digest",
         manifest("0.2.33", R"({"url": "u", "signature": "s", "sha256": ")" + std::string(64, 'A') +
                                R"(", "size": 1})"),
         false, "no package for platform linux-test"},
        {"newer, size zero",
         manifest("0.2.33",
                  R"({"url": "u", "signature": "s", "sha256": ")" + kSha + R"(", "size": 0})"),
         false, "no package for platform linux-test"},
        {"newer, size negative",
         manifest("0.2.33",
                  R"({"url": "u", "signature": "s", "sha256": ")" + kSha + R"(", "size": -1})"),
         false, "no package for platform linux-test"},
        {"newer, no signature",
         manifest("0.2.33", R"({"url": "u", "sha256": ")" + kSha + R"(", "size": 1})"), false,
         "no package for platform linux-test"},
        {"no version", R"({"platforms": {}})", false, "manifest has no version"},
        {"version not semantic", manifest("latest", kEntry), false,
         "manifest version is not a semantic version"},
        {"not an object", "[1]", false, "manifest is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_manifest(c.text, "0.2.32", "linux-test");
        // `offered` has no meaning once an error is expected, so the case ends here.
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        // The arrow reaches through the result to the optional inside it; testing `got` itself
        // would show just that parsing succeeded.
        EXPECT_EQ(got->has_value(), c.offered);
    }
    EXPECT_FALSE(parse_manifest("{", "0.2.32", "linux-test"));

    auto full =
        parse_manifest(manifest("v0.3.0", kEntry, R"(, "pub_date": "2025-03-01T08:05:00Z")"),
                       "0.2.32", "linux-test");
    // The result and the optional inside it must both hold something before the double dereference
    // below.
    ASSERT_TRUE(full && *full);
    EXPECT_EQ(**full, (ReleaseUpdate{"0.3.0", "fixes", "2025-03-01T08:05:00Z", "https://d/p.tar.gz",
                                     "c2ln", kSha, 4096}));
    // Written out by hand because manifest() always adds notes. Missing notes and a missing date
    // do not stop the offer.
    auto bare =
        parse_manifest(R"({"version": "0.3.0", "platforms": {"linux-test": )" + kEntry + "}}",
                       "0.2.32", "linux-test");
    ASSERT_TRUE(bare && *bare);
    EXPECT_EQ((*bare)->notes, std::nullopt);
    EXPECT_EQ((*bare)->pub_date, std::nullopt);
}

// The time is not converted to UTC: 18:05:09.250+08:00 stays 18:05:09.25 +08:00:00. The hour loses
// its leading zero, and the fraction loses trailing zeros but keeps at least one digit and is cut,
// not rounded, after nine.
TEST(PublishedAt, KeepsTheManifestsOffsetAndShowsAFraction) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // The refused texts lack a time, lack an offset, name month 13, have a dot without digits, or
    // write the offset without its colon.
    const Case cases[] = {
        {"2025-03-01T08:05:00Z", "2025-03-01 8:05:00.0 +00:00:00"},
        {"2025-03-01T18:05:09.250+08:00", "2025-03-01 18:05:09.25 +08:00:00"},
        {"2025-03-01T00:00:00.123456789123-05:30", "2025-03-01 0:00:00.123456789 -05:30:00"},
        {"2025-03-01t08:05:00z", "2025-03-01 8:05:00.0 +00:00:00"},
        {"2025-03-01", std::nullopt},
        {"2025-03-01T08:05:00", std::nullopt},
        {"2025-13-01T08:05:00Z", std::nullopt},
        {"2025-03-01T08:05:00.Z", std::nullopt},
        {"2025-03-01T08:05:00+0800", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(format_published_at(c.in), c.out);
    }
}

}  // namespace
}  // namespace plenwarth::upgrade

#include "support/core/sandbox.hpp"
#include "support/core/tiny_http.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::upgrade {
namespace {

// Every unusable answer gives the same empty result, even a page that is not JSON, so a caller
// needs no separate error path.
TEST(RollbackEntry, NeedsTheVersionAndThisPlatformsUrl) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<RollbackEntry> entry;
    };
    const Case cases[] = {
        {"whole",
         R"({"rollback": {"version": "0.2.31", "platforms": {"linux-test": {"url": "https://d/r"}}}})",
         RollbackEntry{"0.2.31", "https://d/r"}},
        {"another platform only",
         R"({"rollback": {"version": "0.2.31", "platforms": {"windows-x86_64": {"url": "u"}}}})",
         std::nullopt},
        {"no version", R"({"rollback": {"platforms": {"linux-test": {"url": "u"}}}})",
         std::nullopt},
        {"url not text",
         R"({"rollback": {"version": "0.2.31", "platforms": {"linux-test": {"url": 1}}}})",
         std::nullopt},
        {"no rollback", R"({"version": "0.2.33"})", std::nullopt},
        {"not JSON", "<html>", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_rollback_entry(c.text, "linux-test"), c.entry);
    }
}

class RollbackCacheTest : public test::SandboxTest {};

TEST_F(RollbackCacheTest, RecordsTheEntryAndKeepsTheOldOneOtherwise) {
    // refresh_rollback_cache takes no platform, so the reply has to name the key of the machine
    // the test runs on.
    const std::string platform = platform_key();
    // The order matters: the first reply fills the cache and the other three must leave it alone.
    // The second names version 0.2.30 without a url, so storing its version by itself would pair
    // it with the old url.
    std::vector<test::TinyReply> replies{
        {.status = 200,
         .body = R"({"rollback": {"version": "0.2.31", "platforms": {")" + platform +
                 R"(": {"url": "https://d/r.tar.gz"}}}})"},
        {.status = 200, .body = R"({"rollback": {"version": "0.2.30", "platforms": {}}})"},
        {.status = 500, .body = "oops"},
        {.drop = true},
    };
    std::size_t next = 0;
    // The index stops at the last reply, so an unexpected extra request is answered and then shows
    // up in the count below. The handler holds `replies` and `next` by reference, so both are
    // declared before the server and outlive it.
    test::TinyHttpServer server(
        [&](const test::TinyRequest&) { return replies[std::min(next++, replies.size() - 1)]; });
    const std::string url = server.base_url() + "/downloads/hub/latest.json";
    for (std::size_t i = 0; i < replies.size(); ++i) {
        refresh_rollback_cache(url);
        // Loaded afresh in each round, so the check sees what was stored.
        const UpdateState s = UpdateState::load();
        EXPECT_EQ(s.cached_rollback_version, "0.2.31") << i;
        EXPECT_EQ(s.cached_rollback_url, "https://d/r.tar.gz") << i;
    }
    // One request for each refresh: neither the 500 nor the dropped connection leads to a second
    // try.
    ASSERT_EQ(server.requests().size(), replies.size());
    EXPECT_EQ(server.requests()[0].target, "/downloads/hub/latest.json");
}

}  // namespace
}  // namespace plenwarth::upgrade

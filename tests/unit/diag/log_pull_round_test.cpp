// The log pull's records, header line, compression and addresses.
#include "diag/log_pull_round.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>

#include "base/time.hpp"
#include "cloud/machine_api.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/utc_at.hpp"

namespace plenwarth::log_pull {
namespace {

using test::at;

// Inflates a gzip text that must hold exactly one member.
std::string gunzip_one_member(std::string& gz) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::string out;
    char chunk[1 << 14];
    zs.next_in = reinterpret_cast<Bytef*>(gz.data());
    zs.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - zs.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(zs.avail_in, 0u);  // one member, nothing after it
    inflateEnd(&zs);
    return out;
}

TEST(PendingReply, OneBadPullOrARepeatedKeySpoilsTheWholeReply) {
    struct Case {
        const char* why;
        std::string body;
        std::optional<std::size_t> pulls;  // none: unreadable
    };
    const char* pull =
        R"({"id":"p1","window_start":"2026-12-16T08:00:00+08:00","window_end":"2026-12-16T01:00:00Z","max_segment_bytes":1000})";
    const std::vector<Case> cases{
        {"empty object", "{}", 0},
        {"empty list", R"({"pulls":[]})", 0},
        {"unknown keys ignored", R"({"pulls":[],"x":1})", 0},
        {"pulls null", R"({"pulls":null})", std::nullopt},
        {"pulls twice", R"({"pulls":[],"pulls":[]})", std::nullopt},
        {"second pull without its cap",
         (std::string(R"({"pulls":[)") + pull +
          R"(,{"id":"p2","window_start":"2026-12-16T00:00:00Z","window_end":"2026-12-16T01:00:00Z"}]})"),
         std::nullopt},
        {"not JSON", "pulls", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_pending(c.body);
        if (c.pulls) {
            ASSERT_TRUE(r) << c.why << ": " << r.error();
            EXPECT_EQ(r->pulls.size(), *c.pulls) << c.why;
        } else {
            EXPECT_FALSE(r) << c.why;
        }
    }
    auto one = parse_pending(std::string(R"({"pulls":[)") + pull + "]}");
    ASSERT_TRUE(one) << one.error();
    // The offset form is read as UTC.
    EXPECT_EQ(one->pulls.at(0).window_start, at("2026-12-16T00:00:00Z"));
}

TEST(GrantReply, RequiredKeysAndAnOptionalLimit) {
    EXPECT_FALSE(parse_grant(R"({"upload_url":"https://s/x"})"));  // no object_key
    EXPECT_FALSE(parse_grant(R"({"upload_url":1,"object_key":"k"})"));
    auto g = parse_grant(R"({"upload_url":"https://s/x","object_key":"k","max_gz_bytes":null})");
    ASSERT_TRUE(g) << g.error();
    EXPECT_FALSE(g->max_gz_bytes);
    g = parse_grant(R"({"upload_url":"https://s/x","object_key":"k","max_gz_bytes":7})");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->max_gz_bytes, 7u);
}

TEST(SegmentMarker, WholeSecondsCutAndNoneForAMissingEnd) {
    EXPECT_EQ(segment_marker(at("2025-03-01T08:00:00.999Z"), at("2025-03-01T09:00:00Z"),
                             at("2025-03-01T08:00:01.5Z"), at("2025-03-01T08:59:59Z"), true, false),
              "# trevolan-hub-log-segment v1 range=2025-03-01T08:00:00Z..2025-03-01T09:00:00Z "
              "actual=2025-03-01T08:00:01Z..2025-03-01T08:59:59Z truncated=true partial=false "
              "redaction=v1");
    EXPECT_EQ(segment_marker(at("2025-03-01T08:00:00Z"), at("2025-03-01T09:00:00Z"),
                             at("2025-03-01T08:00:01Z"), std::nullopt, false, true),
              "# trevolan-hub-log-segment v1 range=2025-03-01T08:00:00Z..2025-03-01T09:00:00Z "
              "actual=none truncated=false partial=true redaction=v1");
}

TEST(Gzip, OneMemberWithAFixedHeaderThatInflatesBack) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " 日志\n";
    auto gz = gzip_bytes(text);
    ASSERT_TRUE(gz) << gz.error();
    ASSERT_GE(gz->size(), 18u);
    // Magic, deflate, no flags (no name or comment), modification time 0.
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    EXPECT_EQ((*gz)[2], 8);
    EXPECT_EQ((*gz)[3], 0);
    EXPECT_EQ(gz->substr(4, 4), std::string(4, '\0'));

    EXPECT_EQ(gunzip_one_member(*gz), text);
    // The empty input is a valid member too.
    auto empty = gzip_bytes("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(gunzip_one_member(*empty), "");
}

TEST(Gzip, PiecesCompressAsOneTextWhateverTheOutputSize) {
    // Incompressible bytes make an output of several of the compressor's
    // output blocks; the pieces may be cut anywhere, empty ones included.
    std::string noise;
    std::uint32_t x = 2463534242u;
    for (int i = 0; i < 300000; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        noise += static_cast<char>(x & 0xff);
    }
    const std::string words = "header line\n" + std::string(200000, 'a');
    for (const std::string& text : {noise, words}) {
        for (std::size_t cut : {std::size_t{0}, std::size_t{7}, text.size() / 2, text.size()}) {
            const std::string_view all = text;
            auto gz = gzip_bytes({all.substr(0, cut), "", all.substr(cut)});
            ASSERT_TRUE(gz) << gz.error();
            EXPECT_EQ(gunzip_one_member(*gz), text) << "cut at " << cut;
        }
    }
}

TEST(LocalTime, OffsetAndLocalNow) {
    const UtcTime t = at("2026-12-16T00:30:00.5Z");
    {
        test::ScopedEnv tz("TZ", "Asia/Shanghai");
        tzset();
        EXPECT_EQ(hub_tz(t), "+08:00");
        EXPECT_EQ(hub_now(t), "2026-12-16T08:30:00+08:00");
    }
    {
        test::ScopedEnv tz("TZ", "UTC");
        tzset();
        EXPECT_EQ(hub_tz(t), "+00:00");
        EXPECT_EQ(hub_now(t), "2026-12-16T00:30:00Z");
    }
    tzset();
}

TEST(Addresses, RowIdEncodedUploadSchemeCheckedAndBaseFallback) {
    EXPECT_EQ(pull_url("https://app.x", "a b/c", "pending"),
              "https://app.x/api/plenwarths/a%20b%2Fc/log-pulls/pending");
    struct Url {
        const char* url;
        bool ok;
    };
    for (const auto& [url, ok] :
         std::vector<Url>{{"https://store.example/o", true},
                          {"HTTPS://store.example/o", true},
                          {"http://127.0.0.1:9/o", true},
                          {"http://127.20.30.40/o", true},
                          {"http://localhost/o", true},
                          {"http://[::1]:8/o", true},
                          {"http://[::1]/o", true},
                          {"http://store.example/o", false},
                          // Hosts that only look local.
                          {"http://127.evil.example/up", false},
                          {"http://127.0.0.1.evil.example/up", false},
                          {"http://localhost.evil.example/up", false},
                          {"http://[::1].evil.example/up", false},
                          {"http://[::1]evil/up", false},
                          {"http://127.0.0.1:80x/up", false},
                          {"http://127.1/up", false},
                          {"http://127.0.0.01/up", false},
                          {"http://127.0.0.256/up", false},
                          {"http://128.0.0.1/up", false},
                          // User information names another host, in every scheme.
                          {"http://user@127.0.0.1/o", false},
                          {"http://127.0.0.1@store.example/o", false},
                          {"https://127.0.0.1@store.example/o", false},
                          {"https://user:pw@store.example/o", false},
                          {"ftp://store.example/o", false},
                          {"https:///o", false},
                          {"/relative", false}})
        EXPECT_EQ(cloud::presigned_url_allowed(url), ok) << url;

    EXPECT_TRUE(receipt_delivered(true, 204));
    EXPECT_FALSE(receipt_delivered(true, 300));
    EXPECT_FALSE(receipt_delivered(true, 500));
    EXPECT_FALSE(receipt_delivered(false, 200));

    // An underivable target base falls back to the configuration's.
    EXPECT_EQ(log_pull_machine_base("not a url", std::string("http://127.0.0.1:5/"), " "),
              "http://127.0.0.1:5");
    EXPECT_FALSE(log_pull_machine_base("not a url", std::nullopt, "trevolan"));
}

}  // namespace
}  // namespace plenwarth::log_pull

// The standalone table client against the fake cloud over HTTPS: made from
// the [standalone] section, its addresses, headers and answer texts, and the
// sections whose coordinates it must not use.
#include "packvideo/pv_standalone/sa_client.hpp"

#include <gtest/gtest.h>

#include "cloud/sb_client.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::pv_standalone {
namespace {

using nlohmann::json;
using test::FakeCloud;

constexpr const char* kKey = "sa-anon-key-7d1";

class SaClientTest : public ::testing::Test {
protected:
    // Runs before each test body, so every client meets a server that already knows the key and
    // holds one config row with key a and value 3.
    SaClientTest() {
        cloud_.set_credentials({.key = kKey});
        cloud_.put_table("pack_config", json::array({{{"key", "a"}, {"value", 3}}}));
    }
    // Goes through make_sa_client with only the address and key of the section filled in, so the
    // tests cover the same construction path as a configured station. Nothing is sent until a call
    // is made on the client.
    SaClient client(std::string url, std::string key = kKey) const {
        StandaloneSection s;
        s.supabase_url = std::move(url);
        s.supabase_anon_key = std::move(key);
        return make_sa_client(s);
    }

    // Declared before cloud_ because members are built in order: the CA file is named in the
    // environment before the server exists and before any client has to verify its certificate.
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeCloud cloud_;
};

TEST_F(SaClientTest, TrailingSlashesGoAndTheQueryStaysAsGiven) {
    const auto c = client(cloud_.base_url() + "//");
    EXPECT_EQ(c.base_url(), cloud_.base_url());
    EXPECT_FALSE(c.unusable());
    auto rows = c.get("pack_config", "?key=eq.a");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, json::array({{{"key", "a"}, {"value", 3}}}));
    // The recorded target shows that both added slashes went: one left over would put a double
    // slash in front of rest.
    const auto log = cloud_.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "/rest/v1/pack_config?key=eq.a");
    EXPECT_EQ(log[0].header("apikey"), kKey);
    EXPECT_EQ(log[0].header("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(log[0].header("content-type"), "application/json");
    EXPECT_EQ(log[0].header("prefer"), std::nullopt);
}

TEST_F(SaClientTest, PatchAndTheEventUploadCarryTheirPreferences) {
    const auto c = client(cloud_.base_url());
    ASSERT_TRUE(
        c.patch("pack_config", cloud::RestQuery().eq("key", "a").str(), json{{"value", 4}}));
    // Unlike patch, rest takes the Prefer value from its caller, so the conflict columns and the
    // duplicate rule have to be passed together here.
    ASSERT_TRUE(c.rest("POST", "pack_config",
                       cloud::RestQuery().on_conflict(kEventConflictColumns).str(),
                       json{{"key", "b"}}, kEventUploadPrefer));
    const auto log = cloud_.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "PATCH");
    EXPECT_EQ(log[0].header("prefer"), "return=representation");
    EXPECT_EQ(log[1].target, "/rest/v1/pack_config?on_conflict=source_type,idempotency_key");
    EXPECT_EQ(log[1].header("prefer"), "resolution=ignore-duplicates,return=representation");
}

// The texts themselves are the packing-video client's (pv_client_test); these
// are the cases the standalone steps rely on.
TEST_F(SaClientTest, AnEmptyAnswerIsNullAndARefusalShowsItsStart) {
    const auto c = client(cloud_.base_url());
    cloud_.set_fault("GET /rest/v1/{table}", {.status = 204, .body = "", .times = 1});
    auto empty = c.get("pack_config", "");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, json(nullptr));
    // The body is 1000 characters long, and the expected error keeps the first 300 of them. Those
    // are all a, so a longer cut would still pass the a run but fail on length.
    cloud_.set_fault(
        "GET /rest/v1/{table}",
        {.status = 409, .body = std::string(700, 'a') + std::string(300, 'b'), .times = 1});
    auto refused = c.get("pack_config", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Supabase 409 Conflict: " + std::string(300, 'a'));
}

TEST_F(SaClientTest, AnEmptyKeyIsStillSentAsAnEmptyKey) {
    // The supervisor never builds such a client; the client itself sends it.
    const auto c = client(cloud_.base_url(), "");
    EXPECT_FALSE(c.unusable());
    (void)c.get("pack_config", "");
    const auto log = cloud_.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("apikey"), "");
    // Only the scheme word is compared, because the blank after it ends the header value when the
    // key is empty and HTTP parsers drop trailing blanks. A header that is absent becomes "?" and
    // fails.
    EXPECT_EQ(log[0].header("authorization").value_or("?").substr(0, 6), "Bearer");
}

TEST_F(SaClientTest, CoordinatesItMayNotUseSendNothing) {
    const std::string port = std::to_string(cloud_.port());
    struct Case {
        std::string url;
        std::string key;
        std::string why;
    };
    // The first three rows break the address rule: plain http, a user name in the authority, a
    // leading blank. The last two put line breaks in the key, which would otherwise end the header
    // line early.
    const std::vector<Case> cases = {
        {"http://data.test", kKey, "Supabase 地址无效"},
        {"https://user@127.0.0.1:" + port, kKey, "Supabase 地址无效"},
        {" https://127.0.0.1:" + port, kKey, "Supabase 地址无效"},
        {"https://127.0.0.1:" + port, std::string(kKey) + "\r\nX-Evil: 1", "Supabase 密钥非法"},
        {"https://127.0.0.1:" + port, "key\n", "Supabase 密钥非法"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.url);
        const auto c = client(tc.url, tc.key);
        EXPECT_EQ(c.unusable(), tc.why);
        auto r = c.get("pack_config", "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "HTTP 请求失败：" + tc.why);
    }
    // Checked once after the loop. Four of the five addresses name the fake server's own port, so
    // a request that slipped through could show up here.
    EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
}  // namespace plenwarth::pv_standalone

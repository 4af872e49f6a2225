// The packing-video table client against the fake cloud over HTTPS: request
// addresses and headers per operation, replies and their texts, its time
// limit, and clients that must send nothing.
#include "cloud/pv_client.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/utf8.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::cloud {
namespace {

using nlohmann::json;
using test::FakeCloud;
using test::Fault;

// The reply tests also search error texts for this key, so it has to be a string that no reply
// body contains.
constexpr const char* kKey = "pv-anon-key-51c2";

// GoogleTest builds a new fixture for each test, so a test starts with its own fake cloud, an
// empty request log and the single row below, whatever other tests wrote.
class PvClientTest : public ::testing::Test {
protected:
    PvClientTest() {
        cloud_.set_credentials({.key = kKey});
        cloud_.put_table("pack_hub_camera_status",
                         json::array({{{"hub_id", "h1"}, {"camera_id", "c1"}, {"state", "ok"}}}));
    }
    // The suffix is glued to the end of the address to try trailing slashes. create() hands back a
    // client even for input it refuses, so nothing is checked here; unusable() and the calls
    // themselves tell.
    PvClient client(std::string suffix = "",
                    std::chrono::milliseconds timeout = kPvRequestTimeout) {
        return PvClient::create(cloud_.base_url() + suffix, kKey, "org-1", timeout);
    }

    // Declared before cloud_, so the variable is set before the fake cloud is built and is still
    // set while it is torn down. ca_file() is static and needs no cloud_ yet.
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeCloud cloud_;
};

// Seven operations run against three spellings of the address, 21 requests in all, and the
// expected target is the same for the three spellings.
TEST_F(PvClientTest, AddressesAndHeadersFollowTheOperation) {
    const std::string table = "pack_hub_camera_status";
    struct Case {
        const char* why;
        std::function<std::expected<json, std::string>(const PvClient&)> call;
        const char* method;
        std::string target;
        // Without a value the request must carry no Prefer header at all; an empty one would not
        // match.
        std::optional<std::string> prefer;
    };
    const std::vector<Case> cases = {
        {"get with an empty query: nothing after the table",
         [&](auto& c) { return c.get(table, ""); }, "GET", "/rest/v1/" + table, std::nullopt},
        {"get with a query built by RestQuery",
         [&](auto& c) { return c.get(table, RestQuery().eq("hub_id", "h 1&x").str()); }, "GET",
         "/rest/v1/" + table + "?hub_id=eq.h%201%26x", std::nullopt},
        {"a leading slash of the table is dropped",
         [&](auto& c) { return c.get("//" + table, "?select=hub_id"); }, "GET",
         "/rest/v1/" + table + "?select=hub_id", std::nullopt},
        {"patch",
         [&](auto& c) {
             // The double braces make one JSON object, {"state":"x"}. The patch gives the same
             // result when repeated, which matters because the cases run once per address suffix.
             return c.patch(table, "?camera_id=eq.c1", json{{"state", "x"}});
         },
         "PATCH", "/rest/v1/" + table + "?camera_id=eq.c1", "return=representation"},
        {"insert has an empty query",
         [&](auto& c) {
             // The same row is inserted once per suffix, and each insert has to succeed or the
             // ASSERT below ends the test.
             return c.insert(table, json{{"hub_id", "h2"}, {"camera_id", "c2"}});
         },
         "POST", "/rest/v1/" + table, "return=representation"},
        {"upsert names its conflict columns",
         [&](auto& c) {
             // Names the row the constructor stored, so both conflict columns match it. The comma
             // between the column names must reach the target unescaped.
             return c.upsert(table, "hub_id,camera_id",
                             json::array({{{"hub_id", "h1"}, {"camera_id", "c1"}}}));
         },
         "POST", "/rest/v1/" + table + "?on_conflict=hub_id,camera_id",
         "resolution=merge-duplicates,return=representation"},
        {"rest with a preference of the caller's",
         [&](auto& c) {
             // No row has camera c9: a delete that matches nothing still counts as success. The
             // preference given here has to be sent as it stands, without return=representation
             // added.
             return c.rest("DELETE", table, "?camera_id=eq.c9", std::nullopt, "return=minimal");
         },
         "DELETE", "/rest/v1/" + table + "?camera_id=eq.c9", "return=minimal"},
    };
    // One slash kept from the suffix would give "//rest/v1/..." as the target, so both base_url()
    // and the logged target are compared.
    for (const char* suffix : {"", "/", "///"}) {
        const PvClient c = client(suffix);
        EXPECT_EQ(c.base_url(), cloud_.base_url());
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.why) + ", address suffix '" + suffix + "'");
            // Emptied before each call so that the log holds exactly this call's request; a second
            // entry would mean that the client sent something twice.
            cloud_.clear_requests();
            auto r = tc.call(c);
            ASSERT_TRUE(r) << r.error();
            const auto log = cloud_.requests();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].method, tc.method);
            EXPECT_EQ(log[0].target, tc.target);
            // Lower-case names in the order the client must send them. Other headers, such as
            // those the HTTP library adds, are filtered out below, but the order is kept, and a
            // header sent twice would show up twice and fail the comparison.
            std::vector<std::string> names = {"apikey", "authorization", "content-type"};
            if (tc.prefer) names.push_back("prefer");
            std::vector<std::string> sent;
            for (const auto& n : log[0].header_names())
                if (std::find(names.begin(), names.end(), n) != names.end()) sent.push_back(n);
            EXPECT_EQ(sent, names);  // in this order, Prefer only when given
            EXPECT_EQ(log[0].header("apikey"), kKey);
            EXPECT_EQ(log[0].header("authorization"), std::string("Bearer ") + kKey);
            EXPECT_EQ(log[0].header("content-type"), "application/json");
            EXPECT_EQ(log[0].header("prefer"), tc.prefer);
        }
    }
    // The upsert merged on its columns and the rows came back.
    auto rows =
        client().upsert(table, "hub_id,camera_id",
                        json::array({{{"hub_id", "h1"}, {"camera_id", "c1"}, {"state", "m"}}}));
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_TRUE(rows->is_array());
    // The loop left this row's state at "x" from the patch, and its upserts carried no state, so
    // "m" can only come from the upsert just made.
    EXPECT_EQ((*rows)[0]["state"], "m");
}

TEST_F(PvClientTest, RepliesAndTheirTexts) {
    // Each character takes three bytes in UTF-8, 3,000 in total. A cut after 300 characters keeps
    // 900 bytes, while a cut after 300 bytes would keep 100 characters, so the two can be told
    // apart.
    std::string wide;
    for (int i = 0; i < 1000; ++i) wide += "错";
    struct Case {
        const char* why;
        Fault fault;
        std::chrono::milliseconds timeout;
        // json(nullptr) is a value that is present, so the 204 and blank cases count as successes;
        // std::nullopt marks a failure.
        std::optional<json> value;  // the result, or
        // The full-width colon works as the marker for a prefix. Texts with a status use an ASCII
        // colon and are therefore compared whole, which also fixes where the body is cut.
        std::string error;          // the whole text, or its start when it ends with "："
    };
    // The short limit ends 500 ms before the delayed head would arrive (1,000 against 1,500 ms),
    // so that case must fail by time.
    const std::chrono::milliseconds full = kPvRequestTimeout, short_limit{1000};
    // In the two cut-short cases the read failure wins: the 200 is not reported as bad JSON, nor
    // the 500 as a status text.
    const std::vector<Case> cases = {
        {"204: null", {.status = 204, .body = ""}, full, json(nullptr), ""},
        {"a blank 200: null", {.status = 200, .body = "  \n\t "}, full, json(nullptr), ""},
        {"a 400 of 1,000 multi-byte characters: the first 300 whole ones",
         {.status = 400, .body = wide},
         full,
         std::nullopt,
         "Supabase 400 Bad Request: " + std::string(utf8::first_chars(wide, 300))},
        {"a 409 of 1,000 ASCII characters",
         {.status = 409, .body = std::string(1000, 'q')},
         full,
         std::nullopt,
         "Supabase 409 Conflict: " + std::string(300, 'q')},
        {"a 200 that is not JSON",
         {.status = 200, .body = "all good"},
         full,
         std::nullopt,
         "响应 JSON 解析失败："},
        {"no answer", {.drop = true}, full, std::nullopt, "HTTP 请求失败："},
        {"a head that does not come within the limit",
         {.delay = std::chrono::milliseconds(1500)},
         short_limit,
         std::nullopt,
         "HTTP 请求失败："},
        {"a body cut short",
         {.status = 200, .body = std::string(4000, '['), .truncate_body = true},
         full,
         std::nullopt,
         "读取响应失败："},
        {"a body cut short on a 500",
         {.status = 500, .body = std::string(4000, 'x'), .truncate_body = true},
         full,
         std::nullopt,
         "读取响应失败："},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        // The time limit is given when a client is made, so each case makes its own.
        const PvClient c = client("", tc.timeout);
        cloud_.set_fault("GET /rest/v1/{table}", tc.fault);
        auto r = c.get("pack_hub_camera_status", "");
        // Cleared before the checks, so that the fault of one case cannot reach the next one.
        cloud_.clear_faults();
        if (tc.value) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *tc.value);
            continue;
        }
        ASSERT_FALSE(r) << r->dump();
        if (tc.error.ends_with("："))
            EXPECT_TRUE(r.error().starts_with(tc.error)) << r.error();
        else
            EXPECT_EQ(r.error(), tc.error);
        EXPECT_EQ(r.error().find(kKey), std::string::npos);
    }
}

// The stop is requested before the call begins, so the call gets a token that is already stopped.
// The reply is 20 seconds away and the bound is 10: a call that ignored the token and waited for
// the answer would miss it.
TEST_F(PvClientTest, AStopRequestEndsAWaitingCall) {
    cloud_.set_fault("GET /rest/v1/{table}", {.delay = std::chrono::seconds(20)});
    std::stop_source stop;
    stop.request_stop();
    const auto started = std::chrono::steady_clock::now();
    auto r = client().get("pack_hub_camera_status", "", stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("HTTP 请求失败：")) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A refused address or key does not stop create(): the client exists, unusable() holds a reason,
// and its operations return one fixed text. Eight cases with four operations give 32 calls.
TEST_F(PvClientTest, AnAddressOrKeyItMayNotUseSendsNothing) {
    struct Case {
        std::string address;
        std::string key;
        std::string error;
    };
    // The user-info address carries the fake cloud's real port, so a client that accepted it could
    // reach the request log. "///" is empty once its slashes are dropped, and a leading space is
    // not trimmed away.
    const std::vector<Case> cases = {
        {"http://data.test", kKey, "HTTP 请求失败：Supabase 地址无效"},
        {"https://user@127.0.0.1:" + std::to_string(cloud_.port()), kKey,
         "HTTP 请求失败：Supabase 地址无效"},
        {"ftp://127.0.0.1", kKey, "HTTP 请求失败：Supabase 地址无效"},
        {"", kKey, "HTTP 请求失败：Supabase 地址无效"},
        {"///", kKey, "HTTP 请求失败：Supabase 地址无效"},
        {" " + cloud_.base_url(), kKey, "HTTP 请求失败：Supabase 地址无效"},
        {cloud_.base_url(), "key\r\nX-Evil: 1", "HTTP 请求失败：Supabase 密钥非法"},
        {cloud_.base_url(), "key\x7f", "HTTP 请求失败：Supabase 密钥非法"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.address);
        const PvClient c = PvClient::create(tc.address, tc.key, "org");
        EXPECT_EQ(c.unusable().has_value(), true);
        // The calls run while the list is built, and their results are then compared with the same
        // text, whatever the verb.
        for (auto r : {c.get("t", ""), c.patch("t", "", json::object()),
                       c.insert("t", json::object()), c.upsert("t", "a", json::array())}) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), tc.error);
        }
    }
    // Checked once after the loop, since the log gathers requests from all the cases.
    EXPECT_TRUE(cloud_.requests().empty());
    // The counterpart: with a good address and key there is no reason, so unusable() is not simply
    // set for every client.
    EXPECT_EQ(client().unusable(), std::nullopt);
}

}  // namespace
}  // namespace plenwarth::cloud

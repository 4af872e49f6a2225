// The binding requests against the fake cloud over HTTPS (test CA via SSL_CERT_FILE).
#include <gtest/gtest.h>

#include "bindings/reconcile.hpp"
#include "fakecloud/fake_bindings.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::FakeCloud;
using test::Fault;

// Header names the station set, in order (without those the HTTP library adds).
std::vector<std::string> own_headers(const test::FakeRequest& r) {
    // Keeping the order and everything not filtered out lets a test notice an extra or moved
    // header as well as a missing one.
    std::vector<std::string> out;
    for (auto& n : r.header_names())
        if (n != "host" && n != "accept" && n != "accept-encoding" && n != "content-length")
            out.push_back(n);
    return out;
}

// Each test gets its own cloud with two rows under the same device token: a pending one, which
// auth names, and an active one. Tests that need the second row build their own MachineAuth for
// row-2.
class MachineApiTest : public ::testing::Test {
protected:
    FakeCloud cloud;
    test::ScopedEnv ca{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    // The row id holds a space, a slash and a non-ASCII letter, so it shows where the id must be
    // percent-encoded (path and query) and where it goes out unchanged (header).
    MachineAuth auth{"dev-token", "row 1/é", "proof-1"};
    // Shorter than the 3 s delay of the time-out cases, so those end by the client's limit and not
    // by a late answer.
    MachineHttpOptions quick{.timeout = 1500ms};

    void SetUp() override {
        cloud.bindings().put_row("row 1/é", {"pending", "org-1", nullptr, "dev-token"});
        cloud.bindings().put_row("row-2", {"active", "org-1", "Desk 2", "dev-token"});
        cloud.bindings().set_snapshot_at("2025-06-01T12:00:00Z");
    }
    // Expects exactly one request since the last clear_requests(), so call it before the next one
    // is sent. It uses EXPECT because ASSERT works only in functions returning void, and hands
    // back an empty request when there is none, so that front() is not called on an empty list.
    test::FakeRequest only_request() {
        auto reqs = cloud.requests();
        EXPECT_EQ(reqs.size(), 1u);
        return reqs.empty() ? test::FakeRequest{} : reqs.front();
    }
};

TEST_F(MachineApiTest, FetchRosterSendsMachineHeadersAndReturnsTheCheckedSnapshot) {
    // The input is untidy on purpose: the slashes ending the base, the blanks around row-2 and the
    // empty id must all be gone from the request target checked below.
    auto snap = fetch_roster(cloud.base_url() + "//", auth, "hub é", {" row-2 ", "", "row 1/é"});
    ASSERT_TRUE(snap) << snap.error();
    ASSERT_EQ(snap->rows.size(), 2u);
    // Asked for second but returned first: the rows do not follow the order of the request.
    EXPECT_EQ(snap->rows[0].hub_row_id, "row 1/é");
    EXPECT_EQ(snap->rows[0].state, "pending");
    EXPECT_EQ(snap->rows[1].display_name, DisplayNameUpdate::set("Desk 2"));
    auto r = only_request();
    EXPECT_EQ(r.method, "GET");
    // The comma between ids stays literal while the slash inside an id becomes %2F. The asked
    // order is kept.
    EXPECT_EQ(r.target,
              "/api/plenwarths/roster?hub_local_id=hub%20%C3%A9&row_ids=row-2,row%201%2F%C3%A9");
    EXPECT_EQ(r.query.at("hub_local_id"), "hub é");
    EXPECT_EQ(r.header("authorization"), "Bearer dev-token");
    // The header carries the id as it is, without the percent-encoding used in the target.
    EXPECT_EQ(r.header("x-hub-row-id"), "row 1/é");
    EXPECT_EQ(r.header("x-hub-device-proof"), "proof-1");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, "");
}

TEST_F(MachineApiTest, FetchRosterFailures) {
    // Fault keys consist of method and path only; the query string of the request plays no part in
    // the match.
    const std::string key = "GET /api/plenwarths/roster";
    std::string long_body(300, 'x');
    // A case fills one of the two error fields. The prefix form is for messages that end in text
    // from the HTTP or JSON library, which the test does not pin down.
    struct Case {
        const char* name;
        Fault fault;
        std::string error_prefix;
        std::string error_exact;  // when set
        int times = 1;            // requests the fault answers
        std::size_t requests = 1;
    };
    std::vector<Case> cases = {
        {"403 is an authorisation refusal", Fault{.status = 403, .body = "nope"}, "",
         "AUTH: roster 被拒 403 Forbidden"},
        {"401 too", Fault{.status = 401}, "", "AUTH: roster 被拒 401 Unauthorized"},
        {"500 quotes 200 characters", Fault{.status = 500, .body = long_body}, "",
         "roster 被拒 500 Internal Server Error: " + std::string(200, 'x')},
        {"404 is final and quoted", Fault{.status = 404, .body = "missing"}, "",
         "roster 被拒 404 Not Found: missing"},
        {"non-JSON body", Fault{.body = "<html>oops</html>"}, "roster JSON 解析失败: ", ""},
        // Sent on the connection the case before left open, a dropped read
        // goes out once more on a new connection (only reads are sent again);
        // both are dropped.
        {"dropped connection", Fault{.drop = true}, "roster 请求失败: ", "", 2, 2},
        {"time-out before the head", Fault{.delay = 3s}, "roster 请求失败: ", ""},
        {"body cut short", Fault{.truncate_body = true}, "roster 响应读取失败: ", ""},
        {"count that does not match",
         Fault{.body = R"({"rows":[],"count":1,"snapshot_at":"2025-06-01T12:00:00Z"})"}, "",
         "roster 行数断言失败：count=1 实收 0 行"},
    };
    for (const auto& c : cases) {
        cloud.clear_requests();
        Fault f = c.fault;
        // Limits the fault to the requests this case expects. The dropped read needs 2: with 1,
        // the repeat on a new connection would get a normal answer and the call would succeed.
        f.times = c.times;
        cloud.set_fault(key, f);
        auto snap = fetch_roster(cloud.base_url(), auth, "hub", {}, quick);
        ASSERT_FALSE(snap) << c.name;
        if (!c.error_exact.empty())
            EXPECT_EQ(snap.error(), c.error_exact) << c.name;
        else
            EXPECT_TRUE(snap.error().starts_with(c.error_prefix)) << c.name << ": " << snap.error();
        // Guards against new retries: a refusal, a time-out or a bad body must cost exactly one
        // request, and only the dropped read costs two.
        EXPECT_EQ(cloud.requests().size(), c.requests) << c.name << ": nothing else is retried";
    }
}

TEST_F(MachineApiTest, NothingIsSentWithABadHeaderOrAnUntrustedBase) {
    // A line feed in the proof would end the header early, so the call is refused with its own
    // message before anything is sent.
    auto bad = fetch_roster(cloud.base_url(), {"t", "r", "line\nfeed"}, "hub", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "设备自证头非法");
    // The error has the same form as a transport failure, with the action's name in front.
    auto http_remote = post_device_action("http://wms.example", auth, "activate");
    ASSERT_FALSE(http_remote);
    EXPECT_TRUE(http_remote.error().starts_with("activate 请求失败: ")) << http_remote.error();
    // The host behind the user part is the fake cloud itself, so a request sent in spite of it
    // would show up in the list checked below.
    auto userinfo =
        fetch_roster("https://evil@127.0.0.1:" + std::to_string(cloud.port()), auth, "hub", {});
    ASSERT_FALSE(userinfo);
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(MachineApiTest, UntrustedCertificateIsATransportFailure) {
    // Overrides the fixture's CA file for this scope. Without it the cloud's certificate has no
    // known issuer, and the failed handshake must be reported with the same prefix as a dropped
    // connection.
    test::ScopedEnv no_ca("SSL_CERT_FILE", "/nonexistent-ca.pem");
    auto snap = fetch_roster(cloud.base_url(), auth, "hub", {}, quick);
    ASSERT_FALSE(snap);
    EXPECT_TRUE(snap.error().starts_with("roster 请求失败: ")) << snap.error();
}

// Follows one row through its life: pending, active after activate, revoked after unbind, gone
// after revoke-ack. The steps build on each other and cannot be reordered. row-2 then shows that
// detach-ack removes a row that is still active.
TEST_F(MachineApiTest, DeviceActionsMoveTheCloudRow) {
    ASSERT_TRUE(post_device_action(cloud.base_url() + "/", auth, "activate"));  // 204, no body
    EXPECT_EQ(cloud.bindings().row("row 1/é")->state, "active");
    auto r = only_request();
    EXPECT_EQ(r.method, "POST");
    // The slash in the id has to be encoded, otherwise the id would spread over two path segments
    // and the route would not match.
    EXPECT_EQ(r.target, "/api/plenwarths/row%201%2F%C3%A9/activate");
    EXPECT_EQ(own_headers(r), (std::vector<std::string>{"authorization", "x-hub-row-id",
                                                        "x-hub-device-proof", "content-type"}));
    EXPECT_EQ(r.header("x-hub-row-id"), "row 1/é");
    // An action without a body of its own sends an empty JSON object, in line with its content
    // type.
    EXPECT_EQ(r.body, "{}");

    cloud.clear_requests();
    ASSERT_TRUE(
        post_device_action_with_body(cloud.base_url(), auth, "unbind", {{"reason", "operator"}}));
    EXPECT_EQ(cloud.bindings().row("row 1/é")->state, "revoked");
    // Has to be read before the next post, because only_request() accepts a single recorded
    // request.
    EXPECT_EQ(only_request().json(), (json{{"reason", "operator"}}));
    ASSERT_TRUE(post_device_action(cloud.base_url(), auth, "revoke-ack"));
    EXPECT_FALSE(cloud.bindings().row("row 1/é"));
    MachineAuth second{"dev-token", "row-2", "p"};
    ASSERT_TRUE(post_device_action(cloud.base_url(), second, "detach-ack"));
    EXPECT_FALSE(cloud.bindings().row("row-2"));
}

TEST_F(MachineApiTest, DeviceActionRefusals) {
    // The key is a route pattern, so one fault covers whichever row and action a case uses.
    const std::string key = "POST /api/plenwarths/{id}/{action}";
    struct Case {
        const char* name;
        MachineAuth who;
        // Without a fault the cloud decides by itself, from the token and the row id.
        std::optional<Fault> fault;
        std::string error;
        bool prefix_only = false;
    };
    // 401 and 403 give the AUTH: form without the body; other refusals quote it after the status.
    // When the body cannot be read to its end the excerpt is empty, so the message stops after the
    // colon and blank.
    std::vector<Case> cases = {
        {"wrong token is refused by the cloud",
         {"other", "row-2", "p"},
         std::nullopt,
         "AUTH: activate 被拒 403 Forbidden"},
        {"401 never quotes the body",
         {"dev-token", "row-2", "p"},
         Fault{.status = 401, .body = "secret detail"},
         "AUTH: activate 被拒 401 Unauthorized"},
        {"unknown row quotes the body",
         {"dev-token", "nope", "p"},
         std::nullopt,
         R"(activate 被拒 404 Not Found: {"error":"binding not found"})"},
        {"429 is a refusal too",
         {"dev-token", "row-2", "p"},
         Fault{.status = 429, .body = "slow down"},
         "activate 被拒 429 Too Many Requests: slow down"},
        {"refusal whose body is cut short has an empty excerpt",
         {"dev-token", "row-2", "p"},
         Fault{.status = 502, .body = "bad gateway text", .truncate_body = true},
         "activate 被拒 502 Bad Gateway: "},
        {"dropped", {"dev-token", "row-2", "p"}, Fault{.drop = true}, "activate 请求失败: ", true},
        {"time-out", {"dev-token", "row-2", "p"}, Fault{.delay = 3s}, "activate 请求失败: ", true},
    };
    for (const auto& c : cases) {
        cloud.clear_faults();
        if (c.fault) {
            Fault f = *c.fault;
            // One use is enough even for the dropped case, because a POST is not sent again. A
            // repeat would reach the cloud with valid credentials and turn the expected failure
            // into a success.
            f.times = 1;
            cloud.set_fault(key, f);
        }
        auto r = post_device_action(cloud.base_url(), c.who, "activate", quick);
        ASSERT_FALSE(r) << c.name;
        if (c.prefix_only)
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
        else
            EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // A success head whose body never completes is still a success.
    cloud.set_fault(key, Fault{.status = 200,
                               .body = "{\"ok\":true,\"pad\":\"xxxxxxxx\"}",
                               .truncate_body = true,
                               .times = 1});
    EXPECT_TRUE(
        post_device_action(cloud.base_url(), {"dev-token", "row-2", "p"}, "activate", quick));
    // An empty token sends no authorization header and is still sent.
    cloud.clear_requests();
    // The refusal comes from the cloud, which knows row-2 by its token; the client itself does not
    // hold the request back.
    auto anon = post_device_action(cloud.base_url(), {"", "row-2", "p"}, "activate", quick);
    EXPECT_FALSE(anon);
    EXPECT_FALSE(only_request().header("authorization"));
}

TEST_F(MachineApiTest, ClaimAndEnrolPosts) {
    // Only the first delivery has an organisation and a device token. The second has nothing but
    // its id, and the parsed answer below must contain just one entry.
    cloud.bindings().add_delivery(
        {{"bindingId", "b1"}, {"organizationId", "o1"}, {"deviceToken", "t1"}, {"orgName", "Org"}});
    cloud.bindings().add_delivery({{"bindingId", "b2"}});
    // An empty token means no authorization header, and this call also sends no row id or proof,
    // which leaves content-type as the only header of its own.
    auto answer = post_machine_json(cloud.base_url() + "/", "api/plenwarths/claim", "",
                                    {{"hub_local_id", "h"}});
    ASSERT_TRUE(answer) << answer.error();
    auto r = only_request();
    EXPECT_EQ(r.target, "/api/plenwarths/claim");
    EXPECT_EQ(own_headers(r), (std::vector<std::string>{"content-type"}));
    EXPECT_EQ(r.json(), (json{{"hub_local_id", "h"}}));
    auto deliveries = parse_claim_response(*answer);
    ASSERT_TRUE(deliveries);
    ASSERT_EQ(deliveries->size(), 1u);
    EXPECT_EQ((*deliveries)[0].org_name, "Org");

    cloud.clear_requests();
    ASSERT_TRUE(post_machine_json(cloud.base_url(), "api/plenwarths/enroll", "tok",
                                  {{"pairing_code", "234567"}}));
    EXPECT_EQ(only_request().header("authorization"), "Bearer tok");
    EXPECT_EQ(cloud.bindings().enrollments().back(), (json{{"pairing_code", "234567"}}));

    const std::string key = "POST /api/plenwarths/claim";
    struct Case {
        const char* name;
        Fault fault;
        std::optional<std::string> error;  // nothing: the answer is null
        bool prefix_only = false;
    };
    // A success with an empty or blank body counts as JSON null here, while rename below treats an
    // empty body as a parse failure. 403 is reported like other refusals, with its body and
    // without the AUTH: prefix.
    std::vector<Case> cases = {
        {"empty body is null", Fault{.status = 200, .body = ""}, std::nullopt},
        {"blank body is null", Fault{.status = 200, .body = " \n\t "}, std::nullopt},
        {"403 has no separate form", Fault{.status = 403, .body = "no"},
         "api/plenwarths/claim 被拒 403 Forbidden: no"},
        {"not JSON", Fault{.body = "<html>"}, "api/plenwarths/claim 响应解析失败: ", true},
        {"dropped", Fault{.drop = true}, "api/plenwarths/claim 请求失败: ", true},
        {"body cut short", Fault{.truncate_body = true},
         "api/plenwarths/claim 响应读取失败: ", true},
    };
    for (const auto& c : cases) {
        Fault f = c.fault;
        f.times = 1;
        cloud.set_fault(key, f);
        auto a =
            post_machine_json(cloud.base_url(), "api/plenwarths/claim", "", json::object(), quick);
        // No expected error means the call must succeed and yield null, which is different from a
        // failed call.
        if (!c.error) {
            ASSERT_TRUE(a) << c.name << ": " << a.error();
            EXPECT_TRUE(a->is_null()) << c.name;
        } else {
            ASSERT_FALSE(a) << c.name;
            if (c.prefix_only)
                EXPECT_TRUE(a.error().starts_with(*c.error)) << c.name << ": " << a.error();
            else
                EXPECT_EQ(a.error(), *c.error) << c.name;
        }
    }
}

TEST_F(MachineApiTest, Rename) {
    MachineAuth two{"dev-token", "row-2", "p"};
    auto ok = rename_hub_display_name(cloud.base_url(), two, "新名字");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["display_name"], "新名字");
    auto r = only_request();
    EXPECT_EQ(r.method, "PATCH");
    EXPECT_EQ(r.target, "/api/wms/plenwarths/row-2");
    EXPECT_EQ(r.json(), (json{{"display_name", "新名字"}}));
    EXPECT_EQ(cloud.bindings().row("row-2")->display_name, "新名字");
    // No name is sent as null and clears the stored name. The request checks above must come
    // first, since this call adds a second request.
    ASSERT_TRUE(rename_hub_display_name(cloud.base_url(), two, std::nullopt));
    EXPECT_TRUE(cloud.bindings().row("row-2")->display_name.is_null());

    const std::string key = "PATCH /api/wms/plenwarths/{id}";
    struct Case {
        const char* name;
        Fault fault;
        std::string error;
        bool prefix_only = false;
    };
    std::string html(250, 'h');
    // The text is picked in order: error as a string, then error.message, then the top-level
    // message, then the first 200 characters of the body. In the 409 case both are present and
    // error wins over "x"; in the 403 case error is the number 5 and is passed over.
    std::vector<Case> cases = {
        {"error text", Fault{.status = 409, .body = R"({"error":"名称重复","message":"x"})"},
         "改名被拒 409 Conflict: 名称重复"},
        {"error object message",
         Fault{.status = 404, .body = R"({"error":{"message":"hub not found"}})"},
         "改名被拒 404 Not Found: hub not found"},
        {"top-level message", Fault{.status = 403, .body = R"({"error":5,"message":"forbidden"})"},
         "改名被拒 403 Forbidden: forbidden"},
        {"not JSON quotes 200 characters", Fault{.status = 500, .body = html},
         "改名被拒 500 Internal Server Error: " + std::string(200, 'h')},
        {"empty success body", Fault{.status = 200, .body = ""}, "改名响应解析失败: ", true},
        {"unreachable", Fault{.drop = true}, "改名请求失败（网络不可达，本地未改动）: ", true},
        {"time-out", Fault{.delay = 3s}, "改名请求失败（网络不可达，本地未改动）: ", true},
    };
    for (const auto& c : cases) {
        Fault f = c.fault;
        // The fault answers once only, so the dropped case also shows that a PATCH is not
        // repeated: a second attempt would succeed.
        f.times = 1;
        cloud.set_fault(key, f);
        auto a = rename_hub_display_name(cloud.base_url(), two, "x", quick);
        ASSERT_FALSE(a) << c.name;
        if (c.prefix_only)
            EXPECT_TRUE(a.error().starts_with(c.error)) << c.name << ": " << a.error();
        else
            EXPECT_EQ(a.error(), c.error) << c.name;
    }
}

TEST(MachineApiPlainHttp, ServesTheSameRoutesWithoutTls) {
    FakeCloud cloud(FakeCloud::Options{.tls = false});
    // The row has no organisation, no name and an empty token. The request still carries "t", and
    // the row is returned all the same.
    cloud.bindings().put_row("r", {"active", std::nullopt, nullptr, ""});
    auto snap = fetch_roster(cloud.base_url(), {"t", "r", "p"}, "hub", {"r"});
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->rows.size(), 1u);
    // A missing header becomes an empty string, so it shows up as a plain mismatch.
    EXPECT_EQ(cloud.requests().front().header("authorization").value_or(""), "Bearer t");
}

}  // namespace
}  // namespace plenwarth

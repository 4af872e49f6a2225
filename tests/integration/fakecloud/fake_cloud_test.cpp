// The fake cloud's own machinery: routing, the request log and the fault table.
#include "fakecloud/fake_cloud.hpp"

#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "fakecloud/fake_bindings.hpp"
#include "fakecloud/fake_diag.hpp"
#include "fakecloud/fake_wes.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using test::FakeCloud;
using test::FakeRequest;
using test::FakeResponse;
using test::Fault;
using test::RouteParams;

// The handler echoes what the router captured, so comparing the reply checks the decoding and the
// request log is checked separately.
TEST(FakeCloud, RoutesCaptureDecodedSegmentsAndLogEveryRequest) {
    FakeCloud cloud;
    // The later tests switch TLS off and this one does not, so the client has to trust the fake's
    // own authority. The variable is set before the client exists and lasts until the test ends.
    test::ScopedEnv ca("SSL_CERT_FILE", FakeCloud::ca_file().string());
    // The `at` calls throw when a capture or the query parameter is absent, so a 201 also shows
    // that all three were present.
    cloud.route("PUT", "/things/{id}/{part}", [](const FakeRequest& r, const RouteParams& p) {
        return FakeResponse::json(
            201, {{"id", p.at("id")}, {"part", p.at("part")}, {"q", r.query.at("q")}});
    });
    HttpClient client;
    HttpRequest req;
    req.method = "PUT";
    // The path must be split before it is decoded. `a%2Fb%20c` is one segment and becomes `a/b c`;
    // decoded first, its slash would add a segment and the two-capture pattern would no longer
    // fit. `%C3%A9` is the UTF-8 form of é.
    req.url = cloud.base_url() + "/things/a%2Fb%20c/x?q=%C3%A9";
    req.headers = {{"X-Custom", "1"}};
    req.body = "payload";
    auto resp = client.send(req);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 201);
    // Comparing parsed values leaves key order and spacing in the reply out of the test.
    EXPECT_EQ(nlohmann::json::parse(resp->body),
              (nlohmann::json{{"id", "a/b c"}, {"part", "x"}, {"q", "é"}}));
    auto log = cloud.requests();
    // Stops the test here on an empty log, because the next checks index its first entry.
    ASSERT_EQ(log.size(), 1u);
    // The log keeps the registered pattern as the route and the target exactly as sent, still
    // percent-encoded. The fault table is keyed by the same method and pattern form.
    EXPECT_EQ(log[0].route, "PUT /things/{id}/{part}");
    EXPECT_EQ(log[0].target, "/things/a%2Fb%20c/x?q=%C3%A9");
    EXPECT_EQ(log[0].header("x-custom"), "1");
    EXPECT_EQ(log[0].body, "payload");

    // The request is reused, so this is still a PUT with the same body. No route matches it, yet
    // it is logged as the second entry.
    req.url = cloud.base_url() + "/nowhere";
    EXPECT_EQ(client.send(req)->status, 404);
    EXPECT_EQ(cloud.requests().size(), 2u);
}

TEST(FakeCloud, FaultsApplyToTheirRouteForTheirCount) {
    FakeCloud cloud(FakeCloud::Options{.tls = false});
    cloud.put_object("/o", "object", "text/plain");
    // With `times = 2` the first two sends get the 503 and the third reaches the stored object
    // again, with no call to clear the fault.
    cloud.set_fault("GET /o", Fault{.status = 503, .body = "busy", .times = 2});
    HttpClient client;
    HttpRequest req;
    req.url = cloud.base_url() + "/o";
    req.timeout = 1s;
    EXPECT_EQ(client.send(req)->status, 503);
    EXPECT_EQ(client.send(req)->body, "busy");
    EXPECT_EQ(client.send(req)->body, "object");
    // No count is given here, so the fault holds for both sends below until `clear_faults`. A
    // dropped request has no response, hence the false result instead of a status.
    cloud.set_fault("GET /o", Fault{.drop = true});
    EXPECT_FALSE(client.send(req));
    EXPECT_FALSE(client.send(req));
    cloud.clear_faults();
    // The seventh logged request: three were answered before the drop, the two dropped sends
    // arrived three times, and this is the last.
    EXPECT_EQ(client.send(req)->body, "object");
    // Dropped requests are logged too. The client keeps its connection between
    // requests, and a request whose kept connection closes before any answer is
    // sent once more on a fresh one (the server may have closed an idle
    // connection); so the first dropped request arrives twice.
    EXPECT_EQ(cloud.requests().size(), 7u);
}

TEST(FakeCloud, RefusesWhatTheServiceRefuses) {
    FakeCloud cloud(FakeCloud::Options{.tls = false});
    cloud.set_credentials({.key = "k"});
    // The schema is what makes a misspelling visible: an unknown column gets 400 and an unlisted
    // table 404, where a lenient fake could return an empty list and hide the typo.
    cloud.set_table_schema("devices", {"id", "name"});
    cloud.put_table("devices", nlohmann::json::array({{{"id", "d1"}, {"name", "a"}}}));
    cloud.bindings().put_row("row-1", {"active", "org-1", nullptr, "", ""});
    // Both helpers are built on the same cloud and stay in scope through the loop; `diag` is asked
    // at the end what it accepted.
    test::FakeDiag diag(cloud, {.key = "k", .device_proof = "proof"});
    test::FakeWes wes(cloud);
    const HttpHeaders data{{"apikey", "k"}, {"Authorization", "Bearer k"}};
    const HttpHeaders bearer{{"Authorization", "Bearer k"}};
    // Both row headers are sent because the endpoints differ in which one they need: the rename is
    // refused without `x-hub-row-id`, the warehouse event without `x-hub-id`.
    const HttpHeaders binding{{"Authorization", "Bearer k"},
                              {"x-hub-id", "row-1"},
                              {"x-hub-row-id", "row-1"},
                              {"x-hub-device-proof", "proof"}};
    // The accepted body, with one event and one rollup; the adjacent literals join into a single
    // JSON text.
    const std::string upload =
        R"({"organization_id":"o","hub_local_id":"h","hub_version":"1","brand":"b","os":"linux",)"
        R"("events":[{"deviceSeq":1,"occurredAt":"t","level":"error","step":"s","message":"m"}],)"
        R"("rollups":[{"kind":"daily_rollup","date":"2026-12-17","device_id":"p","ok":1,"failed":0}]})";
    struct Case {
        const char* why;
        const char* method;
        std::string target;
        HttpHeaders headers;
        std::string body;
        long status;
    };
    // The cases run in order against one cloud, so what an earlier one writes is there for later
    // ones. For the action and warehouse routes a missing bearer gives 401, while a missing hub
    // header or proof gives 400.
    const std::vector<Case> cases{
        {"known columns", "GET", "/rest/v1/devices?name=eq.a&select=id,name&order=id.asc", data, "",
         200},
        {"a misspelt filter column", "GET", "/rest/v1/devices?nmae=eq.a", data, "", 400},
        {"a misspelt column in an or group", "GET", "/rest/v1/devices?or=(nmae.eq.a,id.eq.d1)",
         data, "", 400},
        {"a misspelt select column", "GET", "/rest/v1/devices?select=id,nmae", data, "", 400},
        {"a misspelt order column", "GET", "/rest/v1/devices?order=nmae.desc", data, "", 400},
        {"a misspelt column in a write's filter", "PATCH", "/rest/v1/devices?nmae=eq.a", data,
         R"({"name":"b"})", 400},
        {"a misspelt table", "GET", "/rest/v1/devcies", data, "", 404},
        {"an insert into a misspelt table", "POST", "/rest/v1/devcies", data, R"({"id":"x"})", 404},
        {"an insert into a known table", "POST", "/rest/v1/devices", data,
         R"({"id":"x","name":"b"})", 201},
        // An empty client key sends no bearer to claim and enrol.
        {"a claim without a bearer", "POST", "/api/plenwarths/claim", {}, "{}", 200},
        {"a claim with it", "POST", "/api/plenwarths/claim", bearer, "{}", 200},
        {"an enrolment without a bearer", "POST", "/api/plenwarths/enroll", {}, "{}", 200},
        {"a roster without the hub headers", "GET", "/api/plenwarths/roster", bearer, "", 400},
        {"a roster with them", "GET", "/api/plenwarths/roster", binding, "", 200},
        {"an action without its bearer",
         "POST",
         "/api/plenwarths/row-1/activate",
         {{"x-hub-row-id", "row-1"}, {"x-hub-device-proof", "proof"}},
         "{}",
         401},
        {"an action without the device proof",
         "POST",
         "/api/plenwarths/row-1/activate",
         {{"Authorization", "Bearer k"}, {"x-hub-row-id", "row-1"}},
         "{}",
         400},
        {"an action with them all", "POST", "/api/plenwarths/row-1/activate", binding, "{}", 204},
        {"a rename without the row header",
         "PATCH",
         "/api/wms/plenwarths/row-1",
         {{"Authorization", "Bearer k"}, {"x-hub-device-proof", "proof"}},
         R"({"display_name":"x"})",
         400},
        {"a warehouse event without the hub header", "POST", "/api/wms/wes/hub-device-events",
         bearer, "{}", 400},
        {"a warehouse event without its bearer",
         "POST",
         "/api/wms/wes/hub-device-events",
         {{"x-hub-id", "row-1"}},
         "{}",
         401},
        {"a diagnostic upload", "POST", "/api/devices/diag-events", binding, upload, 200},
        {"a diagnostic upload that is no object", "POST", "/api/devices/diag-events", binding, "[]",
         400},
        {"an event without its number", "POST", "/api/devices/diag-events", binding,
         R"({"organization_id":"o","hub_local_id":"h","hub_version":"1","brand":"b","os":"l",)"
         R"("events":[{"occurredAt":"t","level":"e","step":"s","message":"m"}],"rollups":[]})",
         400},
        {"a rollup without its date", "POST", "/api/devices/diag-events", binding,
         R"({"organization_id":"o","hub_local_id":"h","hub_version":"1","brand":"b","os":"l",)"
         R"("events":[],"rollups":[{"device_id":"p","ok":1,"failed":0}]})",
         400},
    };
    HttpClient client;
    for (const auto& c : cases) {
        // A new request for each case keeps headers and body from carrying over into the next,
        // which matters where a missing header is the point.
        HttpRequest req;
        req.method = c.method;
        req.url = cloud.base_url() + c.target;
        req.headers = c.headers;
        req.body = c.body;
        auto resp = client.send(req);
        // A transport failure ends the whole test, since there would be no response to read below.
        ASSERT_TRUE(resp) << c.why << ": " << resp.error().message;
        EXPECT_EQ(resp->status, c.status) << c.why << ": " << resp->body;
    }
    // Four diagnostic uploads were posted and three got 400, so just the well-formed one may be
    // stored.
    EXPECT_EQ(diag.uploads().size(), 1U) << "a refused upload is not taken";
}

}  // namespace
}  // namespace plenwarth

// The fake cloud's own machinery: routing, the request log and the fault table.
#include "fakecloud/fake_cloud.hpp"

#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "support/sandbox.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using test::FakeCloud;
using test::FakeRequest;
using test::FakeResponse;
using test::Fault;
using test::RouteParams;

TEST(FakeCloud, RoutesCaptureDecodedSegmentsAndLogEveryRequest) {
    FakeCloud cloud;
    test::ScopedEnv ca("SSL_CERT_FILE", FakeCloud::ca_file().string());
    cloud.route("PUT", "/things/{id}/{part}", [](const FakeRequest& r, const RouteParams& p) {
        return FakeResponse::json(
            201, {{"id", p.at("id")}, {"part", p.at("part")}, {"q", r.query.at("q")}});
    });
    HttpClient client;
    HttpRequest req;
    req.method = "PUT";
    req.url = cloud.base_url() + "/things/a%2Fb%20c/x?q=%C3%A9";
    req.headers = {{"X-Custom", "1"}};
    req.body = "payload";
    auto resp = client.send(req);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(nlohmann::json::parse(resp->body),
              (nlohmann::json{{"id", "a/b c"}, {"part", "x"}, {"q", "é"}}));
    auto log = cloud.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].route, "PUT /things/{id}/{part}");
    EXPECT_EQ(log[0].target, "/things/a%2Fb%20c/x?q=%C3%A9");
    EXPECT_EQ(log[0].header("x-custom"), "1");
    EXPECT_EQ(log[0].body, "payload");

    req.url = cloud.base_url() + "/nowhere";
    EXPECT_EQ(client.send(req)->status, 404);
    EXPECT_EQ(cloud.requests().size(), 2u);
}

TEST(FakeCloud, FaultsApplyToTheirRouteForTheirCount) {
    FakeCloud cloud(FakeCloud::Options{.tls = false});
    cloud.put_object("/o", "object", "text/plain");
    cloud.set_fault("GET /o", Fault{.status = 503, .body = "busy", .times = 2});
    HttpClient client;
    HttpRequest req;
    req.url = cloud.base_url() + "/o";
    req.timeout = 1s;
    EXPECT_EQ(client.send(req)->status, 503);
    EXPECT_EQ(client.send(req)->body, "busy");
    EXPECT_EQ(client.send(req)->body, "object");
    cloud.set_fault("GET /o", Fault{.drop = true});
    EXPECT_FALSE(client.send(req));
    EXPECT_FALSE(client.send(req));
    cloud.clear_faults();
    EXPECT_EQ(client.send(req)->body, "object");
    // Dropped requests are logged too. The client keeps its connection between
    // requests, and a request whose kept connection closes before any answer is
    // sent once more on a fresh one (the server may have closed an idle
    // connection); so the first dropped request arrives twice.
    EXPECT_EQ(cloud.requests().size(), 7u);
}

}  // namespace
}  // namespace plenwarth

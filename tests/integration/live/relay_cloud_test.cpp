// What the relay loop reads of the cloud, against the fake cloud's tables:
// the always-on camera set from the packing cameras or, when that read fails,
// from the platform configuration; and the strict session list the keeper asks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "cloud/sb_client.hpp"
#include "cloudsync/live_relay/housekeeping.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_live_sessions.hpp"
#include "live/live_gateway/always_on.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace plenwarth::cloud::live_relay {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;
using test::FakeCloud;
using test::FakeLiveSessions;

constexpr const char* kKey = "anon-key";

class RelayCloud : public ::testing::Test {
protected:
    RelayCloud() {
        cloud_.set_data_service_key(kKey);
        live_gateway::reset_gateway_for_tests();
    }
    ~RelayCloud() override { live_gateway::reset_gateway_for_tests(); }
    SbClient sb() { return SbClient::make(cloud_.base_url(), kKey, "org-1").value(); }
    FakeCloud cloud_;
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeLiveSessions live_{cloud_};
};

TEST_F(RelayCloud, AlwaysOnSetFromPackCamerasElseThePlatformValue) {
    live_.put_pack_cameras(json::array({{{"id", "cam-a"}, {"always_on", true}},
                                        {{"id", "cam-b"}, {"always_on", false}},
                                        {{"id", 7}, {"always_on", true}}}));
    live_.set_platform_config("vision_live.always_on_cameras", "[\"cam-z\"]");
    EXPECT_EQ(read_always_on_cameras(sb()), Ids{"cam-a"});

    live_.put_pack_cameras(json::array());
    EXPECT_EQ(read_always_on_cameras(sb()), Ids{}) << "an empty answer is a list";

    cloud_.set_fault("GET /rest/v1/pack_cameras", test::Fault{.status = 500, .times = 100});
    EXPECT_EQ(read_always_on_cameras(sb()), Ids{"cam-z"});
    live_.set_platform_config("vision_live.always_on_cameras", json::array({" cam-1 ", 3}));
    EXPECT_EQ(read_always_on_cameras(sb()), Ids{"cam-1"});

    // A camera that leaves the set loses its drive, with one line.
    live_gateway::cache_always_on_drive("cam-9", {"s-9", "https://r", "t", std::nullopt, 0});
    test::LogCapture log;
    refresh_always_on_cameras(sb());
    EXPECT_TRUE(live_gateway::always_on_contains("cam-1"));
    EXPECT_FALSE(live_gateway::always_on_drive("cam-9"));
    EXPECT_EQ(log.count("live: 相机 cam-9 已移出常开集，摘除驱动账（会话 s-9 不再保持/重驱）"), 1u);

    cloud_.set_fault("GET /rest/v1/platform_config", test::Fault{.status = 500, .times = 100});
    EXPECT_EQ(read_always_on_cameras(sb()), std::nullopt) << "neither source: no list";
}

TEST_F(RelayCloud, TheSessionListAnswersOnlyTheAskedIds) {
    live_.put_sessions(
        {json{{"id", "s1"}, {"status", "active"}}, json{{"id", "s2"}, {"status", "ended"}}});
    auto post = [&](std::string body) {
        HttpRequest req;
        req.method = "POST";
        req.url = cloud_.base_url() + FakeLiveSessions::kListPath;
        req.headers = {{"Authorization", "Bearer k"},
                       {"x-hub-id", "row-1"},
                       {"Content-Type", "application/json"}};
        req.body = std::move(body);
        return HttpClient().send(req).value();
    };
    auto r = post(R"({"ids":["s2","s9"]})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["sessions"], json::array({{{"id", "s2"}, {"status", "ended"}}}));
    EXPECT_EQ(post("{}").status, 400);
    EXPECT_EQ(post(R"({"ids":[1]})").status, 400);
    EXPECT_EQ(live_.list_requests(), (std::vector<Ids>{{"s2", "s9"}}));
}

}  // namespace
}  // namespace plenwarth::cloud::live_relay

// The recorder discovery job end to end, inside the test namespaces
// (tests/support/netns/run_in_netns.sh): the ONVIF stand-in on 8000 and a
// plain web page on 80 of device A, nothing on 2020, the RTSP stand-in on
// 8554, the real ffprobe, and a scripted store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/task_group.hpp"
#include "camera/vision_discovery/nvr_job.hpp"
#include "support/core/stand_in.hpp"
#include "support/core/temp_dir.hpp"
#include "support/netns/netns.hpp"
#include "support/video/scripted_discovery_store.hpp"

namespace plenwarth::vision_discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
namespace netns = test::netns;

const RtspCredentials kLogin{"admin", "pw"};

json profile(std::string token, std::string source, int w, int h, std::string uri) {
    return {{"token", token}, {"name", token},          {"encoding", "H264"}, {"width", w},
            {"height", h},    {"source_token", source}, {"uri", uri}};
}

// Four channels: main and sub streams, one stream for both, a stream with a
// login of its own, and a stream on a public address.
json recorder_profiles() {
    const std::string rtsp = fmt::format("rtsp://{}:8554", netns::kDeviceA);
    // P1m and P1s share VideoSource_1 and come out as one channel with /ch1 as main and /ch2 as
    // sub, so five profiles make four channels. P2 names /ch1 again under another source, so that
    // address belongs to two channels.
    return json::array({profile("P1m", "VideoSource_1", 640, 360, rtsp + "/ch1"),
                        profile("P1s", "VideoSource_1", 320, 180, rtsp + "/ch2"),
                        profile("P2", "VideoSource_2", 640, 360, rtsp + "/ch1"),
                        profile("P3", "VideoSource_3", 320, 180, rtsp + "/own"),
                        profile("P4", "VideoSource_4", 1280, 720, "rtsp://8.8.8.8:554/live")});
}

std::vector<std::string> onvif_device(const fs::path& fixture, int port,
                                      std::vector<std::string> faults = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (test::support_dir() / "video/onvif_device.py").string(),
                                     netns::kDeviceA, std::to_string(port), fixture.string()};
    for (auto& f : faults) {
        argv.push_back("--fault");
        argv.push_back(std::move(f));
    }
    return netns::in_device('A', std::move(argv));
}

// The real prober, counting the streams it was asked for.
class CountingProber final : public StreamProber {
public:
    // The URL is noted before the real probe runs, so a stream whose probe fails still counts, as
    // /own does below.
    ProbeOutcome probe(const std::string& url, std::chrono::milliseconds limit,
                       std::stop_token stop) const override {
        {
            // The lock covers the note alone. Held across the real probe, it would make channels
            // that are probed at once wait for each other.
            std::lock_guard lock(mutex_);
            urls_.push_back(url);
        }
        return real_.probe(url, limit, stop);
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }

private:
    FfprobeProber real_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> urls_;
};

class RecorderNs : public ::testing::Test {
protected:
    void SetUp() override {
        PLENWARTH_REQUIRE_NETNS();
        if (!fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "no ffprobe";
        test::write_all(fixture, json{{"user", kLogin.username},
                                      {"password", kLogin.password},
                                      {"device", {{"manufacturer", "Acme"}, {"model", "NVR-4"}}},
                                      {"profiles", recorder_profiles()}}
                                     .dump());
        onvif.emplace(onvif_device(fixture, 8000));
        plain.emplace(onvif_device(fixture, 80, {"plain"}));
        ASSERT_TRUE(onvif->ok()) << onvif->error();
        ASSERT_TRUE(plain->ok()) << plain->error();
    }
    void TearDown() override { EXPECT_TRUE(discovery_tasks().wait_idle(20s)); }

    test::TempDir dir;
    fs::path fixture = dir.path() / "recorder.json";
    std::optional<test::StandIn> onvif, plain;
    test::ScopedEnv tool{"TREVOLAN_FFMPEG", "/usr/bin/ffmpeg"};
};

TEST_F(RecorderNs, EnumeratorPassesOverThePlainPageAndTheClosedPort) {
    const std::vector addrs = {boost::asio::ip::make_address(netns::kDeviceA)};
    AdapterEnumerator enumerator;
    auto got = enumerator.enumerate("nvr.test", std::nullopt, addrs, kLogin, {});
    ASSERT_TRUE(got) << got.error().detail.stage;
    ASSERT_EQ(got->size(), 4u);
    EXPECT_EQ((*got)[0].main_uri, fmt::format("rtsp://{}:8554/ch1", netns::kDeviceA));
    EXPECT_EQ((*got)[0].sub_uri, fmt::format("rtsp://{}:8554/ch2", netns::kDeviceA));
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*got)[i].channel_no, static_cast<std::int32_t>(i));
        EXPECT_FALSE((*got)[i].ordinal_fallback);
    }

    // Ports 80 and 2020 give no ONVIF answer, yet the error reported is the refused login on 8000;
    // the tried ports still list all three.
    auto refused = enumerator.enumerate("nvr.test", std::nullopt, addrs, {"admin", "wrong"}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, JobFailure::AuthFailed);
    EXPECT_EQ(refused.error().detail.stage, "onvif_auth");
    EXPECT_EQ(refused.error().detail.tried_ports, (std::vector<std::uint16_t>{80, 2020, 8000}));
}

TEST_F(RecorderNs, FourChannelRecorderEndToEnd) {
    test::StandIn rtsp(netns::in_device(
        'A', {"/usr/bin/python3", (test::support_dir() / "video/rtsp_lavfi.py").string(),
              netns::kDeviceA, "8554", kLogin.username, kLogin.password}));
    ASSERT_TRUE(rtsp.ok()) << rtsp.error();

    test::ScriptedDiscoveryStore store;
    auto prober = std::make_shared<CountingProber>();
    DiscoveryContext context{local_lan_subnets(), kLogin, false};
    const ClaimedJob job{"job-ns", "tok-ns", "nvr.test", "generic_onvif_rtsp"};
    // The job succeeds although channels 2 and 3 have no usable stream: a failed probe is kept
    // with its channel.
    EXPECT_EQ(execute_discovery_with_budgets(store, job, context, prober,
                                             std::make_shared<AdapterEnumerator>()),
              DiscoveryOutcome::Succeeded);

    auto terminals = store.calls(test::ScriptedDiscoveryStore::Op::Terminal);
    ASSERT_EQ(terminals.size(), 1u);
    const json& body = terminals[0].body;
    EXPECT_EQ(body["status"], "succeeded");
    // The probed figure counts channels dealt with, not prober calls: channel 3 is among the 4
    // though its stream never reached the prober.
    EXPECT_EQ(body["progress"], (json{{"channels_found", 4}, {"probed", 4}}));
    EXPECT_FALSE(body.contains("line_hint"));
    ASSERT_EQ(body["channels"].size(), 4u);
    const json small = {{"codec", "h264"}, {"width", 320}, {"height", 180}, {"fps", 15.0}};
    const json large = {{"codec", "h264"}, {"width", 640}, {"height", 360}, {"fps", 15.0}};
    EXPECT_EQ(body["channels"][0]["probe"],
              (json{{"code", "ok"}, {"sub", small}, {"main", large}}));
    // A channel with one stream reports that one probe's result as both sub and main.
    EXPECT_EQ(body["channels"][1]["probe"],
              (json{{"code", "ok"}, {"sub", large}, {"main", large}}));
    EXPECT_EQ(body["channels"][2]["probe"],
              (json{{"code", "auth_failed"}, {"sub", nullptr}, {"main", nullptr}}));
    EXPECT_EQ(body["channels"][3]["probe"], (json{{"code", "no_stream"},
                                                  {"sub", nullptr},
                                                  {"main", nullptr},
                                                  {"detail", "stream_host_out_of_scope"}}));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(body["channels"][i]["channel_no"], i);

    // Channel 1's one stream and channel 2's were probed once each; the
    // public one never; every probe carried the job's login.
    const std::string at = fmt::format("rtsp://admin:pw@{}:8554", netns::kDeviceA);
    auto urls = prober->urls();  // the channels of a batch are probed at once
    std::sort(urls.begin(), urls.end());
    // /ch1 stands twice because channels 0 and 1 each probe it; the result is not shared between
    // them. Two probes for channel 0, one each for 1 and 2, none for 3: four in all.
    EXPECT_EQ(urls, (std::vector<std::string>{at + "/ch1", at + "/ch1", at + "/ch2", at + "/own"}));
}

}  // namespace
}  // namespace plenwarth::vision_discovery

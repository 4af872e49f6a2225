// The network-recorder job loop on a station state, end to end inside the
// test namespaces (tests/support/netns/run_in_netns.sh): jobs claimed from
// the fake machine API on the station's loopback, run against the ONVIF,
// WS-Discovery and RTSP stand-ins of device A, their results signed back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/task_group.hpp"
#include "camera/vision_discovery/job_store.hpp"
#include "cloudsync/vision_discovery_task.hpp"
#include "fakecloud/fake_vision_jobs.hpp"
#include "state/hub_state.hpp"
#include "support/core/device_key.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/stand_in.hpp"
#include "support/netns/netns.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeVisionJobs;
namespace netns = test::netns;

class VisionDiscoveryNs : public test::SandboxTest {
protected:
    void SetUp() override {
        PLENWARTH_REQUIRE_NETNS();
        cloud_.emplace();
        jobs_.emplace(*cloud_);
        // The fake knows the station by this row id and public key; the config below must carry
        // the same row id and the private half of the same key, or the station's signed requests
        // would not match.
        jobs_->add_station("row-1", key_.public_raw);
        HubConfig cfg;
        cfg.hub.hub_id = "hub-local-1";
        cfg.hub.token_hash = "hash";
        cfg.cloud = cloud_->section({.hub_row_id = "row-1", .enabled = true, .api_base = true});
        cfg.edge_console.device_private_key = key_.v2_base64();
        state_ = HubState::with_base_dir(std::move(cfg), home() / "data");
    }
    // The task group is reached through a free function, not the fixture, so work left running
    // could outlive this test's state and fakes; up to 20 s is allowed for it to drain.
    void TearDown() override { EXPECT_TRUE(vision_discovery::discovery_tasks().wait_idle(20s)); }
    // The capture covers just this one pass. Returns the last matching line, level prefix
    // included, or an empty string if the pass logged none, so a silent pass fails the caller's
    // comparison.
    std::string tick() {
        test::LogCapture log;
        vision_discovery_task_tick(state_, gate_, {});
        const auto lines = log.matching("vision nvr discovery tick: ");
        return lines.empty() ? "" : lines.back();
    }
    std::unique_ptr<test::StandIn> device(std::vector<std::string> argv) {
        return std::make_unique<test::StandIn>(netns::in_device('A', std::move(argv)));
    }
    std::string stand_in(const char* name) { return (test::support_dir() / name).string(); }

    std::optional<test::FakeCloud> cloud_;
    std::optional<FakeVisionJobs> jobs_;
    // Set while the fixture is constructed, thus before SetUp() starts the fake cloud or builds
    // the state.
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::ScopedEnv tool_{"TREVOLAN_FFMPEG", "/usr/bin/ffmpeg"};
    test::DeviceKey key_ = test::DeviceKey::generate();
    std::shared_ptr<HubState> state_;
    NvrSummaryGate gate_;
};

TEST_F(VisionDiscoveryNs, ALanScanJobReportsTheRecorderAndSucceeds) {
    const auto fixture = home() / "wsd.json";
    std::ofstream(fixture) << json{{"matches",
                                    {{{"xaddrs", "http://192.168.77.20:8000/onvif"},
                                      {"scopes",
                                       "onvif://www.onvif.org/name/Gate "
                                       "onvif://www.onvif.org/hardware/NVR-4"}}}}}
                                  .dump();
    const auto empty = home() / "onvif.json";
    std::ofstream(empty) << "{}";
    auto wsd = device({"/usr/bin/python3", stand_in("video/onvif_device.py"), netns::kDeviceA, "-1",
                       empty.string(), "--ws-discovery", fixture.string()});
    ASSERT_TRUE(wsd->ok()) << wsd->error();

    // An empty host asks for a scan of the network; the recorder test below names one instead.
    jobs_->queue({{"id", "scan-1"}, {"nvr_host", ""}});
    EXPECT_EQ(tick(), "info vision nvr discovery tick: executed job=scan-1 outcome=Succeeded");
    const auto reports = jobs_->reports();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0]["hosts"].size(), 1u);
    const json& host = reports[0]["hosts"][0];
    EXPECT_EQ(host["host"], netns::kDeviceA);
    // The port comes from the xaddrs URL, while the name "Gate" and model "NVR-4" are the last
    // segments of the two scopes.
    EXPECT_EQ(host["port"], 8000);
    EXPECT_EQ(host["device_name"], "Gate");
    EXPECT_EQ(host["model"], "NVR-4");
    EXPECT_EQ(host["source"], "onvif_ws_discovery");
    const auto job = jobs_->job("scan-1");
    EXPECT_EQ(job->state, "closed");
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((*job->final_body)["progress"], (json{{"devices_found", 1}}));
    EXPECT_EQ(jobs_->refused(), 0u);
}

TEST_F(VisionDiscoveryNs, ARecorderJobWithItsLoginSucceeds) {
    if (!std::filesystem::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "no ffprobe";
    const auto fixture = home() / "recorder.json";
    const std::string rtsp = fmt::format("rtsp://{}:8554/ch1", netns::kDeviceA);
    std::ofstream(fixture) << json{
        {"user", "admin"},
        {"password", "pw"},
        {"device", {{"manufacturer", "Acme"}, {"model", "NVR-1"}}},
        {"profiles",
         {{{"token", "P1"},
           {"name", "P1"},
           {"encoding", "H264"},
           {"width", 640},
           {"height", 360},
           {"source_token", "VideoSource_1"},
           {"uri", rtsp}}}}}.dump();
    auto onvif = device({"/usr/bin/python3", stand_in("video/onvif_device.py"), netns::kDeviceA,
                         "8000", fixture.string()});
    auto camera = device({"/usr/bin/python3", stand_in("video/rtsp_lavfi.py"), netns::kDeviceA,
                          "8554", "admin", "pw"});
    ASSERT_TRUE(onvif->ok()) << onvif->error();
    ASSERT_TRUE(camera->ok()) << camera->error();

    // The spaces and capitals are deliberate input: " NVR.test " has to be trimmed and lowercased
    // for the lookup of "nvr.test" at the end to find the secret.
    jobs_->queue({{"id", "nvr-1"},
                  {"nvr_host", " NVR.test "},
                  {"credentials", {{"username", "admin"}, {"password", "pw"}}}});
    EXPECT_EQ(tick(), "info vision nvr discovery tick: executed job=nvr-1 outcome=Succeeded");
    const auto job = jobs_->job("nvr-1");
    ASSERT_TRUE(job->final_body);
    EXPECT_EQ(job->state, "closed");
    ASSERT_EQ((*job->final_body)["channels"].size(), 1u);
    EXPECT_EQ((*job->final_body)["channels"][0]["probe"]["code"], "ok");
    EXPECT_FALSE(job->progress.empty());
    // A successful job also leaves the recorder's login in the station's config, so a fresh
    // snapshot is taken after the tick.
    EXPECT_NE(state_->config.snapshot().vision_nvr_rtsp_secret("nvr.test"), nullptr);
    EXPECT_EQ(jobs_->refused(), 0u);
}

}  // namespace
}  // namespace plenwarth::cloud

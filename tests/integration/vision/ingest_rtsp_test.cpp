// The ingest with the real video tool against our RTSP and ONVIF stand-ins:
// a ring recorded and pruned, the single-stream note, ONVIF channels and
// clocks, the fallback when ONVIF is down, and a still grabbed with a login.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/jpeg.hpp"
#include "config/config.hpp"
#include "packvideo/dezizidado/segments.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/stand_in.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/rtsp_lavfi.hpp"
#include "vision/framepipe/capture.hpp"
#include "vision/vision_ingest.hpp"
#include "vision/vision_ingest/clock.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;

std::unique_ptr<test::StandIn> onvif_device(const fs::path& dir, const json& fixture,
                                            std::string name = "device.json") {
    const fs::path path = dir / name;
    test::write_all(path, fixture.dump());
    return std::make_unique<test::StandIn>(std::vector<std::string>{
        "/usr/bin/python3", (test::support_dir() / "video/onvif_device.py").string(), "127.0.0.1",
        "0", path.string()});
}

json profiles(const std::string& rtsp_base, const std::string& sub_codec = "H264") {
    return json::array({{{"token", "main"},
                         {"name", "main"},
                         {"encoding", "H264"},
                         {"width", 640},
                         {"height", 360},
                         {"source_token", "VideoSource_1"},
                         {"uri", rtsp_base + "/ch1"}},
                        {{"token", "sub"},
                         {"name", "sub"},
                         {"encoding", sub_codec},
                         {"width", 320},
                         {"height", 180},
                         {"source_token", "VideoSource_1"},
                         {"uri", rtsp_base + "/ch2"}}});
}

class RealIngest : public ::testing::Test {
protected:
    std::shared_ptr<VisionRuntime> runtime(std::int64_t ring_s, std::uint32_t segment_s) {
        rt_ = VisionRuntime::create({dir_.path() / "vision-ring", ring_s, segment_s}, true, false);
        return rt_;
    }
    void TearDown() override {
        if (rt_) rt_->shutdown_for_tests();
    }
    test::TempDir dir_;
    std::shared_ptr<VisionRuntime> rt_;
};

TEST_F(RealIngest, AnRtspCameraWithAnOddLoginRecordsItsRingAndPrunesIt) {
    const auto odd = test::RtspLavfi::odd_login();
    test::RtspLavfi rtsp(odd);
    ASSERT_TRUE(rtsp.ready());
    auto rt = runtime(6, 2);
    rt->set_secrets({{"cam 1", RtspCredentials{odd.user, odd.password}}});
    VisionCameraRow row;
    row.id = "cam 1";
    row.adapter_code = "generic_rtsp";
    row.source_ref = rtsp.address("/ch1");
    rt->set_rows({row});

    const fs::path ring = ring_dir_for(dir_.path() / "vision-ring", "cam 1");
    ASSERT_TRUE(
        eventually([&] { return rt->status("cam 1")->last_segment_start.has_value(); }, 60s))
        << rt->status("cam 1")->detail;
    const auto st = *rt->status("cam 1");
    EXPECT_EQ(st.state, IngestState::Running);
    EXPECT_EQ(st.detail, "正在拉流入环（单流降级：未配子码流地址，主/子共用一路流）");
    EXPECT_EQ(st.ring_dir, ring.string());
    const auto first = scan_segments(ring);
    ASSERT_FALSE(first.empty());
    // The oldest segment leaves the 6 s ring at a later prune (every 15 s).
    ASSERT_TRUE(eventually([&] { return !fs::exists(first.front().path); }, 60s));
    const auto now = scan_segments(ring);
    EXPECT_GE(now.size(), 1U);
    EXPECT_LE(now.size(), 12U) << "about 6 s of 2 s segments plus up to 15 s between prunes";
}

TEST_F(RealIngest, AnOnvifCameraListsItsChannelsAndReportsItsClock) {
    test::LogCapture log(spdlog::level::info);
    const RtspCredentials login{"viewer", "p@ss:w/rd 1"};
    test::RtspLavfi rtsp(test::RtspLavfi::Login{login.username, login.password});
    ASSERT_TRUE(rtsp.ready());
    auto device = onvif_device(dir_.path(), {{"user", login.username},
                                             {"password", login.password},
                                             {"utc_offset_ms", 2000},
                                             {"profiles", profiles(rtsp.url(""))}});
    ASSERT_TRUE(device->ok()) << device->error();
    auto rt = runtime(600, 2);
    std::vector<ClockReport> handed;
    std::mutex mutex;
    rt->set_clock_callback([&](ClockReport r) {
        std::lock_guard lock(mutex);
        handed.push_back(r);
    });
    rt->set_secrets({{"nvr-cam", login}});
    VisionCameraRow row;
    row.id = "nvr-cam";
    row.nvr_host = "127.0.0.1:" + std::to_string(device->port());
    rt->set_rows({row});
    ASSERT_TRUE(log.wait_for("vision ingest: 源 nvr-cam ONVIF 枚举到 2 条通道", 30s));
    ASSERT_TRUE(
        eventually([&] { return rt->status("nvr-cam")->last_segment_start.has_value(); }, 60s))
        << rt->status("nvr-cam")->detail;
    EXPECT_EQ(rt->status("nvr-cam")->detail, "正在拉流入环");
    ASSERT_TRUE(eventually([&] { return rt->clock_report("nvr-cam").has_value(); }, 30s));
    const auto report = *rt->clock_report("nvr-cam");
    EXPECT_GT(report.offset_ms, 900) << "the device answers whole seconds";
    EXPECT_LE(report.offset_ms, 2100);
    std::lock_guard lock(mutex);
    ASSERT_EQ(handed.size(), 1U);
    EXPECT_EQ(handed[0], report);
}

TEST_F(RealIngest, OnvifDownFallsBackToTheRegisteredAddressUnlessARecorderChannel) {
    test::LogCapture log;
    test::RtspLavfi rtsp;
    ASSERT_TRUE(rtsp.ready());
    auto rt = runtime(600, 2);
    VisionCameraRow cam;
    cam.id = "fallback";
    cam.nvr_host = "127.0.0.1:1";  // nothing listens there
    cam.source_ref = rtsp.url("/ch2");
    VisionCameraRow channel = cam;
    channel.id = "channel";
    channel.source_type = "nvr_channel";
    rt->set_rows({cam, channel});
    ASSERT_TRUE(
        eventually([&] { return rt->status("fallback")->last_segment_start.has_value(); }, 60s))
        << rt->status("fallback")->detail;
    EXPECT_EQ(log.count("vision ingest: 源 fallback ONVIF 枚举失败（回落登记地址拉流）："), 1U);
    ASSERT_TRUE(log.wait_for(
        "vision ingest: 源 channel ONVIF 枚举/选流失败（连续失败 1），1s 后重试：", 30s));
    const auto st = *rt->status("channel");
    EXPECT_EQ(st.state, IngestState::Error);
    EXPECT_TRUE(st.detail.ends_with("，将自动重试")) << st.detail;
}

TEST(CameraClock, OffsetsAgainstTheStationClockAndAFailedReading) {
    test::TempDir dir;
    test::LogCapture log;
    // The station's clock reads 2026-12-16 20:00:00 UTC.
    auto clock = std::make_shared<ManualClock>(
        UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 20h});
    auto rt = VisionRuntime::create({dir.path(), 600, 60}, true, false, clock);
    auto ahead = onvif_device(dir.path(), {{"utc", {2026, 12, 16, 20, 0, 2}}}, "ahead.json");
    auto behind = onvif_device(dir.path(), {{"utc", {2026, 12, 16, 19, 59, 57}}}, "behind.json");
    ASSERT_TRUE(ahead->ok() && behind->ok());
    VisionSourceSpec spec;
    spec.camera_id = "a";
    spec.nvr_host = "127.0.0.1:" + std::to_string(ahead->port());
    read_camera_clock(spec, *rt);
    EXPECT_EQ(rt->clock_report("a")->offset_ms, 2000);
    spec.camera_id = "b";
    spec.nvr_host = "127.0.0.1:" + std::to_string(behind->port());
    read_camera_clock(spec, *rt);
    EXPECT_EQ(rt->clock_report("b")->offset_ms, -3000);

    spec.camera_id = "down";
    spec.nvr_host = "127.0.0.1:1";
    read_camera_clock(spec, *rt);
    EXPECT_FALSE(rt->clock_report("down"));
    EXPECT_EQ(log.count("vision ingest: 源 down 对时读取失败（下轮再试）："), 1U);
    spec.nvr_host.reset();
    spec.source_ref = "";
    read_camera_clock(spec, *rt);
    EXPECT_EQ(log.lines().size(), 1U) << "no address: no request, no line";
}

TEST(FrameCaptureRtsp, AStillWithTheStoredLoginThroughTheRealTool) {
    const auto odd = test::RtspLavfi::odd_login();
    test::RtspLavfi rtsp(odd);
    ASSERT_TRUE(rtsp.ready());
    HubConfig cfg;
    cfg.set_vision_rtsp_secret("c1", odd.user, odd.password);
    FrameCameraEntry entry{"vision", "c1", FrameSourceKind::DirectRtsp, rtsp.address("/ch1"),
                           true,     {}};
    Guarded<LatestFrameQueue> queue;
    FrameStatusBook book;
    CaptureRun run;
    CaptureEnv env;
    env.clock = system_clock().get();
    capture_and_offer(entry, cfg, queue, book, nullptr, run, env);
    const auto frames = queue.with([](LatestFrameQueue& q) { return q.snapshot(); });
    ASSERT_EQ(frames.size(), 1U) << (book.get("vision:c1") ? *book.get("vision:c1")->last_err_code
                                                           : "");
    auto image = decode_jpeg_rgb(frames[0].jpeg);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 640U);
    // No still file is left behind in the temporary directory.
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_EQ(e.path().filename().string().find("framepipe-c1-"), std::string::npos);
}

}  // namespace
}  // namespace plenwarth

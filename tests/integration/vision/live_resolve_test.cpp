// Live stream resolution of registered vision cameras against the ONVIF
// stand-in, the analysis input, and the live request book.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/core/stand_in.hpp"
#include "support/core/temp_dir.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Kind = LiveResolveKind;

json profile(std::string token, std::string codec, int w, std::string uri) {
    return {{"token", token},       {"name", token},   {"encoding", codec},
            {"width", w},           {"height", w / 2}, {"source_token", "VideoSource_1"},
            {"uri", std::move(uri)}};
}

class LiveResolve : public ::testing::Test {
protected:
    // A device whose main stream is H.264 and whose sub stream has `sub_codec`.
    void device(const std::string& sub_codec, const std::string& main_codec = "H264") {
        const fs::path fixture = dir_.path() / "device.json";
        test::write_all(
            fixture, json{{"user", "admin"},
                          {"password", "pw"},
                          {"profiles",
                           json::array({profile("main", main_codec, 1280, "rtsp://10.0.0.5/main"),
                                        profile("sub", sub_codec, 640, "rtsp://10.0.0.5/sub")})}}
                         .dump());
        log_ = dir_.path() / "requests.jsonl";
        std::ofstream(log_).flush();
        device_ = std::make_unique<test::StandIn>(std::vector<std::string>{
            "/usr/bin/python3", (test::support_dir() / "video/onvif_device.py").string(),
            "127.0.0.1", "0", fixture.string(), "--log", log_.string()});
        ASSERT_TRUE(device_->ok()) << device_->error();
        VisionCameraRow row;
        row.id = "cam";
        row.nvr_host = "127.0.0.1:" + std::to_string(device_->port());
        rows_ = {row};
        runtime_->set_rows(rows_);
        runtime_->set_secrets({{"cam", RtspCredentials{"admin", "pw"}}});
    }
    std::size_t requests() const {
        std::ifstream in(log_);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    test::TempDir dir_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<OnvifAdapter> onvif_ = std::make_shared<OnvifAdapter>(clock_);
    // Ingest off: the rows are kept, nothing records.
    std::shared_ptr<VisionRuntime> runtime_ =
        VisionRuntime::create({dir_.path(), 600, 60}, false, false, clock_, onvif_);
    std::unique_ptr<test::StandIn> device_;
    fs::path log_;
    std::vector<VisionCameraRow> rows_;
};

TEST_F(LiveResolve, AFreshCacheAnswersWithoutTheDevice) {
    device("H264");
    onvif_->set_resolved("cam", true, "rtsp://10.0.0.5/main", "H264", 1280, 720);
    onvif_->set_resolved("cam", false, "rtsp://10.0.0.5/sub", " ", 640, 360);
    auto pick = runtime_->resolve_live_stream("cam");
    ASSERT_TRUE(pick) << pick.error().text;
    EXPECT_EQ(pick->url, "rtsp://admin:pw@10.0.0.5/sub");
    EXPECT_FALSE(pick->main);
    EXPECT_TRUE(pick->cache_hit);
    EXPECT_EQ(pick->codec, std::nullopt) << "a blank codec is none";
    EXPECT_EQ(requests(), 0U);
}

TEST_F(LiveResolve, AnExpiredSubStreamEnumeratesAgain) {
    device("H264");
    onvif_->set_resolved("cam", false, "rtsp://old/sub", "H264", 640, 360);
    clock_->advance(500s);
    onvif_->set_resolved("cam", true, "rtsp://old/main", "H264", 1280, 720);
    clock_->advance(200s);  // main 200 s old, sub 700 s
    auto pick = runtime_->resolve_live_stream("cam");
    ASSERT_TRUE(pick) << pick.error().text;
    EXPECT_FALSE(pick->cache_hit);
    EXPECT_EQ(pick->url, "rtsp://admin:pw@10.0.0.5/sub");
    EXPECT_EQ(pick->codec, "H264");
    EXPECT_GE(requests(), 3U) << "GetProfiles and a GetStreamUri per profile";
    EXPECT_EQ(onvif_->resolved_entry_fresh("cam", false)->uri, "rtsp://10.0.0.5/sub");
}

TEST_F(LiveResolve, AnH265SubStreamGivesTheMainStreamAndTwoGiveTheRefusal) {
    device("H265");
    auto pick = runtime_->resolve_live_stream("cam");
    ASSERT_TRUE(pick) << pick.error().text;
    EXPECT_TRUE(pick->main);
    EXPECT_EQ(pick->url, "rtsp://admin:pw@10.0.0.5/main");
    EXPECT_EQ(pick->codec, "H264");

    device_.reset();
    device("HEVC", "H265");
    onvif_->invalidate_resolved("cam");
    auto refused = runtime_->resolve_live_stream("cam");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (LiveResolveFailure{Kind::H265TranscodeUnavailable,
                                  "这台相机只有 H.265 码流，本机暂无可用的转码通道，直播不可用"}));
    EXPECT_TRUE(onvif_->resolved_entry("cam", true)) << "the cache was filled all the same";
    EXPECT_EQ(live_resolve_subreason(refused.error().kind),
              "live_nvr_resolve_h265_transcode_unavailable");
}

TEST_F(LiveResolve, EmptyCredentialsAreNeverSentAndOtherCamerasAreRefused) {
    device("H264");
    runtime_->set_secrets({{"cam", RtspCredentials{"", ""}}});
    auto missing = runtime_->resolve_live_stream("cam");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::CredentialMissing);
    EXPECT_EQ(requests(), 0U);

    VisionCameraRow uvc;
    uvc.id = "usb";
    uvc.adapter_code = "hub_uvc";
    VisionCameraRow off = uvc;
    off.id = "off";
    off.status = "disabled";
    VisionCameraRow manual;
    manual.id = "manual";
    manual.adapter_code = "generic_rtsp";
    manual.source_ref = "10.0.0.9/live";
    VisionCameraRow blank = manual;
    blank.id = "blank";
    blank.source_ref = "";
    blank.stream_sub = "  ";
    runtime_->set_rows({uvc, off, manual, blank});
    struct Case {
        std::string id;
        Kind kind;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"usb", Kind::ChannelUnmatched, "接入方式「hub_uvc」不支持 NVR 直播解析"},
             {"off", Kind::NotRegisteredLocally, "这台相机在本机已停用或被云端地址防线拒绝"},
             {"none", Kind::NotRegisteredLocally, "这台相机没有在本机登记（云端行未同步到本机）"},
             {"blank", Kind::ChannelUnmatched, "这台相机的手填流地址为空，无法拉流"},
         }) {
        auto r = runtime_->resolve_live_stream(c.id);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error(), (LiveResolveFailure{c.kind, c.text})) << c.id;
    }
    auto pick = runtime_->resolve_live_stream("manual");
    ASSERT_TRUE(pick) << pick.error().text;
    EXPECT_EQ(pick->url, "rtsp://10.0.0.9/live");
    EXPECT_TRUE(pick->main);
    EXPECT_FALSE(pick->codec);
}

TEST_F(LiveResolve, AnalysisInputAndTheLiveRequestBook) {
    VisionSourceSpec spec;
    spec.camera_id = "cam";
    spec.adapter_code = "generic_onvif_rtsp";
    spec.nvr_host = "10.0.0.5";
    spec.stream_sub = "rtsp://10.0.0.5/registered-sub";
    onvif_->set_resolved("cam", false, "rtsp://10.0.0.5/cached-sub", "H264", 640, 360);
    clock_->advance(2h);  // older than the live path's freshness limit
    auto args = runtime_->analysis_args_for(spec);
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->back(), "rtsp://10.0.0.5/cached-sub");
    spec.adapter_code = "mystery";
    EXPECT_FALSE(runtime_->analysis_args_for(spec));

    runtime_->set_live_request("a", {"s1", "rtsp://t/a"});
    runtime_->set_live_request("b", {"s1", "rtsp://t/b"});
    runtime_->set_live_request("c", {"s2", "rtsp://t/c"});
    runtime_->clear_live_request_by_session("unknown");
    EXPECT_TRUE(runtime_->live_request("a"));
    runtime_->clear_live_request_by_session("s1");
    EXPECT_FALSE(runtime_->live_request("a"));
    EXPECT_FALSE(runtime_->live_request("b"));
    EXPECT_EQ(runtime_->live_request("c"), (LiveRequest{"s2", "rtsp://t/c"}));
}

}  // namespace
}  // namespace plenwarth

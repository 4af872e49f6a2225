// From an ONVIF device to pictures: our stand-in device (onvif_device.py)
// hands out stream addresses of our RTSP stand-in (rtsp_lavfi.py), both behind
// a login; the station resolves them, builds the video tool's input for each
// role, and the real ffprobe reads H.264 at each role's size.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "camera/vision_source.hpp"
#include "support/core/stand_in.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/rtsp_lavfi.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(OnvifToRtsp, ResolvedStreamsPlayAtEachRolesSize) {
    const RtspCredentials login{"viewer", "p@ss:w/rd 1"};
    test::TempDir dir;
    test::RtspLavfi rtsp(test::RtspLavfi::Login{login.username, login.password});
    ASSERT_TRUE(rtsp.ready());
    const std::string rtsp_base = rtsp.url("");

    const fs::path fixture = dir.path() / "device.json";
    test::write_all(fixture, json{{"user", login.username},
                                  {"password", login.password},
                                  {"device", {{"manufacturer", "Acme"}, {"model", "C1"}}},
                                  {"profiles", json::array({{{"token", "sub"},
                                                             {"name", "sub"},
                                                             {"encoding", "H264"},
                                                             {"width", 320},
                                                             {"height", 180},
                                                             {"source_token", "VideoSource_1"},
                                                             {"uri", rtsp_base + "/ch2"}},
                                                            {{"token", "main"},
                                                             {"name", "main"},
                                                             {"encoding", "H264"},
                                                             {"width", 640},
                                                             {"height", 360},
                                                             {"source_token", "VideoSource_1"},
                                                             {"uri", rtsp_base + "/ch1"}}})}}
                                 .dump());
    // The device also hands out its addresses with a login of its own, which
    // the station drops in favour of the registered one.
    test::StandIn device({"/usr/bin/python3",
                          (test::support_dir() / "video/onvif_device.py").string(), "127.0.0.1",
                          "0", fixture.string(), "--fault", "uri-userinfo"});
    ASSERT_TRUE(device.ok()) << device.error();

    VisionSourceSpec spec;
    spec.camera_id = "cam-e2e";
    spec.adapter_code = "generic_onvif_rtsp";
    spec.nvr_host = "127.0.0.1:" + std::to_string(device.port());
    spec.credentials = login;
    ASSERT_TRUE(spec.validate(false));

    auto adapter = OnvifAdapter::with_persistence(dir.path() / "cfg");
    auto listed = adapter->refresh_resolution_typed(spec, 5s);
    ASSERT_TRUE(listed) << listed.error().message;

    const struct {
        bool main;
        int width, height;
    } roles[] = {{true, 640, 360}, {false, 320, 180}};
    for (const auto& role : roles) {
        auto input = adapter->input_args(spec, role.main);
        ASSERT_TRUE(input) << input.error();
        ProcessOptions probe;
        probe.argv = {"ffprobe", "-v", "error"};
        probe.argv.insert(probe.argv.end(), input->begin(), input->end());
        for (const char* a : {"-select_streams", "v:0", "-show_entries",
                              "stream=codec_name,width,height", "-of", "json"})
            probe.argv.emplace_back(a);
        probe.timeout = 30s;
        auto ran = run_process(probe);
        ASSERT_TRUE(ran) << ran.error();
        ASSERT_TRUE(ran->success()) << "main=" << role.main << ": " << ran->err;
        const auto streams = json::parse(ran->out).at("streams");
        ASSERT_EQ(streams.size(), 1u) << ran->out;
        EXPECT_EQ(streams[0].at("codec_name"), "h264");
        EXPECT_EQ(streams[0].at("width"), role.width) << "main=" << role.main;
        EXPECT_EQ(streams[0].at("height"), role.height) << "main=" << role.main;
    }
}

}  // namespace
}  // namespace plenwarth

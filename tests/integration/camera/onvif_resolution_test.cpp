// Stream resolution and channel enumeration against our stand-in device
// (tests/support/video/onvif_device.py) on 127.0.0.1, with the resolved-stream cache.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "camera/vision_source.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/stand_in.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const RtspCredentials kLogin{"admin", "pw"};

json profile(std::string token, std::string source, int w, int h, std::string uri) {
    return {{"token", token}, {"name", token},          {"encoding", "H264"}, {"width", w},
            {"height", h},    {"source_token", source}, {"uri", uri}};
}

// A device from a fixture written for the test.
struct Device {
    Device(const fs::path& dir, const json& profiles, std::vector<std::string> faults = {},
           std::vector<std::string> extra = {}) {
        const fs::path fixture = dir / "fixture.json";
        test::write_all(fixture, json{{"user", kLogin.username},
                                      {"password", kLogin.password},
                                      {"device", {{"manufacturer", "Acme"}, {"model", "NVR-4"}}},
                                      {"profiles", profiles}}
                                     .dump());
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         (test::support_dir() / "video/onvif_device.py").string(),
                                         "127.0.0.1", "0", fixture.string()};
        for (auto& f : faults) {
            argv.push_back("--fault");
            argv.push_back(std::move(f));
        }
        for (auto& a : extra) argv.push_back(std::move(a));
        stand_in.emplace(std::move(argv));
    }
    std::optional<test::StandIn> stand_in;
};

VisionSourceSpec onvif_spec(const std::string& host, std::optional<std::int32_t> channel,
                            std::optional<RtspCredentials> creds = kLogin) {
    VisionSourceSpec s;
    s.camera_id = "cam1";
    s.adapter_code = "generic_onvif_rtsp";
    s.nvr_host = host;
    s.credentials = std::move(creds);
    s.channel_no = channel;
    return s;
}

json nvr_profiles() {
    json list = json::array();
    for (int i = 1; i <= 4; ++i) {
        list.push_back(profile(fmt::format("main{}", i), fmt::format("VideoSource_{}", i), 1920,
                               1080, fmt::format("rtsp://127.0.0.1:9/ch{}01", i)));
        list.push_back(profile(fmt::format("sub{}", i), fmt::format("VideoSource_{}", i), 640, 360,
                               fmt::format("rtsp://127.0.0.1:9/ch{}02", i)));
    }
    return list;
}

TEST(OnvifResolution, RegisteredChannelOfARecorderIsCachedAndSurvivesARestart) {
    test::TempDir dir;
    Device nvr(dir.path(), nvr_profiles());
    ASSERT_TRUE(nvr.stand_in->ok()) << nvr.stand_in->error();
    const std::string host = fmt::format("127.0.0.1:{}", nvr.stand_in->port());
    {
        auto adapter = OnvifAdapter::with_persistence(dir.path() / "cfg");
        auto listed = adapter->refresh_resolution_typed(onvif_spec(host, 2), 5s);
        ASSERT_TRUE(listed) << listed.error().message;
        EXPECT_EQ(listed->size(), 8u);
    }
    auto reloaded = OnvifAdapter::with_persistence(dir.path() / "cfg");
    const auto main = reloaded->resolved_entry("cam1", true);
    const auto sub = reloaded->resolved_entry("cam1", false);
    ASSERT_TRUE(main && sub);
    EXPECT_EQ(main->uri, "rtsp://127.0.0.1:9/ch301");
    EXPECT_EQ(main->codec, "H264");
    EXPECT_EQ(main->width, 1920u);
    EXPECT_EQ(sub->uri, "rtsp://127.0.0.1:9/ch302");
    EXPECT_EQ(sub->height, 360u);
    EXPECT_TRUE(reloaded->resolved_entry_fresh("cam1", true));
}

// A restart's resolution asks the stream URI of the registered channel's
// two profiles only, not of every profile the recorder lists.
TEST(OnvifResolution, OnlyTheSelectedProfilesAreAskedTheirStreamUri) {
    test::TempDir dir;
    const fs::path log = dir.path() / "requests.jsonl";
    json list = nvr_profiles();
    list[4]["stream_uri_fails"] = true;  // main3: its channel's sub serves as main too
    Device nvr(dir.path(), list, {}, {"--log", log.string()});
    ASSERT_TRUE(nvr.stand_in->ok()) << nvr.stand_in->error();
    const std::string host = fmt::format("127.0.0.1:{}", nvr.stand_in->port());
    OnvifAdapter adapter;
    for (const std::int32_t channel : {1, 2}) {
        auto listed = adapter.refresh_resolution_typed(onvif_spec(host, channel), 5s);
        ASSERT_TRUE(listed) << listed.error().message;
    }
    std::vector<std::string> asked;
    std::istringstream lines(test::read_all(log));
    for (std::string line; std::getline(lines, line);) {
        const std::string body = json::parse(line).value("body", "");
        const auto at = body.find("<trt:ProfileToken>");
        if (body.find("GetStreamUri") == std::string::npos || at == std::string::npos) continue;
        const auto from = at + std::string("<trt:ProfileToken>").size();
        asked.push_back(body.substr(from, body.find('<', from) - from));
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"main2", "sub2", "main3", "sub3"}));
    EXPECT_EQ(adapter.resolved_entry("cam1", true)->uri, "rtsp://127.0.0.1:9/ch302");
    EXPECT_EQ(adapter.resolved_entry("cam1", false)->uri, "rtsp://127.0.0.1:9/ch302");
}

// One resolution has an overall budget: a slow device ends it there.
TEST(OnvifResolution, ASlowDeviceEndsTheResolutionAtItsBudget) {
    test::TempDir dir;
    Device nvr(dir.path(), nvr_profiles(), {"slow"}, {"--slow-seconds", "1"});
    ASSERT_TRUE(nvr.stand_in->ok()) << nvr.stand_in->error();
    OnvifAdapter adapter;
    const auto r = adapter.refresh_resolution_typed(
        onvif_spec(fmt::format("127.0.0.1:{}", nvr.stand_in->port()), 0), 5s, 1500ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (RefreshError{RefreshError::Kind::Request, "ONVIF 解析超出总时限"}));
    EXPECT_FALSE(adapter.resolved_entry("cam1", true));
}

TEST(OnvifResolution, AFailureLeavesTheCacheAlone) {
    test::TempDir dir;
    Device nvr(dir.path(), nvr_profiles());
    ASSERT_TRUE(nvr.stand_in->ok()) << nvr.stand_in->error();
    const std::string host = fmt::format("127.0.0.1:{}", nvr.stand_in->port());
    const std::string nobody = fmt::format("127.0.0.1:{}", test::free_loopback_port());
    auto adapter = OnvifAdapter::with_persistence(dir.path() / "cfg");
    ASSERT_TRUE(adapter->refresh_resolution_typed(onvif_spec(host, 0), 5s));
    const std::string file_before = test::read_all(dir.path() / "cfg" / kResolvedCacheFileName);
    const auto before = adapter->resolved_entry("cam1", true);

    const struct {
        const char* why;
        VisionSourceSpec spec;
        RefreshError::Kind kind;
        std::string message;
    } cases[] = {
        {"a wrong password", onvif_spec(host, 0, RtspCredentials{"admin", "nope"}),
         RefreshError::Kind::Auth, "ONVIF 设备拒绝了凭证（认证失败）——请核对账号密码"},
        {"no device at the address", onvif_spec(nobody, 0), RefreshError::Kind::Request,
         "ONVIF 请求失败（设备可能不在线）"},
        {"a channel the recorder does not have", onvif_spec(host, 4), RefreshError::Kind::Selection,
         "登记的是第 4 通道，但设备只枚举到 4 个通道（编号 0 到 "
         "3），通道号超出范围——请核对登记的通道号"},
        {"no address at all", onvif_spec("  ", 0), RefreshError::Kind::Selection,
         "这台摄像头没有可用的 ONVIF 地址（未填 NVR 地址/摄像头地址）"},
    };
    for (const auto& c : cases) {
        const auto r = adapter->refresh_resolution_typed(c.spec, 5s);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error(), (RefreshError{c.kind, c.message})) << c.why;
        EXPECT_EQ(adapter->resolved_entry("cam1", true), before) << c.why;
        EXPECT_EQ(test::read_all(dir.path() / "cfg" / kResolvedCacheFileName), file_before)
            << c.why;
    }
}

TEST(OnvifResolution, ProfilesWithoutStreamAddresses) {
    test::TempDir dir;
    json list = json::array({profile("P\x1b[31m1", "VS_1", 1920, 1080, "rtsp://127.0.0.1:9/a"),
                             profile("P2", "VS_1", 640, 360, "rtsp://127.0.0.1:9/b")});
    list[0]["stream_uri_fails"] = true;
    {
        // One profile without an address is skipped with a warning; the other
        // serves.
        Device device(dir.path(), list);
        ASSERT_TRUE(device.stand_in->ok()) << device.stand_in->error();
        const std::string base = device.stand_in->http_base();
        test::LogCapture logs;
        auto channels = OnvifAdapter::enumerate_all(base, kLogin, 5s);
        ASSERT_TRUE(channels) << channels.error().message();
        ASSERT_EQ(channels->size(), 1u);
        EXPECT_EQ((*channels)[0].main_uri, "rtsp://127.0.0.1:9/b");
        const auto warned = logs.matching("vision onvif: profile ");
        ASSERT_EQ(warned.size(), 1u);
        // The device's token can neither break nor colour the log line.
        EXPECT_TRUE(
            warned[0].starts_with("warning vision onvif: profile P\\x1b[31m1 "
                                  "取流地址失败，跳过：ONVIF 设备返回了错误（HTTP "))
            << warned[0];
    }
    {
        // No profile gives an address.
        Device device(dir.path(), list, {"stream-uri-fail"});
        ASSERT_TRUE(device.stand_in->ok()) << device.stand_in->error();
        test::LogCapture logs;
        OnvifAdapter adapter;
        auto spec = onvif_spec(fmt::format("127.0.0.1:{}", device.stand_in->port()), 0);
        EXPECT_EQ(adapter.refresh_resolution_typed(spec, 5s).error(),
                  (RefreshError{RefreshError::Kind::Selection,
                                "ONVIF 设备没有返回任何通道，请检查设备是否在线、ONVIF "
                                "是否已开启"}));
        EXPECT_EQ(OnvifAdapter::enumerate_all(device.stand_in->http_base(), kLogin, 5s).error(),
                  OnvifError::other("no_stream_uri"));
        EXPECT_EQ(logs.count("vision onvif: profile "),
                  4u);  // two profiles, two listings
        EXPECT_FALSE(adapter.resolved_entry("cam1", true));
    }
    {
        // A device without profiles lists no channels, and that is no failure.
        Device device(dir.path(), json::array());
        ASSERT_TRUE(device.stand_in->ok()) << device.stand_in->error();
        auto channels = OnvifAdapter::enumerate_all(device.stand_in->http_base(), kLogin, 5s);
        ASSERT_TRUE(channels);
        EXPECT_TRUE(channels->empty());
    }
}

TEST(OnvifResolution, EnumeratesEveryChannelOfARecorder) {
    test::TempDir dir;
    Device nvr(dir.path(), nvr_profiles());
    ASSERT_TRUE(nvr.stand_in->ok()) << nvr.stand_in->error();
    auto channels = OnvifAdapter::enumerate_all(nvr.stand_in->http_base(), kLogin, 5s);
    ASSERT_TRUE(channels) << channels.error().message();
    ASSERT_EQ(channels->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& c = (*channels)[i];
        EXPECT_EQ(c.channel_no, static_cast<std::int32_t>(i));
        EXPECT_FALSE(c.ordinal_fallback);  // VideoSource_1..4: counted from 1
        EXPECT_EQ(c.name, fmt::format("main{}", i + 1));
        EXPECT_EQ(c.main_uri, fmt::format("rtsp://127.0.0.1:9/ch{}01", i + 1));
        EXPECT_EQ(c.sub_uri, fmt::format("rtsp://127.0.0.1:9/ch{}02", i + 1));
        EXPECT_EQ(c.main_width, 1920u);
        EXPECT_EQ(c.sub_width, 640u);
    }
}

}  // namespace
}  // namespace plenwarth

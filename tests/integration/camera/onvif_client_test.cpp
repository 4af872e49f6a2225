// The ONVIF client against our stand-in device (tests/support/video/onvif_device.py)
// on 127.0.0.1: the answers of a real device and its faults.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/time.hpp"
#include "camera/onvif.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/stand_in.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/tiny_http.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFixture = test::fixtures_dir() / "onvif" / "camera.json";
const RtspCredentials kLogin{"admin", "p@ss:w/rd 中"};

std::vector<std::string> device_argv(const fs::path& fixture,
                                     const std::vector<std::string>& faults,
                                     const fs::path& log = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (test::support_dir() / "video/onvif_device.py").string(),
                                     "127.0.0.1",
                                     "0",
                                     fixture.string(),
                                     "--slow-seconds",
                                     "3"};
    for (const auto& f : faults) {
        argv.push_back("--fault");
        argv.push_back(f);
    }
    if (!log.empty()) {
        argv.push_back("--log");
        argv.push_back(log.string());
    }
    return argv;
}

std::string outcome(const std::expected<std::string, OnvifError>& r) {
    return r ? "ok " + *r : "error " + r.error().message();
}

// One call of the client against a device at `base`, summed up as a text.
using Call = std::function<std::string(const std::string& base)>;

Call probe(std::optional<RtspCredentials> creds, std::chrono::milliseconds limit = 5s) {
    return [=](const std::string& base) -> std::string {
        auto r = probe_device(base, creds, limit);
        if (!r) return "error " + r.error().message();
        return fmt::format("ok {}/{}/{}/{}", r->manufacturer, r->model, r->firmware_version,
                           r->serial_number);
    };
}

Call profiles(std::optional<RtspCredentials> creds) {
    return [=](const std::string& base) -> std::string {
        auto r = get_profiles_typed(base, creds, 5s);
        if (!r) return "error " + r.error().message();
        std::string out = "ok";
        for (const auto& p : *r)
            out += fmt::format(" {}:{}:{}:{}x{}:{}", p.token, p.name, p.encoding, p.width, p.height,
                               p.source_token);
        return out;
    };
}

Call stream_uri(std::string token) {
    return [=](const std::string& base) -> std::string {
        auto r = get_stream_uri(base, token, kLogin, 5s);
        return r ? "ok " + *r : "error " + r.error();
    };
}

Call device_time() {
    return [](const std::string& base) -> std::string {
        auto r = get_system_date_and_time(base, 5s);
        return r ? "ok " + format_rfc3339_secs(*r) : "error " + r.error();
    };
}

const std::string kAuth = "error ONVIF 设备拒绝了凭证（认证失败）——请核对账号密码";
const std::string kUnreachable = "error ONVIF 请求失败（设备可能不在线）";

TEST(OnvifClient, AgainstTheStandInDevice) {
    const struct {
        const char* why;
        std::vector<std::string> faults;
        Call call;
        std::string expected;  // exact, or a prefix when it ends with "…"
    } cases[] = {
        {"the right login", {}, probe(kLogin), "ok Acme Vision/AV-2000/V5.7.3/AV2000-0042"},
        {"a wrong password is refused by fault text",
         {},
         probe(RtspCredentials{"admin", "wrong"}),
         kAuth},
        {"no login where one is needed", {}, probe(std::nullopt), kAuth},
        {"401 with an empty body", {"status401"}, probe(kLogin), kAuth},
        {"500 with a NotAuthorized fault", {"fault500-notauth"}, probe(kLogin), kAuth},
        {"500 with another fault names the status",
         {"fault500-other"},
         probe(kLogin),
         "error ONVIF 设备返回了错误（HTTP 500）——请检查设备地址、账号密码与 ONVIF 是否已开启"},
        {"200 carrying InvalidSecurity", {"invalid-security"}, probe(kLogin), kAuth},
        {"an answer after the time limit", {"slow"}, probe(kLogin, 1s), kUnreachable},
        {"a web page is no device",
         {"plain"},
         probe(kLogin),
         "error 端口有应答但不是 ONVIF 设备信息"},
        {"a web page lists no profiles", {"plain"}, profiles(kLogin), "ok"},
        {"a redirect is not followed",
         {"redirect"},
         probe(kLogin),
         "error ONVIF 设备返回了错误（HTTP 302）——请检查设备地址、账号密码与 ONVIF 是否已开启"},
        {"an answer over the size cap", {"huge"}, profiles(kLogin), "error ONVIF 响应读取失败：…"},
        {"profiles with their own fields",
         {},
         profiles(kLogin),
         "ok Profile_1:主码流:H264:1920x1080:VideoSource_1 "
         "Profile_2:sub:H265:640x360:VideoSource_1"},
        {"an answer in GBK is decoded by its charset",
         {"gbk"},
         profiles(kLogin),
         "ok Profile_1:主码流:H264:1920x1080:VideoSource_1 "
         "Profile_2:sub:H265:640x360:VideoSource_1"},
        {"a stream URI", {}, stream_uri("Profile_2"), "ok rtsp://127.0.0.1:1/ch2"},
        {"a stream URI loses its login and decodes its references",
         {"uri-userinfo"},
         stream_uri("Profile_1"),
         "ok rtsp://127.0.0.1:1/ch1?a=1&b=2"},
        {"a failing GetStreamUri",
         {"stream-uri-fail"},
         stream_uri("Profile_1"),
         "error ONVIF 设备返回了错误（HTTP 500）——请检查设备地址、账号密码与 ONVIF 是否已开启"},
        {"the device clock", {}, device_time(), "ok 2026-12-16T20:05:09Z"},
        {"Month 13", {"month13"}, device_time(), "error ONVIF 设备返回的时间格式看不懂，无法对时"},
    };
    for (const auto& c : cases) {
        test::StandIn device(device_argv(kFixture, c.faults));
        ASSERT_TRUE(device.ok()) << c.why << ": " << device.error();
        const std::string got = c.call(device.http_base() + "//");
        if (c.expected.ends_with("…"))
            EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3)))
                << c.why << ": " << got;
        else
            EXPECT_EQ(got, c.expected) << c.why;
    }
}

TEST(OnvifClient, NothingListeningIsUnreachable) {
    const std::string base = fmt::format("http://127.0.0.1:{}", test::free_loopback_port());
    EXPECT_EQ(probe(kLogin)(base), kUnreachable);
    EXPECT_EQ(outcome(post_soap_typed(base + "/onvif/device_service", "<x/>", 2s)), kUnreachable);
}

TEST(OnvifClient, WhatTheDeviceReceives) {
    test::TempDir dir;
    const fs::path log = dir.path() / "requests.jsonl";
    test::StandIn device(device_argv(kFixture, {}, log));
    ASSERT_TRUE(device.ok()) << device.error();
    const std::string base = device.http_base();
    ASSERT_TRUE(probe_device(base, kLogin, 5s));
    ASSERT_TRUE(get_system_date_and_time(base, 5s));
    ASSERT_TRUE(get_stream_uri(base, "Profile_1", kLogin, 5s));

    std::vector<nlohmann::json> seen;
    std::istringstream lines(test::read_all(log));
    for (std::string line; std::getline(lines, line);) seen.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["path"], "/onvif/device_service");
    EXPECT_EQ(seen[1]["path"], "/onvif/device_service");
    EXPECT_EQ(seen[2]["path"], "/onvif/media_service");
    for (const auto& s : seen) {
        EXPECT_EQ(s["content_type"], "application/soap+xml; charset=utf-8");
        const std::string body = s["body"];
        EXPECT_TRUE(body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope"));
        EXPECT_EQ(body.find("p@ss"), std::string::npos) << "the password never travels";
    }
    EXPECT_NE(seen[0]["body"].get<std::string>().find("<wsse:Username>admin</wsse:Username>"),
              std::string::npos);
    EXPECT_EQ(seen[1]["body"].get<std::string>().find("Security"), std::string::npos)
        << "the clock is asked without a login";
    EXPECT_NE(seen[2]["body"].get<std::string>().find(
                  "<trt:StreamSetup><tt:Stream xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
                  "RTP-Unicast</tt:Stream><tt:Transport xmlns:tt=\"http://www.onvif.org/ver10/"
                  "schema\"><tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup>"
                  "<trt:ProfileToken>Profile_1</trt:ProfileToken>"),
              std::string::npos)
        << seen[2]["body"];
}

// ONVIF requests go straight to the device: a proxy the environment names
// (it would see the login's digest header) is never asked.
TEST(OnvifClient, NeverThroughAProxyOfTheEnvironment) {
    test::StandIn device(device_argv(kFixture, {}));
    ASSERT_TRUE(device.ok()) << device.error();
    test::TinyHttpServer proxy(
        [](const test::TinyRequest&) { return test::TinyReply{.status = 502}; });
    test::ScopedEnv no_proxy("no_proxy", std::nullopt);
    test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    for (const char* var : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(var);
        test::ScopedEnv env(var, proxy.base_url());
        EXPECT_EQ(probe(kLogin)(device.http_base()), "ok Acme Vision/AV-2000/V5.7.3/AV2000-0042");
        EXPECT_EQ(stream_uri("Profile_2")(device.http_base()), "ok rtsp://127.0.0.1:1/ch2");
        EXPECT_TRUE(proxy.requests().empty());
    }
}

}  // namespace
}  // namespace plenwarth

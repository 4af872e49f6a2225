// The recorder's channel enumeration against our ONVIF stand-in on
// 127.0.0.1. The usual ports are replaced by free loopback ports of the test:
// one plain web page, one with no listener, one ONVIF device.
#include "camera/vision_discovery/enumerate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/task_group.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/stand_in.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::vision_discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Written into each device's fixture and also the default login of run(), so a test gets a
// rejected login only by passing another one.
const RtspCredentials kLogin{"admin", "pw"};
const auto kLoopback = boost::asio::ip::make_address("127.0.0.1");
// Loopback but bound by nobody: connections are refused.
const auto kOtherLoopback = boost::asio::ip::make_address("127.0.0.2");

// The source token decides which profiles belong to the same channel; the name simply repeats the
// token.
json profile(std::string token, std::string source, int w, int h, std::string uri) {
    return {{"token", token}, {"name", token},          {"encoding", "H264"}, {"width", w},
            {"height", h},    {"source_token", source}, {"uri", uri}};
}

// P1 and P2 share a video source, so three profiles make two channels. In the first, the 1920x1080
// stream is expected as the main one and the 640x360 stream as the sub one.
json two_channels() {
    return json::array({profile("P1", "VideoSource_1", 1920, 1080, "rtsp://192.168.77.20/ch1"),
                        profile("P2", "VideoSource_1", 640, 360, "rtsp://192.168.77.20/ch2"),
                        profile("P3", "VideoSource_2", 1280, 720, "rtsp://192.168.77.20/ch3")});
}

std::unique_ptr<test::StandIn> device(const fs::path& dir, std::vector<std::string> faults = {},
                                      json profiles = two_channels(), double slow = 0) {
    // Numbers the fixture files, because several devices share one directory and a second one
    // would otherwise overwrite the first one's file.
    static int made = 0;
    const fs::path fixture = dir / fmt::format("fixture{}.json", ++made);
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
    if (slow > 0) {
        argv.push_back("--slow-seconds");
        argv.push_back(fmt::format("{}", slow));
    }
    return std::make_unique<test::StandIn>(std::move(argv));
}

// Builds the complete expected value, so that comparing with == also covers the fields a test does
// not mention: code and HTTP status must be empty unless given.
EnumerateFailure failure(JobFailure reason, std::string stage, std::vector<std::uint16_t> tried,
                         std::optional<std::string> code = std::nullopt,
                         std::optional<std::uint16_t> status = std::nullopt) {
    EnumerateFailure f;
    f.reason = reason;
    f.detail.stage = std::move(stage);
    f.detail.tried_ports = std::move(tried);
    f.detail.code = std::move(code);
    f.detail.http_status = status;
    return f;
}

class Enumerate : public ::testing::Test {
protected:
    void SetUp() override {
        onvif = device(dir.path());
        plain = device(dir.path(), {"plain"});
        ASSERT_TRUE(onvif->ok()) << onvif->error();
        ASSERT_TRUE(plain->ok()) << plain->error();
        // Nothing in the test listens on these two ports, so connecting to them is refused.
        closed = static_cast<std::uint16_t>(test::free_loopback_port());
        closed2 = static_cast<std::uint16_t>(test::free_loopback_port());
    }
    // An abandoned listing ends by its own limits; none outlives its test.
    void TearDown() override { EXPECT_TRUE(discovery_tasks().wait_idle(15s)); }
    // Usual ports: the plain page, the closed port, the device, closed again.
    EnumerateLimits limits() const {
        // The order carries meaning: the device is reached only after a page that is not ONVIF and
        // a refused port, and the port behind it shows whether the search stopped in time.
        EnumerateLimits l;
        l.connect = 1s;
        l.probe = 3s;
        l.usual_ports = {plain->port(), closed, onvif->port(), closed2};
        return l;
    }
    // The addresses are passed in next to the name, so each test decides what nvr.test leads to.
    EnumerateResult run(const EnumerateLimits& l, std::vector<boost::asio::ip::address> addrs,
                        std::optional<std::uint16_t> port = std::nullopt,
                        RtspCredentials login = kLogin) {
        return AdapterEnumerator(l).enumerate("nvr.test", port, addrs, login, {});
    }

    test::TempDir dir;
    std::unique_ptr<test::StandIn> onvif, plain;
    std::uint16_t closed = 0, closed2 = 0;
};

TEST_F(Enumerate, PlainPageAndClosedPortArePassedOverForTheDevice) {
    auto got = run(limits(), {kLoopback});
    ASSERT_TRUE(got) << got.error().detail.stage;
    // Asks the device directly, without a search, so the result must be the same listing that the
    // adapter gives for the right address.
    auto want = OnvifAdapter::enumerate_all(onvif->http_base(), kLogin, 5s);
    ASSERT_TRUE(want);
    EXPECT_EQ(*got, *want);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].main_uri, "rtsp://192.168.77.20/ch1");
    EXPECT_EQ((*got)[0].sub_uri, "rtsp://192.168.77.20/ch2");
}

TEST_F(Enumerate, FailuresCarryTheTriedPorts) {
    const std::uint16_t p = plain->port(), d = onvif->port();
    // A rejected login ends the search: the device was found, so closed2, the fourth port, is
    // missing from the list.
    auto bad_login = run(limits(), {kLoopback}, std::nullopt, {"admin", "wrong"});
    EXPECT_EQ(bad_login.error(), failure(JobFailure::AuthFailed, "onvif_auth", {p, closed, d}));

    auto nothing = limits();
    nothing.usual_ports = {closed, closed2};
    EXPECT_EQ(run(nothing, {kLoopback}).error(),
              failure(JobFailure::NvrUnreachable, "tcp_connect", {closed, closed2}));
    // With no address there is nothing to connect to, yet all the candidate ports are still
    // reported as tried.
    EXPECT_EQ(run(limits(), {}).error(),
              failure(JobFailure::NvrUnreachable, "tcp_connect", {p, closed, d, closed2}));

    // One port that accepts the connection changes the outcome from unreachable to unsupported,
    // even though the port after it refuses.
    auto plain_only = limits();
    plain_only.usual_ports = {p, closed};
    EXPECT_EQ(run(plain_only, {kLoopback}).error(),
              failure(JobFailure::EnumUnsupported, "onvif_probe", {p, closed}));
}

TEST_F(Enumerate, ConfiguredPortFirstAndEachAddressOfAPortBeforeTheNext) {
    // The first address refuses; the second, on the same (configured) port, answers.
    auto got = run(limits(), {kOtherLoopback, kLoopback}, onvif->port());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 2u);
    // The configured port goes first and is not tried again among the usual ones.
    auto refused = run(limits(), {kOtherLoopback, kLoopback}, onvif->port(), {"admin", "wrong"});
    EXPECT_EQ(refused.error(), failure(JobFailure::AuthFailed, "onvif_auth", {onvif->port()}));
}

TEST_F(Enumerate, ListingWithoutStreamAddressesAndWithoutProfiles) {
    auto no_uri = device(dir.path(), {"stream-uri-fail"});
    ASSERT_TRUE(no_uri->ok());
    auto l = limits();
    l.usual_ports = {no_uri->port()};
    // The device was found and the login accepted, so the stage is the listing and not the probe,
    // and the code names the reason.
    EXPECT_EQ(run(l, {kLoopback}).error(),
              failure(JobFailure::EnumUnsupported, "enumerate", {no_uri->port()}, "no_stream_uri"));
    // A device without profiles lists nothing, and that is no failure.
    auto empty = device(dir.path(), {}, json::array());
    ASSERT_TRUE(empty->ok());
    l.usual_ports = {empty->port()};
    auto got = run(l, {kLoopback});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

TEST_F(Enumerate, RedirectsAreNotFollowed) {
    auto moved = device(dir.path(), {"redirect"});
    ASSERT_TRUE(moved->ok());
    auto l = limits();
    l.usual_ports = {moved->port()};
    // The redirect itself counts as an answer that is not ONVIF, so the port fails at the probe.
    EXPECT_EQ(run(l, {kLoopback}).error(),
              failure(JobFailure::EnumUnsupported, "onvif_probe", {moved->port()}));
}

TEST_F(Enumerate, ListingGetsOnlyWhatIsLeftOfTheSearch) {
    // Every answer takes 0.8 s: the device answers its probe in time, and the
    // listing (three more requests) runs past the 2 s of the search.
    auto slow = device(dir.path(), {"slow"}, two_channels(), 0.8);
    ASSERT_TRUE(slow->ok());
    auto l = limits();
    // The probe uses 0.8 s and leaves about 1.2 s, while three more answers need 2.4 s. The
    // listing is therefore cut off with certainty.
    l.search = 2s;
    l.usual_ports = {slow->port()};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(l, {kLoopback}).error(),
              failure(JobFailure::NvrUnreachable, "enumerate", {slow->port()}, "enum_timeout"));
    // Shows that the caller is released at the limit of about 2 s and does not wait for the
    // listing, which would take some 3.2 s in all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    // An answer that comes after the search ended leaves the listing no time.
    l.search = 500ms;
    EXPECT_EQ(run(l, {kLoopback}).error(),
              failure(JobFailure::NvrUnreachable, "enumerate", {slow->port()}, "enum_timeout"));
}

TEST(CandidatePorts, ConfiguredThenUsualFirstFour) {
    using P = std::vector<std::uint16_t>;
    // A configured port moves to the front and is not repeated: 8000 gives 8000, 80, 2020, 8899. A
    // port outside the usual ones, such as 554, pushes the last one out, as the list stops at
    // four. 0 is treated like any other number.
    struct Case {
        std::optional<std::uint16_t> configured;
        P want;
    } cases[] = {
        {std::nullopt, {80, 2020, 8000, 8899}}, {80, {80, 2020, 8000, 8899}},
        {8000, {8000, 80, 2020, 8899}},         {8899, {8899, 80, 2020, 8000}},
        {554, {554, 80, 2020, 8000}},           {0, {0, 80, 2020, 8000}},
    };
    for (const auto& c : cases) EXPECT_EQ(candidate_onvif_ports(c.configured), c.want);
}

TEST(ListingFailure, ByErrorKind) {
    const std::vector<std::uint16_t> tried = {80, 8000};
    // Pairs an adapter error with the failure reported for it. The tried ports are passed through
    // unchanged.
    struct Case {
        OnvifError error;
        EnumerateFailure want;
    } cases[] = {
        {OnvifError::unreachable(), failure(JobFailure::NvrUnreachable, "enumerate", tried)},
        {OnvifError::auth_rejected(), failure(JobFailure::AuthFailed, "onvif_auth", tried)},
        {OnvifError::http_status(500),
         failure(JobFailure::EnumUnsupported, "enumerate", tried, std::nullopt, 500)},
        {OnvifError::other("no_stream_uri"),
         failure(JobFailure::EnumUnsupported, "enumerate", tried, "no_stream_uri")},
        {OnvifError::other("timeout"),
         failure(JobFailure::EnumUnsupported, "enumerate", tried, "onvif_no_response")},
        {OnvifError::other("rtsp://admin:pw@x"),
         failure(JobFailure::EnumUnsupported, "enumerate", tried, "onvif_no_response")},
    };
    // Of the free-text errors only no_stream_uri keeps its own code. The others become
    // onvif_no_response, so text such as an address with a login in it does not reach the reported
    // detail.
    for (const auto& c : cases) EXPECT_EQ(listing_failure(c.error, tried), c.want);
}

}  // namespace
}  // namespace plenwarth::vision_discovery

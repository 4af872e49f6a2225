// Reading ffprobe's answers, merging a channel's two outcomes, pinning
// reported stream addresses and the one-channel probe over a fake prober.
// Only IP literals here: nothing is looked up and nothing is contacted.
#include "camera/vision_discovery/stream_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace plenwarth::vision_discovery {
namespace {

using namespace std::chrono_literals;
using Kind = ProbeOutcome::Kind;

LanSubnet net(const char* addr, int prefix) {
    return {boost::asio::ip::make_address(addr), static_cast<std::uint8_t>(prefix)};
}

TEST(FfprobeArgs, AllowListFollowsTheTransportAndTheUrlIsLast) {
    EXPECT_EQ(
        ffprobe_args("rtsp://u:p@192.168.1.64:554/ch1"),
        (std::vector<std::string>{"-v", "error", "-rtsp_transport", "tcp", "-protocol_whitelist",
                                  "rtsp,rtsps,tcp,tls", "-show_entries",
                                  "stream=codec_name,width,height,avg_frame_rate", "-of", "json",
                                  "rtsp://u:p@192.168.1.64:554/ch1"}));
}

TEST(ClassifyFfprobe, FailureTextChoosesTheVerdictAfterMasking) {
    struct Case {
        const char* err;
        Kind want;
    } cases[] = {
        {"method DESCRIBE failed: 401 Unauthorized\nConnection timed out", Kind::Unauthorized},
        {"Server returned 403 Forbidden (access denied)", Kind::Unauthorized},
        {"HTTP error: UNAUTHORIZED", Kind::Unauthorized},
        {"/Streaming/Channels/401: Connection refused", Kind::Unauthorized},
        {"rtsp://10.0.0.5:554/ch1: Connection refused", Kind::NoUsableStream},
        // Digits that only hold 401 inside a longer number are no refused login.
        {"rtsp://10.0.0.5:40121/nothing: Server returned 404 Not Found", Kind::NoUsableStream},
        {"rtsp://10.0.0.5:554/Streaming/Channels/1401: Connection refused", Kind::NoUsableStream},
        {"rtsp://10.0.0.5:554/ch1: Operation timed out", Kind::TimedOut},
        {"Timeout while reading", Kind::TimedOut},
        {"", Kind::NoUsableStream},
        // A login that holds the words is masked before the search.
        {"rtsp://admin:x401y@10.0.0.5:554/ch1: Connection refused", Kind::NoUsableStream},
        {"rtsp://admin:timeout@10.0.0.5:554/ch1: Invalid data found", Kind::NoUsableStream},
        {"rtsp://unauthorized:pw@10.0.0.5/ch1: Connection refused", Kind::NoUsableStream},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        auto got = classify_ffprobe_result(false, R"({"streams":[{"codec_name":"h264"}]})", c.err);
        EXPECT_EQ(got.kind, c.want);
        EXPECT_FALSE(got.fact);
    }
}

TEST(ClassifyFfprobe, SuccessReadsOnlyTheAnswer) {
    auto ok = classify_ffprobe_result(true, R"({"streams":[{"codec_name":"h264","width":640}]})",
                                      "401 Unauthorized");
    ASSERT_EQ(ok.kind, Kind::Stream);
    EXPECT_EQ(ok.fact, (StreamFact{"h264", 640, 0, std::nullopt}));
    EXPECT_EQ(classify_ffprobe_result(true, R"({"streams":[]})", "").kind, Kind::NoUsableStream);
}

TEST(ParseFfprobe, StreamFactTable) {
    struct Case {
        const char* out;
        std::optional<StreamFact> want;
    } cases[] = {
        {R"({"streams":[{"codec_name":"h264","width":1920,"height":1080,"avg_frame_rate":"25/1"}]})",
         StreamFact{"h264", 1920, 1080, 25.0}},
        {R"({"streams":[{"codec_name":"hevc","width":640,"height":360,"avg_frame_rate":"0/0"}]})",
         StreamFact{"hevc", 640, 360, std::nullopt}},
        {R"({"streams":[{"codec_name":"h264","avg_frame_rate":"25"}]})",
         StreamFact{"h264", 0, 0, std::nullopt}},
        {R"({"streams":[{"codec_name":"h264","avg_frame_rate":"1/0"}]})",
         StreamFact{"h264", 0, 0, std::nullopt}},
        {R"({"streams":[{"codec_name":"h264","avg_frame_rate":"-25/1"}]})",
         StreamFact{"h264", 0, 0, std::nullopt}},
        {R"({"streams":[{"codec_name":"h264","avg_frame_rate":"2x/1"}]})",
         StreamFact{"h264", 0, 0, std::nullopt}},
        {R"({"streams":[{"codec_name":"h264","avg_frame_rate":25}]})",
         StreamFact{"h264", 0, 0, std::nullopt}},
        // Floats, negatives and strings are no size; wide integers keep their low bits.
        {R"({"streams":[{"codec_name":"h264","width":1920.0,"height":-5}]})",
         StreamFact{"h264", 0, 0, std::nullopt}},
        {R"({"streams":[{"codec_name":"h264","width":4294967297,"height":"720"}]})",
         StreamFact{"h264", 1, 0, std::nullopt}},
        // Only the first stream counts.
        {R"({"streams":[{"codec_name":"aac"},{"codec_name":"h264","width":640}]})",
         StreamFact{"aac", 0, 0, std::nullopt}},
        {R"({"streams":[{"codec_name":""}]})", std::nullopt},
        {R"({"streams":[{"width":640}]})", std::nullopt},
        {R"({"streams":[]})", std::nullopt},
        {R"({"streams":{}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([1])", std::nullopt},
        {R"({"streams":[{"codec_name":"h264")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(parse_ffprobe_stream_fact(c.out), c.want);
    }
    auto ntsc = parse_ffprobe_stream_fact(
        R"({"streams":[{"codec_name":"h264","avg_frame_rate":"30000/1001"}]})");
    ASSERT_TRUE(ntsc && ntsc->fps);
    EXPECT_NEAR(*ntsc->fps, 29.97, 0.001);
}

TEST(MergeOutcomes, CodeAndFactsTable) {
    const StreamFact sub_fact{"h264", 640, 360, 15.0};
    const StreamFact main_fact{"h264", 1920, 1080, 25.0};
    const auto s = ProbeOutcome::stream(sub_fact);
    const auto m = ProbeOutcome::stream(main_fact);
    const auto un = ProbeOutcome::unauthorized();
    const auto to = ProbeOutcome::timed_out();
    const auto no = ProbeOutcome::no_usable_stream();
    using O = std::optional<ProbeOutcome>;
    using F = std::optional<StreamFact>;
    struct Case {
        O sub, main;
        F want_sub, want_main;
        ProbeCode want;
    } cases[] = {
        {s, m, sub_fact, main_fact, ProbeCode::Ok},
        {s, to, sub_fact, std::nullopt, ProbeCode::Ok},
        {s, std::nullopt, sub_fact, std::nullopt, ProbeCode::Ok},
        {un, m, std::nullopt, main_fact, ProbeCode::OkMainOnly},
        {std::nullopt, m, std::nullopt, main_fact, ProbeCode::OkMainOnly},
        {to, un, std::nullopt, std::nullopt, ProbeCode::AuthFailed},
        {un, std::nullopt, std::nullopt, std::nullopt, ProbeCode::AuthFailed},
        {to, no, std::nullopt, std::nullopt, ProbeCode::Timeout},
        {no, no, std::nullopt, std::nullopt, ProbeCode::NoStream},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ProbeCode::NoStream},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        auto [fs, fm, code] = merge_probe_outcomes(cases[i].sub, cases[i].main);
        EXPECT_EQ(fs, cases[i].want_sub);
        EXPECT_EQ(fm, cases[i].want_main);
        EXPECT_EQ(code, cases[i].want);
    }
}

TEST(PinStreamUri, RewritesOntoTheCheckedAddressOrRefuses) {
    const std::vector<LanSubnet> nets = {net("192.168.1.5", 24), net("10.1.2.3", 8),
                                         net("fd00::1", 64)};
    struct Case {
        const char* uri;
        std::optional<std::string> want;
    } cases[] = {
        {"rtsp://192.168.1.64:554/Streaming/Channels/102",
         "rtsp://192.168.1.64:554/Streaming/Channels/102"},
        {"rtsp://camuser:c@m:pass@192.168.1.64:554/ch1?a=1&b=2#f",
         "rtsp://192.168.1.64:554/ch1?a=1&b=2#f"},
        {"rtsp://10.0.0.5:554", "rtsp://10.0.0.5:554"},
        {"rtsp://10.0.0.5/live", "rtsp://10.0.0.5/live"},
        {"rtsps://[fd00::5]:322/x", "rtsps://[fd00::5]:322/x"},
        {"http://192.168.1.64/snap", "http://192.168.1.64/snap"},
        {"rtsp://8.8.8.8:554/ch1", std::nullopt},
        {"rtsp://192.168.2.9/ch1", std::nullopt},
        {"rtsp://192.168.1.5/ch1", std::nullopt},
        {"rtsp://127.0.0.1:554/ch1", std::nullopt},
        {"rtsp://[fd01::5]/x", std::nullopt},
        {"rtsp:///ch1", std::nullopt},
        {"rtsp://user:pw@/ch1", std::nullopt},
        {"192.168.1.64:554/ch1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(pin_stream_uri_host(c.uri, nets), c.want);
    }
}

// Answers by URL (with the login in it) and records what it was asked.
class FakeProber final : public StreamProber {
public:
    std::map<std::string, ProbeOutcome> answers;
    std::chrono::milliseconds delay{0};
    bool time_out_on_delay = false;  // the delay eats the whole limit and the answer is TimedOut

    ProbeOutcome probe(const std::string& url, std::chrono::milliseconds limit,
                       std::stop_token) const override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back({url, limit});
        }
        if (time_out_on_delay) {
            std::this_thread::sleep_for(limit);
            return ProbeOutcome::timed_out();
        }
        std::this_thread::sleep_for(delay);
        auto it = answers.find(url);
        return it == answers.end() ? ProbeOutcome::no_usable_stream() : it->second;
    }
    std::vector<std::pair<std::string, std::chrono::milliseconds>> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::string, std::chrono::milliseconds>> asked_;
};

DiscoveredChannel channel(std::string sub, std::string main) {
    DiscoveredChannel c;
    c.name = "cam";
    c.sub_uri = std::move(sub);
    c.main_uri = std::move(main);
    c.channel_no = 0;
    return c;
}

class ProbeOneChannel : public ::testing::Test {
protected:
    const std::vector<LanSubnet> nets = {net("192.168.1.5", 24)};
    const RtspCredentials login{"ad min", "p@ss/401"};
    const std::string login_text = "ad%20min:p%40ss%2F401@";
    const StreamFact sub_fact{"h264", 640, 360, 15.0};
    const StreamFact main_fact{"h264", 1920, 1080, 25.0};
    FakeProber prober;

    ChannelProbe run(const DiscoveredChannel& c, std::chrono::milliseconds budget = 10s) {
        return probe_one_channel(c, login, nets, prober, {}, budget);
    }
};

TEST_F(ProbeOneChannel, OneUriIsProbedOnceAndFillsBothFacts) {
    prober.answers["rtsp://" + login_text + "192.168.1.64:554/ch1"] =
        ProbeOutcome::stream(sub_fact);
    auto got = run(channel("rtsp://cam:secret@192.168.1.64:554/ch1",
                           "rtsp://cam:secret@192.168.1.64:554/ch1"));
    EXPECT_EQ(got.code, ProbeCode::Ok);
    EXPECT_EQ(got.sub, sub_fact);
    EXPECT_EQ(got.main, sub_fact);
    EXPECT_FALSE(got.stream_host_out_of_scope);
    EXPECT_FALSE(got.reason);
    // The reported login is dropped; the job's own is sent, percent-encoded.
    ASSERT_EQ(prober.asked().size(), 1u);
    EXPECT_EQ(prober.asked()[0].first, "rtsp://" + login_text + "192.168.1.64:554/ch1");
    EXPECT_LE(prober.asked()[0].second, 10s);
    EXPECT_GT(prober.asked()[0].second, 9s);
}

TEST_F(ProbeOneChannel, SubThenMainWithTheirOwnVerdicts) {
    prober.answers["rtsp://" + login_text + "192.168.1.64/sub"] = ProbeOutcome::unauthorized();
    prober.answers["rtsp://" + login_text + "192.168.1.64/main"] = ProbeOutcome::stream(main_fact);
    auto got = run(channel("rtsp://192.168.1.64/sub", "rtsp://192.168.1.64/main"));
    EXPECT_EQ(got.code, ProbeCode::OkMainOnly);
    EXPECT_EQ(got.sub, std::nullopt);
    EXPECT_EQ(got.main, main_fact);
    ASSERT_EQ(prober.asked().size(), 2u);
    EXPECT_EQ(prober.asked()[0].first, "rtsp://" + login_text + "192.168.1.64/sub");
    EXPECT_EQ(prober.asked()[1].first, "rtsp://" + login_text + "192.168.1.64/main");
}

TEST_F(ProbeOneChannel, AddressesOffTheNetworksOrNotRtspAreNeverProbed) {
    struct Case {
        const char* sub;
        const char* main;
        bool out_of_scope;
        std::size_t probes;
    } cases[] = {
        {"rtsp://8.8.8.8/sub", "rtsp://1.1.1.1/main", true, 0},
        {"rtsp://192.168.1.64/sub", "rtsp://8.8.8.8/main", true, 1},
        {"rtsp://8.8.8.8/sub", "rtsp://192.168.1.64/main", true, 1},
        {"no-scheme/sub", "rtsp://192.168.1.64/main", true, 1},
        // In scope, but not a stream address the video tool may be given.
        {"http://192.168.1.64/sub", "http://192.168.1.64/sub", false, 0},
        {"file://192.168.1.64/etc/passwd", "rtsp://192.168.1.64/main", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sub) + " " + c.main);
        FakeProber fresh;
        auto got = probe_one_channel(channel(c.sub, c.main), login, nets, fresh, {}, 10s);
        EXPECT_EQ(got.stream_host_out_of_scope, c.out_of_scope);
        ASSERT_EQ(fresh.asked().size(), c.probes);
        for (auto& [url, limit] : fresh.asked()) {
            EXPECT_TRUE(url.starts_with("rtsp://")) << url;
        }
        if (c.probes == 0) {
            EXPECT_EQ(got.code, ProbeCode::NoStream);
        }
    }
}

TEST_F(ProbeOneChannel, SubEatingTheBudgetLeavesTheMainUnprobed) {
    prober.time_out_on_delay = true;
    auto got = run(channel("rtsp://192.168.1.64/sub", "rtsp://192.168.1.64/main"), 150ms);
    EXPECT_EQ(got.code, ProbeCode::Timeout);
    ASSERT_EQ(prober.asked().size(), 1u);
    EXPECT_EQ(prober.asked()[0].first, "rtsp://" + login_text + "192.168.1.64/sub");
}

TEST_F(ProbeOneChannel, MainGetsOnlyWhatTheSubLeft) {
    prober.delay = 100ms;
    auto got = run(channel("rtsp://192.168.1.64/sub", "rtsp://192.168.1.64/main"), 1s);
    EXPECT_EQ(got.code, ProbeCode::NoStream);
    ASSERT_EQ(prober.asked().size(), 2u);
    EXPECT_LE(prober.asked()[1].second, 900ms);
}

}  // namespace
}  // namespace plenwarth::vision_discovery

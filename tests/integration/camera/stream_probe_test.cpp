// ffprobe as the recorder job runs it: the real ffprobe against our RTSP
// stand-in on 127.0.0.1, a listener that never answers, and fake tools named
// by TREVOLAN_FFMPEG (a fake ffprobe sits beside the fake ffmpeg).
#include "camera/vision_discovery/stream_probe.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "camera/video_source.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/hung_listener.hpp"
#include "support/core/proc_list.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/rtsp_lavfi.hpp"

namespace plenwarth::vision_discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ProbeOutcome::Kind;

// Processes whose command line holds `needle` (zombies left out).
std::vector<int> processes_naming(const std::string& needle) {
    std::vector<int> pids;
    for (const auto& p : test::live_processes_naming(needle)) pids.push_back(p.pid);
    return pids;
}

// Whether `pid` is gone (or only a zombie waiting for its parent).
bool gone(int pid) { return test::process_ended(pid); }

class FfprobeReal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "no ffprobe";
    }
    test::ScopedEnv tool{"TREVOLAN_FFMPEG", "/usr/bin/ffmpeg"};
    FfprobeProber prober;
};

TEST_F(FfprobeReal, StandInStreamsAndLogins) {
    test::RtspLavfi camera(test::RtspLavfi::Login{"admin", "pw"});
    ASSERT_TRUE(camera.ready());
    const std::string own =
        fmt::format("{}:{}", test::RtspLavfi::kOwnUser, test::RtspLavfi::kOwnPassword);
    struct Case {
        std::string url;
        Kind want;
        std::optional<StreamFact> fact;
    } cases[] = {
        {"rtsp://admin:pw@" + camera.address("/ch1"), Kind::Stream,
         StreamFact{"h264", 640, 360, 15.0}},
        {"rtsp://" + own + "@" + camera.address("/own"), Kind::Stream,
         StreamFact{"h264", 320, 180, 15.0}},
        // The mount with a login of its own refuses the recorder's login.
        {"rtsp://admin:pw@" + camera.address("/own"), Kind::Unauthorized, std::nullopt},
        {"rtsp://admin:wrong@" + camera.address("/ch1"), Kind::Unauthorized, std::nullopt},
        {"rtsp://admin:pw@" + camera.address("/nothing"), Kind::NoUsableStream, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = prober.probe(c.url, 15s, {});
        EXPECT_EQ(got.kind, c.want);
        EXPECT_EQ(got.fact, c.fact);
    }
}

TEST_F(FfprobeReal, HungListenerTimesOutAndLeavesNoChild) {
    test::HungListener hung;
    ASSERT_NE(hung.port(), 0);
    const std::string url = fmt::format("rtsp://admin:pw@127.0.0.1:{}/ch1", hung.port());
    const auto start = std::chrono::steady_clock::now();
    auto got = prober.probe(url, 1500ms, {});
    EXPECT_EQ(got.kind, Kind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(processes_naming(fmt::format("127.0.0.1:{}", hung.port())), std::vector<int>{});
}

// A fake ffmpeg that passes the "-version" check, with a fake ffprobe beside it.
class FfprobeFake : public ::testing::Test {
protected:
    void use_ffprobe(std::string_view body) { test::make_fake_tool(dir.path(), "ffprobe", body); }
    test::TempDir dir;
    fs::path ffmpeg = test::make_fake_tool(dir.path(), "ffmpeg", "exit 0");
    test::ScopedEnv tool{"TREVOLAN_FFMPEG", ffmpeg.string()};
    FfprobeProber prober;
};

TEST_F(FfprobeFake, ArgumentsAreExactAndTheProgramSitsBesideTheTool) {
    const fs::path args = dir.path() / "args";
    use_ffprobe(
        fmt::format("for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '{}'\n"
                    "echo '{{\"streams\":[{{\"codec_name\":\"h264\",\"width\":1920,\"height\":1080,"
                    "\"avg_frame_rate\":\"25/1\"}}]}}'",
                    args.string()));
    auto got = prober.probe("rtsp://u:p%40@192.168.1.64:554/ch1", 5s, {});
    EXPECT_EQ(got, ProbeOutcome::stream({"h264", 1920, 1080, 25.0}));
    std::vector<std::string> want = {(dir.path() / "ffprobe").string()};
    for (auto& a : ffprobe_args("rtsp://u:p%40@192.168.1.64:554/ch1")) want.push_back(a);
    std::string text = test::read_all(args);
    std::vector<std::string> seen;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        seen.push_back(text.substr(at, nl - at));
    EXPECT_EQ(seen, want);
}

TEST_F(FfprobeFake, SleepingProbeIsKilledWithItsGroupAtTheLimit) {
    const fs::path pids = dir.path() / "pids";
    // The fake starts a grandchild of its own, then sleeps.
    use_ffprobe(fmt::format("sleep 30 & echo $$ $! > '{}'\nsleep 30", pids.string()));
    const auto start = std::chrono::steady_clock::now();
    auto got = prober.probe("rtsp://192.168.1.64/ch1", 500ms, {});
    EXPECT_EQ(got.kind, Kind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    int child = 0, grandchild = 0;
    std::istringstream(test::read_all(pids)) >> child >> grandchild;
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone(child));
    // The grandchild was killed with the group; its new parent reaps it.
    for (int i = 0; i < 100 && !gone(grandchild); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gone(grandchild));
}

TEST_F(FfprobeFake, FailuresAndOversizedAnswers) {
    struct Case {
        const char* body;
        Kind want;
    } cases[] = {
        {"echo 'method DESCRIBE failed: 401 Unauthorized' >&2; exit 1", Kind::Unauthorized},
        {"echo 'rtsp://admin:401@192.168.1.64/ch1: Connection refused' >&2; exit 1",
         Kind::NoUsableStream},
        {"echo 'Connection timed out' >&2; exit 1", Kind::TimedOut},
        {"echo '{\"streams\":[{\"codec_name\":\"h264\"}]}'; exit 1", Kind::NoUsableStream},
        // An answer past the output cap is cut and no longer reads.
        {"printf '{\"streams\":[{\"codec_name\":\"h264\"}], \"pad\":\"'; "
         "head -c 1100000 /dev/zero | tr '\\0' x; printf '\"}'",
         Kind::NoUsableStream},
        {"printf '{\"streams\":[{\"codec_name\":\"h264\"}], \"pad\":\"'; "
         "head -c 900000 /dev/zero | tr '\\0' x; printf '\"}'",
         Kind::Stream},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        use_ffprobe(c.body);
        EXPECT_EQ(prober.probe("rtsp://192.168.1.64/ch1", 5s, {}).kind, c.want);
    }
}

TEST_F(FfprobeFake, NoProgramBesideTheToolOrNoToolIsNoStream) {
    EXPECT_EQ(prober.probe("rtsp://192.168.1.64/ch1", 5s, {}).kind, Kind::NoUsableStream);
    // TREVOLAN_FFMPEG is then the only candidate, and it fails its "-version" check.
    test::make_fake_tool(dir.path(), "ffmpeg", "exit 1");
    use_ffprobe("echo '{\"streams\":[{\"codec_name\":\"h264\"}]}'");
    EXPECT_EQ(prober.probe("rtsp://192.168.1.64/ch1", 5s, {}).kind, Kind::NoUsableStream);
}

}  // namespace
}  // namespace plenwarth::vision_discovery

// The recorder's capture arguments handed to the real video tool: the test
// pattern and a network camera on loopback (tests/support/video/rtsp_lavfi.py)
// record real segment files; a wrong login fails with a masked 401; a camera
// that goes silent ends the capture instead of hanging it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/process.hpp"
#include "camera/video_source.hpp"
#include "live/capture_outputs.hpp"
#include "packvideo/dezizidado/cmdline.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "support/core/child_stop.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/capture_children.hpp"
#include "support/video/rtsp_lavfi.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

std::string tool() {
    static const auto path = resolve_ffmpeg_program_verified();
    return path ? path->string() : std::string();
}

// The segment files of a folder, sorted by name.
std::vector<std::string> segments(const std::filesystem::path& dir) {
    static const std::regex kName(R"(seg-\d{8}T\d{6}(-[0-9]+)?\.mp4)");
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const auto name = e.path().filename().string();
        if (std::regex_match(name, kName)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Everything left on a pipe of an ended child.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (int i = 0; i < 1024; ++i) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

struct Capture {
    Child child;

    static std::optional<Capture> start(const Args& args) {
        Args argv{tool(), "-nostdin"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = Child::spawn({.argv = argv, .err = Stdio::Pipe});
        EXPECT_TRUE(child) << (child ? "" : child.error());
        if (!child) return std::nullopt;
        return Capture{std::move(*child)};
    }
    // Waits (bounded) until `done` holds or the child ends.
    template <class Pred>
    bool wait_until(Pred done, std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (done()) return true;
            if (!child.running() || child.try_wait()) return done();
            std::this_thread::sleep_for(100ms);
        }
        return done();
    }
    // Asks the tool to finish its files (SIGINT), then forces it after 10 s.
    std::string stop() {
        test::stop_child(child, SIGINT, 10s);
        return drain(child.stderr_fd());
    }
};

std::optional<double> duration_of(const std::filesystem::path& file) {
    auto r = run_process({.argv = {tool(), "-hide_banner", "-i", file.string()},
                          .timeout = 20s,
                          .max_output = 1u << 16});
    return r ? parse_ffmpeg_duration(r->err) : std::nullopt;
}

// Reads from the live tap until `want` bytes came or 10 s passed.
std::string read_tap(std::uint16_t port, std::size_t want) {
    std::string got;
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end && got.size() < want) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            std::this_thread::sleep_for(200ms);
            continue;
        }
        while (Clock::now() < end && got.size() < want) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 500) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    return got;
}

DeziZidadoSection test_pattern_section() { return test::lavfi_section(320, 240, 15); }

TEST(RecorderCapture, TestPatternRecordsTwoSecondSegments) {
    ASSERT_FALSE(tool().empty()) << "the video tool is one of the station's packages";
    const struct {
        const char* why;
        std::optional<unsigned> suffix;
        const char* tail;
    } cases[] = {{"plain names", std::nullopt, "\\.mp4"}, {"suffixed names", 2u, "-2\\.mp4"}};
    for (const auto& c : cases) {
        test::TempDir dir;
        auto s = test_pattern_section();
        auto args = build_ffmpeg_args_with_ctx(s, dir.path(), source_ctx(s, {}, {}), c.suffix);
        ASSERT_TRUE(args) << args.error();
        auto cap = Capture::start(*args);
        ASSERT_TRUE(cap);
        EXPECT_TRUE(cap->wait_until([&] { return segments(dir.path()).size() >= 3; }, 20s))
            << c.why;
        const auto err = cap->stop();
        const auto names = segments(dir.path());
        ASSERT_GE(names.size(), 3u) << c.why << ": " << err;
        for (const auto& n : names) {
            EXPECT_TRUE(std::regex_match(n, std::regex(std::string(R"(seg-\d{8}T\d{6})") + c.tail)))
                << n;
        }
        // A closed segment holds one segment length of picture.
        const auto first = duration_of(dir.path() / names.front());
        ASSERT_TRUE(first) << names.front();
        EXPECT_NEAR(*first, 2.0, 0.3) << names.front();
    }
}

TEST(RecorderCapture, TheLiveTapServesMpegTsWhileSegmentsAreWritten) {
    ASSERT_FALSE(tool().empty());
    test::TempDir dir;
    auto s = test_pattern_section();
    // An id of this run whose tap port is free now: concurrent runs listen on
    // different ports, and a port the suite's other connections hold is
    // passed over.
    for (int n = 0; n < 50; ++n) {
        s.camera_id = "tap-test-" + std::to_string(::getpid()) + "-" + std::to_string(n);
        if (test::loopback_port_free(live::live_tap_port(*s.camera_id))) break;
    }
    auto args = build_ffmpeg_args_with_ctx(s, dir.path(), source_ctx(s, {}, {}));
    ASSERT_TRUE(args) << args.error();
    auto cap = Capture::start(*args);
    ASSERT_TRUE(cap);
    // Nobody watches at first: the recording goes on without a viewer.
    EXPECT_TRUE(cap->wait_until([&] { return segments(dir.path()).size() >= 2; }, 20s));
    const auto ts = read_tap(live::live_tap_port(*s.camera_id), 188 * 20);
    const auto err = cap->stop();
    ASSERT_GE(ts.size(), 188u * 2) << err;
    EXPECT_EQ(ts[0], '\x47');
    EXPECT_EQ(ts[188], '\x47') << "MPEG-TS packets of 188 bytes";
    EXPECT_GE(segments(dir.path()).size(), 2u);
}

class RecorderRtspCapture : public ::testing::Test {
protected:
    test::RtspLavfi camera{test::RtspLavfi::odd_login()};

    Result<Args> args(const std::filesystem::path& dir, std::string password) {
        DeziZidadoSection s;
        s.source_type = "rtsp";
        s.device = camera.address("/ch2");
        s.segment_seconds = 2;
        const RtspCredentials login{test::RtspLavfi::odd_login().user, std::move(password)};
        return build_ffmpeg_args_with_live(s, dir, source_ctx(s, login, {}), std::nullopt);
    }
};

TEST_F(RecorderRtspCapture, RecordsWithAPasswordHoldingReservedCharacters) {
    ASSERT_TRUE(camera.ready());
    ASSERT_FALSE(tool().empty());
    test::TempDir dir;
    auto a = args(dir.path(), test::RtspLavfi::odd_login().password);
    ASSERT_TRUE(a) << a.error();
    auto cap = Capture::start(*a);
    ASSERT_TRUE(cap);
    EXPECT_TRUE(cap->wait_until([&] { return segments(dir.path()).size() >= 2; }, 30s));
    const auto err = cap->stop();
    EXPECT_GE(segments(dir.path()).size(), 2u) << output_tail_for_log(err);
}

TEST_F(RecorderRtspCapture, AWrongPasswordEndsWithAMasked401) {
    ASSERT_TRUE(camera.ready());
    ASSERT_FALSE(tool().empty());
    test::TempDir dir;
    static constexpr std::string_view kWrong = "wr0ng p@ss:/";
    auto a = args(dir.path(), std::string(kWrong));
    ASSERT_TRUE(a) << a.error();
    auto cap = Capture::start(*a);
    ASSERT_TRUE(cap);
    const auto status = cap->child.wait_for(20s);
    ASSERT_TRUE(status) << "the tool gives up on a refused login";
    EXPECT_FALSE(status->success());
    const auto err = drain(cap->child.stderr_fd());
    EXPECT_NE(err.find("401"), std::string::npos) << output_tail_for_log(err);
    EXPECT_TRUE(segments(dir.path()).empty());

    const auto failure = classify_ffmpeg_exit("exit status: 1", err);
    for (const std::string& shown : {output_tail_for_log(err), failure.detail.value_or("")}) {
        EXPECT_NE(shown.find("401"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("wr0ng"), std::string::npos) << shown;
        EXPECT_EQ(shown.find(percent_encode_userinfo(kWrong)), std::string::npos) << shown;
    }
    EXPECT_EQ(args_for_log(*a).find("wr0ng"), std::string::npos);
}

TEST_F(RecorderRtspCapture, ACameraThatGoesSilentEndsTheCapture) {
    ASSERT_TRUE(camera.ready());
    ASSERT_FALSE(tool().empty());
    test::TempDir dir;
    auto a = args(dir.path(), test::RtspLavfi::odd_login().password);
    ASSERT_TRUE(a) << a.error();
    auto cap = Capture::start(*a);
    ASSERT_TRUE(cap);
    ASSERT_TRUE(cap->wait_until([&] { return !segments(dir.path()).empty(); }, 30s))
        << "recording before the pause";
    ASSERT_TRUE(camera.pause());
    const auto paused = Clock::now();
    // The connection stays open and silent. What the kernel had already
    // passed on is recorded first (which takes a while on a loaded machine);
    // from the last byte the input's read limit (15 s) ends the tool. Without
    // the limit it never ends; with frame-threaded decoding it would wait the
    // limit once more for every delayed frame, a minute or more.
    const auto status = cap->child.wait_for(60s);
    const auto took = Clock::now() - paused;
    camera.kill();
    if (!status) cap->child.kill_and_wait();
    ASSERT_TRUE(status) << "the capture hung on a silent camera";
    EXPECT_LE(took, 40s) << "seconds: "
                         << std::chrono::duration_cast<std::chrono::seconds>(took).count();
    EXPECT_FALSE(segments(dir.path()).empty());
}

}  // namespace
}  // namespace plenwarth

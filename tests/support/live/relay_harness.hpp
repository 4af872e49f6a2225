#pragma once
// The harness of the relay-mode tests. They run inside the network
// namespaces of tests/support/netns/run_in_netns.sh and a process-id
// namespace of tests/netns/live_relay/own_pids.sh, so the fixed media-server ports
// 9997 and 8554 and the station's "pkill -x mediamtx" reach nothing outside
// the test. PLENWARTH_REQUIRE_RELAY_NS() skips a test, with the reason,
// wherever that is not so.
//
// The stand-ins (built with the tests): tools/mediamtx (the media server,
// PLENWARTH_MEDIAMTX_PATH for the station), tools/ffmpeg_stream (the push
// tool, TREVOLAN_FFMPEG_STREAM) and tests/support/whip_relay (the relay).
//
//   TEST(Relay, Pushes) {
//       PLENWARTH_REQUIRE_RELAY_NS();
//       TempDir dir;
//       relay::ServerWithCamera rig(dir.path(), "cam/" + std::string(relay::kCameraId));
//       ASSERT_TRUE(rig.publishing) << rig.server.log();
//       WhipRelay relay;
//       ...
//   }
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"

namespace plenwarth::test::relay {

// Nothing when the namespaces are in place and private (another process-id
// namespace than the launcher's, with its own /proc; ports 9997 and 8554
// free); otherwise why the test cannot run here.
std::optional<std::string> unavailable_reason();

std::filesystem::path mediamtx_program();
std::filesystem::path ffmpeg_stream_program();

inline constexpr std::uint16_t kApiPort = 9997;
inline constexpr std::uint16_t kRtspPort = 8554;
// Lower-case UUID texts, the ids the media server's patterns take.
inline constexpr std::string_view kCameraId = "0f0e0d0c-0b0a-4909-8807-060504030201";
inline constexpr std::string_view kSessionId = "5e551014-0000-4000-8000-00000000a11e";

// The media-server configuration the station writes (15 lines; RTSP on the
// loopback address only).
std::string station_config_text();
// "rtsp://127.0.0.1:8554/<path>".
std::string rtsp_url(std::string_view path);
// "http://127.0.0.1:9997/v3/<route>".
std::string api_url(std::string_view route);
// The media server's line once a publisher records into `path`.
std::string publishing_line(std::string_view path);

// The bytes the media server on 127.0.0.1:9997 has received for `path`, as
// the station's path reader gets them: 0 while the path is missing, not
// ready, or the server does not answer.
std::uint64_t path_bytes_received(std::string_view path);
// Asks every 100 ms, for at most `limit`, until `path` is ready with bytes.
bool wait_path_bytes(std::string_view path,
                     std::chrono::milliseconds limit = std::chrono::seconds{10});

// The media-server stand-in, started on `config_text` written to
// <dir>/mediamtx.yml, its standard output and error (with those of the hooks
// it starts) collected in one text, as the station's mediamtx.log has them.
class MediaServer {
public:
    struct Options {
        std::string config_text = station_config_text();
        std::vector<std::pair<std::string, std::string>> env;  // e.g. PLENWARTH_STANDIN_MTX
    };
    explicit MediaServer(const std::filesystem::path& dir);
    MediaServer(const std::filesystem::path& dir, Options opts);
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Both listeners opened (their log lines came) within 20 s.
    bool ready() const { return ready_; }
    // Waits at most `limit` until the output holds `needle` `count` times.
    bool wait_log(std::string_view needle,
                  std::chrono::milliseconds limit = std::chrono::seconds{20},
                  std::size_t count = 1) const;
    std::string log() const;
    // The exit status once it ended within `limit`.
    std::optional<ExitStatus> wait_exit(std::chrono::milliseconds limit);
    pid_t pid() const;

private:
    struct Output;
    std::shared_ptr<Output> output_;
    std::optional<Child> child_;
    std::unique_ptr<class std::thread> reader_;
    bool ready_ = false;
};

// A test-pattern camera publishing into the media server the way the
// recorder forks a camera: ffmpeg with the fork output's 19 arguments.
class ForkPublisher {
public:
    struct Options {
        int width = 1280;
        int height = 720;
        int fps = 30;
    };
    explicit ForkPublisher(std::string_view path);
    ForkPublisher(std::string_view path, Options opts);
    ~ForkPublisher();
    ForkPublisher(const ForkPublisher&) = delete;
    ForkPublisher& operator=(const ForkPublisher&) = delete;

    // The exit status once ffmpeg ended within `limit` (a refused publish).
    std::optional<ExitStatus> wait_exit(std::chrono::milliseconds limit);
    // Its standard error so far (read after it ended).
    std::string errors();

private:
    std::optional<Child> child_;
};

// The media server with one camera publishing into `path`: the start of
// most relay tests. `publishing` tells whether the server took the camera.
struct ServerWithCamera {
    ServerWithCamera(const std::filesystem::path& dir, std::string_view path,
                     ForkPublisher::Options camera_options = {});
    MediaServer server;
    ForkPublisher camera;
    bool publishing = false;
};

// The 19 arguments the fork output appends, publishing to `target` (the
// station's own `append_live_fork_args`).
std::vector<std::string> fork_output_args(const std::string& target);

}  // namespace plenwarth::test::relay

#define PLENWARTH_REQUIRE_RELAY_NS()                                                           \
    do {                                                                                       \
        if (auto why_ = ::plenwarth::test::relay::unavailable_reason()) GTEST_SKIP() << *why_; \
    } while (0)

#pragma once
// The recorder's live tap stood in for on loopback: an ffmpeg-made MPEG-TS
// (H.264 without B-frames, as the tap sends it) and a TCP server that serves
// it to each connection, or stays silent when told so.
//
//   test::FakeTap tap;                      // 127.0.0.1, a free port
//   feed_env.tap_port = [&](auto) { return tap.port(); };
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace plenwarth::test {

inline constexpr int kTapStreamFrames = 30;

// A two-second 15 fps H.264 TS without B-frames, as the recorder's tap
// sends it, and how many video frames ffprobe counts in it. Made once.
struct TapStream {
    std::vector<std::uint8_t> bytes;
    int frames = 0;
};
const TapStream& tap_stream();

// A loopback tap: each accepted connection (at most 20) gets the next
// behaviour; by default the whole stream, then the connection closes.
class FakeTap {
public:
    enum class Mode { ServeThenClose, Silent };
    FakeTap();
    ~FakeTap();
    FakeTap(const FakeTap&) = delete;
    FakeTap& operator=(const FakeTap&) = delete;
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void next(Mode m);
    int accepted() const { return accepted_.load(); }

private:
    void serve();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Mode> modes_;  // guarded by mu_
    bool stopping_ = false;   // guarded by mu_
    int serving_fd_ = -1;     // the connection being served; guarded by mu_
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace plenwarth::test

/*
 * Makes one short MPEG-TS with ffmpeg and serves it over loopback TCP, one connection at a time.
 * The accept loop runs on a thread of the tap's own and takes each connection's behaviour from a
 * queue the test fills. The mutex covers that queue, the stop flag and the descriptor being
 * served. Destruction sets the flag, then frees the loop from wherever it blocks, then joins.
 */
#include "support/live/live_tap_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/write.hpp>
#include <fstream>
#include <iterator>

#include "base/process.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

const TapStream& tap_stream() {
    // The bytes are read into memory, so the temporary directory may go once the lambda returns.
    static const TapStream stream = [] {
        test::TempDir dir;
        const auto ts = (dir.path() / "tap.ts").string();
        ProcessOptions make;
        // 30 frames at 15 fps last 2 s. The keyframe expression holds at t=0 and t=1, so frames 0
        // and 15 are keyframes, and repeat-headers puts the parameter sets before each of them.
        make.argv = {"ffmpeg",
                     "-hide_banner",
                     "-loglevel",
                     "error",
                     "-f",
                     "lavfi",
                     "-i",
                     "testsrc2=size=320x240:rate=15",
                     "-frames:v",
                     std::to_string(kTapStreamFrames),
                     "-c:v",
                     "libx264",
                     "-preset",
                     "veryfast",
                     "-bf",
                     "0",
                     "-pix_fmt",
                     "yuv420p",
                     "-force_key_frames",
                     "expr:gte(t,n_forced*1)",
                     "-x264-params",
                     "repeat-headers=1",
                     "-f",
                     "mpegts",
                     ts};
        make.timeout = 60s;
        auto made = run_process(make);
        EXPECT_TRUE(made && made->success()) << (made ? made->err : made.error());
        ProcessOptions probe;
        probe.argv = {"ffprobe",
                      "-v",
                      "error",
                      "-count_frames",
                      "-select_streams",
                      "v:0",
                      "-show_entries",
                      "stream=nb_read_frames",
                      "-of",
                      "csv=p=0",
                      ts};
        probe.timeout = 60s;
        auto probed = run_process(probe);
        TapStream s;
        // stoi stops at the line end after the number; frames stays 0 when ffprobe fails.
        if (probed && probed->success()) s.frames = std::stoi(probed->out);
        std::ifstream in(ts, std::ios::binary);
        s.bytes.assign(std::istreambuf_iterator<char>(in), {});
        return s;
    }();
    return stream;
}

// The acceptor is listening before the thread starts, so an early connection waits in the backlog.
FakeTap::FakeTap() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    (void)tap_stream();  // made before any feed connects
    thread_ = std::thread([this] { serve(); });
}

FakeTap::~FakeTap() {
    {
        std::lock_guard lock(mu_);
        modes_.clear();
        stopping_ = true;
        // A connection being served ends now: a silent one waits for the
        // feed to close its side, and a whole stream to a feed that stopped
        // reading would wait for room, either for as long as the feed lives.
        if (serving_fd_ >= 0) ::shutdown(serving_fd_, SHUT_RDWR);
    }
    cv_.notify_all();
    boost::system::error_code ec;
    // Wake the accept with a connection of our own.
    tcp::socket poke(io_);
    // The flag has to be set before this: the loop looks at it right after the accept returns.
    poke.connect(acceptor_.local_endpoint(), ec);
    if (thread_.joinable()) thread_.join();
}

void FakeTap::next(Mode m) {
    std::lock_guard lock(mu_);
    modes_.push_back(m);
}

void FakeTap::serve() {
    for (int i = 0; i < 20; ++i) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        Mode m;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            // After one next(Silent), the first connection stays silent and the second gets the
            // stream again.
            m = modes_.empty() ? Mode::ServeThenClose : modes_.front();
            if (!modes_.empty()) modes_.pop_front();
            // Stored under the same lock that checked stopping_: the destructor finds the
            // descriptor to shut down, or the loop finds the flag.
            serving_fd_ = socket.native_handle();
        }
        // The destructor's own connection returns above and is not counted.
        ++accepted_;
        if (m == Mode::ServeThenClose) {
            asio::write(socket, asio::buffer(tap_stream().bytes), ec);
        } else {
            // Silent: wait for the feed to give up (it closes its side).
            std::array<char, 16> sink;
            socket.read_some(asio::buffer(sink), ec);
        }
        // The descriptor is forgotten before the socket closes at the end of the round, so the
        // destructor cannot shut down a reused number.
        std::lock_guard lock(mu_);
        serving_fd_ = -1;
    }
}

}  // namespace plenwarth::test

// The live feed against a loopback tap serving an ffmpeg-made MPEG-TS (and
// its silent, closing and refusing variants), the demuxer over that stream,
// and the feed table's sharing and reaping.
#include "live/live_feed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "base/process.hpp"
#include "config/live_debug.hpp"
#include "live/ts_demux.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/temp_dir.hpp"
#include "support/live/live_tap_server.hpp"

namespace plenwarth::live {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kFrames = test::kTapStreamFrames;
using test::FakeTap;
using test::tap_stream;

// The chunk size must be above zero, or the loop would never move on. The last chunk may be short:
// 1000 bytes in chunks of 188 give five full ones and one of 60. finish() then hands out the unit
// still held back, as no later data arrives to complete it.
std::vector<AuBytes> demux_in_chunks(std::span<const std::uint8_t> bytes, std::size_t chunk) {
    TsDemuxer d;
    std::vector<AuBytes> out;
    for (std::size_t i = 0; i < bytes.size(); i += chunk)
        d.push(bytes.subspan(i, std::min(chunk, bytes.size() - i)), out);
    d.finish(out);
    return out;
}

TEST(TapStreamDemux, EverySplitGivesTheSameUnitsOnePerFrame) {
    const auto& s = tap_stream();
    ASSERT_EQ(s.frames, kFrames);
    const auto whole = demux_in_chunks(s.bytes, s.bytes.size());
    ASSERT_EQ(whole.size(), static_cast<std::size_t>(s.frames));
    EXPECT_TRUE(h264_au_is_keyframe(whole.front()));
    for (const auto& au : whole) {
        // Five bytes are the least a unit can have: the four-byte start code checked next and one
        // NAL header byte.
        ASSERT_GE(au.size(), 5u);
        EXPECT_EQ(AuBytes(au.begin(), au.begin() + 4), (AuBytes{0, 0, 0, 1}));
        // The low five bits of the header byte are the NAL type, and type 9 is the access unit
        // delimiter. A byte of 0x65, for example, gives type 5, a keyframe slice.
        for (auto nal : nal_payloads(au)) EXPECT_NE(nal[0] & 0x1F, 9) << "no delimiters";
    }
    // One byte at a time splits every header, 7 does not divide the 188-byte packet so the cuts
    // drift through it, 188 cuts at packet edges, and 65536 joins many packets.
    for (std::size_t chunk : {1u, 7u, 188u, 65536u})
        EXPECT_EQ(demux_in_chunks(s.bytes, chunk), whole) << chunk;
}

// The feed runs on the io thread and pauses on the manual clock, so the test decides when each
// pause ends. Socket reads still use real time, which is why the read time-out is cut to one
// second.
class LiveFeedTest : public ::testing::Test {
protected:
    LiveFeedTest() {
        LiveDebugParams knobs;
        knobs.tap_read_timeout_secs = 1;
        init_live_debug_params(knobs);
    }
    // The feeds were told to stop; the runtime runs out of work once they
    // have seen it (moving the clock through their pauses).
    ~LiveFeedTest() override {
        // Dropping the work guard lets run() return once the last feed has ended. If that does not
        // happen within the steps below, the runtime is stopped so that join cannot hang.
        work_.reset();
        if (thread_.joinable()) {
            if (!test::advance_until(
                    *clock_, 100ms, [&] { return ran_out_.load(); }, 100, 50ms))
                io_.stop();
            thread_.join();
        }
        init_live_debug_params(LiveDebugParams{});
    }
    void run_io() {
        thread_ = std::thread([this] {
            io_.run();
            ran_out_ = true;
        });
    }
    FeedEnv env(std::uint16_t port) {
        return FeedEnv{io_.get_executor(), clock_, [port](std::string_view) { return port; }};
    }
    void run(std::uint16_t port) {
        // The completion handler fulfils the promise that ended() waits for. A promise can be
        // fulfilled only once, so a test may call run() once.
        asio::co_spawn(io_, ingest_main(env(port), "cam1", ring_, stop_),
                       [this](std::exception_ptr) { done_.set_value(); });
        run_io();
    }
    // The feed is in its pause of `span`.
    void expect_pause(std::chrono::milliseconds span) {
        ASSERT_TRUE(test::parked(*clock_, 1));
        // The manual clock stands still between advances, so the time left until the deadline is
        // the full length of the pause. This tells the retry and reconnect pauses apart.
        EXPECT_EQ(*clock_->next_deadline() - clock_->mono(), span);
    }
    bool ended() { return done_future_.wait_for(20s) == std::future_status::ready; }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<FrameRing> ring_ = std::make_shared<FrameRing>();
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    asio::io_context io_;
    // Without this guard, run() would return at once when run_io() is called before any feed has
    // been started, as the sharing test does.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::thread thread_;
    std::atomic<bool> ran_out_{false};
    std::promise<void> done_;
    std::future<void> done_future_ = done_.get_future();
};

TEST_F(LiveFeedTest, AClosedTapIsFlushedAndReconnectedWithNumbersContinuing) {
    test::LogCapture logs(spdlog::level::info);
    FakeTap tap;
    run(tap.port());
    expect_pause(kTapReconnectWait);
    EXPECT_EQ(ring_->next_seq(), static_cast<std::uint64_t>(kFrames)) << "the last unit flushed";
    EXPECT_TRUE(ring_->newest_key_seq());
    clock_->advance(kTapReconnectWait);
    expect_pause(kTapReconnectWait);
    // The second connection delivers the same stream, and its units are numbered from kFrames
    // upwards instead of from zero. The first number is still 0, so the ring has not dropped
    // anything.
    EXPECT_EQ(ring_->next_seq(), 2u * kFrames);
    EXPECT_EQ(ring_->first_seq(), 0u);
    EXPECT_EQ(tap.accepted(), 2);
    const auto line =
        "info pv-live ingest connected camera_id=cam1 port=" + std::to_string(tap.port());
    const auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2);

    // The flag is set during the pause and seen when it ends, so the accepted count stays at two.
    stop_->store(true);
    clock_->advance(kTapReconnectWait);
    ASSERT_TRUE(ended());
    EXPECT_EQ(tap.accepted(), 2);
}

TEST_F(LiveFeedTest, ARefusedTapIsRetriedEverySevenTenthsWithoutALine) {
    test::LogCapture logs(spdlog::level::debug);
    std::uint16_t port = 0;
    {
        // A port that was just free and has no listener now.
        asio::io_context io;
        // Port 0 lets the system pick a free port. The acceptor closes at the end of this block,
        // so connections to the port are then refused.
        tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = a.local_endpoint().port();
    }
    run(port);
    for (int round = 0; round < 3; ++round) {
        // Each refused attempt passes through two pauses, first the retry wait and then the
        // reconnect wait. The clock must be moved through both before the next attempt.
        expect_pause(kTapRetryWait);
        clock_->advance(kTapRetryWait);
        expect_pause(kTapReconnectWait);
        clock_->advance(kTapReconnectWait);
    }
    expect_pause(kTapRetryWait);
    EXPECT_EQ(ring_->next_seq(), 0u);
    EXPECT_TRUE(logs.lines().empty());
    stop_->store(true);
    clock_->advance(kTapRetryWait);
    expect_pause(kTapReconnectWait);
    clock_->advance(kTapReconnectWait);
    ASSERT_TRUE(ended()) << "the stop flag is seen before the next attempt";
}

TEST_F(LiveFeedTest, ASilentTapIsDroppedAfterTheReadTimeOut) {
    FakeTap tap;
    // Only the first connection is silent. The second gets the normal stream, which shows that the
    // feed recovers after dropping the first.
    tap.next(FakeTap::Mode::Silent);
    run(tap.port());
    // One second of real time without a byte, then the reconnect pause.
    expect_pause(kTapReconnectWait);
    EXPECT_EQ(ring_->next_seq(), 0u);
    clock_->advance(kTapReconnectWait);
    expect_pause(kTapReconnectWait);
    EXPECT_EQ(tap.accepted(), 2);
    EXPECT_EQ(ring_->next_seq(), static_cast<std::uint64_t>(kFrames));
    stop_->store(true);
    clock_->advance(kTapReconnectWait);
    ASSERT_TRUE(ended());
}

TEST_F(LiveFeedTest, FeedsAreSharedPerCameraAndReapedAfterTheGrace) {
    LiveRegistry registry;
    FakeTap tap;
    tap.next(FakeTap::Mode::Silent);
    run_io();
    const auto first = acquire_feed(registry, env(tap.port()), "cam1");
    // The clock is moved so that the second start has a later time than the first. Otherwise the
    // check on the renewed slot could not tell them apart.
    clock_->advance(5s);
    const auto second = acquire_feed(registry, env(tap.port()), "cam1");
    EXPECT_EQ(first, second);
    ASSERT_EQ(registry.feeds.size(), 1u);
    EXPECT_EQ(registry.feeds.at("cam1").since, clock_->mono()) << "renewed by the second start";
    // The flag is held separately because reaping erases the slot, and the test still has to read
    // the flag afterwards.
    auto stop = registry.feeds.at("cam1").stop;

    // Watched cameras are never reaped, however old the slot.
    registry.sessions["s1"] = "cam1";
    reap_ingests(registry, clock_->mono() + 1h);
    EXPECT_EQ(registry.feeds.size(), 1u);

    // Unwatched: kept at 29.9 s of idleness, stopped and removed at 30 s.
    registry.sessions.clear();
    const auto since = registry.feeds.at("cam1").since;
    // The time is passed in, so the limit is tested without moving the clock. Idleness counts from
    // the slot's last start, and exactly 30 s is already enough to reap.
    reap_ingests(registry, since + 29900ms);
    EXPECT_EQ(registry.feeds.size(), 1u);
    EXPECT_FALSE(stop->load());
    reap_ingests(registry, since + 30s);
    EXPECT_TRUE(registry.feeds.empty());
    EXPECT_TRUE(stop->load());

    // A new session after the reap gets a new ring.
    const auto third = acquire_feed(registry, env(tap.port()), "cam1");
    EXPECT_NE(third, first);
    // The new feed has to be told to stop as well, or the runtime would not run out of work in the
    // destructor. Reaping has already stopped the first one.
    registry.feeds.at("cam1").stop->store(true);
}

}  // namespace
}  // namespace plenwarth::live

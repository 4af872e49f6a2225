#include "live/webrtc_peer.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace plenwarth::live {
namespace {

using namespace std::chrono_literals;

TEST(PeerPacing, TheFrameRateIsClampedAndGivesIntervalAndTicks) {
    struct Row {
        std::uint32_t fps, paced;
        std::int64_t interval_us;
        std::uint32_t ticks;
    };
    const Row rows[] = {
        {0, 1, 1'000'000, 90'000}, {1, 1, 1'000'000, 90'000}, {15, 15, 66'666, 6'000},
        {30, 30, 33'333, 3'000},   {60, 60, 16'666, 1'500},   {120, 60, 16'666, 1'500},
        {7, 7, 142'857, 12'857},
    };
    for (const auto& r : rows) {
        const auto p = peer_pacing(r.fps);
        EXPECT_EQ(p.fps, r.paced) << r.fps;
        EXPECT_EQ(p.interval.count(), r.interval_us) << r.fps;
        EXPECT_EQ(p.ticks_per_frame, r.ticks) << r.fps;
    }
}

TEST(AnnexB, AnIdrSliceMakesAKeyFrameWhateverItsStartCode) {
    using Bytes = std::vector<std::uint8_t>;
    struct Row {
        const char* why;
        Bytes bytes;
        bool key;
    };
    const Row rows[] = {
        {"SPS, PPS and IDR", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 3}, true},
        {"IDR after a 3-byte code", {0, 0, 1, 0x65, 0x88}, true},
        {"non-IDR slices only", {0, 0, 0, 1, 0x41, 9, 0, 0, 0, 1, 0x01, 9}, false},
        {"type 5 inside a payload is not a NAL header", {0, 0, 0, 1, 0x41, 0x65, 0x25}, false},
        {"start code with nothing after it", {0, 0, 0, 1}, false},
        {"empty", {}, false},
    };
    for (const auto& r : rows) EXPECT_EQ(annex_b_has_idr(r.bytes), r.key) << r.why;
}

TEST(PeerChannelTest, ABoundedChannelHoldsItsSenderUntilThereIsRoom) {
    PeerChannel<int> ch(2);
    ASSERT_TRUE(ch.send(1));
    ASSERT_TRUE(ch.send(2));
    std::atomic<bool> third_in{false};
    std::thread sender([&] {
        ch.send(3);
        third_in = true;
    });
    // The sender waits on a full channel; taking one value lets it in.
    EXPECT_EQ(std::get<int>(ch.recv_for(1s)), 1);
    sender.join();
    EXPECT_TRUE(third_in);
    EXPECT_EQ(std::get<int>(ch.recv_for(1s)), 2);
    EXPECT_EQ(std::get<int>(ch.recv_for(1s)), 3);
    EXPECT_EQ(std::get<ChannelWait>(ch.recv_for(1ms)), ChannelWait::Timeout);
}

TEST(PeerChannelTest, CloseWakesBothSidesAndKeepsWhatWasQueued) {
    PeerChannel<int> ch(1);
    ASSERT_TRUE(ch.send(7));
    int notified = 0;
    ch.set_notify([&] { ++notified; });
    std::thread blocked([&] { EXPECT_FALSE(ch.send(8)) << "a full channel's sender is released"; });
    ch.close();
    blocked.join();
    EXPECT_FALSE(ch.send(9));
    EXPECT_EQ(std::get<int>(ch.recv_for(1s)), 7);
    EXPECT_EQ(std::get<ChannelWait>(ch.recv_for(1s)), ChannelWait::Closed);
    EXPECT_GE(notified, 1);
}

}  // namespace
}  // namespace plenwarth::live

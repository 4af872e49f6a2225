/*
 * Tests three parts of a live peer: the pacing worked out from a requested frame rate, the reading
 * of a frame ring by unit number, and a bounded channel between two threads. The ring is filled
 * first and then read through a source built on it. The channel tests send from a second thread
 * and join it before they rely on the outcome of its send.
 */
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
    // Both divisions drop the remainder: at 15 frames 1'000'000 / 15 gives 66'666, and at 7 frames
    // 90'000 / 7 gives 12'857. A rate of 0 is raised to 1, and 120 is lowered to 60.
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

TEST(RingFrameSource, ReadsTheRingFromANumberOnUnitZeroIncluded) {
    auto ring = std::make_shared<FrameRing>();
    const AuBytes key{0, 0, 0, 1, 0x65, 1};
    const AuBytes delta{0, 0, 0, 1, 0x41, 2};
    // Units are numbered from 0 in push order, so key frames fall on 0, 30, 60, 90 and 120.
    for (int i = 0; i < 130; ++i) ring->push(i % 30 == 0 ? key : delta);  // keeps 10..129
    const auto source = ring_frame_source(ring);
    EXPECT_EQ(source->first_seq(), 10u);
    EXPECT_EQ(source->newest_key_seq(), std::optional<std::uint64_t>(120));
    struct Row {
        std::uint64_t from;
        std::optional<std::uint64_t> got;
    };
    // A number below the oldest kept unit moves up to it, as 0 gives 10; 130 is one past the
    // newest and gives nothing.
    const Row rows[] = {{0, 10},    {1, 10},    {10, 10},           {11, 11},
                        {120, 120}, {129, 129}, {130, std::nullopt}};
    for (const auto& r : rows) {
        const auto f = source->next_from(r.from);
        EXPECT_EQ(f ? std::optional(f->seq) : std::nullopt, r.got) << r.from;
    }
    auto fresh = std::make_shared<FrameRing>();
    fresh->push(key);
    fresh->push(delta);
    // A fresh tap's first unit is its key frame, where a starting peer begins.
    const auto fresh_source = ring_frame_source(fresh);
    ASSERT_EQ(fresh_source->newest_key_seq(), std::optional<std::uint64_t>(0));
    const auto first = fresh_source->next_from(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, 0u);
    EXPECT_EQ(first->au, key);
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
    // Whether this send starts before or after the close, it must fail, because the 7 still fills
    // the only place.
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

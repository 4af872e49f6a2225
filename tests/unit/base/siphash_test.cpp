// The zero-key SipHash-1-3 stream and the doubling back-off.
#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/backoff.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

TEST(SipHash13Test, KnownValuesAndPiecesEqualOneBuffer) {
    EXPECT_EQ(SipHash13().finish(), 15130871412783076140ULL);
    EXPECT_EQ(siphash13(""), 15130871412783076140ULL);
    EXPECT_EQ(SipHash13().text("cam1").finish(), 15842040138877209914ULL);
    // A live tap port derived from it: 49152 + H mod 2000.
    EXPECT_EQ(49152 + SipHash13().text("cam1").finish() % 2000, 51066U);

    // How the input is cut does not matter; integers go in little-endian.
    const std::string whole = std::string("ab\xff", 3) + std::string("\x80\x25\x00\x00", 4) +
                              std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8) + "\x07";
    EXPECT_EQ(SipHash13().text("ab").u32(9600).u64(1).u8(7).finish(), siphash13(whole));
    EXPECT_EQ(SipHash13().bytes("a").bytes("b").bytes("\xff").finish(), siphash13("ab\xff"));
    EXPECT_NE(siphash13("ab"), siphash13("ba"));
}

TEST(BackoffTest, DoublesUpToTheMaximumAndStartsOverOnReset) {
    Backoff b{5s, 5min};
    std::vector<std::chrono::nanoseconds> got;
    for (int i = 0; i < 9; ++i) got.push_back(b.next());
    EXPECT_EQ(got, (std::vector<std::chrono::nanoseconds>{5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s,
                                                          300s}));
    b.reset();
    EXPECT_EQ(b.next(), 5s);
}

TEST(BackoffTest, ALongRunStartsTheBackOffOver) {
    // A loop restarting its body: 5 s doubling to 300 s while runs end before 600 s.
    Backoff b{5s, 300s};
    std::vector<std::chrono::nanoseconds> got;
    for (int i = 0; i < 8; ++i) got.push_back(b.next_after(1s, 600s));
    EXPECT_EQ(got,
              (std::vector<std::chrono::nanoseconds>{5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}));
    const std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> runs[] = {
        {599'900ms, 300s},  // just short of the long run: still growing
        {600s, 5s},         // a long run starts over
        {601s, 5s},        {0s, 10s}, {150s, 20s},
    };
    for (const auto& [run, want] : runs) EXPECT_EQ(b.next_after(run, 600s), want) << run.count();
    Backoff probe{10s, 300s};  // odd steps still end at the maximum
    for (int i = 0; i < 4; ++i) probe.next();
    EXPECT_EQ(probe.next(), 160s);
    EXPECT_EQ(probe.next(), 300s);
}

TEST(BackoffTest, RetriesOnTheClockUntilAnAttemptLandsOrStop) {
    ManualClock clock;
    std::atomic<int> attempts{0};
    std::stop_source stop;
    auto done = std::async(std::launch::async, [&] {
        return retry_with_backoff(
            clock, Backoff{5s, 5min}, [&] { return ++attempts == 3; }, stop.get_token());
    });
    // Each pause is 5 s, 10 s: the attempt comes only once the clock has moved.
    auto wait_for_pause = [&] {
        for (int i = 0; i < 500 && clock.pending_waits() == 0; ++i)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(clock.pending_waits(), 1U);
    };
    wait_for_pause();
    clock.advance(4s);
    EXPECT_EQ(attempts.load(), 0);
    clock.advance(1s);
    wait_for_pause();
    EXPECT_EQ(attempts.load(), 1);
    clock.advance(10s);
    wait_for_pause();
    EXPECT_EQ(attempts.load(), 2);
    clock.advance(20s);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(attempts.load(), 3);

    // A stop ends the wait at once, without another attempt.
    auto stopped = std::async(std::launch::async, [&] {
        return retry_with_backoff(
            clock, Backoff{5s, 5min}, [] { return false; }, stop.get_token());
    });
    wait_for_pause();
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
}

}  // namespace
}  // namespace plenwarth

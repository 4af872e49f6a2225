// The bounded broadcast channel: ordering, lag reports, closing.
#include "base/broadcast.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using Kind = BroadcastRecv<int>::Kind;

TEST(Broadcast, EveryReceiverSeesWhatWasSentAfterItJoined) {
    auto tx = Broadcast<int>::create(4);
    EXPECT_EQ(tx.send(0), 0u);  // nobody listening: dropped
    auto a = tx.subscribe();
    EXPECT_EQ(tx.send(1), 1u);
    auto b = tx.subscribe();
    // send returns how many receivers the value reached: 0 before anyone joined, then 1, now 2.
    // The later receiver starts at 2 and never sees 1.
    EXPECT_EQ(tx.send(2), 2u);
    EXPECT_EQ(*a.try_recv().value, 1);
    EXPECT_EQ(*a.try_recv().value, 2);
    EXPECT_EQ(a.try_recv().kind, Kind::Empty);
    EXPECT_EQ(*b.try_recv().value, 2);
    EXPECT_EQ(b.try_recv().kind, Kind::Empty);
}

TEST(Broadcast, SlowReceiverLearnsHowManyItMissed) {
    auto tx = Broadcast<int>::create(3);
    auto rx = tx.subscribe();
    // Five values into room for three: 1 and 2 are pushed out, 3 to 5 stay.
    for (int i = 1; i <= 5; ++i) tx.send(i);
    auto lag = rx.try_recv();
    // The lag is reported once in place of a value, and reading then goes on from the oldest value
    // kept.
    EXPECT_EQ(lag.kind, Kind::Lagged);
    EXPECT_EQ(lag.missed, 2u);
    EXPECT_EQ(*rx.try_recv().value, 3);
    EXPECT_EQ(*rx.try_recv().value, 4);
    EXPECT_EQ(*rx.try_recv().value, 5);
}

TEST(Broadcast, WaitingReceiverWakesOnSendAndOnClose) {
    // Held in an optional so that the only sender can be destroyed in the middle of the test.
    std::optional<Broadcast<int>> tx = Broadcast<int>::create(2);
    auto rx = tx->subscribe();
    // The value may be sent before or after the wait begins; both orders must end in 7.
    std::thread sender([&] { tx->send(7); });
    auto got = rx.recv_for(10s);
    sender.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got.value, 7);
    // While a sender lives, a time-out gives Empty; Closed is kept for a channel that can bring
    // nothing more.
    EXPECT_EQ(rx.recv_for(1ms).kind, Kind::Empty);
    tx->send(8);
    tx.reset();  // last sender gone: what is left drains, then Closed
    EXPECT_EQ(*rx.recv_for(10s).value, 8);
    EXPECT_EQ(rx.recv_for(10s).kind, Kind::Closed);
}

TEST(Broadcast, CloseEndsTheChannelWhileSendersRemain) {
    auto tx = Broadcast<int>::create(4);
    auto other = tx;  // a second sender keeps it open until close()
    auto rx = tx.subscribe();
    tx.send(1);
    std::thread closer([&] { other.close(); });
    // Joined first, so the next send surely comes after the close. The value sent before it is
    // still delivered.
    closer.join();
    EXPECT_EQ(tx.send(2), 0u);  // dropped after close
    EXPECT_EQ(*rx.recv_for(10s).value, 1);
    EXPECT_EQ(rx.recv_for(10s).kind, Kind::Closed);
}

TEST(Broadcast, ReceiverCountFollowsReceivers) {
    auto tx = Broadcast<int>::create(2);
    {
        auto a = tx.subscribe();
        auto b = a;  // a copy continues where the original stands
        EXPECT_EQ(tx.receiver_count(), 2u);
    }
    EXPECT_EQ(tx.receiver_count(), 0u);
}

}  // namespace
}  // namespace plenwarth

// The worker's tick, frame freshness and the thinning of the dock-door
// detector under saturation.
#include "vision/detect/worker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

TEST(WorkerTick, RateAndPeriod) {
    struct Case {
        std::vector<float> rates;
        float rate;
        std::chrono::milliseconds period;
    };
    for (const auto& c : std::vector<Case>{
             {{5.0f, 1.0f}, 5.0f, 200ms},
             {{0.5f}, 1.0f, 1000ms},
             {{20.0f}, 8.0f, 125ms},
             {{}, 1.0f, 1000ms},
             {{2.0f, NAN, 3.0f}, 3.0f, 333ms},
             {{NAN}, 1.0f, 1000ms},
             {{7.0f}, 7.0f, 142ms},
         }) {
        const float rate = tick_rate(c.rates);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(tick_period(rate), c.period) << rate;
    }
}

TEST(WorkerTick, AFrameIsFreshUpToThreeSeconds) {
    const MonoTime stored{std::chrono::seconds{100}};
    EXPECT_TRUE(frame_is_fresh(stored, stored));
    EXPECT_TRUE(frame_is_fresh(stored, stored + 3s));
    EXPECT_FALSE(frame_is_fresh(stored, stored + 3001ms));
}

TEST(WorkerTick, DockDoorThinsWithTheLevel) {
    struct Case {
        std::uint8_t level;
        std::chrono::milliseconds tick;
        std::vector<int> runs;  // tick indexes of the first 10
    };
    for (const auto& c : std::vector<Case>{
             {0, 200ms, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
             {1, 200ms, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
             {2, 200ms, {0, 2, 4, 6, 8}},
             {3, 200ms, {0, 3, 6, 9}},
             {3, 125ms, {0, 4, 8}},
             {2, 1000ms, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
         }) {
        SCOPED_TRACE(testing::Message() << "level " << int(c.level) << ", tick " << c.tick.count());
        std::optional<MonoTime> last;
        std::vector<int> runs;
        const MonoTime t0{std::chrono::seconds{100}};
        for (int i = 0; i < 10; ++i) {
            const MonoTime now = t0 + i * c.tick;
            if (!dock_door_due(last, now, c.level)) continue;
            last = now;
            runs.push_back(i);
        }
        EXPECT_EQ(runs, c.runs);
    }
}

}  // namespace
}  // namespace plenwarth

// The saturation governor: frame counter series fed on a manual clock's
// instants, five seconds apart, and the levels, advisories and published
// views they lead to.
#include "vision/detect/saturation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

struct Step {
    bool changed = false;
    std::uint8_t level = 0;
    bool advised = false;
    bool operator==(const Step&) const = default;
};

// Feeds one sample every 5 s so that each evaluation's window (newest minus
// the sample exactly 15 s older) holds the next value of `windows`, and
// evaluates after every sample once a window exists.
class Series {
public:
    explicit Series(float target) : sat_(target, clock_.mono()) {
        for (int i = 0; i < 3; ++i) feed(0);
    }
    Step run(std::uint64_t window) {
        feed(counts_[counts_.size() - 3] + window);
        const bool changed = sat_.evaluate(clock_.mono());
        return {changed, sat_.level(), sat_.advised()};
    }
    std::vector<Step> run_all(const std::vector<std::uint64_t>& windows) {
        std::vector<Step> out;
        for (auto w : windows) out.push_back(run(w));
        return out;
    }
    Saturation& sat() { return sat_; }
    ManualClock& clock() { return clock_; }

private:
    void feed(std::uint64_t count) {
        if (!counts_.empty()) clock_.advance(5s);
        counts_.push_back(count);
        sat_.observe(count, clock_.mono());
        if (counts_.size() <= 3) sat_.evaluate(clock_.mono());  // no base yet: nothing moves
    }
    ManualClock clock_;
    Saturation sat_;
    std::vector<std::uint64_t> counts_;
};

TEST(Saturation, ThresholdsAtTargetFive) {
    struct Case {
        std::uint64_t frames;
        bool low, high;
    };
    for (const auto& c : std::vector<Case>{
             {0, true, false},
             {37, true, false},   // 2.47 per second
             {38, false, false},  // 2.53: dead band
             {67, false, false},  // 4.47: dead band
             {68, false, true},   // 4.53
             {200, false, true},
         }) {
        SCOPED_TRACE(c.frames);
        Series rise(5.0f);
        rise.run_all({c.frames, c.frames});
        EXPECT_EQ(rise.sat().level(), c.low ? 1 : 0);

        Series fall(5.0f);
        fall.run_all({0, 0, c.frames, c.frames, c.frames});
        EXPECT_EQ(fall.sat().level(), c.high ? 0 : (c.low ? 2 : 1));
    }
}

// The steps of `steps` followed by those of `more`.
std::vector<Step> then(std::vector<Step> steps, const std::vector<Step>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

TEST(Saturation, StepSequences) {
    constexpr Step kNo{false, 0, false};
    const std::vector<std::uint64_t> stalled(8, 0);
    // A stopped counter: up to 3 one step per two lows, then the advisory.
    const std::vector<Step> climb = {kNo,
                                     {true, 1, false},
                                     {false, 1, false},
                                     {true, 2, false},
                                     {false, 2, false},
                                     {true, 3, false},
                                     {false, 3, false},
                                     {true, 3, true}};
    auto windows = [&](std::vector<std::uint64_t> more) {
        auto w = stalled;
        w.insert(w.end(), more.begin(), more.end());
        return w;
    };
    struct Case {
        const char* why;
        std::vector<std::uint64_t> windows;
        std::vector<Step> want;
    };
    for (const auto& c : std::vector<Case>{
             {"two lows raise the level; only the second reports", {0, 0}, {kNo, {true, 1, false}}},
             {"a stopped counter walks up to 3, then advises, then stays quiet", windows({0, 0}),
              then(climb, {{false, 3, true}, {false, 3, true}})},
             {"three highs at 3 with the advisory drop one level and clear it at once",
              windows({75, 75, 75}),
              then(climb, {{false, 3, true}, {false, 3, true}, {true, 2, false}})},
             {"three highs at level 0 change nothing", {75, 75, 75, 75}, {kNo, kNo, kNo, kNo}},
             {"a dead-band evaluation between two lows resets the streak",
              {0, 50, 0, 0},
              {kNo, kNo, kNo, {true, 1, false}}},
             {"a low between highs resets the high streak",
              {0, 0, 75, 75, 0, 75, 75, 75},
              then(then({kNo, {true, 1, false}}, std::vector<Step>(5, {false, 1, false})),
                   {{true, 0, false}})},
         }) {
        SCOPED_TRACE(c.why);
        Series s(5.0f);
        EXPECT_EQ(s.run_all(c.windows), c.want);
    }
}

TEST(Saturation, EvaluatesAtMostEveryFiveWholeSeconds) {
    ManualClock clock;
    Saturation sat(5.0f, clock.mono());
    sat.observe(0, clock.mono());
    clock.advance(20s);
    sat.observe(0, clock.mono());
    EXPECT_FALSE(sat.evaluate(clock.mono()));  // first low
    clock.advance(4900ms);
    sat.observe(0, clock.mono());
    EXPECT_FALSE(sat.evaluate(clock.mono()));  // too soon: skipped, and the mark stays
    clock.advance(4900ms);
    sat.observe(0, clock.mono());
    // 9.8 s after the first evaluation (4.9 s after the skipped one): the second low.
    EXPECT_TRUE(sat.evaluate(clock.mono()));
    EXPECT_EQ(sat.level(), 1);
}

TEST(Saturation, NoDecisionWithoutASampleFifteenSecondsOld) {
    // A stopped counter from the start: the evaluations at 5 and 10 s have no
    // base sample, the one at 15 s is the first low, the one at 20 s the second.
    ManualClock clock;
    Saturation sat(5.0f, clock.mono());
    sat.observe(0, clock.mono());
    for (int i = 1; i <= 4; ++i) {
        clock.advance(5s);
        sat.observe(0, clock.mono());
        EXPECT_EQ(sat.evaluate(clock.mono()), i == 4) << i * 5 << " s";
    }
    EXPECT_EQ(sat.level(), 1);
}

TEST(Saturation, KeepsFortySecondsOfSamples) {
    ManualClock clock;
    Saturation sat(8.0f, clock.mono());
    const auto t0 = clock.mono();
    sat.observe(0, t0);
    sat.observe(1, t0 + 1s);
    sat.observe(2, t0 + 40s);  // the first is exactly 40 s old: stays
    EXPECT_EQ(sat.samples(), 3u);
    sat.observe(3, t0 + 40s + 1ms);
    EXPECT_EQ(sat.samples(), 3u);
    sat.observe(4, t0 + 80s + 2ms);  // every earlier sample is now over 40 s old
    EXPECT_EQ(sat.samples(), 1u);
}

TEST(SaturationView, JsonAndLogLines) {
    struct Case {
        SaturationView view;
        const char* json;
        const char* log;
    };
    for (const auto& c : std::vector<Case>{
             {{0, saturation_cap(0), false},
              R"({"level":0,"ops_fps_cap":null,"pack_check_degrade_advised":false})",
              "vision detect: 相机 cam1 负载回落，饱和降级解除"},
             {{1, saturation_cap(1), false},
              R"({"level":1,"ops_fps_cap":5.0,"pack_check_degrade_advised":false})",
              "vision detect: 相机 cam1 饱和降级 level=1（运营采样上限 "
              "Some(5.0)fps，打包降采样建议=false）"},
             {{2, saturation_cap(2), false},
              R"({"level":2,"ops_fps_cap":3.0,"pack_check_degrade_advised":false})",
              "vision detect: 相机 cam1 饱和降级 level=2（运营采样上限 "
              "Some(3.0)fps，打包降采样建议=false）"},
             {{3, saturation_cap(3), true},
              R"({"level":3,"ops_fps_cap":2.0,"pack_check_degrade_advised":true})",
              "vision detect: 相机 cam1 饱和降级 level=3（运营采样上限 "
              "Some(2.0)fps，打包降采样建议=true）"},
         }) {
        EXPECT_EQ(to_json(c.view).dump(), c.json);
        EXPECT_EQ(saturation_log_line("cam1", c.view), c.log);
    }
}

}  // namespace
}  // namespace plenwarth

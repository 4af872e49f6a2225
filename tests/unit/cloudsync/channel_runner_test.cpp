#include "cloudsync/channel_runner.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/time_units.hpp"
#include "cloud/cloud_timing.hpp"
#include "support/core/loop_test_util.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// A runner whose waits move a manual clock at once, so every turn is exact.
struct Recorder {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::stop_source stop;
    MonoTime t0 = clock->mono();
    std::vector<long> polls;       // seconds since start of each poll
    std::vector<long> heartbeats;  // seconds since start
    std::vector<long> resyncs;
    std::vector<long> realtime;  // seconds since start of each realtime attempt
    std::vector<std::chrono::nanoseconds> sleeps;

    long at() const { return whole_secs(clock->mono() - t0); }

    ChannelOps ops() {
        ChannelOps o;
        o.poll_once = [this] { polls.push_back(at()); };
        o.scope_exited = [] { return false; };
        o.heartbeat = [this] { heartbeats.push_back(at()); };
        o.resync = [this]() -> std::optional<std::string> {
            resyncs.push_back(at());
            return "Supabase 503 Service Unavailable: busy";
        };
        o.sleep = [this](std::chrono::nanoseconds d, std::stop_token s) {
            sleeps.push_back(d);
            clock->advance(d);
            return !s.stop_requested();
        };
        return o;
    }
};

TEST(RunChannels, ProbesRealtimeAfterDoublingSpellsAndResetsAfterAMinuteUp) {
    struct Case {
        const char* name;
        std::vector<std::chrono::seconds> lasts;  // how long each realtime attempt held
        std::vector<long> want;                   // the spell lengths the lines name
    };
    const std::vector<Case> cases{
        {"fails at once", {0s, 0s, 0s, 0s, 0s, 0s, 0s}, {10, 20, 40, 80, 160, 300, 300}},
        {"59 s is not a minute", {0s, 59s, 60s, 0s}, {10, 20, 10, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Recorder r;
        auto ops = r.ops();
        std::size_t attempt = 0;
        ops.realtime_loop = [&](std::stop_token) -> std::optional<std::string> {
            r.realtime.push_back(r.at());
            if (attempt == c.lasts.size()) return std::nullopt;  // ends the run
            r.clock->advance(c.lasts[attempt++]);
            return "Realtime 连接失败: refused";
        };
        run_channels(*r.clock, ops, ChannelTiming{}, "row-1", r.stop.get_token());
        const auto lines = log.matching("转轮询兜底");
        ASSERT_EQ(lines.size(), c.want.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i], fmt::format("warning Realtime 连接失败: refused，转轮询兜底（{}s "
                                            "后探针重试 Realtime）",
                                            c.want[i]));
        }
        // Each attempt starts after its spell: the failure time plus the spell.
        ASSERT_EQ(r.realtime.size(), c.lasts.size() + 1);
        for (std::size_t i = 0; i + 1 < r.realtime.size(); ++i) {
            EXPECT_EQ(r.realtime[i + 1], r.realtime[i] + c.lasts[i].count() + c.want[i]) << i;
        }
    }
}

// A feed that keeps dropping the same way is told once, and so is its
// subscription: a loss is told when it is the first, when its kind changes
// (not when only its elapsed time does) or after the feed held a minute; the
// subscription after a told loss is told. The rest go to debug.
TEST(RunChannels, AFeedThatKeepsDroppingTheSameWayIsToldOnce) {
    struct Try {
        std::chrono::seconds held;
        const char* error;
    };
    struct Case {
        const char* name;
        std::vector<Try> tries;
        std::vector<bool> loss_told;        // per try
        std::vector<bool> subscribed_told;  // per try (each subscribes first)
    };
    const char* slow1 = "Realtime 读取失败: Operation timed out after 1501 milliseconds";
    const char* slow2 = "Realtime 读取失败: Operation timed out after 1500 milliseconds";
    const std::vector<Case> cases{
        {"the same loss",
         {{5s, slow1}, {5s, slow2}, {5s, slow1}, {5s, slow2}},
         {true, false, false, false},
         {true, true, false, false}},
        {"a loss of another kind",
         {{5s, slow1}, {5s, slow2}, {5s, "Realtime 连接关闭"}, {5s, "Realtime 连接关闭"}},
         {true, false, true, false},
         {true, true, false, true}},
        {"the feed held a minute",
         {{5s, slow1}, {60s, slow2}, {5s, slow1}},
         {true, true, false},
         {true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Recorder r;
        RealtimeNews news;
        auto ops = r.ops();
        ops.news = &news;
        std::vector<bool> subscribed;
        std::size_t attempt = 0;
        ops.realtime_loop = [&](std::stop_token) -> std::optional<std::string> {
            if (attempt == c.tries.size()) return std::nullopt;  // ends the run
            subscribed.push_back(news.subscribed());
            r.clock->advance(c.tries[attempt].held);
            return c.tries[attempt++].error;
        };
        run_channels(*r.clock, ops, ChannelTiming{}, "row-1", r.stop.get_token());
        const auto lines = log.matching("转轮询兜底");
        ASSERT_EQ(lines.size(), c.tries.size()) << "each loss still logged, at debug or above";
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].starts_with("warning "), c.loss_told[i]) << lines[i];
        EXPECT_EQ(subscribed, c.subscribed_told);
    }
}

TEST(PollLoop, TenSecondSpellPollsTwiceAndAFiveMinuteSpellBeatsAndResyncs) {
    {
        Recorder r;
        EXPECT_TRUE(
            poll_loop(*r.clock, r.ops(), ChannelTiming{}, "row-1", 10s, r.stop.get_token()));
        EXPECT_EQ(r.polls, (std::vector<long>{0, 10}));
        ASSERT_EQ(r.sleeps.size(), 1U);
        // The jittered sleep of poll 0 is longer than the spell: cut to 10 s.
        EXPECT_GT(jittered_interval(30s, "row-1", 0), 10s);
        EXPECT_EQ(r.sleeps[0], 10s);
        EXPECT_TRUE(r.heartbeats.empty());
        EXPECT_TRUE(r.resyncs.empty());
    }
    {
        LogCapture log;
        Recorder r;
        EXPECT_TRUE(
            poll_loop(*r.clock, r.ops(), ChannelTiming{}, "row-1", 300s, r.stop.get_token()));
        // Sleeps follow the deterministic jitter of the row id and poll count.
        for (std::size_t i = 0; i + 1 < r.sleeps.size(); ++i)
            EXPECT_EQ(r.sleeps[i], jittered_interval(30s, "row-1", i)) << i;
        EXPECT_EQ(r.polls.back(), 300);
        for (std::size_t i = 1; i < r.heartbeats.size(); ++i)
            EXPECT_GE(r.heartbeats[i] - r.heartbeats[i - 1], 30);
        EXPECT_GE(r.heartbeats.size(), 6U);
        EXPECT_EQ(r.resyncs, (std::vector<long>{300}));
        EXPECT_EQ(log.count("error 台账重同步失败: Supabase 503 Service Unavailable: busy"), 1U);
    }
}

TEST(PollLoop, EndsWhenTheScopeChanges) {
    LogCapture log;
    Recorder r;
    auto ops = r.ops();
    int turns = 0;
    ops.scope_exited = [&] { return ++turns == 3; };
    EXPECT_FALSE(poll_loop(*r.clock, ops, ChannelTiming{}, "row-1", 300s, r.stop.get_token()));
    EXPECT_EQ(r.polls.size(), 3U);
    EXPECT_EQ(log.count("info 云配置变更，重新同步"), 1U);
}

}  // namespace
}  // namespace plenwarth::cloud

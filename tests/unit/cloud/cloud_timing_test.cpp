#include "cloud/cloud_timing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/live_debug_section.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(JitteredInterval, GivesTheFixedValuesOfTheSpread) {
    struct Case {
        nanoseconds base;
        std::string key;
        std::uint64_t salt;
        nanoseconds want;
    };
    const std::vector<Case> cases{
        {30s, "abc", 0, 27'602'594'011ns},
        {30s, "abc", 1, 24'845'674'898ns},
        {30s, "", 0, 19'451'490'329ns},
        // 0.920086467 s is raised to the floor of 1 s.
        {1s, "abc", 0, 1s},
        {0s, "abc", 0, 1s},
        {0s, "", 7, 1s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jittered_interval(c.base, c.key, c.salt).count(), c.want.count())
            << c.key << " salt " << c.salt;
    }
}

TEST(JitteredInterval, StaysInsideHalfToOneAndAHalfOfTheBase) {
    for (std::uint64_t salt = 0; salt < 200; ++salt) {
        const auto d = jittered_interval(30s, "row-1", salt);
        EXPECT_GE(d, 15s);
        EXPECT_LT(d, 45s);
        EXPECT_EQ(d, jittered_interval(30s, "row-1", salt));
    }
}

TEST(ClaimSleepDuration, PollsFlatWhileSignalsAreDownAndJittersWhileHealthy) {
    const LiveDebugParams knobs;
    for (std::uint64_t salt : {0ULL, 1ULL, 99ULL}) {
        EXPECT_EQ(claim_sleep_duration(knobs, false, "vision-live:o:r", salt), 5s);
        const auto healthy = claim_sleep_duration(knobs, true, "vision-live:o:r", salt);
        EXPECT_GE(healthy, 30s);
        EXPECT_LT(healthy, 90s);
        EXPECT_EQ(healthy, jittered_interval(60s, "vision-live:o:r", salt));
    }
}

TEST(Hostname, TakesComputerNameThenHostnameThenHub) {
    {
        test::ScopedEnv a("COMPUTERNAME", "");
        test::ScopedEnv b("HOSTNAME", "desk-7");
        EXPECT_EQ(hostname(), "");
    }
    {
        test::ScopedEnv a("COMPUTERNAME", std::nullopt);
        test::ScopedEnv b("HOSTNAME", "desk-7");
        EXPECT_EQ(hostname(), "desk-7");
    }
    {
        test::ScopedEnv a("COMPUTERNAME", "\xff\xfe");
        test::ScopedEnv b("HOSTNAME", std::nullopt);
        EXPECT_EQ(hostname(), "hub");
    }
}

TEST(NowIso, HasMillisecondsAndZ) {
    ManualClock clock(UtcTime{std::chrono::seconds{1714979289} + 123456789ns});
    EXPECT_EQ(now_iso(clock), "2024-05-06T07:08:09.123Z");
    EXPECT_EQ(platform_str(), "linux");
}

}  // namespace
}  // namespace plenwarth::cloud

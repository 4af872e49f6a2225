#include "packvideo/local_play.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

TEST(SessionVerdict, ClosesOnlyRowsNobodyServes) {
    const UtcTime now{std::chrono::seconds{1'800'000'000}};
    struct Case {
        const char* why;
        const char* status;
        bool served_here;
        std::chrono::nanoseconds age;  // now - created_at
        std::optional<std::string_view> verdict;
    };
    const Case cases[] = {
        {"active and not served here", "active", false, 0s, kPlayInterruptedText},
        {"active, created in the future", "active", false, -1h, kPlayInterruptedText},
        {"active and served here", "active", true, 1h, std::nullopt},
        {"connecting 61 s", "connecting", false, 61s, kConnectTimedOutText},
        {"connecting 60 s exactly", "connecting", false, 60s, std::nullopt},
        {"connecting 60 s and a fraction", "connecting", false, 60s + 1ms, kConnectTimedOutText},
        {"connecting 60 s and a nanosecond", "connecting", false, 60s + 1ns, kConnectTimedOutText},
        {"connecting, created in the future", "connecting", false, -2h, std::nullopt},
        {"connecting but served here", "connecting", true, 1h, std::nullopt},
        {"another status", "failed", false, 1h, std::nullopt},
        {"the status word is exact", "Active", false, 1h, std::nullopt},
        {"an empty status", "", false, 1h, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto verdict = session_verdict(c.status, c.served_here, now - c.age, now);
        EXPECT_EQ(verdict, c.verdict ? std::optional<std::string>(*c.verdict) : std::nullopt);
    }
}

TEST(SessionVerdict, TheSentencesAreTheViewersOwn) {
    EXPECT_EQ(kPlayInterruptedText, "播放已中断（这台电脑上的播放服务已停止）");
    EXPECT_EQ(kConnectTimedOutText,
              "连接超时：观看端点了播放，但这台电脑没有收到开始播放的请求，请重新打开播放再试一次");
}

}  // namespace
}  // namespace plenwarth

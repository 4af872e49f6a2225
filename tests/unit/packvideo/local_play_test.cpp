/*
 * Checks two decisions made for local playback: whether a stored session row should be closed, and
 * whether a requested segment name may be played. Both take all they need as arguments, including
 * the current time, so the tests run without a clock, a database or files.
 */
#include "packvideo/local_play.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

// A row served here gets no verdict, whatever its age. Otherwise "active" is closed at once, and
// "connecting" only after more than 60 seconds.
TEST(SessionVerdict, ClosesOnlyRowsNobodyServes) {
    const UtcTime now{std::chrono::seconds{1'800'000'000}};
    struct Case {
        const char* why;
        const char* status;
        bool served_here;
        std::chrono::nanoseconds age;  // now - created_at
        std::optional<std::string_view> verdict;
    };
    // The limit is strict and compared at full precision: 60 s exactly stays open, while 60 s and
    // 1 ns is closed. Cutting the age to whole seconds would lose that. Negative ages stand for
    // rows created after now and do not time out.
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

// The path is derived from the name, so a name with a folder in it gives a path below that folder.
SegmentFile segment(std::string name, std::uint64_t size) {
    SegmentFile s;
    s.name = std::move(name);
    s.path = "/segs/" + s.name;
    s.size = size;
    return s;
}

// The name must be a segment name with at most one plain folder before it. Malformed names count
// as outside the window, well-formed names that no live segment has are missing.
TEST(ClassifyPlayTarget, NamesAreReadAfterTheirFolder) {
    // The same bare names occur at the root and under "cam-a", so the sizes 10 to 13 tell which
    // segment was picked.
    const std::vector<SegmentFile> live = {
        segment("seg-20260101T100000.mp4", 10), segment("cam-a/seg-20260101T100000.mp4", 11),
        segment("seg-20260101T090000.mp4", 12), segment("cam-a/seg-20260101T090000.mp4", 13)};
    // The window points into the live list, which must not grow or move while these pointers are
    // in use.
    const std::vector<const SegmentFile*> window = {&live[0], &live[1]};
    using K = PlayTarget::Kind;
    struct Case {
        const char* why;
        std::string name;
        K kind;
        std::uint64_t size = 0;  // Found: which segment
    };
    const Case cases[] = {
        {"a root segment in the window", "seg-20260101T100000.mp4", K::Found, 10},
        {"a camera folder's segment in the window", "cam-a/seg-20260101T100000.mp4", K::Found, 11},
        {"a root segment outside", "seg-20260101T090000.mp4", K::OutsideWindow},
        {"a camera segment outside", "cam-a/seg-20260101T090000.mp4", K::OutsideWindow},
        {"a segment nobody has", "seg-20260101T110000.mp4", K::Missing},
        {"another camera's folder", "cam-b/seg-20260101T100000.mp4", K::Missing},
        {"a suffixed name nobody has", "seg-20260101T100000-2.mp4", K::Missing},
        {"not a segment name", "x.mp4", K::OutsideWindow},
        {"a folder alone", "cam-a/", K::OutsideWindow},
        {"a parent folder", "../seg-20260101T100000.mp4", K::OutsideWindow},
        {"the folder itself", "./seg-20260101T100000.mp4", K::OutsideWindow},
        {"a leading slash", "/seg-20260101T100000.mp4", K::OutsideWindow},
        {"two folders", "a/cam-a/seg-20260101T100000.mp4", K::OutsideWindow},
        {"a path up and back", "cam-a/../seg-20260101T100000.mp4", K::OutsideWindow},
        {"an empty name", "", K::OutsideWindow},
        {"a folder holding a backslash", "..\\cam-a/seg-20260101T100000.mp4", K::OutsideWindow},
        {"a folder holding a line feed", "cam\na/seg-20260101T100000.mp4", K::OutsideWindow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const PlayTarget t = classify_play_target(live, window, c.name);
        EXPECT_EQ(t.kind, c.kind);
        // A segment comes back only with Found, so callers can rely on it being present exactly
        // then.
        EXPECT_EQ(t.segment.has_value(), c.kind == K::Found);
        if (t.segment) {
            EXPECT_EQ(t.segment->name, c.name);
            EXPECT_EQ(t.segment->size, c.size);
        }
    }
}

TEST(SessionVerdict, TheSentencesAreTheViewersOwn) {
    // These texts are compared byte for byte, so rewording either one means changing it here too.
    EXPECT_EQ(kPlayInterruptedText, "播放已中断（这台电脑上的播放服务已停止）");
    EXPECT_EQ(kConnectTimedOutText,
              "连接超时：观看端点了播放，但这台电脑没有收到开始播放的请求，请重新打开播放再试一次");
}

}  // namespace
}  // namespace plenwarth

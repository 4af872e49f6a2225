// Event keyframes without the cloud or the video tool: where a moment's
// recording is (on segment files with set names and times), the rows and
// groups of a poll, the pauses and the give-up rule, the tool's arguments.
#include "packvideo/cloud/keyframes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/segment_files.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Kind = KfLocation::Kind;

// A fixed instant in whole seconds: cases are written as offsets from it and none depends on the
// real clock.
const UtcTime kT0{std::chrono::seconds{1'800'000'000}};

// A segment file in `folder` named after its local start, last written at
// `modified`.
void write_segment(const fs::path& folder, UtcTime start, UtcTime modified) {
    test::write_segment_file(folder, start, std::string(8000, 'v'), modified);
}

// In these cases the segment that started last at or before the moment decides. It gives NotYet
// while it is still being written, Found if it is closed and the moment lies at most two lengths
// past its start, and otherwise Missing.
TEST(KfLocate, TellsFoundNotYetAndMissingOnRealFolders) {
    test::TempDir dir;
    const auto root = dir.path();
    // cam1: A and B closed and back to back, a gap, C closed, D still written.
    write_segment(root / "cam1", kT0 - 60s, kT0 - 58s);  // A
    write_segment(root / "cam1", kT0 - 58s, kT0 - 56s);  // B, its span runs to C
    write_segment(root / "cam1", kT0 - 30s, kT0 - 28s);  // C
    write_segment(root / "cam1", kT0 - 5s, kT0 - 1s);    // D, newest of cam1
    // cam2 holds a later segment: it does not make cam1's D any less open.
    write_segment(root / "cam2", kT0 - 4s, kT0);  // E, newest of cam2
    const auto list = scan_segments(root);
    ASSERT_EQ(list.size(), 5u);
    // Segment length in seconds. Twice this, 4 s, is both the longest span a segment covers and
    // the age of the last write at which it counts as closed.
    const std::uint32_t S = 2;

    struct Case {
        const char* why;
        UtcTime t;
        UtcTime now;
        Kind kind;
        std::string name;  // Found: the segment's name (its first entry)
        double offset;
    };
    const auto a = list[0].name, b = list[1].name, d = list[3].name;
    // B started at kT0 - 58 s, so kT0 - 54 s is offset 4.0 and still Found; one millisecond later
    // is Missing. D was written 1 s before kT0 and is open then. With now 3 s later that age is 4
    // s, no longer less than 4, and the same moment is Found at 0.5.
    const std::vector<Case> cases = {
        {"inside a closed segment", kT0 - 59500ms, kT0, Kind::Found, a, 0.5},
        {"at the start of the next one", kT0 - 58s, kT0, Kind::Found, b, 0.0},
        {"exactly two lengths into a span", kT0 - 54s, kT0, Kind::Found, b, 4.0},
        {"beyond two lengths into a span (a gap)", kT0 - 53999ms, kT0, Kind::Missing, "", 0},
        {"inside the segment the tool still writes", kT0 - 4500ms, kT0, Kind::NotYet, "", 0},
        {"inside another camera's open segment", kT0 - 3500ms, kT0, Kind::NotYet, "", 0},
        {"the same segment once it is no longer written", kT0 - 4500ms, kT0 + 3s, Kind::Found, d,
         0.5},
        {"in the future", kT0 + 5s, kT0, Kind::NotYet, "", 0},
        {"before every segment", kT0 - 600s, kT0, Kind::Missing, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto at = kf_locate(list, c.t, S, c.now);
        EXPECT_EQ(at.kind, c.kind);
        if (c.kind != Kind::Found) continue;
        ASSERT_LT(at.index, list.size());
        EXPECT_EQ(list[at.index].name, c.name);
        EXPECT_DOUBLE_EQ(at.offset_secs, c.offset);
    }
}

// With an empty list the moment's age alone decides: under 4 s its file may still appear, from 4 s
// on it is given up as Missing.
TEST(KfLocate, WithoutASegmentARecentMomentWaitsTwoLengths) {
    const std::vector<SegmentFile> none;
    EXPECT_EQ(kf_locate(none, kT0 - 3999ms, 2, kT0).kind, Kind::NotYet);
    EXPECT_EQ(kf_locate(none, kT0 - 4s, 2, kT0).kind, Kind::Missing) << "exactly 2 x S is not less";
    EXPECT_EQ(kf_locate(none, kT0 - 1h, 2, kT0).kind, Kind::Missing);
}

TEST(KfLocate, ASegmentInTheRootIsComparedWithTheRootAlone) {
    test::TempDir dir;
    // The root's R is the newest bare name; the camera folder's later Z is
    // not in R's folder.
    write_segment(dir.path(), kT0 - 3s, kT0 - 500ms);           // R
    write_segment(dir.path() / "cam9", kT0 - 2s, kT0 - 100ms);  // Z
    const auto list = scan_segments(dir.path());
    ASSERT_EQ(list.size(), 2u);
    // R started last before this moment and was written 500 ms ago, so it is open. If Z counted as
    // newer, R would be closed and the answer Found.
    EXPECT_EQ(kf_locate(list, kT0 - 2500ms, 2, kT0).kind, Kind::NotYet);
    // An older bare name in the same folder is closed.
    write_segment(dir.path(), kT0 - 1s, kT0);
    // Scanned again because list is a snapshot from before the new file. R's write time has not
    // changed; no longer being the newest is enough to close it.
    EXPECT_EQ(kf_locate(scan_segments(dir.path()), kT0 - 2500ms, 2, kT0).kind, Kind::Found);
}

TEST(KeyframeRows, OnlyTypedMembersCount) {
    const auto at = *parse_rfc3339("2025-03-01T00:15:30.5Z");
    struct Case {
        const char* why;
        json row;
        std::optional<KeyframeRow> want;
    };
    // The id and the time are required, and a bad one drops the row. The window id is optional, so
    // 7 leaves the row without a window. 08:15:30.5 at +08:00 is the same instant as `at`.
    const std::vector<Case> cases = {
        {"with a window",
         {{"id", "k1"}, {"captured_at", "2025-03-01T08:15:30.5+08:00"}, {"window_id", "w1"}},
         KeyframeRow{"k1", at, "w1"}},
        {"a window id of another type is none",
         {{"id", "k1"}, {"captured_at", "2025-03-01T00:15:30.5Z"}, {"window_id", 7}},
         KeyframeRow{"k1", at, std::nullopt}},
        {"a numeric id", {{"id", 1}, {"captured_at", "2025-03-01T00:15:30.5Z"}}, std::nullopt},
        {"no time", {{"id", "k1"}}, std::nullopt},
        {"a time that is no RFC 3339", {{"id", "k1"}, {"captured_at", "yesterday"}}, std::nullopt},
        {"a time as a number", {{"id", "k1"}, {"captured_at", 1740788130}}, std::nullopt},
        {"not an object", json::array({"k1"}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(keyframe_from_row(c.row), c.want);
    }
}

TEST(KeyframeRows, GroupsShareAWindowSecondOrNothing) {
    const auto t = *parse_rfc3339("2025-03-01T00:15:30.9Z");
    // Keys use the second rounded down: from 30.9, k2 at 30.1 shares it and k3 at 31.1 does not.
    // Rounding to the nearest would join k1 with k3.
    const auto secs =
        std::to_string(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
    const std::vector<KeyframeRow> rows = {
        {"k1", t, "w1"},         {"k2", t - 800ms, "w1"},  // the same whole second
        {"k3", t + 200ms, "w1"},                           // the next second
        {"k4", t, std::nullopt}, {"k5", t, std::nullopt}, {"k6", t, "w2"},
    };
    const auto groups = group_keyframes(rows);
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const auto& g : groups) {
        std::vector<std::string> ids;
        for (const auto& r : g.rows) ids.push_back(r.id);
        got.emplace_back(g.key, ids);
    }
    const auto next = std::to_string(std::stoll(secs) + 1);
    // Groups stand in the order of their first row. k4 and k5 have the same time but no window, so
    // each is keyed by its own id and they stay apart.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                       {"w|w1|" + secs, {"k1", "k2"}},
                       {"w|w1|" + next, {"k3"}},
                       {"r|k4", {"k4"}},
                       {"r|k5", {"k5"}},
                       {"w|w2|" + secs, {"k6"}},
                   }));
}

TEST(KeyframeFailures, PausesGrowAndGiveUpComesAtTheTwentiethOrAfterADay) {
    EXPECT_EQ(kf_pause(1), 60s);
    EXPECT_EQ(kf_pause(2), 300s);
    EXPECT_EQ(kf_pause(3), 900s);
    EXPECT_EQ(kf_pause(4), 3600s);
    EXPECT_EQ(kf_pause(19), 3600s);
    struct Case {
        const char* why;
        std::uint32_t attempts;
        std::chrono::nanoseconds since_first;
        bool gives_up;
    };
    // Either limit is enough by itself, and both are inclusive: 20 attempts, or 24 h since the
    // first failure.
    const std::vector<Case> cases = {
        {"nineteen failures within a day", 19, 23h, false},
        {"the twentieth failure", 20, 1h, true},
        {"one failure a day old", 1, 24h, true},
        {"one failure just short of a day", 1, 24h - 1ns, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(kf_give_up(KfAttempt{kT0, kT0, c.attempts}, kT0 + c.since_first), c.gives_up);
    }
}

TEST(KeyframeCut, ArgumentsAndTheTemporaryName) {
    // The order matters: -ss before -i makes ffmpeg seek in the input, whereas after it the video
    // would be decoded up to the moment. -y overwrites an existing output without asking.
    EXPECT_EQ(
        keyframe_ffmpeg_args("/s/seg.mp4", 12.345, "/t/o.jpg"),
        (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-ss", "12.345", "-i",
                                  "/s/seg.mp4", "-frames:v", "1", "-q:v", "3", "-y", "/t/o.jpg"}));
    EXPECT_EQ(keyframe_ffmpeg_args("a", 0, "b")[4], "0.000");
    EXPECT_EQ(keyframe_ffmpeg_args("a", 0.5, "b")[4], "0.500");
    EXPECT_EQ(keyframe_file_name("0f6a-B9"), "dezizidado-kf-0f6a-B9.jpg");
    EXPECT_EQ(keyframe_file_name("plan-42"), "dezizidado-kf-plan-42.jpg");
    // Letters, digits and hyphens stay, and each other byte becomes one underscore. The last
    // character is three bytes in UTF-8, so with the slash before it there are four.
    EXPECT_EQ(keyframe_file_name("../x y/快"), "dezizidado-kf-___x_y____.jpg");
}

TEST(KeyframeRows, PollQueries) {
    // The flag only adds columns to the select list; both forms take the oldest 50 pending rows of
    // the hub.
    EXPECT_EQ(keyframes_poll_query("hub-1", true),
              "?hub_id=eq.hub-1&status=eq.pending&order=created_at.asc&limit=50&select=id,"
              "captured_at,organization_id,event_id,frame_role,window_id,object_key");
    EXPECT_EQ(keyframes_poll_query("hub-1", false),
              "?hub_id=eq.hub-1&status=eq.pending&order=created_at.asc&limit=50&select=id,"
              "captured_at,organization_id");
    // Left unencoded, the ampersand would end the filter value and start a new parameter.
    EXPECT_EQ(keyframes_poll_query("a&b", false).substr(0, 17), "?hub_id=eq.a%26b&");
}

}  // namespace
}  // namespace plenwarth

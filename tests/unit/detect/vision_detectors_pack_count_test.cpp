// Pack piece counting: the counting machine fed Track lists straight in, and
// the detector over a scripted backend and synthetic frames.
#include "detect/vision_detectors_pack_count.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "base/base64.hpp"
#include "base/jpeg.hpp"
#include "vision_fixtures.hpp"

namespace plenwarth::vision {
namespace {

using nlohmann::json;

// ---- The machine -------------------------------------------------------------------

// The desk: the table is the left half, the box the right half, the
// consumables a corner of the table (tested before the table).
PackCountZones desk() {
    // The three polygons stand in the order box, table, consumables. The consumables square (x 0
    // to 0.3, y 0.7 to 1) lies wholly inside the table, so a point there satisfies both polygons
    // and the order of testing alone decides its zone.
    return {{{0.5f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.5f, 1.0f}},
            {{0.0f, 0.0f}, {0.5f, 0.0f}, {0.5f, 1.0f}, {0.0f, 1.0f}},
            {{0.0f, 0.7f}, {0.3f, 0.7f}, {0.3f, 1.0f}, {0.0f, 1.0f}}};
}
constexpr float kTable = 0.25f, kBox = 0.75f, kShelf = 0.15f;  // x of the bottom centre

// A track whose bottom centre stands at (x, y).
Track at(std::uint64_t id, float x, float y = 0.5f, float half_width = 0.05f) {
    // The box is stored as left, top, right, bottom. It rises 0.2 above y and spreads half_width
    // to each side, so the point the zones judge comes out as exactly (x, y). The default width of
    // 0.1 decides which neighbours overlap in the bunching cases.
    Track t;
    t.class_name = t.label = "bottle";
    t.track_id = id;
    t.bbox = {x - half_width, y - 0.2f, x + half_width, y};
    t.score = 0.8f;
    return t;
}

// Flattens events to texts such as "in:7", so that one comparison checks direction, track and
// order together.
std::vector<std::string> directions(const std::vector<CountEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.direction + ":" + std::to_string(e.track_id));
    return out;
}

// Keeps the spans in the order they were recorded and keeps repeats, unlike the reasons of a
// conclusion, which list each code once.
std::vector<std::string> reasons(const PackCountMachine& m) {
    std::vector<std::string> out;
    for (const auto& s : m.spans) out.push_back(s.reason_code);
    return out;
}

using Names = std::vector<std::string>;

// Covers the priority between overlapping zones, points off the desk, a NaN coordinate and
// outlines that are not simple polygons.
TEST(PackCountMachine, ZonesByTheEvenOddRuleInBoxConsumablesTableOrder) {
    const PackCountZones z = desk();
    struct Row {
        float x, y;
        PackZone zone;
    };
    // The third row lies in both the table and the consumables and must come out as Consumables.
    // The NaN row must fall through to Outside instead of matching some zone by accident of
    // comparison.
    for (const auto& r :
         {Row{0.75f, 0.5f, PackZone::Box}, Row{0.25f, 0.5f, PackZone::Table},
          Row{0.15f, 0.85f, PackZone::Consumables}, Row{1.5f, 0.5f, PackZone::Outside},
          Row{0.25f, -0.1f, PackZone::Outside}, Row{std::nanf(""), 0.5f, PackZone::Outside}})
        EXPECT_EQ(z.zone_of(r.x, r.y), r.zone) << r.x << "," << r.y;
    // A polygon of two points holds nothing.
    PackCountZones thin{{{0.0f, 0.0f}, {1.0f, 1.0f}}, {}, {}};
    // The point lies right on the segment between the two vertices, so this shows that too few
    // points give an empty zone, even for a point on the line.
    EXPECT_EQ(thin.zone_of(0.5f, 0.5f), PackZone::Outside);
    // A self-crossing outline: the even-odd rule leaves the doubly-wound part out.
    PackCountZones star{
        {{0.5f, 0.0f}, {0.8f, 1.0f}, {0.0f, 0.35f}, {1.0f, 0.35f}, {0.2f, 1.0f}}, {}, {}};
    // At y 0.5 the outline is crossed at x 0.65 and about 0.82 to the right of the point. Two
    // crossings are even, hence outside.
    EXPECT_EQ(star.zone_of(0.5f, 0.5f), PackZone::Outside);
    // In the upper tip, at y 0.2, the one crossing to the right is at x 0.56. One is odd, hence
    // inside.
    EXPECT_EQ(star.zone_of(0.5f, 0.2f), PackZone::Box);
}

// Follows one track in and out again, then probes the edges of the dwell: its tolerance, its
// cancellation and its lower bound.
TEST(PackCountMachine, AnEntryCountsAfterTheDwellAndAnExitAfterItsOwn) {
    // Table at 99, box from 100: counted "in" at 101, not at 100; back on the
    // table at 102, "out" at 103.
    PackCountMachine m(desk(), 1.0);
    const std::vector<std::pair<double, float>> frames{
        {99, kTable}, {100, kBox}, {101, kBox}, {102, kTable}, {103, kTable}};
    // One list per frame. The empty lists at 100 and 102 matter as much as the events, since
    // crossing a border merely starts a wait.
    const std::vector<Names> expected{{}, {}, {"in:7"}, {}, {"out:7"}};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto events = m.update(std::vector{at(7, frames[i].second)}, frames[i].first);
        EXPECT_EQ(directions(events), expected[i]) << "t=" << frames[i].first;
        if (!events.empty()) {
            EXPECT_EQ(events[0].at_s, frames[i].first);
            // The origin is the zone the piece came from, not the one it reached: Table for the
            // entry at index 2, Box for the exit at index 4.
            EXPECT_EQ(events[0].origin_zone, i == 2 ? PackZone::Table : PackZone::Box);
        }
    }
    EXPECT_EQ(m.in_count, 1u);
    EXPECT_EQ(m.out_count, 1u);
    // One in and one out give a net of 0. The state is still "counted", because no span was
    // recorded to cast doubt on the number.
    EXPECT_EQ(m.conclusion().to_json(), json({{"state", "counted"}, {"net", 0}}));

    // A wait that falls short of the dwell by less than a millionth of a
    // second counts; one short by two millionths does not.
    struct Row {
        double gap;
        std::size_t events;
    };
    // The wait starts at 1.0, so the last update falls at 1.9999995 or 1.999998. The first is
    // 0.0000005 s short of the dwell and passes, the second is 0.000002 s short and does not.
    for (const auto& r : {Row{0.9999995, 1}, Row{0.999998, 0}}) {
        PackCountMachine slack(desk(), 1.0);
        slack.update(std::vector{at(1, kTable)}, 0.0);
        slack.update(std::vector{at(1, kBox)}, 1.0);
        EXPECT_EQ(slack.update(std::vector{at(1, kBox)}, 1.0 + r.gap).size(), r.events) << r.gap;
    }
    // Leaving the box cancels the wait for entry; the dwell never drops
    // below 0.1 s.
    PackCountMachine quick(desk(), 0.0);
    EXPECT_EQ(quick.dwell_s, 0.1);
    quick.update(std::vector{at(1, kTable)}, 0.0);
    quick.update(std::vector{at(1, kBox)}, 1.0);
    quick.update(std::vector{at(1, kTable)}, 1.05);
    // Had the wait from 1.0 survived the step back to the table at 1.05, 0.1 s would have passed
    // by now and the entry would count here. Instead a new wait starts at 1.1.
    EXPECT_TRUE(quick.update(std::vector{at(1, kBox)}, 1.1).empty());
    // In double arithmetic 1.2 - 1.1 comes out slightly below 0.1. The entry counts here thanks to
    // the tolerance checked above.
    EXPECT_EQ(directions(quick.update(std::vector{at(1, kBox)}, 1.2)), Names{"in:1"});
}

// A piece whose way into the box was not seen cannot be told from one that was there before, so
// the machine records a doubt and leaves the counts alone.
TEST(PackCountMachine, TracksFirstSeenInTheBoxAreNeverCounted) {
    // In the box at the first update: residual; on a later update: unobserved.
    PackCountMachine m(desk(), 1.0);
    m.update(std::vector{at(1, kBox), at(2, kTable)}, 0.0);
    // Track 3 stands at 0.9 and its box starts at 0.85, clear of track 1, which ends at 0.80. No
    // bunching span gets mixed into the two spans expected below.
    m.update(std::vector{at(1, kBox), at(2, kTable), at(3, kBox, 0.9f)}, 1.0);
    for (double t = 2; t < 6; ++t)
        EXPECT_TRUE(
            m.update(std::vector{at(1, kBox), at(2, kTable), at(3, kBox, 0.9f)}, t).empty());
    // Carried out and gone: still nothing.
    EXPECT_TRUE(m.update(std::vector{at(1, kTable), at(2, kTable)}, 6.0).empty());
    // After 14 s without tracks there is no late exit for track 1 or 3, and the size check below
    // shows that no further span appeared either.
    EXPECT_TRUE(m.update({}, 20.0).empty());
    EXPECT_EQ(m.in_count + m.out_count, 0u);
    ASSERT_EQ(m.spans.size(), 2u);
    EXPECT_EQ(m.spans[0].to_json(),
              json({{"reason_code", "residual_suspected"},
                    {"at_s", 0.0},
                    {"detail", "track 1 already inside box zone at session start"}}));
    EXPECT_EQ(m.spans[1].to_json(), json({{"reason_code", "entry_unobserved"},
                                          {"at_s", 1.0},
                                          {"detail", "track 3 first observed inside box zone"}}));
    // Any recorded reason replaces the net count by "unknown". The reasons follow the order in
    // which they first arose.
    EXPECT_EQ(m.conclusion().to_json(),
              json({{"state", "unknown"},
                    {"reasons", json::array({"residual_suspected", "entry_unobserved"})}}));
}

// Two pieces that overlap in the box cannot be counted apart, so neither is counted and a span is
// recorded instead.
TEST(PackCountMachine, TwoTracksEnteringTogetherAreAmbiguousOnce) {
    struct Row {
        const char* why;
        float second_x;  // the second track's bottom centre in the box
        Names counted;
        Names spans;
    };
    // Boxes 0.1 wide: 0.76 overlaps the first by 0.8 / 1.2 (well over 0.05),
    // 0.86 does not touch it.
    const Row rows[] = {
        {"bunched", 0.76f, {}, {"bunch_ambiguous", "bunch_ambiguous"}},
        {"apart", 0.86f, {"in:1", "in:2"}, {}},
    };
    for (const auto& r : rows) {
        PackCountMachine m(desk(), 1.0);
        // Both tracks begin on the table, at 0.25 and 0.35. Otherwise they would count as first
        // seen in the box, and bunching would not be what keeps them out.
        m.update(std::vector{at(1, kTable), at(2, 0.35f)}, 0.0);
        Names counted;
        // The box is entered at 1 and the 1 s dwell is over at 2. The frames at 3 and 4 show that
        // the doubt is not recorded anew while the pair stays together.
        for (double t = 1; t <= 4; ++t)
            for (auto& d : directions(m.update(std::vector{at(1, kBox), at(2, r.second_x)}, t)))
                counted.push_back(d);
        EXPECT_EQ(counted, r.counted) << r.why;
        // Two tracks give two spans, and the later frames add none.
        EXPECT_EQ(reasons(m), r.spans) << r.why;
    }
}

// The track starts in the consumables corner and crosses the table before it reaches the box. That
// start must stick: if the zone last left decided, this would look like an ordinary entry from the
// table.
TEST(PackCountMachine, ConsumablesAreNeverCounted) {
    PackCountMachine m(desk(), 1.0);
    m.update(std::vector{at(1, kShelf, 0.85f)}, 0.0);
    m.update(std::vector{at(1, kTable)}, 1.0);
    for (double t = 2; t < 6; ++t) EXPECT_TRUE(m.update(std::vector{at(1, kBox)}, t).empty());
    m.update(std::vector{at(1, kTable)}, 6.0);
    // A consumable that vanishes from the table leaves no event behind, and the empty spans below
    // show that it raises no doubt either.
    EXPECT_TRUE(m.update({}, 7.0).empty());
    EXPECT_EQ(m.in_count, 0u);
    EXPECT_TRUE(m.spans.empty());
    EXPECT_EQ(m.conclusion().to_json(), json({{"state", "counted"}, {"net", 0}}));
}

// Disappearing ends a wait as if the dwell had been served. A piece hidden by a hand or a lid just
// after crossing the border is therefore still counted.
TEST(PackCountMachine, AVanishingTrackCompletesItsRunningWait) {
    PackCountMachine m(desk(), 5.0);
    // Track 1 is waiting for entry, track 2 is inside and waiting for exit,
    // track 3 is inside without a wait (apart from 2 in the box: not bunched).
    constexpr float kFar = 0.9f;
    m.update(std::vector{at(1, kTable), at(2, kTable), at(3, kTable)}, 0.0);
    m.update(std::vector{at(1, kTable), at(2, kBox), at(3, kFar)}, 1.0);
    // Tracks 2 and 3 entered at 1.0, so the 5 s dwell ends exactly here. Track 1 is still on the
    // table and must not appear.
    EXPECT_EQ(directions(m.update(std::vector{at(1, kTable), at(2, kBox), at(3, kFar)}, 6.0)),
              (Names{"in:2", "in:3"}));
    m.update(std::vector{at(1, kBox), at(2, kTable), at(3, kFar)}, 7.0);
    // Tracks 1 and 2 have waited just 1 s of their 5 s. Their disappearance completes both waits
    // at once, each in its own direction. Track 3 had no wait running and yields nothing.
    EXPECT_EQ(directions(m.update({}, 8.0)), (Names{"in:1", "out:2"}));
    // The completed waits must not fire a second time, however long the tracks stay away.
    EXPECT_TRUE(m.update({}, 60.0).empty());
    EXPECT_EQ(m.in_count, 3u);
    EXPECT_EQ(m.out_count, 1u);
    EXPECT_TRUE(m.tracks.at(3).inside) << "a settled track stays inside while gone";
}

// Covers pieces that vanish without a countable crossing. They may have been moved unseen, so the
// machine records one doubt for the absence once it has lasted long enough.
TEST(PackCountMachine, VanishingMidActionIsReportedOnceAfterTenSeconds) {
    struct Row {
        const char* why;
        std::vector<Track> first, before;  // frames at 0 and 1, then none
        bool reported;
    };
    const std::vector<Track> two{at(1, kTable), at(2, kTable, 0.3f)};
    // The first two rows vanish in a state that leaves the count open. In the third, track 2 is
    // already gone at 1, so a single track vanishes from the table. In the fourth, the running
    // wait is settled as an entry, which leaves nothing to doubt.
    const Row rows[] = {
        {"two tracks on the table", two, two, true},
        {"a consumable left in the box zone", {at(1, kShelf, 0.85f)}, {at(1, kBox)}, true},
        {"one track on the table", two, {at(1, kTable)}, false},
        {"a wait for entry completed as the track went", two, {at(1, kBox)}, false},
    };
    for (const auto& r : rows) {
        PackCountMachine m(desk(), 5.0);
        m.update(r.first, 0.0);
        m.update(r.before, 1.0);
        // The tracks were last seen at 1 and this loop ends at 11, a gap of exactly 10 s, which
        // must not yet raise a report. The update at 12 does, and the one at 13 checks that it is
        // not repeated.
        for (double t = 2; t < 12; ++t) m.update({}, t);
        const auto before_ten = m.spans.size();
        m.update({}, 12.0);
        m.update({}, 13.0);
        EXPECT_EQ(before_ten, 0u) << r.why;
        // Exactly one span is required: none means no report, and two would mean that the group
        // was reported track by track or on each later update.
        const bool reported = std::ranges::count(reasons(m), "occluded_span") == 1;
        EXPECT_EQ(reported, r.reported) << r.why << ": " << m.spans.size();
        if (reported) {
            EXPECT_EQ(m.spans.back().at_s, 12.0) << r.why;
        }
    }
    // Back and gone again: a second report; a settled track alone: none.
    PackCountMachine m(desk(), 1.0);
    m.update(std::vector{at(1, kTable), at(2, kTable, 0.3f)}, 0.0);
    for (double t = 1; t <= 11; ++t) m.update({}, t);
    // The return at 12 ends the first absence. A flag that was set once and not cleared would
    // suppress the second report expected below.
    m.update(std::vector{at(1, kTable), at(2, kTable, 0.3f)}, 12.0);
    for (double t = 13; t <= 23; ++t) m.update({}, t);
    EXPECT_EQ(reasons(m), (Names{"occluded_span", "occluded_span"}));
    PackCountMachine settled(desk(), 1.0);
    settled.update(std::vector{at(1, kTable)}, 0.0);
    settled.update(std::vector{at(1, kBox)}, 1.0);
    settled.update(std::vector{at(1, kBox)}, 2.0);
    ASSERT_EQ(settled.in_count, 1u);
    // Runs well past both the ten seconds of the report and the two minutes of forgetting. A piece
    // lying counted in the box is expected to be hidden and raises no doubt.
    for (double t = 3; t < 200; ++t) settled.update({}, t);
    EXPECT_TRUE(settled.spans.empty());
}

TEST(PackCountMachine, StatesAreForgottenTwoMinutesAfterTheirTrackUnlessCounted) {
    PackCountMachine m(desk(), 1.0);
    m.update(std::vector{at(1, kTable), at(2, kTable)}, 0.0);
    m.update(std::vector{at(1, kTable), at(2, kBox)}, 1.0);
    m.update(std::vector{at(2, kBox)}, 2.0);
    m.update({}, 121.0);
    // Track 1 was last seen at 1.0, so the gap is exactly 120 s here and 120.5 s at the next
    // update. The limit itself still keeps the state.
    EXPECT_TRUE(m.tracks.contains(1)) << "120 s is not more than 120 s";
    m.update({}, 121.5);
    EXPECT_FALSE(m.tracks.contains(1));
    EXPECT_TRUE(m.tracks.contains(2)) << "inside";
}

TEST(PackCountMachine, ConclusionsAndTheirJson) {
    PackCountMachine m(desk(), 1.0);
    m.in_count = 1;
    m.out_count = 3;
    // The result is negative although both counters are unsigned, so the subtraction has to be
    // done in a signed type. In plain unsigned arithmetic 1 - 3 would wrap to a huge number.
    EXPECT_EQ(m.conclusion().to_json(), json({{"state", "counted"}, {"net", -2}}));
    m.push_signal("image_quality", "q", 1.0);
    m.push_signal("residual_suspected", "r", 2.0);
    m.push_signal("image_quality", "q", 3.0);
    // image_quality was pushed twice, at 1.0 and 3.0, but is listed once, at the place of its
    // first occurrence.
    EXPECT_EQ(m.conclusion().reasons, (Names{"image_quality", "residual_suspected"}));
    const CountEvent in{"bottle", "in", 4, 12.0, {0.1f, 0.2f, 0.3f, 0.55f}, 0.55f, PackZone::Table};
    // Comparing the dumped text pins what a JSON comparison would let pass: 12.0 stays a real
    // number, and the float coordinates are widened to double, so 0.1f prints as
    // 0.10000000149011612. Keys come out in alphabetical order.
    EXPECT_EQ(in.to_json("QUJD").dump(),
              R"({"at_s":12.0,"bbox":[0.10000000149011612,0.20000000298023224,)"
              R"(0.30000001192092896,0.550000011920929],"class_name":"bottle",)"
              R"("confidence":0.550000011920929,"direction":"in",)"
              R"("evidence":{"frame_jpeg_b64":"QUJD"},"origin_zone":"table","track_id":4})");
    CountEvent out = in;
    out.direction = "out";
    // Evidence needs both conditions: an "in" event and a picture. Here the picture is given but
    // the direction is wrong; below the direction is right but no picture is passed.
    EXPECT_FALSE(out.to_json("QUJD").contains("evidence"));
    EXPECT_FALSE(in.to_json().contains("evidence"));
}

// ---- The detector -------------------------------------------------------------------

// A backend that answers each frame from a script, then nothing.
class ScriptedBackend final : public ObjectDetectorBackend {
public:
    explicit ScriptedBackend(std::deque<Result<std::vector<DetectedObject>>> script)
        : script_(std::move(script)) {}
    Result<std::vector<DetectedObject>> detect(const FrameImage&) override {
        // A used-up script answers with an empty success, not an error, so tests may feed more
        // frames than they scripted and see a quiet scene.
        if (script_.empty()) return std::vector<DetectedObject>{};
        // The answer must be moved out before pop_front, which destroys the element it lives in.
        auto next = std::move(script_.front());
        script_.pop_front();
        return next;
    }
    std::string backend_name() const override { return "scripted"; }

private:
    std::deque<Result<std::vector<DetectedObject>>> script_;
};

DetectedObject object(const char* label, float cx, float score = 0.9f) {
    // The bottom centre is (cx, 0.6), clear of the consumables corner in desk_params, which starts
    // at y 0.9. The width of 0.4 keeps consecutive positions overlapping: from 0.46 to 0.62 the
    // boxes still share 0.24 of their width.
    return {label, score, {cx - 0.2f, 0.3f, cx + 0.2f, 0.6f}};
}

json desk_params() {
    // The inner lists become arrays of points because they start with numbers. Lists of pairs that
    // each start with a text become objects.
    return {{"zones",
             {{"box", {{0.5, 0}, {1, 0}, {1, 1}, {0.5, 1}}},
              {"table", {{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}}},
              {"consumables", {{0, 0.9}, {0.1, 0.9}, {0.1, 1}, {0, 1}}}}}};
}

UtcTime second(double s) {
    // duration_cast cuts towards zero to the tick of UtcTime, so fractions finer than that tick
    // are lost.
    return UtcTime{} +
           std::chrono::duration_cast<UtcTime::duration>(std::chrono::duration<double>(s));
}

FrameImage grey(double s, std::uint32_t w = 64, std::uint32_t h = 48, unsigned char v = 128) {
    // With all three channels equal, the brightness and each cell of the signature are simply v.
    auto f = test::solid_frame(w, h, v, v, v);
    f.captured_at = second(s);
    return f;
}

// The detector over the scripted frames; one detail per frame.
std::vector<json> run(PackPieceCountDetector& d, const std::vector<FrameImage>& frames) {
    std::vector<json> out;
    for (const auto& f : frames) {
        // The capture time doubles as the observation time, so the seconds given to grey() drive
        // the dwell.
        const auto obs = d.observe(&f, f.captured_at);
        // EXPECT is needed here, as the fatal ASSERT forms cannot be used in a function that
        // returns a value. The at(0) below throws on an empty list instead of reading past its
        // end.
        EXPECT_EQ(obs.size(), 1u);
        EXPECT_EQ(obs.at(0).event_type, "pack_piece_count");
        EXPECT_FALSE(obs.at(0).active);
        out.push_back(obs.at(0).detail);
    }
    return out;
}

std::unique_ptr<PackPieceCountDetector> scripted(
    std::deque<Result<std::vector<DetectedObject>>> script, const json& params = desk_params()) {
    // The backend goes in first and configure() follows. Calling configure() again later keeps the
    // same backend, so the script runs on from where it stood.
    auto d = PackPieceCountDetector::with_backend(std::make_unique<ScriptedBackend>(script));
    d->configure(params);
    return d;
}

// An object carried from the table into the box: confirmed on its second
// frame, in the box from the fourth.
std::deque<Result<std::vector<DetectedObject>>> carried(const char* label = "bottle") {
    // The sights at 0.30, 0.38 and 0.46 lie on the table. As a track is confirmed on its second
    // frame, this gives it a known place on the table before it crosses at 0.62; otherwise it
    // would count as first seen in the box.
    return {std::vector{object(label, 0.30f)}, std::vector{object(label, 0.38f)},
            std::vector{object(label, 0.46f)}, std::vector{object(label, 0.62f)},
            std::vector{object(label, 0.70f)}, std::vector{object(label, 0.72f)}};
}

TEST(PackPieceCountDetector, NotReadyReasonsInOrder) {
    const auto frame = grey(1);
    auto none = PackPieceCountDetector::with_backend(nullptr);
    none->configure(desk_params());
    json two_zones = desk_params();
    two_zones["zones"].erase("consumables");
    json short_zone = desk_params();
    // Four entries, but the text and the one-number list are not points. The two that remain are
    // fewer than the three a polygon needs.
    short_zone["zones"]["table"] = json::array({{0, 0}, {1, 1}, "x", {0.5}});
    struct Row {
        const char* why;
        // The rows refer to detectors owned by the pointers above, so these must stay alive until
        // the loop has ended.
        PackPieceCountDetector& d;
        const FrameImage* frame;
        json detail;
    };
    auto blank = scripted({});
    auto unconfigured = PackPieceCountDetector::with_backend(
        std::make_unique<ScriptedBackend>(std::deque<Result<std::vector<DetectedObject>>>{}));
    auto two = scripted({}, two_zones);
    auto thin = scripted({}, short_zone);
    auto failing = scripted({std::unexpected(std::string("推理失败：boom"))});
    const Row rows[] = {
        {"no frame before no backend", *none, nullptr, {{"reason", "no_frame"}}},
        {"no backend", *none, &frame, {{"reason", "backend_unavailable"}}},
        {"never configured", *unconfigured, &frame, {{"reason", "zones_not_configured"}}},
        {"two zones", *two, &frame, {{"reason", "zones_not_configured"}}},
        {"a zone of two valid points", *thin, &frame, {{"reason", "zones_not_configured"}}},
        {"the backend fails",
         *failing,
         &frame,
         {{"reason", "backend_error"}, {"error", "推理失败：boom"}}},
    };
    for (const auto& r : rows) {
        const auto obs = r.d.observe(r.frame, second(1));
        ASSERT_EQ(obs.size(), 1u) << r.why;
        // The whole detail is compared, so a key too many fails as well. For the failing backend
        // this also means that its error text passes through unchanged.
        EXPECT_EQ(obs[0].detail, r.detail) << r.why;
        EXPECT_EQ(obs[0].subject, "") << r.why;
        EXPECT_FALSE(obs[0].confidence) << r.why;
    }
    // A ready detector with nothing in view is the counterpart to the rows: it reports its backend
    // instead of a reason.
    EXPECT_EQ(blank->observe(&frame, second(1))[0].detail["backend"], "scripted");
}

TEST(PackPieceCountDetector, ConfigureClampsAndFallsBack) {
    auto d = scripted({});
    // Values beyond a limit are pulled to it, 30 to 10 and 0.01 to 0.1, while a value of the wrong
    // type falls back to the default, here 40.
    d->configure({{"dwell_s", 30},
                  {"min_confidence", 0.01},
                  {"drift_threshold", "high"},
                  {"calibration_version", "v7"}});
    EXPECT_EQ(d->dwell_s(), 10.0);
    EXPECT_EQ(d->min_confidence(), 0.1f);
    EXPECT_EQ(d->drift_threshold(), 40.0);
    EXPECT_EQ(d->calibration_version(), "v7");
    d->configure({{"dwell_s", 0.01}, {"min_confidence", 2}, {"drift_threshold", 500}});
    EXPECT_EQ(d->dwell_s(), 0.2);
    EXPECT_EQ(d->min_confidence(), 0.95f);
    EXPECT_EQ(d->drift_threshold(), 120.0);
    EXPECT_EQ(d->calibration_version(), "") << "absent clears it";
    // Parameters that are not an object at all must give the defaults and not keep the 0.2 and
    // 0.95 set just before.
    d->configure(json::array());
    EXPECT_EQ(d->dwell_s(), 1.0);
    EXPECT_EQ(d->min_confidence(), 0.5f);

    struct Row {
        const char* why;
        json signature;
        std::optional<std::uint8_t> first;  // the first cell, when a signature is kept
    };
    // Builds n cells of which the first is the one under test. The others hold 7, so a shifted or
    // reversed copy would show up at index 63.
    const auto cells = [](std::size_t n, json first) {
        json a = json::array({first});
        for (std::size_t i = 1; i < n; ++i) a.push_back(7);
        return a;
    };
    // A signature is taken whole or not at all: one bad cell or a wrong length drops it. An
    // integer above 255 is no such fault and is cut to its low byte, so 300 becomes 300 - 256 =
    // 44.
    const Row rows[] = {
        {"64 integers", cells(64, 9), 9},
        {"300 keeps its low byte", cells(64, 300), 44},
        {"63 elements", cells(63, 9), std::nullopt},
        {"65 elements", cells(65, 9), std::nullopt},
        {"a fraction", cells(64, 12.5), std::nullopt},
        {"a negative number", cells(64, -1), std::nullopt},
        {"a text", cells(64, "9"), std::nullopt},
        {"not an array", json("abc"), std::nullopt},
    };
    for (const auto& r : rows) {
        // One detector serves all rows, so the rows that expect no signature also prove that the
        // one from an earlier row has been cleared.
        d->configure({{"reference_signature", r.signature}});
        ASSERT_EQ(d->reference_signature().has_value(), r.first.has_value()) << r.why;
        if (r.first) {
            EXPECT_EQ((*d->reference_signature())[0], *r.first) << r.why;
            EXPECT_EQ((*d->reference_signature())[63], 7) << r.why;
        }
    }
}

TEST(PackPieceCountDetector, CountsAPieceCarriedIntoTheBox) {
    auto d = scripted(carried());
    std::vector<FrameImage> frames;
    // Fractions of a second are dropped.
    // The piece reaches the box at 10.9 (now 10); at 11.2 (now 11) the dwell
    // of 1 s has passed.
    for (double t : {7.2, 8.9, 9.5, 10.9, 11.2, 11.4}) frames.push_back(grey(t));
    const auto details = run(*d, frames);
    std::vector<std::size_t> events, active;
    for (const auto& detail : details) {
        events.push_back(detail["events"].size());
        active.push_back(detail["tracks_active"]);
    }
    // The first frame shows 0 because a track needs a second sight before it is confirmed.
    EXPECT_EQ(active, (std::vector<std::size_t>{0, 1, 1, 1, 1, 1}));
    // The entry is listed on the frame where the dwell ends and not again on the next one. The
    // running total is kept under "counts".
    EXPECT_EQ(events, (std::vector<std::size_t>{0, 0, 0, 0, 1, 0})) << details[3].dump();
    const auto& last = details[4];
    EXPECT_EQ(last["counts"], json({{"in", 1}, {"out", 0}, {"net", 1}}));
    EXPECT_EQ(last["conclusion"], json({{"state", "counted"}, {"net", 1}}));
    EXPECT_EQ(last["events"][0]["at_s"], 11.0);
    EXPECT_EQ(last["events"][0]["origin_zone"], "table");
    EXPECT_EQ(last["events"][0]["class_name"], "bottle");
    EXPECT_EQ(last["backend"], "scripted");
    EXPECT_EQ(last["model_id"], "yolox_s");
    EXPECT_EQ(last["image_quality_ok"], true);
    EXPECT_EQ(last["spans"], json::array());
    EXPECT_TRUE(last["events"][0].contains("evidence"));
}

TEST(PackPieceCountDetector, PeopleAndWeakDetectionsAreNeverTracked) {
    struct Row {
        const char* why;
        const char* label;
        float score;
        json params;
        std::size_t tracked;
    };
    json strict = desk_params();
    strict["min_confidence"] = 0.8;
    const Row rows[] = {
        {"a person", "person", 0.99f, desk_params(), 0},
        {"a parcel", "suitcase", 0.99f, desk_params(), 1},
        {"below min_confidence", "suitcase", 0.7f, strict, 0},
        {"at min_confidence", "suitcase", 0.8f, strict, 1},
    };
    for (const auto& r : rows) {
        std::deque<Result<std::vector<DetectedObject>>> script;
        // Three identical sights are one more than confirmation needs, so a count of 0 comes from
        // the filter and not from a track that is still too young.
        for (int i = 0; i < 3; ++i) script.push_back(std::vector{object(r.label, 0.3f, r.score)});
        auto d = scripted(script, r.params);
        const auto details = run(*d, {grey(1), grey(2), grey(3)});
        EXPECT_EQ(details.back()["tracks_active"], r.tracked) << r.why;
    }
}

TEST(PackPieceCountDetector, ADarkFramePausesCountingAndIsListedOnce) {
    auto d = scripted(carried());
    // The piece reaches the box on the fourth frame; the fifth is black.
    std::vector<FrameImage> frames{grey(1), grey(2), grey(3), grey(4), grey(5, 64, 48, 0), grey(6)};
    const auto details = run(*d, frames);
    EXPECT_EQ(details[4]["image_quality_ok"], false);
    EXPECT_EQ(details[4]["spans"],
              json::array({{{"reason_code", "image_quality"},
                            {"at_s", 5.0},
                            {"detail", "image quality abnormal; counting paused"}}}));
    // Spans are given with the frame that raised them and are not repeated, while the conclusion
    // below keeps the doubt for the rest of the count.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u}) EXPECT_EQ(details[i]["spans"], json::array()) << i;
    EXPECT_EQ(details[5]["image_quality_ok"], true);
    // The wait begun at 4 was cleared: at 6 the entry starts again.
    EXPECT_EQ(details[5]["counts"]["in"], 0);
    EXPECT_EQ(details[5]["conclusion"],
              json({{"state", "unknown"}, {"reasons", json::array({"image_quality"})}}));
    // A white frame is as bad as a black one; the sampled mean decides.
    EXPECT_EQ(run(*scripted({}), {grey(1, 64, 48, 250)})[0]["image_quality_ok"], false);
    // Together with the rows for 250 and 0 this brackets the accepted range: 8 and 247 are still
    // good. The temporary detector lives until the end of the statement, long enough for run() to
    // use it.
    EXPECT_EQ(run(*scripted({}), {grey(1, 64, 48, 247)})[0]["image_quality_ok"], true);
    EXPECT_EQ(run(*scripted({}), {grey(1, 64, 48, 8)})[0]["image_quality_ok"], true);

    // The times come from the observation's `now`, not from the frame's own
    // capture time.
    auto late = scripted({});
    const auto dark = grey(1, 64, 48, 0);
    // The frame was captured at 1 but observed at 90, and the span must carry the 90.
    const auto obs = late->observe(&dark, second(90));
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0].detail["spans"][0]["at_s"], 90.0);
}

TEST(PackPieceCountDetector, DriftMustLastThirtyFramesAndIsRecordedOnce) {
    json params = desk_params();
    // A uniform reference makes the drift easy to read: a 200 grey frame differs by 100 in each
    // cell, a 100 grey frame by 0. Both greys pass the brightness check, so no other span
    // interferes.
    params["reference_signature"] = std::vector<int>(64, 100);
    struct Row {
        const char* why;
        std::vector<bool> drifted;  // per frame: 200 grey (drift 100) or 100 grey (none)
        double threshold;
        std::size_t spans;
        const char* detail;
    };
    const auto runs = [](std::initializer_list<std::pair<bool, int>> parts) {
        std::vector<bool> out;
        for (const auto& [drift, n] : parts) out.insert(out.end(), std::size_t(n), drift);
        return out;
    };
    // The run must be unbroken: in the fourth row 49 frames drift, but the good one after 20
    // starts the count again and the remaining 29 are too few. The last row shows that the drift
    // must exceed the threshold, not just equal it.
    const Row rows[] = {
        {"29 frames", runs({{true, 29}}), 40.0, 0, nullptr},
        {"30 frames", runs({{true, 30}}), 40.0, 1,
         "frame drift 100.0 above threshold 40 sustained"},
        {"40 frames, recorded once", runs({{true, 40}}), 40.0, 1, nullptr},
        {"a good frame restarts the run", runs({{true, 20}, {false, 1}, {true, 29}}), 40.0, 0,
         nullptr},
        {"threshold in its shortest form", runs({{true, 30}}), 12.5, 1,
         "frame drift 100.0 above threshold 12.5 sustained"},
        {"at the threshold is no drift", runs({{true, 30}}), 100.0, 0, nullptr},
    };
    for (const auto& r : rows) {
        params["drift_threshold"] = r.threshold;
        auto d = scripted({}, params);
        std::vector<FrameImage> frames;
        // Frame i stands at i seconds, which puts the 30th frame at 29.
        for (std::size_t i = 0; i < r.drifted.size(); ++i)
            frames.push_back(grey(double(i), 64, 48, r.drifted[i] ? 200 : 100));
        std::vector<json> spans;
        for (const auto& detail : run(*d, frames))
            for (const auto& s : detail["spans"]) spans.push_back(s);
        ASSERT_EQ(spans.size(), r.spans) << r.why;
        if (r.detail) {
            EXPECT_EQ(spans[0]["reason_code"], "calibration_invalid");
            EXPECT_EQ(spans[0]["detail"], r.detail);
            EXPECT_EQ(spans[0]["at_s"], 29.0) << "the 30th frame";
        }
        // A new configuration watches again.
        d->configure(params);
        std::size_t again = 0;
        // Repeating the same frames checks that configure() clears both the run length and the
        // mark that drift was recorded. With a kept length the 29-frame row would report on its
        // first repeated frame; with a kept mark the 30-frame rows would stay silent.
        for (const auto& detail : run(*d, frames)) again += detail["spans"].size();
        EXPECT_EQ(again, r.spans) << r.why;
    }
}

TEST(PackPieceCountDetector, TheSignatureSamplesEveryFourthPixelOfEachCell) {
    // 16 x 8: cells are 2 x 1 pixels; each samples its first pixel only.
    FrameImage f = test::solid_frame(16, 8, 0, 0, 0);
    // Odd columns hold 255 in the red channel and are the ones that must be skipped. Reading a
    // single one would push a cell well above the values expected below.
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 16; ++x)
            f.rgb[(y * 16 + x) * 3] = char(x % 2 ? 255 : y * 8 + x);
    // Cell (row, column) holds row * 8 + 2 * column: cell 8 is row 1, column 0, giving 8, and cell
    // 63 is row 7, column 7, giving 70. Green and blue are 0, so these values also show that the
    // red channel alone is read.
    const auto sig = frame_signature(f);
    EXPECT_EQ(sig[0], 0);
    EXPECT_EQ(sig[1], 2);
    EXPECT_EQ(sig[8], 8);
    EXPECT_EQ(sig[63], 7 * 8 + 14);
    // A 4 x 4 frame: narrow bands still take one row and column each.
    EXPECT_EQ(frame_signature(test::solid_frame(4, 4, 90, 1, 1))[63], 90);
    // One byte less than width * height * 3 is enough to refuse the frame. The signature is then
    // all zeros and there is no picture, instead of a read beyond the buffer.
    FrameImage short_buffer = test::solid_frame(8, 8, 90, 90, 90);
    short_buffer.rgb.pop_back();
    EXPECT_EQ(frame_signature(short_buffer), (std::array<std::uint8_t, 64>{}));
    EXPECT_FALSE(evidence_picture(short_buffer));
}

TEST(PackPieceCountDetector, EvidenceRidesOnInEventsOnly) {
    // 1920 x 1080 frames: the evidence is 960 x 540.
    auto script = carried();
    // Carries the piece back across the border at 0.5. The frames from 0.42 on lie on the table
    // and give the exit time to serve its dwell.
    for (float x : {0.66f, 0.58f, 0.50f, 0.42f, 0.36f, 0.32f})
        script.push_back(std::vector{object("bottle", x)});
    auto d = scripted(script);
    std::vector<FrameImage> frames;
    for (int t = 1; t <= 12; ++t) frames.push_back(grey(t, 1920, 1080, 128));
    std::vector<json> events;
    for (const auto& detail : run(*d, frames))
        for (const auto& e : detail["events"]) events.push_back(e);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["direction"], "in");
    EXPECT_EQ(events[1]["direction"], "out");
    EXPECT_FALSE(events[1].contains("evidence"));
    auto jpeg = base64_decode(events[0]["evidence"]["frame_jpeg_b64"].get<std::string>());
    ASSERT_TRUE(jpeg);
    // The width is halved from 1920 to 960 and the height follows in proportion, 1080 to 540.
    EXPECT_EQ(read_jpeg_size(*jpeg).value(), (JpegSize{960, 540}));
    // Checks the red byte of pixel 1000. A uniform grey comes through the JPEG coding unchanged,
    // so an exact comparison holds; the cast matches the char storage of the buffer.
    EXPECT_EQ(decode_jpeg_rgb(*jpeg).value().rgb[3 * 1000], char(128));
    // A frame narrower than 960 keeps its size.
    const auto small = evidence_picture(grey(1, 640, 360));
    ASSERT_TRUE(small);
    EXPECT_EQ(read_jpeg_size(base64_decode(*small).value()).value(), (JpegSize{640, 360}));
}

TEST(PackPieceCountDetector, ConfigureStartsTheCountAgain) {
    auto d = scripted(carried());
    std::vector<FrameImage> frames;
    for (int t = 1; t <= 6; ++t) frames.push_back(grey(t));
    // Makes sure there is a count to lose before the detector is configured again.
    ASSERT_EQ(run(*d, frames).back()["counts"]["in"], 1);
    d->configure(desk_params());
    ASSERT_NE(d->machine(), nullptr);
    EXPECT_EQ(d->machine()->in_count, 0u);
    // The script is used up by now, so this frame brings no detection; a track still reported here
    // could have come only from before the new configuration.
    EXPECT_EQ(run(*d, {grey(7)})[0]["tracks_active"], 0) << "a fresh tracker";
}

TEST(PackPieceCountDetector, TheCatalogueRow) {
    const auto regs = detector_registrations();
    const auto it = std::find_if(regs.begin(), regs.end(),
                                 [](const auto& r) { return r.get().code == "pack_piece_count"; });
    ASSERT_NE(it, regs.end());
    // Compares addresses, not contents: the catalogue must hold the detector's own registration
    // and not a copy. The same is asked of the built detector further down.
    EXPECT_EQ(&it->get(), &PackPieceCountDetector::reg());
    const auto& reg = it->get();
    EXPECT_EQ(reg.target_fps, 2.0f);
    EXPECT_EQ(reg.min_runtime_version, "1.2.0");
    EXPECT_TRUE(reg.model_licence->starts_with("检测模型（Apache-2.0，见注册表） / "));
    // "number" bounds are reals, the event keys unsigned integers.
    EXPECT_EQ(
        reg.params_schema["properties"]["drift_threshold"].dump(),
        R"({"default":40.0,"maximum":120.0,"minimum":5.0,"title":"标定漂移阈值（签名平均绝对差，持续超限判标定失效）","type":"number"})");
    EXPECT_EQ(reg.params_schema["properties"]["zones"]["properties"]["table"],
              json({{"type", "array"}, {"title", "台面待放区"}}));
    EXPECT_TRUE(reg.default_params["aggregation_window_s"].is_number_unsigned());
    // The text is compared because JSON equality treats 1 and 1.0 as the same number and would not
    // notice a change of type.
    EXPECT_EQ(reg.default_params["dwell_s"].dump(), "1.0");
    auto built = build_detector("pack_piece_count");
    ASSERT_TRUE(built);
    EXPECT_EQ(&built->registration(), &reg);
    // Given the code of another detector, build() must return nothing instead of a pack counter
    // under the wrong name.
    EXPECT_FALSE(PackPieceCountDetector::build("flow_counting"));
}

}  // namespace
}  // namespace plenwarth::vision

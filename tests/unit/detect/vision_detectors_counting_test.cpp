// Zone and line monitors fed with track lists, and the detectors built on
// them (zone activity, vehicle presence, flow counting) fed by a scripted
// backend through the real tracker.
#include "detect/vision_detectors_counting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "detect/vision_detectors_ops.hpp"
#include "detect/vision_detectors_tracking.hpp"
#include "vision_fixtures.hpp"

namespace plenwarth::vision {
namespace {

// Comparisons with NaN are false, so a NaN centre lies inside no zone and on neither side of a
// line.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A track whose box centre is (cx, cy), 0.1 on a side.
Track at(std::uint64_t id, float cx, float cy, std::string cls = "person") {
    // Zones filter on class_name, not on label. Classes other than "person" get the label "car",
    // so a "vehicle" track looks like a detected car.
    Track t;
    t.class_name = std::move(cls);
    t.label = t.class_name == "person" ? "person" : "car";
    t.track_id = id;
    t.bbox = {cx - 0.05f, cy - 0.05f, cx + 0.05f, cy + 0.05f};
    t.score = 0.9f;
    return t;
}

TEST(ZoneMonitor, InsideTestEdgesIncluded) {
    // 0.25, 0.5 and 0.75 are exact in binary, so the edge rows test the comparison itself and not
    // rounding. 0.7500001f is two float steps above 0.75, which is enough to fall outside.
    const Zone z{"z", {}, 0.25f, 0.25f, 0.5f, 0.5f};
    const Zone line{"line", {}, 0.5f, 0.0f, 0.0f, 1.0f};
    // The span would run from 0.5 back to 0.3. The ends are not swapped, so x = 0.4 fails the
    // left-edge test although y = 0.6 is within the height.
    const Zone negative{"neg", {}, 0.5f, 0.5f, -0.2f, 0.2f};
    struct Row {
        const char* why;
        const Zone& zone;
        float cx, cy;
        bool inside;
    };
    const Row rows[] = {
        {"left edge", z, 0.25f, 0.5f, true},
        {"right edge", z, 0.75f, 0.5f, true},
        {"top-left corner", z, 0.25f, 0.25f, true},
        {"bottom-right corner", z, 0.75f, 0.75f, true},
        {"just past the right edge", z, 0.7500001f, 0.5f, false},
        {"above", z, 0.5f, 0.2f, false},
        {"NaN centre", z, kNaN, 0.5f, false},
        {"w = 0: on its vertical line", line, 0.5f, 0.3f, true},
        {"w = 0: beside it", line, 0.5001f, 0.3f, false},
        {"negative width contains nothing", negative, 0.4f, 0.6f, false},
    };
    for (const auto& r : rows) EXPECT_EQ(zone_contains(r.zone, r.cx, r.cy), r.inside) << r.why;
}

TEST(ZoneMonitor, OverlapsClassFilterAndEventOrder) {
    // "a" covers x 0 to 0.6 and "b" 0.4 to 1, so a centre at 0.5 is in both and one at 0.9 in "b"
    // alone. An empty class list admits any class.
    ZoneMonitor m({{"a", {}, 0, 0, 0.6f, 1},
                   {"b", {}, 0.4f, 0, 0.6f, 1},
                   {"people", {"person"}, 0, 0, 1, 1}});
    const auto events = m.update(std::vector{at(1, 0.5f, 0.5f), at(2, 0.9f, 0.5f, "vehicle")}, 5.0);
    using K = ZoneEvent::Kind;
    // Events are grouped by track first and by zone order within a track. An Entered event carries
    // a dwell of 0.
    const std::vector<ZoneEvent> want{{K::Entered, "a", 1, 5.0, 0},
                                      {K::Entered, "b", 1, 5.0, 0},
                                      {K::Entered, "people", 1, 5.0, 0},
                                      {K::Entered, "b", 2, 5.0, 0}};
    EXPECT_EQ(events, want)
        << "two stays for the overlap in zone order; the vehicle skips \"people\"";
    EXPECT_EQ(m.occupancy("people"), std::vector<std::uint64_t>{1});
    EXPECT_EQ(m.occupancy("b").size(), 2u);

    // Three stays of the person and one of the vehicle end here, all begun at 5.0, so each dwell
    // is 7 - 5 = 2 s.
    const auto left = m.update({}, 7.0);
    ASSERT_EQ(left.size(), 4u) << "an update without tracks makes every stay leave";
    for (const auto& e : left) {
        EXPECT_EQ(e.kind, K::Left);
        EXPECT_EQ(e.dwell_s, 2.0);
    }
    // An empty zone has no start time, which callers must tell apart from a start at time 0.
    EXPECT_EQ(m.occupancy_since("a"), std::nullopt);
}

TEST(ZoneMonitor, DwellRestartsAfterAOneTickGap) {
    ZoneMonitor m({{"z", {}, 0, 0, 1, 1}});
    for (int t = 0; t <= 10; ++t) m.update(std::vector{at(7, 0.5f, 0.5f)}, t);
    EXPECT_EQ(m.current_dwell(7, "z", 10.0), 10.0);
    EXPECT_EQ(m.occupancy_since("z"), 0.0);
    // The stay is closed at the time of the update that misses the track, not at its last
    // sighting: 11 - 0 = 11 s, although the track was last seen at 10.
    const auto gap = m.update({}, 11.0);
    ASSERT_EQ(gap.size(), 1u);
    EXPECT_EQ(gap[0].kind, ZoneEvent::Kind::Left);
    EXPECT_EQ(gap[0].dwell_s, 11.0);
    EXPECT_EQ(m.current_dwell(7, "z", 11.0), std::nullopt) << "none, not 0";
    // The same track id does not revive the old stay. A single missed update is enough to start
    // the count again at 12, so the query for 15.0 gives 3.
    const auto back = m.update(std::vector{at(7, 0.5f, 0.5f)}, 12.0);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].kind, ZoneEvent::Kind::Entered);
    EXPECT_EQ(m.current_dwell(7, "z", 15.0), 3.0) << "counted from the return";
    // The query time is passed in separately and may lie before the entry at 12. That gives 0
    // rather than -11.
    EXPECT_EQ(m.current_dwell(7, "z", 1.0), 0.0) << "never negative";
}

TEST(LineCrossing, SidesAndCounts) {
    struct Row {
        const char* why;
        std::vector<float> ys;  // one track's centre y, update by update
        std::uint64_t to_positive, to_negative;
    };
    // The line runs left to right at y = 0.5 and a larger y is its positive side. A centre on the
    // line leaves the remembered side alone, so touching and turning back counts nothing, while
    // -1, 0, +1 counts once. 0.5000001 differs from 0.5 by about 1e-7 and must still be taken as
    // on the line.
    const Row rows[] = {
        {"0.4 then 0.6 crosses to positive", {0.4f, 0.6f}, 1, 0},
        {"0.5000001 is on the line and keeps the side", {0.4f, 0.5000001f, 0.4f}, 0, 0},
        {"-1, 0, -1 never crosses", {0.4f, 0.5f, 0.4f}, 0, 0},
        {"-1, 0, +1 crosses once", {0.4f, 0.5f, 0.6f}, 1, 0},
        {"-1, +1, -1 crosses twice", {0.4f, 0.6f, 0.4f}, 1, 1},
        {"a first sighting is no crossing", {0.6f}, 0, 0},
        {"NaN keeps the side", {0.6f, kNaN, 0.6f}, 0, 0},
    };
    for (const auto& r : rows) {
        // A new line per row, because sides and counts build up inside the object.
        LineCrossing line("door", 0.0f, 0.5f, 1.0f, 0.5f);
        std::vector<Crossing> all;
        double now = 0;
        for (float y : r.ys) {
            // An update returns the crossings it found itself, not a running list. Gathered over
            // the walk, they have to agree with the two counters.
            auto c = line.update(std::vector{at(3, 0.5f, y)}, now);
            all.insert(all.end(), c.begin(), c.end());
            now += 1;
        }
        EXPECT_EQ(line.count_to_positive(), r.to_positive) << r.why;
        EXPECT_EQ(line.count_to_negative(), r.to_negative) << r.why;
        EXPECT_EQ(all.size(), r.to_positive + r.to_negative) << r.why;
        for (const auto& c : all) EXPECT_EQ(c.line, "door") << r.why;
    }
}

// Absence is counted in updates, not in seconds. A remembered side has to outlast a short loss of
// the track, yet be dropped in the end so that memory does not grow with every id seen.
TEST(LineCrossing, ForgetsATrackAfter31UpdatesWithoutIt) {
    LineCrossing line("door", 0.0f, 0.5f, 1.0f, 0.5f);
    line.update(std::vector{at(1, 0.5f, 0.4f), at(2, 0.5f, 0.4f)}, 0.0);
    // Track 2 stays in view; track 1 is gone.
    for (int i = 1; i <= 30; ++i) line.update(std::vector{at(2, 0.5f, 0.4f)}, i);
    EXPECT_EQ(line.remembered(), 2u)
        << "30 updates without it: the tracker may still bring it back";
    line.update(std::vector{at(2, 0.5f, 0.4f)}, 31.0);
    EXPECT_EQ(line.remembered(), 1u) << "forgotten after 31";
    // A track seen again (on the line) within the window keeps its side.
    line.update(std::vector{at(2, 0.5f, 0.5f)}, 32.0);
    // With the update at 32 this makes 31 updates on the line, enough to forget the track if being
    // on the line counted as absence. The side from y = 0.4 must survive for the step to 0.6 to be
    // a crossing.
    for (int i = 33; i < 33 + 30; ++i) line.update(std::vector{at(2, 0.5f, 0.5f)}, i);
    const auto c = line.update(std::vector{at(2, 0.5f, 0.6f)}, 70.0);
    EXPECT_EQ(c.size(), 1u) << "a track on the line is present: its side is never forgotten";
    EXPECT_EQ(line.count_to_positive(), 1u);
}

// ---- The detectors on the real tracker ----------------------------------------

const UtcTime kT0 = UtcTime{} + std::chrono::seconds{1'700'000'000};
// The same instant as kT0, as the epoch seconds that observation details carry.
const double kT0s = 1'700'000'000.0;

// The box reaches half to either side of the centre, so the default is 0.2 wide. Larger boxes
// overlap more between ticks when an object moves.
DetectedObject object(std::string label, float cx, float cy, float score = 0.9f,
                      float half = 0.1f) {
    return {std::move(label), score, {cx - half, cy - half, cx + half, cy + half}};
}

// Runs a detector one tick at a time: the objects are queued on the backend first, then observe is
// called. The backend is shared, so a test can go on feeding it and read its call count after
// handing it to a detector.
struct Rig {
    std::shared_ptr<test::ScriptedBackend> backend = std::make_shared<test::ScriptedBackend>();
    FrameImage frame = test::solid_frame(8, 8, 10, 10, 10);
    std::vector<Observation> tick(Detector& d, std::vector<DetectedObject> objects, double at_s) {
        backend->push(std::move(objects));
        // Times are cut to whole milliseconds after kT0.
        return d.observe(&frame, kT0 + std::chrono::milliseconds(std::int64_t(at_s * 1000)));
    }
};

// Returns a pointer into obs, valid until that vector is reassigned, so look it up again after
// each tick. The default subject matches observations with an empty subject and is no wildcard.
// Null means not found.
const Observation* find(const std::vector<Observation>& obs, std::string_view type,
                        std::string_view subject = "") {
    for (const auto& o : obs)
        if (o.event_type == type && o.subject == subject) return &o;
    return nullptr;
}

TEST(ZoneActivity, StandingStillFor300sLoitersAtSpan300) {
    Rig rig;
    auto d = ZoneActivityDetector::with_backend(rig.backend);
    d->configure({});
    // The first active span and the last inactive one together enclose the threshold. The second
    // is overwritten on each inactive tick, so dropping back to inactive later would show as a
    // value above 290.
    std::optional<double> first_active_span, last_inactive_span;
    for (int i = 0; i <= 40; ++i) {
        const auto obs = rig.tick(*d, {object("person", 0.5f, 0.5f)}, i * 10.0);
        const auto* loiter = find(obs, "sec_3", "track:1");
        if (i == 0) {
            EXPECT_EQ(loiter, nullptr) << "a track is reported from its second frame";
            continue;
        }
        ASSERT_NE(loiter, nullptr) << i;
        const double span = loiter->detail["observed_span_s"];
        if (loiter->active && !first_active_span) first_active_span = span;
        if (!loiter->active) last_inactive_span = span;
    }
    // Spans grow in steps of 10 s. Active at 300 and inactive at 290 shows that reaching the
    // default limit is enough; it need not be exceeded.
    EXPECT_EQ(first_active_span, 300.0);
    EXPECT_EQ(last_inactive_span, 290.0);
}

TEST(ZoneActivity, HighValueDwellAisleOccupantsAndRestrictedZones) {
    Rig rig;
    auto d = ZoneActivityDetector::with_backend(rig.backend);
    // "hv" is the left half and "aisle" the right half. "r" gives x alone, so its other
    // coordinates take their defaults and it starts at 0.5. No dwell limit is set for "hv", which
    // therefore uses its default of 120 s.
    d->configure({{"block_threshold_s", 10},
                  {"zones",
                   {{{"id", "hv"},
                     {"kind", "high_value"},
                     {"roi", {{"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 1}}}},
                    {{"id", "aisle"},
                     {"kind", "aisle"},
                     {"roi", {{"x", 0.5}, {"y", 0}, {"w", 0.5}, {"h", 1}}}},
                    {{"id", "r"}, {"kind", "restricted"}, {"roi", {{"x", 0.5}}}},
                    {{"kind", "aisle"}},
                    {{"id", ""}}}}});
    std::vector<Observation> obs;
    // The dog has the same box as the car and a higher score, so it would show up in the aisle or
    // in the confidence if its class were not filtered out.
    for (int i = 0; i <= 13; ++i)
        obs = rig.tick(*d,
                       {object("person", 0.25f, 0.5f), object("car", 0.75f, 0.5f),
                        object("dog", 0.75f, 0.5f, 0.99f)},
                       i * 10.0);
    // The person entered "hv" at tick 1 (t0 + 10); tick 13 is t0 + 130.
    const auto* hv = find(obs, "thf_1", "hv");
    ASSERT_NE(hv, nullptr);
    // Dwell counts from the tick where the track is first reported, not from its first detection:
    // 130 - 10 = 120, where counting from tick 0 would give 130.
    EXPECT_EQ(hv->detail["max_dwell_s"], 120.0);
    EXPECT_EQ(hv->detail["threshold_s"], 120.0);
    EXPECT_TRUE(hv->active) << "120 s reaches the threshold";
    const auto* aisle = find(obs, "ops_1", "aisle");
    ASSERT_NE(aisle, nullptr);
    EXPECT_EQ(aisle->detail["person_tracks"], nlohmann::json::array());
    EXPECT_EQ(aisle->detail["occupant_tracks"], nlohmann::json::array({2}))
        << "the car, not the dog";
    // The car has stood there far longer than the block_threshold_s of 10.
    EXPECT_TRUE(aisle->active);
    const auto* restricted = find(obs, "sec_2", "r");
    ASSERT_NE(restricted, nullptr);
    EXPECT_FALSE(restricted->active) << "the car is no person";
    const auto* people = find(obs, "sec_1");
    ASSERT_NE(people, nullptr);
    // The score of the person, not the dog's 0.99.
    EXPECT_EQ(people->confidence, 0.9f);
    EXPECT_EQ(people->detail["person_tracks"], nlohmann::json::array({1}));
    EXPECT_EQ(people->detail["backend"], "scripted");
    std::size_t zone_rows = 0;
    for (const auto& o : obs)
        zone_rows += o.subject == "hv" || o.subject == "aisle" || o.subject == "r";
    EXPECT_EQ(zone_rows, 3u) << "the elements without an id are skipped";

    // Missed for one tick: the stay restarts.
    rig.tick(*d, {object("car", 0.75f, 0.5f)}, 140.0);
    obs = rig.tick(*d, {object("person", 0.25f, 0.5f), object("car", 0.75f, 0.5f)}, 150.0);
    // A stay carried on across the gap would read 150 - 10 = 140.
    EXPECT_EQ(find(obs, "thf_1", "hv")->detail["max_dwell_s"], 0.0);
}

TEST(ZoneActivity, WithoutZonesOnlyPeopleAndLoitering) {
    Rig rig;
    auto d = ZoneActivityDetector::with_backend(rig.backend);
    // Zones of the wrong type count as no zones and do not stop the detector. What is left is one
    // people observation for the frame, then one loitering observation per person track in id
    // order. The first tick confirms the tracks, the second reports them.
    d->configure({{"zones", "not an array"}});
    rig.tick(*d, {object("person", 0.2f, 0.5f), object("person", 0.7f, 0.5f)}, 0);
    const auto obs = rig.tick(*d, {object("person", 0.2f, 0.5f), object("person", 0.7f, 0.5f)}, 1);
    std::vector<std::string> types;
    for (const auto& o : obs) types.push_back(o.event_type + "/" + o.subject);
    EXPECT_EQ(types, (std::vector<std::string>{"sec_1/", "sec_3/track:1", "sec_3/track:2"}));
}

TEST(ZoneActivity, ConfidenceClampsAndTheModelChoice) {
    struct Row {
        const char* why;
        nlohmann::json params;
        bool tracked;  // a person scored 0.92 on both frames
    };
    // The limit is clamped to 0.1 through 0.95, and a value of the wrong type falls back to 0.5. A
    // limit of 2 becomes 0.95 and shuts out a score of 0.92, while a score equal to its limit
    // passes.
    const Row rows[] = {
        {"a text gives 0.5", {{"min_confidence", "high"}}, true},
        {"2 gives 0.95", {{"min_confidence", 2}}, false},
        {"0 gives 0.1", {{"min_confidence", 0}}, true},
        {"0.92 itself", {{"min_confidence", 0.92}}, true},
        {"\"yolox_s\" keeps the current backend", {{"model_id", "yolox_s"}}, true},
        {"an empty model id keeps it", {{"model_id", ""}}, true},
    };
    for (const auto& r : rows) {
        Rig rig;
        auto d = ZoneActivityDetector::with_backend(rig.backend);
        d->configure(r.params);
        rig.tick(*d, {object("person", 0.5f, 0.5f, 0.92f)}, 0);
        const auto obs = rig.tick(*d, {object("person", 0.5f, 0.5f, 0.92f)}, 1);
        ASSERT_FALSE(obs.empty()) << r.why;
        // The first observation is the people one. It is present even when no person is tracked
        // and is then merely inactive.
        EXPECT_EQ(obs[0].active, r.tracked) << r.why;
    }
    // Another model id swaps the backend for that model's chain ("yolox_m",
    // else "yolox_s", else "yolox_nano"; whichever this program has verified,
    // or none): the scripted one is never asked again.
    Rig rig;
    auto d = ZoneActivityDetector::with_backend(rig.backend);
    d->configure({{"model_id", "yolox_m"}});
    const auto obs = rig.tick(*d, {object("person", 0.5f, 0.5f)}, 0);
    // The detail has no "backend" member when no model is available, so an empty default keeps the
    // check valid in both cases.
    EXPECT_NE(obs[0].detail.value("backend", ""), "scripted");
    EXPECT_EQ(rig.backend->calls, 0u);
}

TEST(VehiclePresence, DockTransitionsAndArrivalAgainAfterConfigure) {
    Rig rig;
    auto d = VehiclePresenceDetector::with_backend(rig.backend);
    // "D1" has no region and so covers the whole frame. The yard is the bottom-right corner, which
    // the truck at the centre does not reach.
    const nlohmann::json params{{"zones",
                                 {{{"id", "D1"}, {"kind", "dock"}},
                                  {{"id", "Y"},
                                   {"kind", "yard"},
                                   {"roi", {{"x", 0.9}, {"y", 0.9}, {"w", 0.1}, {"h", 0.1}}}}}}};
    d->configure(params);
    const auto truck = object("truck", 0.5f, 0.5f);
    struct Step {
        bool truck;
        const char* transition;
        bool active;
    };
    // A transition is shown for the single tick on which the state changes, while active holds as
    // long as the zone is occupied. The arrival comes one tick after the first detection, once the
    // track is confirmed.
    const Step steps[] = {
        {false, "none", false},     {true, "none", false},  // tentative on its first frame
        {true, "arrived", true},    {true, "none", true},
        {false, "departed", false}, {false, "none", false},
    };
    double t = 0;
    for (const auto& s : steps) {
        const auto obs =
            rig.tick(*d, s.truck ? std::vector{truck} : std::vector<DetectedObject>{}, t);
        ASSERT_EQ(obs.size(), 4u) << "ops_6 and ops_3 for the dock, ops_6 and ops_4 for the yard";
        EXPECT_EQ(obs[0].event_type, "ops_6");
        EXPECT_EQ(obs[1].event_type, "ops_3");
        EXPECT_EQ(obs[3].event_type, "ops_4");
        for (int k : {0, 1}) {
            EXPECT_EQ(obs[k].detail["transition"], s.transition) << t;
            EXPECT_EQ(obs[k].active, s.active) << t;
        }
        EXPECT_EQ(obs[0].detail, obs[1].detail);
        if (s.active) {
            // Occupied since the arrival at t = 2, not the first detection at t = 1, and unchanged
            // on the following tick. A zone that empties goes back to null.
            EXPECT_EQ(obs[0].detail["occupied_since_s"], kT0s + 2.0);
        } else {
            EXPECT_TRUE(obs[0].detail["occupied_since_s"].is_null());
        }
        t += 1;
    }
    rig.tick(*d, {truck}, t++);
    rig.tick(*d, {truck}, t++);
    // Configuring again drops the tracker and the occupancy even when the params are the same. The
    // truck is tentative once more, so one tick passes before it arrives for a second time.
    d->configure(params);
    EXPECT_EQ(rig.tick(*d, {truck}, t++)[0].detail["transition"], "none");
    const auto again = rig.tick(*d, {truck}, t++);
    EXPECT_EQ(again[0].detail["transition"], "arrived") << "re-confirmed by the new tracker";
    EXPECT_EQ(again[0].detail["vehicle_tracks"], nlohmann::json::array({1})) << "ids restart";
}

TEST(VehiclePresence, NoZonesNothingAfterADetection) {
    Rig rig;
    auto d = VehiclePresenceDetector::with_backend(rig.backend);
    d->configure({});
    // Vehicles are reported per zone, so without zones even a detected car gives an empty result.
    EXPECT_TRUE(rig.tick(*d, {object("car", 0.5f, 0.5f)}, 0).empty());
}

TEST(ZoneDetectors, ParseZones) {
    const auto zones = parse_zones(nlohmann::json::parse(R"({"zones": [
        {"id": "A"},
        {"kind": "aisle"},
        {"id": ""},
        {"id": 5},
        {"id": "B", "kind": "", "roi": {"x": 0.5, "y": 0.5}},
        {"id": "C", "kind": "dock", "roi": {"x": "left", "w": 0.25, "h": 2}},
        {"id": "D", "kind": 3, "roi": [1, 2]}
    ]})"));
    // A, B, C and D stay, in their order. Elements whose id is missing, empty or not text are
    // dropped.
    ASSERT_EQ(zones.size(), 4u);
    const auto rect = [](const Zone& z) { return std::array{z.x, z.y, z.w, z.h}; };
    EXPECT_EQ(zones[0].zone.name, "A");
    EXPECT_EQ(zones[0].kind, "generic");
    EXPECT_EQ(rect(zones[0].zone), (std::array{0.0f, 0.0f, 1.0f, 1.0f}));
    EXPECT_EQ(zones[1].kind, "generic");
    // Coordinates that are missing or of the wrong type fall back one by one to x = 0, y = 0, w =
    // 1, h = 1. Nothing is clipped to the frame: B runs from 0.5 to 1.5, and C keeps its height of
    // 2.
    EXPECT_EQ(rect(zones[1].zone), (std::array{0.5f, 0.5f, 1.0f, 1.0f}))
        << "partly outside the frame";
    EXPECT_EQ(zones[2].kind, "dock");
    EXPECT_EQ(rect(zones[2].zone), (std::array{0.0f, 0.0f, 0.25f, 2.0f}));
    // A region that is not an object counts as none and gives the whole frame.
    EXPECT_EQ(rect(zones[3].zone), (std::array{0.0f, 0.0f, 1.0f, 1.0f}));
}

TEST(FlowCounting, ACrossingAndBackTwoLinesAndReconfigure) {
    Rig rig;
    auto d = FlowCountingDetector::with_backend(rig.backend);
    // Two lines are usable. The others are skipped without spoiling them: one has no id, one an
    // empty id, one a point with a single coordinate and one a coordinate given as text.
    const nlohmann::json params{{"lines",
                                 {{{"id", "L1"}, {"a", {0, 0.5}}, {"b", {1, 0.5}}},
                                  {{"id", "L2"}, {"a", {0, 0.55}}, {"b", {1, 0.55}}},
                                  {{"a", {0, 0.5}}, {"b", {1, 0.5}}},
                                  {{"id", ""}, {"a", {0, 0.5}}, {"b", {1, 0.5}}},
                                  {{"id", "short"}, {"a", {0.5}}, {"b", {1, 0.5}}},
                                  {{"id", "text"}, {"a", {"0", 0.5}}, {"b", {1, 0.5}}}}}};
    d->configure(params);
    // Walk y 0.3 -> 0.8 and back, 0.05 a tick, with a car alongside going down.
    std::vector<float> path;
    // The path has 11 steps down, 4 held, 11 steps up and 4 held, 30 ticks in all. Boxes 0.4 high
    // moved by 0.05 still overlap by 0.35 / 0.45 = 0.78, which lets a track keep its id along the
    // way.
    for (int i = 0; i <= 10; ++i) path.push_back(0.3f + 0.05f * i);
    for (int k = 0; k < 4; ++k) path.push_back(0.8f);
    for (int i = 10; i >= 0; --i) path.push_back(0.3f + 0.05f * i);
    for (int k = 0; k < 4; ++k) path.push_back(0.3f);
    std::vector<Observation> obs;
    double t = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // The first 15 points are the way down and the hold at the bottom. The car then stays at
        // 0.8, so it crosses each line in one direction.
        const float car_y = i < 15 ? path[i] : 0.8f;
        obs = rig.tick(
            *d,
            {object("person", 0.2f, path[i], 0.9f, 0.2f), object("car", 0.8f, car_y, 0.9f, 0.2f),
             object("dog", 0.5f, path[i]), object("car", 0.5f, path[i], 0.4f)},
            t);
        t += 0.4;  // frames within one second share their time
    }
    ASSERT_EQ(obs.size(), 2u);
    EXPECT_EQ(obs[0].event_type, "count_person");
    EXPECT_EQ(obs[1].event_type, "count_vehicle");
    // Both event types carry the full counts for people and vehicles. They report numbers and not
    // a condition, so they stay inactive.
    EXPECT_EQ(obs[0].detail, obs[1].detail);
    EXPECT_FALSE(obs[0].active);
    const auto& detail = obs[0].detail;
    ASSERT_EQ(detail["lines"].size(), 2u) << detail.dump();
    EXPECT_EQ(detail["lines"][0]["id"], "L1");
    EXPECT_EQ(detail["lines"][1]["id"], "L2");
    EXPECT_EQ(detail["lines"][0]["person"],
              (nlohmann::json{{"to_positive", 1}, {"to_negative", 1}, {"total", 2}}));
    EXPECT_EQ(detail["lines"][0]["vehicle"]["to_positive"], 1);
    // Two lines times two directions make 4. Totals count crossings, not distinct tracks.
    EXPECT_EQ(detail["totals"]["person"], 4) << "both lines, there and back";
    EXPECT_EQ(detail["totals"]["vehicle"], 2) << "one car crossing two lines counts twice";
    EXPECT_EQ(detail["tracks_active"], 2) << "the dog and the low-scored car make no track";
    EXPECT_EQ(detail["model_id"], "yolox_s");

    // Configuring starts the counts from zero, and the zeros are reported even on a tick without
    // objects.
    d->configure(params);
    const auto reset = rig.tick(*d, {}, t);
    EXPECT_EQ(reset[0].detail["totals"], (nlohmann::json{{"person", 0}, {"vehicle", 0}}));
    EXPECT_EQ(reset[0].detail["lines"][0]["person"]["total"], 0);
}

// Every model-backed detector answers a tick it cannot analyse with one
// inactive observation per event type, and keeps its tracking state.
TEST(ModelBackedDetectors, NotReadyTicksOnePerEventType) {
    using Make = std::unique_ptr<Detector> (*)(std::shared_ptr<ObjectDetectorBackend>);
    // Captureless lambdas convert to the plain function pointer Make. The explicit return type is
    // needed because that conversion wants exactly unique_ptr<Detector>, not a pointer to the
    // derived class.
    const std::pair<const char*, Make> detectors[] = {
        {"zone_activity",
         [](auto b) -> std::unique_ptr<Detector> { return ZoneActivityDetector::with_backend(b); }},
        {"vehicle_presence",
         [](auto b) -> std::unique_ptr<Detector> {
             return VehiclePresenceDetector::with_backend(b);
         }},
        {"flow_counting",
         [](auto b) -> std::unique_ptr<Detector> { return FlowCountingDetector::with_backend(b); }},
        {"intrusion",
         [](auto b) -> std::unique_ptr<Detector> { return IntrusionDetector::with_backend(b); }},
    };
    for (const auto& [code, make] : detectors) {
        auto backend = std::make_shared<test::ScriptedBackend>();
        backend->push(std::unexpected(std::string("推理失败：boom")));
        const auto frame = test::solid_frame(4, 4, 0, 0, 0);
        struct Case {
            std::shared_ptr<ObjectDetectorBackend> backend;
            const FrameImage* frame;
            nlohmann::json detail;
        };
        // The first and third case share one backend with a single queued error. A tick without a
        // frame must leave it in the queue, or the third case would not see it.
        const Case cases[] = {
            {backend, nullptr, {{"reason", "no_frame"}}},
            {nullptr, &frame, {{"reason", "backend_unavailable"}}},
            {backend, &frame, {{"error", "推理失败：boom"}, {"reason", "backend_error"}}},
        };
        for (const auto& c : cases) {
            auto d = make(c.backend);
            d->configure({});
            const auto obs = d->observe(c.frame, kT0);
            const auto& types = d->registration().event_types;
            // No zones or lines are configured, yet a tick that cannot be analysed still gives one
            // observation per registered event type, in registration order and without a subject.
            // On a tick it can analyse, vehicle presence without zones gives nothing.
            ASSERT_EQ(obs.size(), types.size()) << code;
            for (std::size_t i = 0; i < obs.size(); ++i) {
                EXPECT_EQ(obs[i].event_type, types[i]) << code;
                EXPECT_EQ(obs[i].detail, c.detail) << code;
                EXPECT_FALSE(obs[i].active);
                // No confidence at all, as opposed to a confidence of 0: nothing was measured.
                EXPECT_FALSE(obs[i].confidence);
                EXPECT_EQ(obs[i].subject, "");
            }
        }
    }
}

}  // namespace
}  // namespace plenwarth::vision

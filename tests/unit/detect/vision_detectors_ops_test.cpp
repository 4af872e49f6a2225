// The detector catalogue, the dock-door and intrusion detectors, and the
// camera health detectors, on synthetic frames and a scripted backend.
#include "detect/vision_detectors_ops.hpp"

#include <gtest/gtest.h>

#include "detect/vision_detectors_health.hpp"
#include "vision_fixtures.hpp"

namespace plenwarth::vision {
namespace {

// The start of the synthetic clock. Times are passed to observe by hand, so long outages run
// without waiting.
const UtcTime kT0 = UtcTime{} + std::chrono::seconds{1'700'000'000};
UtcTime at(std::int64_t s) { return kT0 + std::chrono::seconds{s}; }

// ---- Catalogue --------------------------------------------------------------------

TEST(DetectorCatalogue, OrderBuildersAndSchemaNumberKinds) {
    const std::vector<std::string> codes{"camera_offline", "camera_occlusion", "dock_door_open",
                                         "intrusion",      "zone_activity",    "vehicle_presence",
                                         "flow_counting"};
    const auto regs = detector_registrations();
    // More detectors may follow, but these seven have to come first and in this order.
    ASSERT_GE(regs.size(), codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(regs[i].get().code, codes[i]);
        // Compares addresses, not contents: repeated calls refer to the same registration objects,
        // and a built detector returns that very object too. References to them can therefore be
        // kept.
        EXPECT_EQ(&regs[i].get(), &detector_registrations()[i].get()) << "the same objects";
        auto d = build_detector(codes[i]);
        ASSERT_TRUE(d) << codes[i];
        EXPECT_EQ(&d->registration(), &regs[i].get());
    }
    EXPECT_FALSE(build_detector("camera_offline "));
    EXPECT_FALSE(build_detector(""));

    // "number" bounds and defaults are reals, "integer" ones unsigned, and the
    // event engine's keys are unsigned integers.
    for (const auto& ref : regs) {
        const auto& reg = ref.get();
        EXPECT_EQ(reg.params_schema["type"], "object") << reg.code;
        for (const auto& [name, p] : reg.params_schema["properties"].items()) {
            EXPECT_TRUE(p["title"].is_string()) << reg.code << "." << name;
            // JSON equality treats 60 and 60.0 as equal, so the comparison of defaults below would
            // miss a wrong number kind. The kind shows in the serialised text, hence these
            // separate checks.
            for (const char* k : {"minimum", "maximum", "default"}) {
                if (p["type"] == "number") {
                    EXPECT_TRUE(p[k].is_number_float()) << reg.code << "." << name;
                }
                if (p["type"] == "integer") {
                    // A plain int literal is stored as signed, so the registrations have to spell
                    // their integers as unsigned values.
                    EXPECT_TRUE(p[k].is_number_unsigned()) << reg.code << "." << name;
                }
            }
            // The pack detector's defaults leave its drift threshold to the schema.
            const bool schema_only = reg.code == "pack_piece_count" && name == "drift_threshold";
            if ((p["type"] == "number" || p["type"] == "integer") && !schema_only) {
                ASSERT_TRUE(reg.default_params.contains(name)) << reg.code << "." << name;
                EXPECT_EQ(reg.default_params[name], p["default"]) << reg.code << "." << name;
            }
        }
        for (const char* k : {"persistence_s", "recovery_hold_s", "aggregation_window_s"})
            EXPECT_TRUE(reg.default_params[k].is_number_unsigned()) << reg.code << "." << k;
    }
    // Object keys are serialised in alphabetical order, which makes the text stable enough to
    // compare whole. It also pins titles and number formats.
    EXPECT_EQ(
        regs[0].get().params_schema.dump(),
        R"({"properties":{"threshold_s":{"default":60,"maximum":300,"minimum":30,"title":"离线判定阈值（秒）","type":"integer"}},"type":"object"})");
    EXPECT_EQ(
        regs[1].get().params_schema["properties"]["ratio_threshold"].dump(),
        R"({"default":0.7,"maximum":0.9,"minimum":0.5,"title":"遮挡面积比阈值","type":"number"})");
}

// ---- Dock door ---------------------------------------------------------------------

nlohmann::json door_params(double baseline_value,
                           nlohmann::json roi = {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}) {
    // One value for all 48 blocks. Against a uniform frame the blocks then differ by the same
    // amount, and the score is that difference divided by 255.
    return {{"door_ref", "DOCK-02"},
            {"roi", roi},
            {"baseline_blocks", std::vector<double>(48, baseline_value)}};
}

TEST(DoorDetector, HysteresisOverScores) {
    DoorDetector d;
    const auto black = test::solid_frame(16, 12, 0, 0, 0);
    struct Step {
        double score;
        const char* state;
    };
    // The default limits are 0.18 to open and 0.1 to close. 0.20 opens the door, 0.15 lies between
    // the limits and keeps it open, and 0.05 closes it. The one detector is configured again at
    // each step, so the state must outlive configure.
    const Step steps[] = {{0.10, "closed"}, {0.20, "open"}, {0.15, "open"}, {0.05, "closed"}};
    for (const auto& s : steps) {
        // Against a black frame, a baseline of score * 255 gives that score.
        d.configure(door_params(s.score * 255.0));
        const auto obs = d.observe(&black, kT0);
        ASSERT_EQ(obs.size(), 1u);
        EXPECT_EQ(obs[0].detail["door_state"], s.state) << s.score;
        // Multiplying by 255 and dividing again may round, so this is compared with a tolerance.
        // The ends of the range below are exact.
        EXPECT_NEAR(obs[0].detail["score"].get<double>(), s.score, 1e-12);
        EXPECT_EQ(obs[0].active, std::string(s.state) == "open");
        EXPECT_EQ(obs[0].subject, "DOCK-02");
    }
    // The whole range: identical gives 0, white on black gives 1.
    const auto white = test::solid_frame(16, 12, 255, 255, 255);
    d.configure(door_params(0.0));
    EXPECT_EQ(d.observe(&white, kT0)[0].detail["score"], 1.0);
    d.configure(door_params(255.0));
    EXPECT_EQ(d.observe(&white, kT0)[0].detail["score"], 0.0);
}

TEST(DoorDetector, ReasonsWhenTheDoorCannotBeJudged) {
    const auto frame = test::solid_frame(8, 8, 9, 9, 9);
    // A baseline of 47 values has the wrong length and counts as missing.
    auto with = [](bool baseline, bool roi) {
        nlohmann::json p{{"door_ref", "D"}};
        if (roi) p["roi"] = {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}};
        p["baseline_blocks"] = std::vector<double>(baseline ? 48 : 47, 1.0);
        return p;
    };
    auto text_inside = with(true, true);
    text_inside["baseline_blocks"][10] = "x";
    struct Row {
        const char* why;
        nlohmann::json params;
        bool frame;
        const char* reason;
    };
    // When several things are lacking, the missing frame is named first, then the region, then the
    // baseline. A single text among 48 values discards the whole baseline.
    const Row rows[] = {
        {"no baseline, no frame", with(false, true), false, "no_frame"},
        {"no baseline, region", with(false, true), true, "baseline_missing"},
        {"no baseline, no region", with(false, false), true, "roi_missing"},
        {"baseline, no frame", with(true, true), false, "no_frame"},
        {"baseline, no region", with(true, false), true, "roi_missing"},
        {"48 elements, one a text", text_inside, true, "baseline_missing"},
    };
    for (const auto& r : rows) {
        DoorDetector d;
        d.configure(r.params);
        const auto obs = d.observe(r.frame ? &frame : nullptr, kT0);
        ASSERT_EQ(obs.size(), 1u);
        EXPECT_EQ(obs[0].detail, (nlohmann::json{{"door_state", "unknown"}, {"reason", r.reason}}))
            << r.why;
        EXPECT_FALSE(obs[0].active);
        EXPECT_FALSE(obs[0].confidence);
    }
}

TEST(DoorDetector, ScoresClampAndTheStateSurvivesReconfiguration) {
    struct Row {
        nlohmann::json params;
        double open, close;
    };
    // The opening score is capped at 0.6 and the closing score is at least 0.02. Closing must stay
    // below opening, so 0.3 against an opening score of 0.05 becomes half of that, 0.025. Wrong
    // types fall back to 0.18 and 0.1.
    const Row rows[] = {
        {{{"open_score", 0.05}, {"close_score", 0.3}}, 0.05, 0.025},
        {{{"open_score", 0.9}, {"close_score", 0.0}}, 0.6, 0.02},
        {{{"open_score", "0.3"}, {"close_score", nullptr}}, 0.18, 0.1},
        {nlohmann::json::array(), 0.18, 0.1},
    };
    for (const auto& r : rows) {
        DoorDetector d;
        d.configure(r.params);
        EXPECT_EQ(d.open_score(), r.open) << r.params.dump();
        EXPECT_EQ(d.close_score(), r.close) << r.params.dump();
    }
    DoorDetector d;
    const auto black = test::solid_frame(8, 8, 0, 0, 0);
    // A baseline of 255 against black scores 1 and opens the door.
    d.configure(door_params(255.0));
    EXPECT_TRUE(d.observe(&black, kT0)[0].active);
    d.configure(door_params(255.0, nullptr));
    EXPECT_EQ(d.observe(&black, kT0)[0].detail["reason"], "roi_missing");
    // 0.15 lies between closing and opening, so the score decides nothing and the answer comes
    // from the remembered state. A detector that had lost it would not report open here.
    d.configure(door_params(0.15 * 255));
    EXPECT_TRUE(d.observe(&black, kT0)[0].active)
        << "open is kept across unknown ticks and configure";
}

TEST(Roi, FromJsonAndBlockMeans) {
    struct Row {
        nlohmann::json value;
        std::optional<Roi> roi;
    };
    // The size is clipped to what is left of the frame: from x = 0.5 a width of 0.8 becomes 0.5,
    // and from x = 1 a width of 0.2 becomes 0. A width given as 0 is refused, though. Unlike the
    // zones of parse_zones, a missing or mistyped coordinate voids the whole region.
    const Row rows[] = {
        {{{"x", 0.5}, {"y", 0.5}, {"w", 0.8}, {"h", 0.1}}, Roi{0.5, 0.5, 0.5, 0.1}},
        {{{"x", 1}, {"y", 0}, {"w", 0.2}, {"h", 1}}, Roi{1, 0, 0, 1}},
        {{{"x", 1.2}, {"y", 0}, {"w", 0.2}, {"h", 1}}, std::nullopt},
        {{{"x", 0}, {"y", 0}, {"w", 0}, {"h", 1}}, std::nullopt},
        {{{"x", "0"}, {"y", 0}, {"w", 1}, {"h", 1}}, std::nullopt},
        {{{"x", 0}, {"y", 0}, {"w", 1}}, std::nullopt},
        {nlohmann::json::array({0, 0, 1, 1}), std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(Roi::from_json(r.value), r.roi) << r.value.dump();

    // A zero-width region at the right edge averages the last column.
    auto frame = test::solid_frame(10, 6, 0, 0, 0);
    // Column 9 is the last of ten. The others stay black, so a block reaching beyond it would
    // average below 200.
    for (std::size_t y = 0; y < 6; ++y)
        for (int c = 0; c < 3; ++c) frame.rgb[(y * 10 + 9) * 3 + c] = char(200);
    const auto means = roi_block_means(frame, Roi{1, 0, 0, 1});
    for (double m : means) EXPECT_EQ(m, 200.0);
    // Blocks follow the luma rule, row by row.
    const auto red = test::solid_frame(16, 12, 255, 0, 0);
    // 76 is the luma of pure red, the same value that FrameImage::luma gives.
    for (double m : roi_block_means(red, Roi{0, 0, 1, 1})) EXPECT_EQ(m, 76.0);
}

// ---- Intrusion ----------------------------------------------------------------------

TEST(IntrusionDetector, TargetsByClassScoreAndRegion) {
    const auto frame = test::solid_frame(8, 8, 0, 0, 0);
    struct Row {
        const char* why;
        nlohmann::json params;
        std::vector<DetectedObject> objects;
        std::size_t targets;
        std::optional<float> confidence;
    };
    const nlohmann::json left_half{{"roi", {{"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 1}}}};
    // The limit is inclusive, and an object is placed by the centre of its box. From 0.4 to 0.6
    // the centre is 0.5, on the region's edge and inside; from 0.45 to 0.6 it is 0.525 and
    // outside.
    const Row rows[] = {
        {"0.49 is below 0.5", {}, {{"person", 0.49f, {0.1f, 0.1f, 0.2f, 0.2f}}}, 0, std::nullopt},
        {"0.5 counts", {}, {{"person", 0.5f, {0.1f, 0.1f, 0.2f, 0.2f}}}, 1, 0.5f},
        {"a dog is never a target",
         {},
         {{"dog", 0.99f, {0.1f, 0.1f, 0.2f, 0.2f}}},
         0,
         std::nullopt},
        {"centre on the region's right edge",
         left_half,
         {{"truck", 0.8f, {0.4f, 0.1f, 0.6f, 0.3f}}},
         1,
         0.8f},
        {"centre right of the region",
         left_half,
         {{"truck", 0.8f, {0.45f, 0.1f, 0.6f, 0.3f}}},
         0,
         std::nullopt},
        {"highest score of several",
         {{"min_confidence", 0.05}},
         {{"car", 0.7f, {0, 0, 1, 1}},
          {"bus", 0.2f, {0, 0, 1, 1}},
          {"bicycle", 0.1f, {0, 0, 1, 1}}},
         3,
         0.7f},
    };
    for (const auto& r : rows) {
        auto backend = std::make_shared<test::ScriptedBackend>();
        backend->push(r.objects);
        auto d = IntrusionDetector::with_backend(backend);
        d->configure(r.params);
        const auto obs = d->observe(&frame, kT0);
        ASSERT_EQ(obs.size(), 1u);
        EXPECT_EQ(obs[0].detail["objects"].size(), r.targets) << r.why;
        EXPECT_EQ(obs[0].active, r.targets > 0) << r.why;
        // The confidence is the highest score among the targets and is absent when there are none.
        EXPECT_EQ(obs[0].confidence, r.confidence) << r.why;
        EXPECT_EQ(obs[0].detail["backend"], "scripted");
    }
    auto backend = std::make_shared<test::ScriptedBackend>();
    backend->push(std::vector<DetectedObject>{{"person", 0.55f, {0.1f, 0.2f, 0.3f, 0.4f}}});
    auto d = IntrusionDetector::with_backend(backend);
    d->configure({});
    // Scores and coordinates are floats written out as doubles without rounding, so 0.1f shows as
    // 0.10000000149011612. Comparing the text pins this as well as the member names.
    EXPECT_EQ(
        d->observe(&frame, kT0)[0].detail["objects"].dump(),
        R"([{"bbox":[0.10000000149011612,0.20000000298023224,0.30000001192092896,0.4000000059604645],"class":"person","confidence":0.550000011920929}])");
}

// ---- Camera health -------------------------------------------------------------------

struct Tick {
    std::int64_t at;
    std::vector<Observation> obs;
};

TEST(OfflineDetector, NoFramesGoOfflineAtTheThreshold) {
    OfflineDetector d;
    d.configure({});
    // With no picture ever seen, the outage counts from the first observe call. The detail shows
    // its length from the start, but the reason stays null until the default threshold of 60 s is
    // reached.
    for (std::int64_t s = 0; s <= 60; ++s) {
        const auto obs = d.observe(nullptr, at(s));
        ASSERT_EQ(obs.size(), 2u);
        EXPECT_EQ(obs[0].event_type, "camera_offline");
        EXPECT_EQ(obs[1].event_type, "link_unstable");
        EXPECT_EQ(obs[0].active, s == 60) << s;
        EXPECT_EQ(obs[0].detail["outage_s"], s);
        EXPECT_EQ(obs[0].detail["reason"],
                  s == 60 ? nlohmann::json("stream_down") : nlohmann::json());
        EXPECT_FALSE(obs[1].active);
    }
}

TEST(OfflineDetector, AFrozenPictureCountsFromItsFirstSighting) {
    OfflineDetector d;
    const auto frame = test::textured_frame(32, 24, 1);
    std::vector<Observation> obs;
    // Pictures keep arriving, but the same one each time, which counts as an outage too. Its
    // reason is "freeze" instead of "stream_down", and the 60 s run from the first sighting at 0.
    for (std::int64_t s = 0; s <= 60; ++s) obs = d.observe(&frame, at(s));
    EXPECT_TRUE(obs[0].active);
    EXPECT_EQ(
        obs[0].detail,
        (nlohmann::json{
            {"cycle_count", 0}, {"jitter_count", 0}, {"outage_s", 60}, {"reason", "freeze"}}));
    // A new picture ends it as a full cycle.
    const auto next = test::textured_frame(32, 24, 2);
    // The outage had reached the threshold, so its end counts as a cycle and not as jitter, and
    // the outage fields go back to null.
    obs = d.observe(&next, at(61));
    EXPECT_EQ(
        obs[0].detail,
        (nlohmann::json{
            {"cycle_count", 1}, {"jitter_count", 0}, {"outage_s", nullptr}, {"reason", nullptr}}));
}

TEST(OfflineDetector, A30sDropOutIsJitterAndAResumedOldPictureEndsNothing) {
    OfflineDetector d;
    const auto a = test::textured_frame(32, 24, 1), b = test::textured_frame(32, 24, 2);
    d.observe(&a, at(0));
    for (std::int64_t s = 1; s < 30; ++s) EXPECT_FALSE(d.observe(nullptr, at(s))[0].active);
    // An old picture delivered again after the gap is no proof of a live stream, so the outage
    // goes on and still counts from 0.
    const auto same = d.observe(&a, at(30));
    EXPECT_EQ(same[0].detail["outage_s"], 30) << "the same picture does not end the outage";
    // Ended by a new picture at 31 s, short of the 60 s threshold, so this is jitter and leaves
    // the cycle count alone.
    const auto obs = d.observe(&b, at(31));
    EXPECT_EQ(obs[0].detail["jitter_count"], 1);
    EXPECT_EQ(obs[0].detail["cycle_count"], 0);
    EXPECT_FALSE(obs[0].active);
}

TEST(OfflineDetector, ThreeCyclesMakeTheLinkUnstableUntil1800sPass) {
    OfflineDetector d;
    unsigned seed = 0;
    std::int64_t s = 0;
    std::vector<Observation> obs;
    // Each call needs a new seed, because a repeated picture would be taken for a freeze and would
    // not end the outage.
    const auto fresh = [&] {
        const auto f = test::textured_frame(16, 12, ++seed);
        obs = d.observe(&f, at(s++));
    };
    fresh();
    for (int cycle = 0; cycle < 3; ++cycle) {
        // Sixty-one missing seconds take the outage past the threshold counted from the last
        // picture. With the new picture a cycle lasts 62 s, so the recoveries fall at 62, 124 and
        // 186.
        for (int k = 0; k < 61; ++k) obs = d.observe(nullptr, at(s++));
        EXPECT_TRUE(obs[0].active) << cycle;
        fresh();
    }
    const std::int64_t last_recovery = s - 1;
    EXPECT_EQ(obs[0].detail["cycle_count"], 3);
    EXPECT_TRUE(obs[1].active);
    EXPECT_EQ(d.recoveries(), 3u);
    // During the next outage only the instability shows.
    for (int k = 0; k < 61; ++k) obs = d.observe(nullptr, at(s++));
    EXPECT_EQ(obs[0].detail["reason"], "stream_down");
    EXPECT_FALSE(obs[0].active);
    EXPECT_TRUE(obs[1].active);
    // At 1985 the recoveries at 62 and 124 are more than 1800 s old, yet the link is still
    // unstable. The state lasts until the newest recovery, at 186, has aged 1800 s as well.
    s = last_recovery + 1799;
    obs = d.observe(nullptr, at(s));
    EXPECT_TRUE(obs[1].active);
    obs = d.observe(nullptr, at(last_recovery + 1800));
    EXPECT_FALSE(obs[1].active);
    EXPECT_TRUE(obs[0].active) << "still offline, now reported as such";
    EXPECT_EQ(d.recoveries(), 0u);
}

TEST(OfflineDetector, ThresholdParameter) {
    // Non-negative whole numbers are clamped to 30 through 300. Anything else, a negative number
    // or a fraction included, falls back to 60, so -5 does not become 30.
    const std::pair<nlohmann::json, std::int64_t> rows[] = {
        {10, 30}, {1000, 300}, {90, 90}, {45.5, 60}, {-5, 60}, {"90", 60}, {nullptr, 60},
    };
    for (const auto& [value, want] : rows) {
        OfflineDetector d;
        d.configure({{"threshold_s", value}});
        EXPECT_EQ(d.threshold_s(), want) << value.dump();
    }
}

TEST(OcclusionDetector, FlatPicturesFrozenRepeatsAndTheTextureBaseline) {
    const auto grey = test::solid_frame(64, 48, 128, 128, 128);
    OcclusionDetector d;
    d.configure({});
    EXPECT_EQ(d.observe(nullptr, kT0)[0].detail, nullptr);
    auto obs = d.observe(&grey, kT0);
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_TRUE(obs[0].active) << "flat, and no baseline yet";
    EXPECT_EQ(obs[0].confidence, 1.0f);
    EXPECT_EQ(obs[0].detail,
              (nlohmann::json{{"edge_energy", 0.0}, {"flat_ratio", 1.0}, {"mean_luma", 128.0}}));
    // The same picture again is reported as frozen and is not judged for occlusion, which keeps a
    // stalled stream from raising this alarm.
    obs = d.observe(&grey, kT0);
    EXPECT_EQ(obs[0].detail, (nlohmann::json{{"reason", "frozen_frame"}}));
    EXPECT_FALSE(obs[0].active);

    // A textured picture sets the baseline; a flat one then occludes.
    const auto busy = test::textured_frame(64, 48, 3);
    // The textured picture is accepted as a clear view, and its edge energy becomes the reference
    // for later frames.
    EXPECT_FALSE(d.observe(&busy, kT0)[0].active);
    ASSERT_TRUE(d.edge_baseline());
    const double base = *d.edge_baseline();
    const auto black = test::solid_frame(64, 48, 0, 0, 0);
    EXPECT_TRUE(d.observe(&black, kT0)[0].active);
    // If occluded frames fed the baseline, a lasting cover would pull it down until the covered
    // view looked normal.
    EXPECT_EQ(d.edge_baseline(), base) << "an occluded frame teaches nothing";

    // Numbers are clamped to 0.5 through 0.9, the bounds given in the schema, and a text falls
    // back to 0.7.
    const std::pair<nlohmann::json, double> rows[] = {
        {0.95, 0.9}, {0.1, 0.5}, {0.6, 0.6}, {"0.6", 0.7}};
    for (const auto& [value, want] : rows) {
        d.configure({{"ratio_threshold", value}});
        EXPECT_EQ(d.ratio_threshold(), want) << value.dump();
    }
}

TEST(FrameStats, TinyAndGridSizedFrames) {
    // A single pixel has no neighbour to differ from, so its edge energy is 0.
    const auto one = frame_stats(test::solid_frame(1, 1, 10, 20, 30));
    EXPECT_EQ(one.edge_energy, 0.0);
    EXPECT_EQ(one.flat_ratio, 1.0);
    // A 2 x 2 checker: every block covers one pixel, so every block is flat.
    FrameImage checker{std::string("\0\0\0\xff\xff\xff\xff\xff\xff\0\0\0", 12), 2, 2, {}};
    const auto c = frame_stats(checker);
    // Flatness is judged inside a block and edge energy between neighbouring pixels, so this
    // picture is entirely flat and has the highest edge energy at the same time.
    EXPECT_EQ(c.flat_ratio, 1.0);
    EXPECT_EQ(c.edge_energy, 255.0);
    // A frame without pixels counts as flat and must not lead to a division by zero.
    EXPECT_EQ(frame_stats(FrameImage{"", 0, 5, {}}).flat_ratio, 1.0);
    // 32 x 24: blocks of 2 x 2 holding a checker each are all textured.
    FrameImage fine{std::string(32 * 24 * 3, '\0'), 32, 24, {}};
    // Column plus row is odd for every second pixel, so a block of 2 x 2 holds two black and two
    // white ones.
    for (std::size_t i = 0; i < 32 * 24; ++i)
        if (((i % 32) + (i / 32)) % 2) fine.rgb.replace(i * 3, 3, "\xff\xff\xff");
    EXPECT_EQ(frame_stats(fine).flat_ratio, 0.0);
}

}  // namespace
}  // namespace plenwarth::vision

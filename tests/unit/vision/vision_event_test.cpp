// The event engine: sample sequences in, outputs out.
#include "vision/vision_event.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/time.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using K = MachineOutput::Kind;

const UtcTime T0 = *parse_rfc3339("2026-03-01T10:00:00Z");

UtcTime at(double s) {
    return T0 +
           std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

SampleMeta meta(std::string severity = "P2", json detail = nullptr) {
    SampleMeta m;
    m.category = "security";
    m.severity = std::move(severity);
    m.detector_code = "intrusion_v1";
    m.detector_version = "1.2.0";
    m.pack_version = "7";
    m.confidence = 0.75f;
    m.detail = std::move(detail);
    return m;
}

const EventKey kKey = EventKey::make("cam1", "intrusion", "zone:a");

std::string kinds(const std::vector<MachineOutput>& outs) {
    std::string s;
    for (const auto& o : outs) {
        static const char* names[] = {"Started", "Updated", "Recovered", "Reopened", "Paused"};
        if (!s.empty()) s += ",";
        s += names[static_cast<int>(o.kind)];
    }
    return s;
}

struct Step {
    double t;
    bool active;
    const char* expect;  // output kinds, comma-separated
};

struct Sequence {
    const char* why;
    EventTuning tuning;
    std::vector<Step> steps;
};

TEST(EventEngine, Sequences) {
    const EventTuning p3{3s, 30s, 300s};
    const EventTuning p0{0s, 30s, 300s};
    const Sequence rows[] = {
        {"persistence 3 s opens at the fourth sample",
         p3,
         {{0, true, ""}, {1, true, ""}, {2, true, ""}, {3, true, "Started"}}},
        {"persistence 3 s cut short: no event",
         p3,
         {{0, true, ""}, {1, true, ""}, {2, false, ""}, {3, true, ""}, {5, true, ""}}},
        {"persistence 0 opens at once", p0, {{0, false, ""}, {1, true, "Started"}}},
        {"persistence 2.9 s of samples is 2 whole seconds",
         EventTuning{3s, 30s, 300s},
         {{0.1, true, ""}, {3.0, true, ""}, {3.1, true, "Started"}}},
        {"recovery hold 30 s counts from the first clear sample",
         p0,
         {{0, true, "Started"},
          {10, false, ""},
          {39, false, ""},
          {40, false, "Recovered"},
          {41, false, ""}}},
        {"zero recovery hold recovers at the first clear sample",
         EventTuning{0s, 0s, 300s},
         {{0, true, "Started"}, {1, false, "Recovered"}}},
        {"a short drop during the hold is one update",
         p0,
         {{0, true, "Started"},
          {1, true, ""},
          {2, false, ""},
          {7, true, "Updated"},
          {8, true, ""}}},
        {"return within the window reopens",
         p0,
         {{0, true, "Started"},
          {10, false, ""},
          {40, false, "Recovered"},
          {310, true, "Reopened"},
          {311, true, ""}}},
        {"return after the window starts anew",
         p0,
         {{0, true, "Started"}, {10, false, ""}, {40, false, "Recovered"}, {311, true, "Started"}}},
        {"a relapse shorter than the persistence stays recovered",
         p3,
         {{0, true, ""},
          {3, true, "Started"},
          {4, false, ""},
          {34, false, "Recovered"},
          {104, true, ""},
          {105, false, ""},
          {106, true, ""},
          {109, true, "Reopened"}}},
        {"a relapse that runs past the window starts anew",
         EventTuning{10s, 0s, 20s},
         {{0, true, ""},
          {10, true, "Started"},
          {11, false, "Recovered"},
          {25, true, ""},
          {32, true, ""},
          {42, true, "Started"}}},
        {"a recovered event ignores clear samples",
         p0,
         {{0, true, "Started"}, {1, false, ""}, {31, false, "Recovered"}, {500, false, ""}}},
        {"a clock that went back counts as long ago",
         p3,
         {{100, true, ""}, {50, true, "Started"}, {40, false, ""}, {30, false, "Recovered"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        EventEngine e(12, 30);
        e.set_tuning(kKey, row.tuning);
        for (const auto& s : row.steps)
            EXPECT_EQ(kinds(e.feed(kKey, s.active, at(s.t), meta())), s.expect) << "t=" << s.t;
    }
}

TEST(EventEngine, RecordFieldsThroughALife) {
    EventEngine e(12, 30);
    e.set_tuning(kKey, EventTuning{3s, 30s, 300s});
    for (double t : {0.0, 1.0, 2.0}) ASSERT_TRUE(e.feed(kKey, true, at(t), meta()).empty());
    auto out = e.feed(kKey, true, at(3), meta("P2", json{{"score", 0.9}}));
    ASSERT_EQ(kinds(out), "Started");
    const VisionEventRecord started = out[0].record;
    EXPECT_TRUE(is_uuid_text(started.event_id));
    EXPECT_EQ(started.event_type, "intrusion");
    EXPECT_EQ(started.category, "security");
    EXPECT_EQ(started.lifecycle, "triggered");
    EXPECT_EQ(started.started_at, at(0));
    EXPECT_EQ(started.last_seen_at, at(3));
    EXPECT_FALSE(started.recovered_at);
    EXPECT_EQ(started.trigger_count, 1u);
    EXPECT_EQ(started.confidence, 0.75f);
    EXPECT_EQ(started.detector_version, "1.2.0");
    EXPECT_EQ(started.pack_version, "7");
    EXPECT_EQ(started.detail, (json{{"entity_key", "zone:a"}, {"score", 0.9}}));

    // Same severity and detail: nothing to say.
    EXPECT_TRUE(e.feed(kKey, true, at(4), meta("P2", json{{"score", 0.9}})).empty());
    // New severity; confidence and versions are never updated.
    SampleMeta changed = meta("P1", json{{"score", 0.9}});
    changed.confidence = 0.1f;
    changed.detector_version = "9";
    out = e.feed(kKey, true, at(5), changed);
    ASSERT_EQ(kinds(out), "Updated");
    EXPECT_EQ(out[0].record.severity, "P1");
    EXPECT_EQ(out[0].record.lifecycle, "ongoing");
    EXPECT_EQ(out[0].record.confidence, 0.75f);
    EXPECT_EQ(out[0].record.detector_version, "1.2.0");
    EXPECT_EQ(out[0].record.last_seen_at, at(5));
    // 1 and 1.0 are different details.
    EXPECT_EQ(kinds(e.feed(kKey, true, at(6), meta("P1", json{{"n", 1}}))), "Updated");
    EXPECT_EQ(kinds(e.feed(kKey, true, at(7), meta("P1", json{{"n", 1}}))), "");
    EXPECT_EQ(kinds(e.feed(kKey, true, at(8), meta("P1", json{{"n", 1.0}}))), "Updated");
    EXPECT_EQ(kinds(e.feed(kKey, true, at(9), meta("P1", json{{"n", 1.0}}))), "");

    // A drop and a return inside the hold: trigger count 2.
    EXPECT_TRUE(e.feed(kKey, false, at(10), meta("P1", json{{"n", 1.0}})).empty());
    out = e.feed(kKey, true, at(15), meta("P1", json{{"n", 1.0}}));
    ASSERT_EQ(kinds(out), "Updated");
    EXPECT_EQ(out[0].record.trigger_count, 2u);

    // Recovery: recovered_at is when the condition cleared, last_seen_at the
    // last active sample.
    EXPECT_TRUE(e.feed(kKey, false, at(20), meta()).empty());
    out = e.feed(kKey, false, at(50), meta());
    ASSERT_EQ(kinds(out), "Recovered");
    EXPECT_EQ(out[0].record.recovered_at, at(20));
    EXPECT_EQ(out[0].record.last_seen_at, at(15));
    EXPECT_EQ(out[0].record.lifecycle, "recovered");

    // Reopening keeps the id, start, severity and detail.
    for (double t : {300.0, 301.0, 302.0}) ASSERT_TRUE(e.feed(kKey, true, at(t), meta()).empty());
    out = e.feed(kKey, true, at(303), meta("P3", json{{"other", true}}));
    ASSERT_EQ(kinds(out), "Reopened");
    EXPECT_EQ(out[0].record.event_id, started.event_id);
    EXPECT_EQ(out[0].record.started_at, at(0));
    EXPECT_EQ(out[0].record.trigger_count, 3u);
    EXPECT_FALSE(out[0].record.recovered_at);
    EXPECT_EQ(out[0].record.severity, "P1");
    EXPECT_EQ(out[0].record.detail, (json{{"entity_key", "zone:a"}, {"n", 1.0}}));
    EXPECT_EQ(out[0].record.lifecycle, "ongoing");
    EXPECT_EQ(out[0].record.last_seen_at, at(303));
}

TEST(EventEngine, ThirteenStartsInAnHourPauseTheDetector) {
    EventEngine e(12, 30);
    const EventTuning quick{0s, 0s, 0s};
    std::vector<MachineOutput> out;
    for (int i = 0; i < 13; ++i) {
        // Each start on another entity: the limit is per camera and detector.
        const auto key = EventKey::make("cam1", "intrusion", "e" + std::to_string(i));
        e.set_tuning(key, quick);
        out = e.feed(key, true, at(i * 250), meta());
        if (i < 12) {
            EXPECT_EQ(kinds(out), "Started") << i;
        }
    }
    ASSERT_EQ(kinds(out), "Started,Paused");
    EXPECT_EQ(out[1].camera_id, "cam1");
    EXPECT_EQ(out[1].detector_code, "intrusion_v1");
    EXPECT_EQ(out[1].reason, "事件频次异常（疑似故障）");
    EXPECT_TRUE(e.is_paused("cam1|intrusion_v1"));
    // Every key of that camera and detector is silent from now on...
    EXPECT_TRUE(e.feed(kKey, true, at(4000), meta()).empty());
    EXPECT_TRUE(e.feed(EventKey::make("cam1", "loitering", ""), true, at(4001), meta()).empty());
    // ...while another camera or detector goes on.
    EXPECT_EQ(kinds(e.feed(EventKey::make("cam2", "intrusion", ""), true, at(4002), meta())),
              "Started");
    SampleMeta other = meta();
    other.detector_code = "door_v1";
    EXPECT_EQ(kinds(e.feed(EventKey::make("cam1", "dock", ""), true, at(4003), other)), "Started");
}

// Recorder groups share one engine with keys without a camera: each group
// pauses under its own name, and the other groups go on.
TEST(EventEngine, ARecorderGroupPausesUnderItsOwnKey) {
    EventEngine e(12, 30);
    const EventTuning quick{0s, 0s, 0s};
    SampleMeta offline = meta();
    offline.detector_code = "camera_offline";
    const auto group_a = EventKey::make("", "nvr_offline", "nvr:10.0.0.5");
    const auto group_b = EventKey::make("", "nvr_offline", "nvr:10.0.0.6");
    e.set_tuning(group_a, quick);
    e.set_tuning(group_b, quick);
    std::vector<MachineOutput> out;
    for (int i = 0; i < 13; ++i) {
        out = e.feed(group_a, true, at(i * 250), offline);
        e.feed(group_a, false, at(i * 250 + 100), offline);
    }
    ASSERT_EQ(kinds(out), "Started,Paused");
    EXPECT_EQ(out[1].camera_id, "nvr:10.0.0.5");
    EXPECT_TRUE(e.is_paused("nvr:10.0.0.5|camera_offline"));
    EXPECT_FALSE(e.is_paused("|camera_offline"));
    EXPECT_EQ(kinds(e.feed(group_b, true, at(4000), offline)), "Started");
}

TEST(EventEngine, StartsOlderThanAnHourNoLongerCount) {
    EventEngine e(12, 30);
    for (int i = 0; i < 13; ++i) {
        const auto key = EventKey::make("cam1", "intrusion", "e" + std::to_string(i));
        e.set_tuning(key, EventTuning{0s, 0s, 0s});
        // The first start is 3601 s before the thirteenth.
        const auto out = e.feed(key, true, at(i == 0 ? 0 : 3601), meta());
        EXPECT_EQ(kinds(out), "Started") << i;
    }
}

TEST(EventEngine, ThirtyOneFlapsInTenMinutesPause) {
    EventEngine e(12, 30);
    e.set_tuning(kKey, EventTuning{5s, 30s, 300s});
    std::vector<MachineOutput> out;
    int flaps = 0;
    double t = 0;
    while (flaps < 31) {
        ASSERT_TRUE(e.feed(kKey, true, at(t), meta()).empty());
        out = e.feed(kKey, false, at(t + 1), meta());
        ++flaps;
        if (flaps < 31) {
            ASSERT_TRUE(out.empty()) << flaps;
        }
        t += 10;  // 31 flaps within 301 s
    }
    ASSERT_EQ(kinds(out), "Paused");
    EXPECT_EQ(out[0].reason, "条件反复抖动（疑似机位/光影故障）");
    // One Paused in the engine's life.
    EXPECT_TRUE(e.feed(kKey, true, at(t), meta()).empty());
    EXPECT_TRUE(e.feed(kKey, false, at(t + 1), meta()).empty());
}

TEST(EventEngine, AFlapThatPausesComesBeforeTheUpdate) {
    EventEngine e(12, 0);  // the first flap trips
    ASSERT_EQ(kinds(e.feed(kKey, true, at(0), meta())), "Started");
    ASSERT_TRUE(e.feed(kKey, false, at(1), meta()).empty());
    const auto out = e.feed(kKey, true, at(2), meta());
    ASSERT_EQ(kinds(out), "Paused,Updated");
    EXPECT_EQ(out[1].record.trigger_count, 2u);
}

TEST(EventEngine, RestoredPausesAreSilentAndNeverReported) {
    EventEngine e(0, 0);  // any start would trip at once
    e.restore_paused({"cam1|intrusion_v1"});
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(e.feed(kKey, i % 2 == 0, at(i), meta()).empty());
    }
    // A camera whose id begins the same is another camera.
    EXPECT_EQ(kinds(e.feed(EventKey::make("cam10", "intrusion", ""), true, at(9), meta())),
              "Started,Paused");
}

TEST(EventEngine, StaleKeysAreForgotten) {
    EventEngine e(1000, 1000);  // many starts, no pause
    const auto track = [](int i) {
        return EventKey::make("cam1", "loitering", "track:" + std::to_string(i));
    };
    e.set_tuning(kKey, EventTuning{0s, 30s, 300s});
    ASSERT_EQ(kinds(e.feed(kKey, true, at(0), meta())), "Started");
    for (int i = 0; i < 100; ++i) e.feed(track(i), true, at(i), meta());
    e.set_tuning(EventKey::make("cam1", "tuned_only", ""), EventTuning{});
    EXPECT_EQ(e.key_count(), 102u);

    EXPECT_TRUE(e.forget_stale(at(100)).empty());  // stamps the tuned-only key
    for (double t = 600; t <= 3600; t += 600) e.feed(kKey, true, at(t), meta());

    // Tracks fed at 0..50 s are 3600 s old or older.
    auto gone = e.forget_stale(at(3650));
    EXPECT_EQ(gone.size(), 51u);
    for (const auto& k : gone) EXPECT_EQ(k.event_type, "loitering");
    EXPECT_TRUE(e.forget_stale(at(3700)).empty()) << "scans at most once a minute";
    gone = e.forget_stale(at(3710));
    EXPECT_EQ(gone.size(), 50u);  // the other tracks and the key tuned at 100 s
    EXPECT_NE(std::find(gone.begin(), gone.end(), EventKey::make("cam1", "tuned_only", "")),
              gone.end());
    EXPECT_EQ(e.key_count(), 1u);
    // The open event of the key still fed is kept: no second Started.
    EXPECT_EQ(kinds(e.feed(kKey, true, at(3711), meta())), "");
    // A forgotten key starts from idle with the default tuning.
    EXPECT_EQ(kinds(e.feed(track(3), true, at(3712), meta())), "Started");
}

TEST(MergeDetail, Table) {
    struct Row {
        const char* why;
        std::string entity;
        json detail;
        json expected;
    };
    const Row rows[] = {
        {"object members copied", "E", json{{"score", 0.9}},
         json{{"entity_key", "E"}, {"score", 0.9}}},
        {"other values go under observation", "E", 7,
         json{{"entity_key", "E"}, {"observation", 7}}},
        {"arrays too", "E", json::array({1}),
         json{{"entity_key", "E"}, {"observation", json::array({1})}}},
        {"null adds nothing", "E", nullptr, json{{"entity_key", "E"}}},
        {"the detail's entity_key wins", "E", json{{"entity_key", "X"}}, json{{"entity_key", "X"}}},
        {"an empty entity is written", "", json::object(), json{{"entity_key", ""}}},
    };
    for (const auto& r : rows) EXPECT_EQ(merge_detail(r.entity, r.detail), r.expected) << r.why;
    EXPECT_EQ(merge_detail("E", json{{"b", 1}, {"a", 2}}).dump(),
              R"({"a":2,"b":1,"entity_key":"E"})");
}

}  // namespace
}  // namespace plenwarth

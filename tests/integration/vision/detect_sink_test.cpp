// The detection sink: the engine's output lists mapped to outbox entries,
// key frames, still-frame requests, pause keys and automation hand-offs; and
// a recovered intrusion with a real clip cut from the ring.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "automation/edge_automation.hpp"
#include "base/clock.hpp"
#include "base/process.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/capture_children.hpp"
#include "support/video/segment_files.hpp"
#include "vision/detect/outbox.hpp"
#include "vision/detect/sink.hpp"
#include "vision/framepipe/books.hpp"
#include "vision/vision_detect_runtime.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Kind = MachineOutput::Kind;

// The wall-clock time cut to a whole second, then held in nanoseconds as `UtcTime` needs, so
// offsets such as `t - 30s` also fall on whole seconds.
UtcTime now_s() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// Builds one event whose times hang off `t`: started 30 s before, last seen 10 s before and, for a
// recovery alone, recovered 5 s before. Any other kind, `Updated` and `Reopened` included, gets
// the lifecycle "triggered". `type` is copied, not moved, because it fills both the event type and
// the detector code.
MachineOutput output(Kind kind, std::string type, std::string id, UtcTime t) {
    MachineOutput o;
    o.kind = kind;
    o.record.event_id = std::move(id);
    o.record.event_type = type;
    o.record.detector_code = type;
    o.record.category = "security";
    o.record.severity = "P1";
    o.record.lifecycle = kind == Kind::Recovered ? "recovered" : "triggered";
    o.record.started_at = t - 30s;
    o.record.last_seen_at = t - 10s;
    if (kind == Kind::Recovered) o.record.recovered_at = t - 5s;
    return o;
}

// A pause output carries its camera and detector outside the record, which stays at its defaults.
// For cam1 and camera_occlusion the tests expect the key "cam1|camera_occlusion" and an entry
// whose id starts with "evt_pause_cam1_".
MachineOutput paused(std::string camera, std::string code) {
    MachineOutput o;
    o.kind = Kind::Paused;
    o.camera_id = std::move(camera);
    o.detector_code = std::move(code);
    o.reason = kPauseReasonStarts;
    return o;
}

// Each test feeds hand-made output lists to `sink_outputs`, then reads the results back from the
// outbox, the automation records, the pause keys and the frame request queue. Members are
// initialised in declaration order, which matters here: `packs_` needs `dir_`, and
// `VISION_PACK_DIR` is set before the constructor body creates a runtime.
class Sink : public ::testing::Test {
protected:
    Sink() {
        // An output stream creates no directories, so this has to come before the rules file is
        // written.
        fs::create_directories(packs_);
        // A rule for every event type below on a desktop hub's device: each
        // hand-off leaves one record for that hub, and no device is called.
        std::ofstream(packs_ / kAppliedAutomationsFile) << R"({
            "rules": [{"id": "r1", "actions": [{"code": "open"}],
                       "trigger_codes": ["camera_occlusion", "intrusion", "nvr_offline"]}],
            "devices": [{"device_id": "d1", "capabilities": ["open"],
                         "owner": {"kind": "desktop_hub", "hub_id": "desk"}}]})";
        vision_ = VisionRuntime::create({dir_.path() / "vision-ring", 600, 2}, false, false);
        rt_ = DetectRuntime::create(dir_.path() / "vision-detect", vision_);
        camera_.organization_id = "org1";
        camera_.camera_name = "Dock 1";
        camera_.camera_id = "cam1";
        camera_.hub_id = "hub1";
        group_.organization_id = "org1";
        // The request queue belongs to the process, not to a runtime, so requests left by an
        // earlier test are emptied out before this one counts its own.
        drain_frame_triggers(drain_at_);
    }
    std::vector<OutboxEntry> entries() const { return rt_->outbox()->pending(); }
    // The events handed to the automation, as its records name them.
    std::vector<EdgeActionRecord> handed() const { return rt_->automation()->records()->pending(); }
    static std::vector<std::string> roles(const OutboxEntry& e) {
        std::vector<std::string> out;
        for (const auto& x : e.extra_keyframes) out.push_back(x.role);
        return out;
    }

    test::TempDir dir_;
    fs::path packs_ = dir_.path() / "packs";
    test::ScopedEnv packs_env_{"VISION_PACK_DIR", packs_.string()};
    std::shared_ptr<VisionRuntime> vision_;
    std::shared_ptr<DetectRuntime> rt_;
    SinkContext camera_;
    SinkContext group_;
    // Read once per test, so that all event times share one base. `drain_at_` is computed from it
    // and must stay below it.
    UtcTime t_ = now_s();
    UtcTime drain_at_ = t_ + 24h;
};

TEST_F(Sink, OutputListsBecomeEntriesFramesRequestsAndHandOffs) {
    struct Want {
        // Only a prefix is compared, because the pause entry's id goes on after the camera name.
        std::string event_id_prefix;
        bool keyframe;
        std::vector<std::string> roles;
    };
    struct Case {
        const char* why;
        bool group;
        std::vector<MachineOutput> outputs;
        std::vector<Want> entries;
        std::size_t triggers;
        std::optional<std::string> handed;  // event id of the last hand-off
        std::vector<std::string> pauses;
    };
    // One key serves all cases, including the intrusion and recorder ones; what differs between
    // cases is the outputs and the context.
    const EventKey key = EventKey::make("cam1", "camera_occlusion", "");
    for (const auto& c : std::vector<Case>{
             {"nothing", false, {}, {}, 0, std::nullopt, {}},
             {"a start carries the key frame and both extras",
              false,
              {output(Kind::Started, "camera_occlusion", "e1", t_)},
              {{"e1", true, {"before", "onset"}}},
              1,
              "e1",
              {}},
             {"a start that trips the pause: entry and hand-off first",
              false,
              {output(Kind::Started, "camera_occlusion", "e2", t_),
               paused("cam1", "camera_occlusion")},
              {{"e2", true, {"before", "onset"}}, {"evt_pause_cam1_", false, {}}},
              1,
              "e2",
              {"cam1|camera_occlusion"}},
             {"a recovery carries its frame and stays keyframe_only without a ring",
              false,
              {output(Kind::Recovered, "intrusion", "e3", t_)},
              {{"e3", false, {"recovered"}}},
              0,
              std::nullopt,
              {}},
             {"a reopen hands off without frames or requests",
              false,
              {output(Kind::Updated, "camera_occlusion", "e4", t_),
               output(Kind::Reopened, "camera_occlusion", "e4", t_)},
              {{"e4", false, {}}, {"e4", false, {}}},
              0,
              "e4",
              {}},
             {"the recorder group: rows only",
              true,
              {output(Kind::Started, "nvr_offline", "e5", t_)},
              {{"e5", true, {"before", "onset"}}},
              0,
              std::nullopt,
              {}},
         }) {
        SCOPED_TRACE(c.why);
        // A fresh directory and runtime give each case an empty outbox, no pause keys and no
        // automation records; otherwise the exact counts below would include earlier cases.
        fs::remove_all(dir_.path() / "vision-detect");
        rt_ = DetectRuntime::create(dir_.path() / "vision-detect", vision_);
        // Every case is offered the same pictures, so the entries show which ones the sink picks
        // by kind: a start takes "K" with before and onset, a recovery only the recovered one, an
        // update or reopen none.
        sink_outputs(c.outputs, {{"before", "B"}, {"onset", "O"}}, std::string("K"),
                     std::string("R"), *rt_, c.group ? group_ : camera_, key);
        const auto got = entries();
        // Fatal on a mismatch, since the loop indexes the expected entries by the position of the
        // actual ones.
        ASSERT_EQ(got.size(), c.entries.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(got[i].payload["event_id"].get<std::string>().starts_with(
                c.entries[i].event_id_prefix));
            EXPECT_EQ(got[i].keyframe_file.has_value(), c.entries[i].keyframe);
            EXPECT_EQ(roles(got[i]), c.entries[i].roles);
            // The tier is optional in the payload; where present it must be keyframe_only, as no
            // case here has ring segments to cut a clip from.
            if (got[i].payload.contains("evidence_tier")) {
                EXPECT_EQ(got[i].payload["evidence_tier"], "keyframe_only");
            }
        }
        // Each case drains an hour after the last: a camera's requests wait
        // 4 s after its last release.
        drain_at_ += 1h;
        const auto triggers = drain_frame_triggers(drain_at_);
        ASSERT_EQ(triggers.size(), c.triggers);
        if (c.triggers > 0) {
            EXPECT_EQ(triggers[0], (FrameTrigger{"vision", "cam1", "detect_event"}));
        }
        const auto records = handed();
        // No record at all compares as `nullopt`, which is what the cases without a hand-off
        // expect.
        EXPECT_EQ(records.empty() ? std::nullopt : records.back().event_id, c.handed);
        if (!records.empty()) {
            EXPECT_EQ(records.back().source_hub_id, "hub1");
            EXPECT_EQ(records.back().camera_id, "cam1");
        }
        EXPECT_EQ(rt_->load_paused(), c.pauses);
    }
}

TEST_F(Sink, NoAutomationsFileNoHandOff) {
    // The runtime already exists when the file goes, so its absence has to be noticed at hand-off
    // time. The event itself must still reach the outbox.
    fs::remove(packs_ / kAppliedAutomationsFile);
    sink_outputs({output(Kind::Started, "intrusion", "e1", t_)}, {}, std::nullopt, std::nullopt,
                 *rt_, camera_, EventKey::make("cam1", "intrusion", ""));
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_TRUE(handed().empty());
}

// The automation runs on the runtime's station clock: a rule's cooldown
// ends when that clock has moved on, and a relay record for another station
// expires 900 s after that clock's now.
TEST_F(Sink, CooldownsAndRelayExpiriesReadTheStationClock) {
    auto clock = std::make_shared<ManualClock>(UtcTime{std::chrono::seconds{1'900'000'000}});
    // The detect runtime is given no clock of its own; it gets the manual one through `vision_`,
    // so both are rebuilt, in this order.
    vision_ = VisionRuntime::create({dir_.path() / "vision-ring", 600, 2}, false, false, clock);
    rt_ = DetectRuntime::create(dir_.path() / "vision-detect-clock", vision_);
    // This station is "hub1" while the device below belongs to "other", which is what sends the
    // action down the relay route.
    rt_->automation()->set_hub_id("hub1");
    std::ofstream(packs_ / kAppliedAutomationsFile, std::ios::trunc) << R"({
        "rules": [{"id": "r1", "actions": [{"code": "open"}], "cooldown_s": 60,
                   "trigger_codes": ["intrusion"]}],
        "devices": [{"device_id": "d1", "capabilities": ["open"],
                     "owner": {"kind": "edge_box", "hub_id": "other"}}]})";
    const auto key = EventKey::make("cam1", "intrusion", "");
    // Returns the newest record, which relies on every start leaving one, even a skipped one. The
    // event times stay at `t_`, so only the manual clock changes between calls.
    auto start = [&](const char* id) {
        sink_outputs({output(Kind::Started, "intrusion", id, t_)}, {}, std::nullopt, std::nullopt,
                     *rt_, camera_, key);
        return handed().back();
    };
    const auto first = start("e1");
    EXPECT_EQ(first.route, "cross_box_relay");
    // The clock starts at 17:46:40 UTC, and 900 s later is 18:01:40. A missing result or field
    // reads as an empty string and fails the comparison instead of throwing.
    EXPECT_EQ(first.result.value_or(nlohmann::json::object()).value("expires_at", ""),
              "2030-03-17T18:01:40.000Z");
    EXPECT_EQ(start("e2").status, "skipped");
    clock->advance(59s);
    EXPECT_EQ(start("e3").status, "skipped");
    // Exactly 60 s after e1 the cooldown is over. The skipped e2 and e3 did not extend it, and the
    // new expiry is 60 s later than the first.
    clock->advance(1s);
    const auto later = start("e4");
    EXPECT_EQ(later.route, "cross_box_relay");
    EXPECT_EQ(later.result.value_or(nlohmann::json::object()).value("expires_at", ""),
              "2030-03-17T18:02:40.000Z");
}

TEST_F(Sink, ARecoveredIntrusionGetsARealClip) {
    const std::string bytes = test::test_pattern_mp4(dir_.path());
    ASSERT_FALSE(bytes.empty());
    // The path must come from the same ring root and camera id as the runtime's, or the sink would
    // find no segments.
    const fs::path ring = ring_dir_for(dir_.path() / "vision-ring", "cam1");
    for (int i = 0; i < 4; ++i) {
        // The 2 s segments start 92, 90, 88 and 86 s back. The first ends just as the window opens
        // at 90 s back, so it stays out. The window's far end lies 55 s ahead of `t_`, yet the
        // clip is expected as soon as the call returns.
        const auto start = t_ - 92s + std::chrono::seconds{2 * i};
        test::write_segment_file(ring, start, bytes, start + 2s);
    }
    // Started 30 s before now and recovered 5 s before: the window widened by
    // 60 s on each side starts 90 s back and takes the last three segments.
    sink_outputs({output(Kind::Recovered, "intrusion", "e9", t_)}, {}, std::nullopt,
                 std::string("R"), *rt_, camera_, EventKey::make("cam1", "intrusion", ""));
    const auto got = entries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload.value("evidence_tier", ""), "edge_clip");
    EXPECT_EQ(got[0].payload.value("clip_ref", ""), "e9.mp4");
    // The clip is named after the event id and must really play; the concat list used to join the
    // segments must not stay beside it.
    EXPECT_TRUE(test::segment_plays(rt_->clips_dir() / "e9.mp4"));
    EXPECT_FALSE(fs::exists(rt_->clips_dir() / "e9.concat.txt"));
}

}  // namespace
}  // namespace plenwarth

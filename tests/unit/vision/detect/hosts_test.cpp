// Detector hosts: which detectors a camera runs from its `detect_config` or
// its activations, the event engine's timing read from their parameters, and
// a detector's fault kept inside its host.
//
// Named to run after the backend tests of this program: building the model
// detectors asks for the model pins, which those tests install first.
#include "vision/detect/hosts.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/core/log_capture.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;

// The two facts of a host the tests compare. Shadow defaults to false, so an expected
// {"intrusion"} also demands that the host is not a shadow; the defaulted comparison lets whole
// lists be matched in one check.
struct HostSeen {
    std::string code;
    bool shadow = false;
    bool operator==(const HostSeen&) const = default;
};
// GoogleTest finds this printer through the namespace, so a failed list comparison shows codes
// such as "camera_offline(shadow)" instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const HostSeen& h) {
    return os << h.code << (h.shadow ? "(shadow)" : "");
}

// Keeps the order of the hosts, so comparing the result also checks the order in which build_hosts
// made them.
std::vector<HostSeen> seen(const std::vector<DetectorHost>& hosts) {
    std::vector<HostSeen> out;
    for (const auto& h : hosts) out.push_back({h.code(), h.shadow()});
    return out;
}

// These two run unless the config turns them off, so they lead nearly all the expected lists of
// the config test.
const HostSeen kOffline{"camera_offline"};
const HostSeen kOcclusion{"camera_occlusion"};

// With no activation list, detect_config decides. The two health detectors need no entry and go
// only with enabled: false, while the others need a non-empty object that does not switch them
// off: {"shadow": true} alone is enough to build pack_piece_count.
TEST(BuildHosts, FromDetectConfig) {
    struct Case {
        const char* why;
        json config;
        std::vector<HostSeen> want;
    };
    // Malformed input falls back to the two health hosts instead of failing. Only a boolean false
    // switches a detector off and only a boolean true makes it a shadow, hence "no" still builds
    // and "yes" gives a normal host.
    for (const auto& c : std::vector<Case>{
             {"empty object", json::object(), {kOffline, kOcclusion}},
             {"null", nullptr, {kOffline, kOcclusion}},
             {"detectors not an object", {{"detectors", json::array()}}, {kOffline, kOcclusion}},
             {"occlusion off",
              {{"detectors", {{"camera_occlusion", {{"enabled", false}}}}}},
              {kOffline}},
             {"an empty intrusion entry builds nothing",
              {{"detectors", {{"intrusion", json::object()}}}},
              {kOffline, kOcclusion}},
             {"an intrusion entry that is not an object builds nothing",
              {{"detectors", {{"intrusion", true}}}},
              {kOffline, kOcclusion}},
             {"enabled: true builds intrusion",
              {{"detectors", {{"intrusion", {{"enabled", true}}}}}},
              {kOffline, kOcclusion, {"intrusion"}}},
             {"a string \"no\" counts as on",
              {{"detectors", {{"zone_activity", {{"enabled", "no"}}}}}},
              {kOffline, kOcclusion, {"zone_activity"}}},
             {"registration order, not entry order; shadow only as a boolean",
              {{"detectors",
                {{"pack_piece_count", {{"shadow", true}}},
                 {"dock_door_open", {{"shadow", "yes"}}},
                 {"camera_offline", {{"shadow", true}}},
                 {"flow_counting", {{"enabled", false}, {"shadow", true}}}}}},
              {{"camera_offline", true},
               kOcclusion,
               {"dock_door_open"},
               {"pack_piece_count", true}}},
             {"both health detectors off",
              {{"detectors",
                {{"camera_offline", {{"enabled", false}}},
                 {"camera_occlusion", {{"enabled", false}}}}}},
              {}},
         }) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(seen(build_hosts("cam1", std::nullopt, c.config)), c.want);
    }
}

// An activation list that is present replaces detect_config entirely, even when it is empty. That
// differs from std::nullopt above, which selects the config.
TEST(BuildHosts, FromActivations) {
    // Would build intrusion if it were consulted; the empty-list row expecting no hosts shows that
    // it is not.
    const json config = {{"detectors", {{"intrusion", {{"enabled", true}}}}}};
    struct Case {
        const char* why;
        std::vector<DetectorActivation> activations;
        std::vector<HostSeen> want;
        std::vector<std::string> logs;
    };
    // In the list form neither "enabled": false nor "shadow": true inside the parameters has an
    // effect: the first dock_door_open is still built, and as a normal host.
    for (const auto& c : std::vector<Case>{
             {"an empty list runs nothing, health detectors included", {}, {}, {}},
             {"list order, twice listed twice, config ignored",
              {{"dock_door_open", {{"shadow", true}, {"enabled", false}}},
               {"camera_offline", nullptr},
               {"dock_door_open", json::object()}},
              {{"dock_door_open"}, kOffline, {"dock_door_open"}},
              {}},
             {"an unknown code is skipped with a warning",
              {{"teleport", json::object()}, {"intrusion", json::object()}},
              {{"intrusion"}},
              {"warning vision detect: 相机 cam1 的激活检测器 teleport 未注册，跳过"}},
             {"a code from outside stays on its log line",
              {{"tele\nport", json::object()}},
              {},
              {"warning vision detect: 相机 cam1 的激活检测器 tele\\nport 未注册，跳过"}},
         }) {
        SCOPED_TRACE(c.why);
        // Made anew for each row, before build_hosts runs, so the captured lines belong to this
        // row alone.
        test::LogCapture log;
        EXPECT_EQ(seen(build_hosts("cam1", c.activations, config)), c.want);
        // Compares the full list, so a warning in a row that expects none fails as well. The
        // escaped line feed keeps a hostile code from starting a log line of its own.
        EXPECT_EQ(log.lines(), c.logs);
    }
}

// Parameters are overlaid key by key: a given key wins, a missing one keeps its default, and a key
// the defaults do not know is carried along.
TEST(BuildHosts, MergesParametersOverTheDefaults) {
    auto hosts = build_hosts("cam1", std::nullopt,
                             {{"detectors", {{"intrusion", {{"persist_s", 4}, {"extra", "x"}}}}}});
    // Must stop the test here, since hosts[2] is read next. Index 2 is intrusion because the two
    // health hosts come before it.
    ASSERT_EQ(hosts.size(), 3u);
    const auto& reg = hosts[2].registration();
    json want = reg.default_params;
    want["persist_s"] = 4;
    want["extra"] = "x";
    EXPECT_EQ(hosts[2].params(), want);

    // The activation path merges in the same way; the bare 5 has no keys to overlay.
    auto activated = build_hosts("cam1", std::vector<DetectorActivation>{{"intrusion", 5}}, {});
    ASSERT_EQ(activated.size(), 1u);
    EXPECT_EQ(activated[0].params(), reg.default_params);  // not an object: the defaults
}

// The registrations' defaults carry their own timings; built hosts see them
// through the merge (above), while these rows hand the parameters as given.
EventTuning T(std::int64_t persistence, std::int64_t recovery_hold, std::int64_t window) {
    // Arguments are seconds, in the order persistence, recovery hold, aggregation window.
    return {std::chrono::seconds{persistence}, std::chrono::seconds{recovery_hold},
            std::chrono::seconds{window}};
}

// Each persistence parameter has its own unit and range, and an unusable value gives the fallback
// rather than a clamped number. The event type matters too, as the last rows show by asking a
// detector's host for another type.
TEST(TuningFor, ReadsWholeNonNegativeParameters) {
    struct Case {
        const char* code;
        json params;
        const char* event_type;
        EventTuning want;
    };
    // Worked rows: threshold_min 3 is raised to 5 minutes (300 s), 90 is cut to 60 (3600 s), and
    // 7.5 is not whole, so 15 minutes (900 s) apply. For persist_s, 0 becomes 1 and 25 becomes 10,
    // but -2 falls back to 3. For link_unstable the given persistence_s of 9 is ignored and 0
    // used.
    for (const auto& c : std::vector<Case>{
             {"dock_door_open", {{"threshold_min", 3}}, "dock_door_open", T(300, 30, 300)},
             {"dock_door_open", {{"threshold_min", 90}}, "dock_door_open", T(3600, 30, 300)},
             {"dock_door_open", {{"threshold_min", 7.5}}, "dock_door_open", T(900, 30, 300)},
             {"dock_door_open", {{"threshold_min", 20}}, "dock_door_open", T(1200, 30, 300)},
             {"intrusion", {{"persist_s", 0}}, "intrusion", T(1, 30, 300)},
             {"intrusion", {{"persist_s", 25}}, "intrusion", T(10, 30, 300)},
             {"intrusion", {{"persist_s", -2}}, "intrusion", T(3, 30, 300)},
             {"intrusion", json::object(), "intrusion", T(3, 30, 300)},
             {"camera_occlusion", {{"duration_s", 5}}, "camera_occlusion", T(10, 30, 300)},
             {"camera_occlusion", {{"duration_s", 500}}, "camera_occlusion", T(120, 30, 300)},
             {"camera_occlusion", {{"duration_s", "60"}}, "camera_occlusion", T(30, 30, 300)},
             {"zone_activity", {{"persistence_s", 100000}}, "zone_activity", T(100000, 30, 300)},
             {"zone_activity", json::object(), "zone_activity", T(0, 30, 300)},
             {"camera_offline",
              {{"persistence_s", 9}, {"recovery_hold_s", 5}, {"aggregation_window_s", 60}},
              "link_unstable",
              T(0, 5, 60)},
             {"intrusion",
              {{"persist_s", 5}, {"recovery_hold_s", 0}, {"aggregation_window_s", 1.5}},
              "camera_offline",
              T(0, 0, 300)},
             {"dock_door_open",
              {{"threshold_min", 10}, {"recovery_hold_s", -1}, {"aggregation_window_s", 7}},
              "dock_door_open",
              T(600, 30, 7)},
         }) {
        SCOPED_TRACE(testing::Message() << c.code << " " << c.params.dump() << " " << c.event_type);
        // The parameters as given, without the registration's defaults.
        const vision::DetectorRegistration* reg = nullptr;
        // The pointer is used after the loop, so it must refer to the registration itself and not
        // to a copy made for one iteration.
        for (const vision::DetectorRegistration& r : vision::detector_registrations())
            if (r.code == c.code) reg = &r;
        // Guards the dereference below: a code missing from the registry stops the test instead of
        // reading through null.
        ASSERT_NE(reg, nullptr);
        DetectorHost host(*reg, vision::build_detector(c.code), c.params, false);
        EXPECT_EQ(tuning_for(host, c.event_type), c.want);
    }
}

// A detector that fails on every odd call and reports one intrusion on every even one, so a single
// host can be seen failing, recovering and failing again.
class Throwing final : public vision::Detector {
public:
    explicit Throwing(const vision::DetectorRegistration& reg) : reg_(reg) {}
    const vision::DetectorRegistration& registration() const override { return reg_; }
    void configure(const json&) override {}
    std::vector<vision::Observation> observe(const vision::FrameImage*, vision::UtcTime) override {
        // The increment comes first: call 1 throws, call 2 returns an observation, call 3 throws.
        if (++calls % 2 == 1) throw std::runtime_error("boom");
        return {vision::Observation{.event_type = "intrusion"}};
    }
    int calls = 0;

private:
    // Held by reference, so the registration has to outlive the detector.
    const vision::DetectorRegistration& reg_;
};

// An exception must not leave the host: the failed tick yields no observations, and the detector
// is called again on the next one.
TEST(DetectorHost, ContainsAThrowingDetectorAndLogsOnce) {
    test::LogCapture log;
    // The position must be that of intrusion, since the expected warning names it; reordering the
    // registry breaks this index.
    const auto& reg = vision::detector_registrations()[3].get();
    DetectorHost host(reg, std::make_unique<Throwing>(reg), json::object(), false);
    EXPECT_FALSE(host.faulted());
    EXPECT_TRUE(host.observe("cam1", nullptr, {}).empty());
    EXPECT_EQ(host.observe("cam1", nullptr, {}).size(), 1u);  // the next tick still runs
    EXPECT_TRUE(host.observe("cam1", nullptr, {}).empty());
    EXPECT_TRUE(host.faulted());
    // Calls 1 and 3 both threw, yet the log holds exactly one line, so a detector failing on every
    // frame cannot flood it.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "warning vision detect: 相机 cam1 检测器 intrusion 异常：boom"});
}

}  // namespace
}  // namespace plenwarth

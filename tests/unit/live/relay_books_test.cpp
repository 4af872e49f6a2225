// The relay gateway's in-memory books: always-on drives, session trackers,
// the idle check, and the cadences of the loop's timed checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "live/live_gateway/gateway_state.hpp"
#include "live/live_gateway/health_marks.hpp"
#include "live/live_gateway/relay_evidence.hpp"
#include "live/relay_gateway.hpp"
#include "support/core/log_capture.hpp"

namespace plenwarth::live_gateway {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Each test starts from an empty gateway and a clock that moves only when the test calls advance.
// The gateway state and its clock are reached through free functions and outlive a test, so the
// destructor resets the state again and puts the system clock back. Without that, the next test in
// this program would inherit these books and a stopped clock.
class RelayBooks : public ::testing::Test {
protected:
    RelayBooks() {
        reset_gateway_for_tests();
        set_gateway_clock(clock_);
    }
    ~RelayBooks() override {
        reset_gateway_for_tests();
        set_gateway_clock(system_clock());
    }
    MonoTime now() const { return clock_->mono(); }
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// Takes its argument by value and sorts that copy, so a test can compare ids without relying on
// the order in which the book returns them.
Strings sorted(Strings v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(AlwaysOnParse, ReadsArraysAndArraysInsideStringsOnly) {
    using nlohmann::json;
    // Entries are trimmed, empty ones and non-strings are skipped, and order and duplicates stay:
    // the first row yields cam-a, cam-b, cam-a. json("...") builds a string value and does not
    // parse it, so the second row is a string whose text is itself an array; the trim there also
    // removes the wide space U+3000 and the no-break space U+00A0. A comma list is not split, and
    // a nested array is not flattened.
    const struct {
        json value;
        Strings want;
    } cases[] = {
        {json::array({"cam-a", " cam-b ", "", 7, nullptr, "cam-a"}), {"cam-a", "cam-b", "cam-a"}},
        {json("[\"x\", \"\\u3000y\\u00a0\"]"), {"x", "y"}},
        {json("cam-a,cam-b"), {}},
        {json("{\"a\":1}"), {}},
        {json::object({{"a", "b"}}), {}},
        {json(nullptr), {}},
        {json(true), {}},
        {json(3), {}},
        {json::array({"\t", json::array({"nested"})}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_always_on_cameras(c.value), c.want) << c.value;
}

TEST_F(RelayBooks, SettingTheCameraListDropsDrivesOfUnlistedCamerasOnly) {
    // The repeated cam-a is deliberate: a duplicate in the list must not upset the lookups below.
    set_always_on_cameras({"cam-a", "cam-a", "cam-b"});
    EXPECT_TRUE(always_on_contains("cam-a"));
    EXPECT_FALSE(always_on_contains("CAM-A")) << "ids are exact bytes";
    cache_always_on_drive("cam-a", {"s-a", "https://relay", "tok", std::nullopt, 0});
    cache_always_on_drive("cam-b", {"s-b", "https://relay", "tok", "rtsp://nvr/1", 2});
    // cam-x is not in the list, yet its drive is stored, because caching does not consult the
    // list. That is why the next change of the list has to report it as dropped too.
    cache_always_on_drive("cam-x", {"s-x", "https://relay", "tok", std::nullopt, 1});

    auto copy = always_on_drive("cam-a");
    ASSERT_TRUE(copy);
    copy->session_id = "changed";
    EXPECT_EQ(always_on_drive("cam-a")->session_id, "s-a") << "reads hand out copies";

    // The call returns camera and session pairs for the drives it removed. They are sorted before
    // the comparison so that the test does not depend on the order of the book.
    auto dropped = set_always_on_cameras({"cam-a"});
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, (std::vector<std::pair<std::string, std::string>>{{"cam-b", "s-b"},
                                                                         {"cam-x", "s-x"}}));
    EXPECT_TRUE(always_on_contains("cam-a"));
    EXPECT_FALSE(always_on_drive("cam-b"));
    EXPECT_EQ(always_on_drives_snapshot().size(), 1u);

    // Eviction searches by session id and returns the camera it belonged to, or nothing when no
    // drive has that session.
    EXPECT_FALSE(evict_always_on_drive_by_session("s-none"));
    EXPECT_EQ(evict_always_on_drive_by_session("s-a"), "cam-a");
    EXPECT_TRUE(always_on_drives_snapshot().empty());

    cache_always_on_drive("cam-a", {"s-a2", "", "", std::nullopt, 0});
    EXPECT_EQ(set_always_on_cameras({}).size(), 1u) << "an empty list drops every drive";
    EXPECT_FALSE(always_on_contains("cam-a"));
}

TEST_F(RelayBooks, TrackersAndTheLastChangeThatOpensTheIdleWindow) {
    EXPECT_TRUE(tracker_active_ids().empty());
    EXPECT_FALSE(tracker_started_at("a"));
    tracker_note_started("a");
    clock_->advance(5s);
    // Five seconds after the first start, b starts and a starts again. The second start of a
    // replaces its time but adds no second entry, so the active ids are still just a and b.
    tracker_note_started("b");
    tracker_note_started("a");
    EXPECT_EQ(tracker_started_at("a"), now()) << "a restart counts from the restart";
    EXPECT_EQ(sorted(tracker_active_ids()), (Strings{"a", "b"}));

    // Remembers the stamp left by the starts at 5 s. Stopping a at 8 s must leave it alone because
    // b still runs; stopping b at 10 s empties the book and moves the stamp to that moment, from
    // which idleness is counted.
    const auto change = with_gateway([](LiveGatewayState& s) { return s.last_tracker_change; });
    clock_->advance(3s);
    tracker_note_stopped("a");
    EXPECT_EQ(with_gateway([](LiveGatewayState& s) { return s.last_tracker_change; }), change)
        << "another tracker remains";
    clock_->advance(2s);
    tracker_note_stopped("b");
    EXPECT_EQ(with_gateway([](LiveGatewayState& s) { return s.last_tracker_change; }), now());
    EXPECT_FALSE(tracker_is_active("b"));
}

TEST_F(RelayBooks, IdleCheckAsksForASweepEachRoundAndLogsOncePerPeriod) {
    test::LogCapture log;
    const std::string_view line = "仅清残留会话 path";
    // No tracker is active here either, but an empty book alone is not idleness: a tracker must
    // have run before the window can open.
    gateway_idle_stop_check();
    EXPECT_FALSE(take_idle_sweep_request()) << "nothing was ever watched";

    tracker_note_started("s");
    tracker_note_stopped("s");
    // The window is 60 s and its end is included: the check at 59 s asks for nothing, the one at
    // 60 s raises the request and writes the log line.
    clock_->advance(59s);
    gateway_idle_stop_check();
    EXPECT_FALSE(take_idle_sweep_request());
    clock_->advance(1s);
    gateway_idle_stop_check();
    EXPECT_EQ(log.count(line), 1u);
    EXPECT_TRUE(take_idle_sweep_request());
    EXPECT_FALSE(take_idle_sweep_request()) << "taking clears it";
    clock_->advance(10s);
    gateway_idle_stop_check();
    EXPECT_TRUE(take_idle_sweep_request());
    EXPECT_EQ(log.count(line), 1u) << "once per idle period";

    // An active tracker ends the idle period, so the check raises no request. Stopping it opens a
    // new window, and the once-per-period log mark must have been cleared for the count to reach
    // 2.
    tracker_note_started("t");
    gateway_idle_stop_check();
    EXPECT_FALSE(take_idle_sweep_request());
    tracker_note_stopped("t");
    clock_->advance(60s);
    gateway_idle_stop_check();
    EXPECT_EQ(log.count(line), 2u) << "a new idle period logs again";
}

TEST_F(RelayBooks, ForkProbesAreDueFromTheDelayUntilForgotten) {
    fork_probe_note_started("s1", "cam1");
    // The delay is 25 s with its end included: 24.9 s is too early, and 100 ms more makes the
    // probe due.
    clock_->advance(24900ms);
    EXPECT_TRUE(fork_probe_due(now()).empty());
    clock_->advance(100ms);
    const std::vector<std::pair<std::string, std::string>> due{{"s1", "cam1"}};
    EXPECT_EQ(fork_probe_due(now()), due);
    EXPECT_EQ(fork_probe_due(now()), due) << "due again until forgotten";
    fork_probe_note_started("s1", "cam1");
    EXPECT_TRUE(fork_probe_due(now()).empty()) << "re-arming restarts the delay";
    // The elapsed time is held at zero when the given time lies before the start, so an earlier
    // reading cannot make a probe due.
    EXPECT_TRUE(fork_probe_due(now() - 100s).empty()) << "a now before the start is 0 s";
    fork_probe_note_started("s2", "cam2");
    // The argument lists the sessions to keep. After another 25 s both probes would be due, so a
    // size of 1 shows that s1 was removed and s2 kept its start.
    fork_probe_prune({"s2"});
    clock_->advance(25s);
    EXPECT_EQ(fork_probe_due(now()).size(), 1u);
    fork_probe_forget("s2");
    // Forgetting a session that is already gone does nothing, so callers may repeat it.
    fork_probe_forget("s2");
    EXPECT_TRUE(fork_probe_due(now()).empty());
}

TEST_F(RelayBooks, StreamHealthAndSoftSignalCadences) {
    const auto t0 = now();
    auto at = [&](std::chrono::seconds s) { return t0 + s; };
    // With the start at 0 s, a check at 119 s still uses the 10 s pace, and 119 - 109 = 10 makes
    // it due. The next row has a mark just as old, 120 - 110 = 10, but the stream has reached 120
    // s, where the pace is 1800 s, so it is not due.
    const StreamHealthMark mark10{0, at(109s)};  // 10 s old at 119 s
    const struct {
        std::optional<MonoTime> start;
        std::optional<StreamHealthMark> last;
        MonoTime now;
        bool due;
        const char* what;
    } health[] = {
        {t0, std::nullopt, at(7s), false, "first check at 8 s"},
        {t0, std::nullopt, at(8s), true, "first check at 8 s"},
        {t0, mark10, at(119s), true, "10 s pace while younger than 120 s"},
        {t0, StreamHealthMark{0, at(110s)}, at(120s), false, "1800 s once 120 s old"},
        {t0, StreamHealthMark{0, at(0s)}, at(1800s), true, "1800 s once 120 s old"},
        {std::nullopt, StreamHealthMark{0, at(0s)}, at(1799s), false, "no start: 1800 s"},
        {std::nullopt, StreamHealthMark{0, at(0s)}, at(1800s), true, "no start: 1800 s"},
        {std::nullopt, std::nullopt, at(9999s), false, "nothing to count from"},
        {at(50s), std::nullopt, at(10s), false, "a now before the start is 0 s"},
    };
    for (const auto& c : health)
        EXPECT_EQ(stream_health_due_current(c.start, c.last, c.now), c.due) << c.what;

    const struct {
        std::optional<MonoTime> start;
        std::optional<MonoTime> last;
        MonoTime now;
        // The first soft signal is due 45 s after the start, later ones 1800 s after the last. In
        // the third row the last one came at 1 s, so at 1800 s only 1799 s have passed. Without a
        // start the last signal alone is counted from, and without either nothing is due.
        bool due;
    } soft[] = {
        {t0, std::nullopt, at(44s), false},
        {t0, std::nullopt, at(45s), true},
        {t0, at(1s), at(1800s), false},
        {std::nullopt, at(0s), at(1800s), true},
        {std::nullopt, std::nullopt, at(9999s), false},
    };
    for (const auto& c : soft)
        EXPECT_EQ(soft_signal_due(c.start, c.last, c.now), c.due) << (c.now - t0).count() << " ns";

    stream_health_note_probed("s", 10);
    clock_->advance(3s);
    // A second probe of the same session replaces the mark, both the number and the time, so the
    // lookup gives 20 at 3 s and nothing of the first.
    stream_health_note_probed("s", 20);
    EXPECT_EQ(stream_health_probe("s"), (StreamHealthMark{20, now()}));
    soft_signal_note("s");
    EXPECT_EQ(soft_signal_last("s"), now());
}

TEST_F(RelayBooks, StreamHealthPruneKeepsListedSessionsInItsFiveBooks) {
    // Each session gets an entry in six books, the five that this prune covers and the fork
    // probes, so the sizes below show which books it touched.
    for (const std::string id : {"keep", "gone"}) {
        stream_health_note_probed(id, 1);
        soft_signal_note(id);
        relay_step_note_armed(id);
        relay_evidence_note(id, RelayLogScan{.exits = 1});
        relay_health_note_reported(id, relay_class::kPushError);
        fork_probe_note_started(id, "cam");
    }
    stream_health_prune({"keep"});
    with_gateway([](LiveGatewayState& s) {
        EXPECT_EQ(s.stream_health.size(), 1u);
        EXPECT_EQ(s.soft_signals.size(), 1u);
        EXPECT_EQ(s.relay_steps.size(), 1u);
        EXPECT_EQ(s.relay_evidence.size(), 1u);
        EXPECT_EQ(s.relay_health_reports.size(), 1u);
        EXPECT_TRUE(s.relay_steps.contains("keep"));
        EXPECT_EQ(s.fork_probes.size(), 2u) << "probes have their own prune";
    });
    // An empty keep list clears the books, including the session that survived the first prune.
    stream_health_prune({});
    EXPECT_FALSE(stream_health_probe("keep"));
    EXPECT_FALSE(relay_health_reported("keep"));
}

TEST_F(RelayBooks, PushToolCheckRunsOncePerProcess) {
    EXPECT_TRUE(stream_ffmpeg_check_begin());
    EXPECT_FALSE(stream_ffmpeg_check_begin()) << "one check at a time";
    // Finishing with no path still counts as an answer. The resolved flag, not the path, stops a
    // further check, so a missing tool is not searched for again.
    stream_ffmpeg_check_finish(std::nullopt, 3);
    EXPECT_FALSE(stream_ffmpeg_check_begin()) << "resolved, even to none";
    with_gateway([](LiveGatewayState& s) {
        EXPECT_TRUE(s.relay_program.resolved);
        EXPECT_FALSE(s.relay_program.path);
        EXPECT_EQ(s.relay_tls_class, 3);
        EXPECT_FALSE(s.stream_check_running);
    });
}

}  // namespace
}  // namespace plenwarth::live_gateway

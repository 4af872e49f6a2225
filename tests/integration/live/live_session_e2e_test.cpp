// A whole direct live session: the manager claims a session the fake cloud
// queued, the camera's feed reads a loopback tap serving an ffmpeg TS, the
// session's bridge starts the real WebRTC peer, and a GStreamer viewer posts
// its offer and candidates to the fake and reads the answer back from there.
// Ended by the cloud, or by the manager stopping.
#include <gtest/gtest.h>

#include "live/direct_live.hpp"
#include "live/ts_demux.hpp"
#include "support/live/live_session_rig.hpp"
#include "support/live/live_tap_server.hpp"
#include "support/live/webrtc_viewer.hpp"

namespace plenwarth::live {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::WebrtcViewer;

constexpr const char* kSession = "sess-1";

// Claim, offer through the fake, answer back from it, connection and the
// first decoded frames.
void watch(test::LiveSessionRig& rig, WebrtcViewer& viewer) {
    ASSERT_TRUE(rig.claim(kSession));
    const auto offer = viewer.offer();
    ASSERT_FALSE(offer.empty());
    rig.live.add_signal(kSession, "offer", {{"type", "offer"}, {"sdp", offer}});
    for (const auto& c : viewer.candidates(5s))
        rig.live.add_signal(kSession, "ice", {{"candidate", c}, {"sdpMLineIndex", 0}});
    // The bridge polls on the station's clock; the answer waits for the
    // peer's gathering (real time), so each step gives it a while.
    ASSERT_TRUE(rig.advance_until([&] { return !rig.live.answers(kSession).empty(); }, 60, 500ms))
        << "polls " << rig.live.poll_afters(kSession).size() << ", statuses "
        << json(rig.live.statuses(kSession)).dump() << ", outcomes " << rig.outcomes().size();
    ASSERT_TRUE(viewer.accept_answer(rig.live.answers(kSession).front()));
    ASSERT_TRUE(rig.live.wait([&] { return !rig.live.statuses(kSession).empty(); }));
    EXPECT_EQ(rig.live.statuses(kSession).front(), (json{{"sessionId", kSession},
                                                         {"status", "active"},
                                                         {"bytesSent", 0},
                                                         {"icePath", "direct"}}));
    EXPECT_GE(viewer.wait_decoded(10, 20s), 10u) << "frames from the tap decode";
}

TEST(LiveSessionEndToEnd, AClaimedSessionIsWatchedThroughTheCloudAndEndedByIt) {
    test::LiveSessionRig rig;
    WebrtcViewer viewer;
    ASSERT_NO_FATAL_FAILURE(watch(rig, viewer));

    rig.live.set_session_status(kSession, "ended");
    ASSERT_TRUE(rig.advance_until([&] { return rig.registered() == 0 && rig.peers->size() == 0; },
                                  40, 200ms));
    EXPECT_EQ(rig.outcomes(), (std::vector<std::string>{"closed"}));
    EXPECT_EQ(rig.diag_events(), (std::vector<std::string>{})) << "a clean session leaves none";
    for (const auto& s : rig.live.statuses(kSession))
        EXPECT_EQ(s.value("status", ""), "active") << s;
    std::lock_guard lock(rig.registry->mutex);
    EXPECT_EQ(rig.registry->feeds.size(), 1u) << "the feed stays for its idle grace";
}

TEST(LiveSessionEndToEnd, AStoppingManagerClosesAndJoinsTheRunningPeers) {
    test::LiveSessionRig rig;
    WebrtcViewer viewer;
    ASSERT_NO_FATAL_FAILURE(watch(rig, viewer));

    // The way the station stops the manager: its runtime stops (the bridge
    // no longer runs), then the peers are ended from the stopping thread.
    rig.stop_runtime();
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop_direct_live(*rig.registry, *rig.peers)) << "every peer thread was joined";
    EXPECT_LE(std::chrono::steady_clock::now() - begun, 3s);
    {
        std::lock_guard lock(rig.registry->mutex);
        for (const auto& [camera, slot] : rig.registry->feeds)
            EXPECT_TRUE(slot.stop->load()) << camera;
    }
    // The viewer sees the close: the camera's next pass of units (a key
    // frame first) reaches the ring, and nothing of it is decoded, where a
    // running peer would send it at 15 a second.
    const auto seen = viewer.decoded();
    std::shared_ptr<FrameRing> ring;
    {
        std::lock_guard lock(rig.registry->mutex);
        ring = rig.registry->feeds.at("cam1").ring;
    }
    TsDemuxer demux;
    std::vector<AuBytes> units;
    demux.push(test::tap_stream().bytes, units);
    demux.finish(units);
    ASSERT_EQ(units.size(), std::size_t{test::kTapStreamFrames});
    for (auto& u : units) ring->push(std::move(u));
    EXPECT_LT(viewer.wait_decoded(seen + 10, 2s), seen + 10);
}

}  // namespace
}  // namespace plenwarth::live

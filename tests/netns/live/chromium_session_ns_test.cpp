// A whole direct live session with Chromium as the cloud's viewer, inside
// network namespaces of the test's own: the fake cloud (plain HTTP) serves
// the viewer page and its routes, the page offers through them, the manager
// claims the session, its bridge starts the station's peer on the camera's
// feed from a loopback tap, and the page reports what its decoder did.
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "fakecloud/fake_live_viewer.hpp"
#include "support/core/temp_dir.hpp"
#include "support/live/chromium_viewer.hpp"
#include "support/live/live_session_rig.hpp"
#include "support/netns/netns.hpp"

namespace plenwarth::live {
namespace {

using namespace std::chrono_literals;
using Report = test::FakeLiveViewer::Report;

constexpr const char* kSession = "chromium-1";

TEST(ChromiumLiveSession, DecodesTheCamerasFramesThroughTheCloudsSignalling) {
    PLENWARTH_REQUIRE_NETNS();
    test::LiveSessionRig rig(test::FakeCloud::Options{.tls = false});
    test::FakeLiveViewer page(rig.cloud, rig.live);
    ASSERT_TRUE(rig.claim(kSession));
    // A known run of frames: the feed stops with the tap's one pass in the
    // ring (key frames at 0 and 15), so the peer has units 15..29 to send.
    {
        std::lock_guard lock(rig.registry->mutex);
        auto& slot = rig.registry->feeds.at("cam1");
        slot.stop->store(true);
        ASSERT_EQ(slot.ring->next_seq(), 30u);
        ASSERT_EQ(slot.ring->newest_key_seq(), std::optional<std::uint64_t>(15));
    }
    constexpr std::uint64_t kToSend = 15;

    test::TempDir profile;
    auto browser =
        Child::spawn({.argv = test::chromium_viewer_argv(profile.path(), page.page_url(kSession))});
    ASSERT_TRUE(browser) << browser.error();

    // Chromium takes a while to start beside a busy build; the bridge polls
    // on the station's clock.
    ASSERT_TRUE(rig.advance_until([&] { return !rig.live.answers(kSession).empty(); }, 120, 500ms))
        << "no answer";
    ASSERT_TRUE(rig.advance_until([&] { return !rig.live.statuses(kSession).empty(); }, 60, 500ms));
    const auto first = rig.live.statuses(kSession).front();
    EXPECT_EQ(first.value("status", ""), "active") << first;
    EXPECT_EQ(first.value("icePath", ""), "direct") << first;

    page.wait(
        kSession, [&](const Report& r) { return r.decoded >= kToSend; }, 30s);
    const auto seen = page.report(kSession);
    EXPECT_GE(seen.decoded * 10, kToSend * 9) << "at least 90% of the frames decoded";
    EXPECT_LE(seen.plis, 2u);
    EXPECT_EQ(seen.state, "connected");
    for (const auto& c : seen.candidates) EXPECT_EQ(c.find(".local"), std::string::npos) << c;

    rig.live.set_session_status(kSession, "ended");
    ASSERT_TRUE(rig.advance_until([&] { return rig.registered() == 0 && rig.peers->size() == 0; },
                                  40, 200ms));
    EXPECT_EQ(rig.outcomes(), (std::vector<std::string>{"closed"}));
    EXPECT_EQ(rig.diag_events(), (std::vector<std::string>{})) << "no diagnostic event";
    for (const auto& s : rig.live.statuses(kSession))
        EXPECT_EQ(s.value("status", ""), "active") << s;
    browser->kill_and_wait();  // its whole process group
}

}  // namespace
}  // namespace plenwarth::live

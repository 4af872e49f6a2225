// The station's WebRTC peer with Chromium as the viewer, inside network
// namespaces of the test's own (Chromium reaches nothing but loopback there).
// The page and its signalling are served by a loopback HTTP server of the
// test; the viewer reports what its decoder did.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/process.hpp"
#include "live/frame_ring.hpp"
#include "live/webrtc_peer.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/tiny_http.hpp"
#include "support/live/chromium_viewer.hpp"
#include "support/live/gstreamer_leaks.hpp"
#include "support/live/h264_pattern.hpp"
#include "support/netns/netns.hpp"

namespace plenwarth::live {
namespace {

using namespace std::chrono_literals;

constexpr const char* kViewerPage =
    R"(<!doctype html><html><body><video id="v" muted autoplay playsinline></video>
<script>
(async () => {
  const post = (path, body) => fetch(path, {method: 'POST', body});
  const pc = new RTCPeerConnection({iceServers: []});
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.onicecandidate = e => { if (e.candidate && e.candidate.candidate) post('/candidate', e.candidate.candidate); };
  pc.ontrack = e => { const v = document.getElementById('v'); v.srcObject = new MediaStream([e.track]); v.play().catch(() => {}); };
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  await post('/offer', offer.sdp);
  for (let i = 0; i < 300; i++) {
    const r = await fetch('/answer');
    if (r.status === 200) { await pc.setRemoteDescription({type: 'answer', sdp: await r.text()}); break; }
    await new Promise(res => setTimeout(res, 100));
  }
  for (let i = 0; i < 600; i++) {
    const stats = await pc.getStats();
    let decoded = 0, plis = 0;
    stats.forEach(s => { if (s.type === 'inbound-rtp' && s.kind === 'video') { decoded = s.framesDecoded || 0; plis = s.pliCount || 0; } });
    await post('/stats', decoded + ' ' + plis + ' ' + pc.connectionState);
    await new Promise(res => setTimeout(res, 200));
  }
})();
</script></body></html>)";

// What the page told the test, behind one lock.
struct Viewer {
    std::mutex mutex;
    std::condition_variable changed;
    std::string offer;
    std::vector<std::string> candidates;
    std::string answer;
    std::uint64_t decoded = 0, plis = 0;
    std::string state;
};

TEST(ChromiumViewer, DecodesWhatThePeerSendsFromTheNewestKeyFrame) {
    PLENWARTH_REQUIRE_NETNS();
    const auto units = test::h264_pattern_units(120, 30);
    ASSERT_EQ(units.size(), 120u);
    auto ring = std::make_shared<FrameRing>();
    for (const auto& u : units) ring->push(u);  // the newest key frame is number 90: 30 to send

    PeerSettings settings;
    settings.local_ip_probe_address = "127.0.0.1";
    // Chromium's start and its connection take their time on a busy machine
    // (30 s ran out beside a CPU load on every core): the peer gives them
    // two minutes each, and the waits below a little more.
    settings.offer_wait = 120s;
    settings.connect_deadline = 120s;
    settings.resolver = [](std::string_view, std::uint16_t) {
        return std::optional<std::string>();
    };
    auto peer = PeerThread::start(30, ring_frame_source(ring), settings);
    ASSERT_TRUE(peer);

    Viewer viewer;
    test::TinyHttpServer http([&](const test::TinyRequest& r) {
        test::TinyReply reply;
        std::unique_lock lock(viewer.mutex);
        if (r.method == "GET" && r.target == "/viewer.html") {
            reply.headers = {{"Content-Type", "text/html"}};
            reply.body = kViewerPage;
        } else if (r.target == "/offer") {
            viewer.offer = r.body;
            (*peer)->commands().send(PeerOffer{r.body});
        } else if (r.target == "/candidate") {
            viewer.candidates.push_back(r.body);
            (*peer)->commands().send(PeerCandidate{r.body});
        } else if (r.target == "/answer") {
            reply.status = viewer.answer.empty() ? 204 : 200;
            reply.body = viewer.answer;
        } else if (r.target == "/stats") {
            std::istringstream in(r.body);
            in >> viewer.decoded >> viewer.plis >> viewer.state;
        } else {
            reply.status = 404;
        }
        lock.unlock();
        viewer.changed.notify_all();
        return reply;
    });

    test::TempDir profile;
    auto browser = Child::spawn(
        {.argv = test::chromium_viewer_argv(profile.path(), http.base_url() + "/viewer.html")});
    ASSERT_TRUE(browser) << browser.error();

    // The answer goes back through the page's poll.
    std::string answer;
    // Chromium takes a while to start beside a busy build.
    for (int i = 0; i < 26 && answer.empty(); ++i) {
        auto got = (*peer)->events().recv_for(5s);
        if (auto* e = std::get_if<PeerEvent>(&got)) {
            if (auto* a = std::get_if<PeerAnswer>(e)) answer = a->sdp;
        } else if (std::get<ChannelWait>(got) == ChannelWait::Closed) {
            break;
        }
    }
    ASSERT_FALSE(answer.empty()) << "no answer";
    {
        std::lock_guard lock(viewer.mutex);
        viewer.answer = answer;
    }
    bool connected = false;
    for (int i = 0; i < 26 && !connected; ++i) {
        auto got = (*peer)->events().recv_for(5s);
        auto* e = std::get_if<PeerEvent>(&got);
        if (!e) {
            if (std::get<ChannelWait>(got) == ChannelWait::Closed) break;
            continue;
        }
        connected = std::holds_alternative<PeerConnected>(*e);
        ASSERT_FALSE(std::holds_alternative<PeerFailed>(*e)) << std::get<PeerFailed>(*e).sentence;
    }
    ASSERT_TRUE(connected);

    {
        std::unique_lock lock(viewer.mutex);
        viewer.changed.wait_for(lock, 60s, [&] { return viewer.decoded >= 27; });
        EXPECT_GE(viewer.decoded, 27u) << "at least 90% of the 30 frames";
        EXPECT_LE(viewer.plis, 2u);
        EXPECT_EQ(viewer.state, "connected");
        // Without a default route Chromium may gather nothing and pair through
        // its checks alone; what it does send is never a hidden name.
        for (const auto& c : viewer.candidates) EXPECT_EQ(c.find(".local"), std::string::npos) << c;
    }
    EXPECT_TRUE((*peer)->close_and_join(3s));
    browser->kill_and_wait();
}

}  // namespace
}  // namespace plenwarth::live

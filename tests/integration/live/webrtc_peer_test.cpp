// The station's WebRTC peer against a real second peer (webrtcbin, decoding
// with avdec_h264) on 127.0.0.1, fed with access units that ffmpeg's x264
// made from its test pattern.
#include "live/webrtc_peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>

#include "live/ts_demux.hpp"
#include "live/webrtc_peer_link.hpp"
#include "support/live/gstreamer_leaks.hpp"
#include "support/live/h264_pattern.hpp"
#include "support/live/webrtc_viewer.hpp"

namespace plenwarth::live {
namespace {

using namespace std::chrono_literals;
using test::WebrtcViewer;

// A camera's store as the feed fills it, recording what the peer asks for;
// numbers listed in `missing` are skipped as if dropped before being read.
class TestFrames : public FrameSource {
public:
    // Numbers start at 0 and rise by one with each push, so a unit's number equals its place in
    // the pushed order.
    void push(std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        units_.push_back({next_++, std::move(bytes)});
    }
    // Call this before the peer starts reading. The listed units stay in the store and are passed
    // over by next_from.
    void set_missing(std::set<std::uint64_t> missing) {
        std::lock_guard lock(mutex_);
        missing_ = std::move(missing);
    }
    std::uint64_t first_seq() const override {
        std::lock_guard lock(mutex_);
        // An empty store answers with the number the next push will get, so a reader that starts
        // there loses nothing.
        return units_.empty() ? next_ : units_.front().seq;
    }
    // Hands out a copy of the first stored unit at or after `seq` that is not listed as missing. A
    // reader learns of a gap from the number that comes back: asked for 63 with 63, 64 and 65
    // missing, it gets 66.
    std::optional<RingFrame> next_from(std::uint64_t seq) const override {
        std::lock_guard lock(mutex_);
        asked_.push_back(seq);
        for (const auto& u : units_)
            if (u.seq >= seq && !missing_.contains(u.seq)) {
                served_.push_back(u.seq);
                return u;
            }
        // The flag stays set once a reader has run dry, even when more units are pushed later, so
        // wait_exhausted speaks of the first time.
        exhausted_ = true;
        changed_.notify_all();
        return std::nullopt;
    }
    std::optional<std::uint64_t> newest_key_seq() const override {
        std::lock_guard lock(mutex_);
        // Searches from the back, so the first key frame met is the newest. `missing_` plays no
        // part here: a skipped number can still be named.
        for (auto it = units_.rbegin(); it != units_.rend(); ++it)
            if (h264_au_is_keyframe(it->au)) return it->seq;
        return std::nullopt;
    }
    // Waits until a reader found nothing more to read.
    bool wait_exhausted(std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return exhausted_; });
    }
    std::vector<std::uint64_t> served() const {
        std::lock_guard lock(mutex_);
        return served_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<RingFrame> units_;
    std::uint64_t next_ = 0;
    std::set<std::uint64_t> missing_;
    mutable std::vector<std::uint64_t> asked_;
    mutable std::vector<std::uint64_t> served_;
    mutable bool exhausted_ = false;
};

// The name is picked by the variant's index, so the list must keep the order and number of
// PeerEvent's alternatives; one more alternative without a name here would read past the end.
const char* event_name(const PeerEvent& e) {
    static constexpr const char* names[] = {"Answer", "Connected", "BytesSent",
                                            "Diag",   "Failed",    "Closed"};
    return names[e.index()];
}

// The next event within `limit`, skipping byte counts; "Timeout"/"ChannelClosed" otherwise.
struct Next {
    std::optional<PeerEvent> event;
    std::string name;
};
Next next_event(PeerEventChannel& events, std::chrono::milliseconds limit) {
    // One deadline covers the whole call. Each pass waits for what is left of it, so a steady flow
    // of byte counts cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Ends the loop even if byte counts keep coming; after 10,000 of them the result reads as a
    // timeout.
    for (int i = 0; i < 10'000; ++i) {
        auto got = events.recv_for(deadline - std::chrono::steady_clock::now());
        if (auto* wait = std::get_if<ChannelWait>(&got))
            return {std::nullopt, *wait == ChannelWait::Closed ? "ChannelClosed" : "Timeout"};
        auto& e = std::get<PeerEvent>(got);
        if (std::holds_alternative<PeerBytesSent>(e)) continue;
        std::string name = event_name(e);
        if (auto* f = std::get_if<PeerFailed>(&e)) {
            // Shown when a test expected another event.
            std::cerr << "peer failed: " << f->sentence << "\n";
        }
        return {std::move(e), name};
    }
    return {std::nullopt, "Timeout"};
}

PeerSettings loopback_settings() {
    PeerSettings s;
    s.local_ip_probe_address = "127.0.0.1";
    s.offer_wait = 30s;  // the first offer of a process makes its certificate first
    s.connect_deadline = 10s;
    s.disconnect_grace = 1s;
    s.inbound_silence = 1s;
    // Answers at once with no address, so a candidate with a .local name ends up dropped and no
    // real name lookup takes place.
    s.resolver = [](std::string_view, std::uint16_t) { return std::optional<std::string>(); };
    return s;
}

class WebrtcPeerTest : public ::testing::Test {
protected:
    // The pattern is made once and shared by the suite's tests: 90 units with a key frame at every
    // 30th, at 0, 30 and 60.
    static void SetUpTestSuite() { units_ = new auto(test::h264_pattern_units(90, 30)); }
    static void TearDownTestSuite() { delete units_; }
    // A fatal failure here keeps the test body from running, so frames_with never takes a
    // remainder by an empty set's size of zero.
    void SetUp() override { ASSERT_EQ(units_->size(), 90u) << "ffmpeg made the pattern stream"; }

    // Asking for more units than the pattern has starts it over; as 90 is a multiple of 30, the
    // key frames stay 30 apart across the seam.
    std::shared_ptr<TestFrames> frames_with(std::size_t n) {
        auto frames = std::make_shared<TestFrames>();
        for (std::size_t i = 0; i < n; ++i) frames->push((*units_)[i % units_->size()]);
        return frames;
    }

    // Offer, candidates, answer, connection: the peer's first two events.
    void connect(PeerThread& peer, WebrtcViewer& viewer) {
        const auto offer = viewer.offer();
        // A fatal assertion leaves this method and not the test, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_FALSE(offer.empty());
        ASSERT_TRUE(peer.commands().send(PeerOffer{offer}));
        for (const auto& c : viewer.candidates(5s)) peer.commands().send(PeerCandidate{c});
        auto answer = next_event(peer.events(), 10s);
        ASSERT_EQ(answer.name, "Answer");
        const auto& sdp = std::get<PeerAnswer>(*answer.event).sdp;
        // No peer event carries a candidate, so the viewer can learn the station's address only
        // from the answer itself.
        EXPECT_NE(sdp.find("a=candidate:"), std::string::npos) << sdp;
        EXPECT_NE(sdp.find("127.0.0.1"), std::string::npos) << sdp;
        ASSERT_TRUE(viewer.accept_answer(sdp)) << sdp;
        ASSERT_EQ(next_event(peer.events(), 10s).name, "Connected");
    }

    static std::vector<std::vector<std::uint8_t>>* units_;
};
std::vector<std::vector<std::uint8_t>>* WebrtcPeerTest::units_ = nullptr;

TEST_F(WebrtcPeerTest, SendsDecodableVideoFromTheNewestKeyFrameWithMediaTimesOfTheFrameRate) {
    for (const std::uint32_t fps : {30u, 120u}) {
        SCOPED_TRACE(fps);
        const auto frames = frames_with(90);  // key frames at 0, 30 and 60
        auto peer = PeerThread::start(fps, frames, loopback_settings());
        ASSERT_TRUE(peer);
        WebrtcViewer viewer;
        ASSERT_NO_FATAL_FAILURE(connect(**peer, viewer));
        // Units 60 to 89 make 30 frames, starting from a key frame, so a decoder can show each of
        // them.
        EXPECT_EQ(viewer.wait_decoded(30, 20s), 30u);
        ASSERT_TRUE(frames->wait_exhausted(10s));
        const auto served = frames->served();
        ASSERT_FALSE(served.empty());
        EXPECT_EQ(served.front(), 60u) << "the newest key frame comes first";
        const auto ts = viewer.frame_timestamps();
        ASSERT_GE(ts.size(), 2u);
        const auto ticks = peer_pacing(fps).ticks_per_frame;
        // The cast takes the difference modulo 2^32, so a wrap of the media time between two
        // frames still gives the right step: from 4294966296 to 2000 is 3000. On a 90 kHz clock a
        // frame lasts 3000 ticks at 30 fps and 750 at 120.
        for (std::size_t i = 1; i < ts.size(); ++i)
            EXPECT_EQ(static_cast<std::uint32_t>(ts[i] - ts[i - 1]), ticks) << "frame " << i;

        (*peer)->commands().send(PeerClose{});
        // After a connected session a close gives the diagnosis first, then Closed, and then the
        // channel ends. `d` below refers into `diag`, which has to live as long.
        auto diag = next_event((*peer)->events(), 5s);
        ASSERT_EQ(diag.name, "Diag");
        const auto& d = std::get<PeerDiagSnapshot>(*diag.event).diag;
        EXPECT_TRUE(d.ice_connected);
        EXPECT_GT(d.inbound_packets, 0u);
        EXPECT_GT(d.added, 0u);
        EXPECT_EQ(d.dropped, 0u);
        EXPECT_EQ(next_event((*peer)->events(), 5s).name, "Closed");
        EXPECT_EQ(next_event((*peer)->events(), 5s).name, "ChannelClosed");
        EXPECT_TRUE((*peer)->close_and_join(3s));
    }
}

TEST_F(WebrtcPeerTest, AGapInTheNumbersWaitsForTheNextKeyFrame) {
    // Key frames at 0, 30 and 60 of 75 units: the peer starts at 60; 63..65
    // were dropped before it read them, so 66..74 lost their references.
    const auto frames = frames_with(75);
    // Set before the peer starts, so that 63 is never served. Units 66 to 74 hold no key frame, so
    // nothing after 62 may reach the viewer.
    frames->set_missing({63, 64, 65});
    auto peer = PeerThread::start(30, frames, loopback_settings());
    ASSERT_TRUE(peer);
    WebrtcViewer viewer;
    ASSERT_NO_FATAL_FAILURE(connect(**peer, viewer));
    ASSERT_TRUE(frames->wait_exhausted(10s));
    EXPECT_EQ(viewer.wait_decoded(3, 10s), 3u);
    EXPECT_TRUE((*peer)->close_and_join(3s));
    // Counted after the peer has ended and sends no more; waiting for three frames alone would
    // also pass with a fourth on its way.
    EXPECT_EQ(viewer.frame_timestamps().size(), 3u) << "60, 61 and 62 only";
}

TEST_F(WebrtcPeerTest, AStoppedViewerEndsThePeerAfterSilenceAndGraceAndAShortPauseDoesNot) {
    const auto frames = std::make_shared<TestFrames>();
    auto settings = loopback_settings();
    settings.inbound_silence = 1s;
    // With 1 s of silence and 3 s of grace, a viewer that goes quiet is given up after about 4 s,
    // which leaves room for the 1.5 s pause.
    settings.disconnect_grace = 3s;
    auto peer = PeerThread::start(30, frames, settings);
    ASSERT_TRUE(peer);
    WebrtcViewer viewer;
    ASSERT_NO_FATAL_FAILURE(connect(**peer, viewer));
    // A pause longer than the silence but shorter than silence and grace:
    // the mark is set, and the next datagram clears it.
    for (int i = 0; i < 60; ++i) frames->push((*units_)[i]);
    ASSERT_GE(viewer.wait_decoded(10, 10s), 10u);
    viewer.mute_outbound(true);
    // At 30 frames a second, the 45 frames from the 10th to the 55th take 1.5 s: longer than the
    // silence, well short of silence and grace together.
    ASSERT_GE(viewer.wait_decoded(55, 10s), 55u) << "1.5 s of frames while muted";
    viewer.mute_outbound(false);
    for (int i = 60; i < 90; ++i) frames->push((*units_)[i]);
    ASSERT_GE(viewer.wait_decoded(85, 10s), 85u) << "the session went on";
    // Takes what has queued up without waiting. A Diag, Failed or Closed here would mean that the
    // pause had ended the session.
    for (int i = 0; i < 100; ++i) {
        const auto e = (*peer)->events().try_recv();
        if (!e) break;
        EXPECT_TRUE(std::holds_alternative<PeerBytesSent>(*e)) << event_name(*e);
    }
    // Gone for good: silence, then the grace, then the end.
    viewer.stop();
    auto diag = next_event((*peer)->events(), 15s);
    ASSERT_EQ(diag.name, "Diag");
    EXPECT_TRUE(std::get<PeerDiagSnapshot>(*diag.event).diag.ice_connected);
    auto failed = next_event((*peer)->events(), 5s);
    ASSERT_EQ(failed.name, "Failed");
    EXPECT_EQ(std::get<PeerFailed>(*failed.event).sentence, kPeerDisconnected);
    EXPECT_EQ(next_event((*peer)->events(), 5s).name, "ChannelClosed");
}

TEST_F(WebrtcPeerTest, ALookupOfALocalNameHoldsUpNeitherTheAnswerNorTheEnd) {
    // A name lookup that hangs until the test lets it go.
    struct Gate {
        std::mutex mutex;
        std::condition_variable open_cv;
        std::condition_variable called_cv;
        bool open = false;
        int calls = 0;
    };
    // Shared, and captured by value in the resolver, because the lookup's thread can still be
    // inside the resolver after the peer and this test body are gone.
    const auto gate = std::make_shared<Gate>();
    auto settings = loopback_settings();
    settings.resolver = [gate](std::string_view, std::uint16_t) -> std::optional<std::string> {
        std::unique_lock lock(gate->mutex);
        ++gate->calls;
        gate->called_cv.notify_all();
        // The wait gives up the mutex, which lets the test read `calls` and open the gate. The 30
        // s limit ends the lookup if the gate is never opened.
        gate->open_cv.wait_for(lock, 30s, [&] { return gate->open; });
        return "127.0.0.1";
    };
    auto peer = PeerThread::start(30, std::make_shared<TestFrames>(), settings);
    ASSERT_TRUE(peer);
    WebrtcViewer viewer;
    const std::string line = "candidate:1 1 udp 2122260223 viewer-cam.local 40000 typ host";
    (*peer)->commands().send(PeerCandidate{line});
    (*peer)->commands().send(PeerOffer{viewer.offer()});
    EXPECT_EQ(next_event((*peer)->events(), 10s).name, "Answer");
    {
        // The lookup runs on a thread of its own, which may not have reached
        // the resolver yet: the end is asked for while it hangs inside it.
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->called_cv.wait_for(lock, 10s, [&] { return gate->calls > 0; }));
    }
    (*peer)->commands().send(PeerCandidate{line});
    (*peer)->commands().send(PeerClose{});
    auto diag = next_event((*peer)->events(), 5s);
    ASSERT_EQ(diag.name, "Diag");
    const auto& d = std::get<PeerDiagSnapshot>(*diag.event).diag;
    // Both lines count as received on arrival; added or dropped is decided once the lookup has an
    // answer, and none has come.
    EXPECT_EQ(d.received, 2u);
    EXPECT_EQ(d.added + d.dropped, 0u) << "both lines wait for the one lookup";
    EXPECT_EQ(next_event((*peer)->events(), 5s).name, "Closed");
    // Joins within 3 s while the resolver still hangs, so the peer's end does not wait for the
    // lookup.
    EXPECT_TRUE((*peer)->close_and_join(3s));
    {
        std::lock_guard lock(gate->mutex);
        EXPECT_EQ(gate->calls, 1);
        gate->open = true;
    }
    gate->open_cv.notify_all();
}

TEST_F(WebrtcPeerTest, OffersThatCannotBeAnsweredFailWithTheirSentence) {
    WebrtcViewer audio(WebrtcViewer::Wants::AudioOnly);
    struct Row {
        const char* why;
        std::string offer;
        std::string_view sentence;
    };
    // The first three rows are not usable as SDP at all; the last two parse, but offer no video
    // the station can send.
    const Row rows[] = {
        {"not SDP", "garbage", kPeerOfferUnparsable},
        {"no media line", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n",
         kPeerOfferUnparsable},
        {"no version line", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", kPeerOfferUnparsable},
        {"audio only", audio.offer(), kPeerOfferRefused},
        {"H.264 without packetization mode 1",
         "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:video0\r\na=recvonly\r\n"
         "a=rtcp-mux\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=0\r\n",
         kPeerOfferRefused},
    };
    // Each row needs a peer of its own, since a failed offer ends the peer and its channel.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        auto peer = PeerThread::start(30, std::make_shared<TestFrames>(), loopback_settings());
        ASSERT_TRUE(peer);
        (*peer)->commands().send(PeerOffer{r.offer});
        auto failed = next_event((*peer)->events(), 10s);
        ASSERT_EQ(failed.name, "Failed");
        EXPECT_EQ(std::get<PeerFailed>(*failed.event).sentence, r.sentence);
        EXPECT_EQ(next_event((*peer)->events(), 5s).name, "ChannelClosed");
        EXPECT_TRUE((*peer)->close_and_join(3s));
    }
}

TEST_F(WebrtcPeerTest, BeforeTheOfferCloseEndsQuietlyAndSilenceEndsWithItsSentence) {
    {
        // The frame source can be null here because none of these three peers gets an offer, so
        // none comes to sending frames.
        auto peer = PeerThread::start(30, nullptr, loopback_settings());
        ASSERT_TRUE(peer);
        (*peer)->commands().send(PeerClose{});
        EXPECT_EQ(next_event((*peer)->events(), 5s).name, "Closed");
        EXPECT_EQ(next_event((*peer)->events(), 5s).name, "ChannelClosed");
    }
    {
        auto peer = PeerThread::start(30, nullptr, loopback_settings());
        ASSERT_TRUE(peer);
        (*peer)->commands().close();
        // Closing the command channel without PeerClose ends the peer without a word, unlike the
        // case above, which reports Closed.
        EXPECT_EQ(next_event((*peer)->events(), 5s).name, "ChannelClosed") << "no event at all";
    }
    {
        auto settings = loopback_settings();
        settings.offer_wait = 1s;
        auto peer = PeerThread::start(30, nullptr, settings);
        ASSERT_TRUE(peer);
        auto failed = next_event((*peer)->events(), 5s);
        ASSERT_EQ(failed.name, "Failed");
        EXPECT_EQ(std::get<PeerFailed>(*failed.event).sentence, kPeerNoOffer);
    }
}

TEST_F(WebrtcPeerTest,
       EarlyCandidatesAreCappedAtThirtyTwoAndAViewerThatNeverConnectsMeetsTheDeadline) {
    auto settings = loopback_settings();
    settings.connect_deadline = 1s;
    auto peer = PeerThread::start(30, std::make_shared<TestFrames>(), settings);
    ASSERT_TRUE(peer);
    WebrtcViewer viewer;
    const auto candidate = [](int i) {
        return fmt::format("candidate:{} 1 udp 2122260223 127.0.0.1 {} typ host", i, 9 + i);
    };
    // Sent before the offer, so the peer has to hold them: it keeps 32 and lets the other 8 go.
    for (int i = 0; i < 40; ++i) (*peer)->commands().send(PeerCandidate{candidate(i)});
    (*peer)->commands().send(PeerOffer{viewer.offer()});
    // The answer shows that the offer was taken; candidates sent from here on are late ones and do
    // not fall under the cap.
    ASSERT_EQ(next_event((*peer)->events(), 10s).name, "Answer");
    for (int i = 40; i < 45; ++i) (*peer)->commands().send(PeerCandidate{candidate(i)});
    (*peer)->commands().send(PeerCandidate{"candidate:x 1 udp 1 nowhere.local 9 typ host"});
    (*peer)->commands().send(PeerOffer{viewer.offer()});  // a second offer changes nothing
    // The viewer never takes the answer: the deadline ends the peer.
    auto diag = next_event((*peer)->events(), 10s);
    ASSERT_EQ(diag.name, "Diag");
    const auto& d = std::get<PeerDiagSnapshot>(*diag.event).diag;
    // Of the 46 lines sent, the 8 above the cap are not even counted as received: 32 + 5 + 1 = 38.
    // The resolver of the shared settings has no address for the .local name, so that one is
    // dropped and the other 37 are added.
    EXPECT_EQ(d.received, 38u) << "32 early, 5 late and one .local name";
    EXPECT_EQ(d.added, 37u);
    EXPECT_EQ(d.dropped, 1u);
    EXPECT_FALSE(d.ice_connected);
    auto failed = next_event((*peer)->events(), 5s);
    ASSERT_EQ(failed.name, "Failed");
    EXPECT_EQ(std::get<PeerFailed>(*failed.event).sentence, kPeerConnectTimeout);
    EXPECT_TRUE((*peer)->close_and_join(3s));
}

}  // namespace
}  // namespace plenwarth::live

namespace plenwarth::live {
namespace {

// The link's events within `limit`, until `n` came or the queue closed ("closed").
std::vector<LinkEvent> take_link_events(LinkEventQueue& queue, std::size_t n,
                                        std::chrono::milliseconds limit, bool* closed) {
    boost::asio::io_context io;
    std::vector<LinkEvent> got;
    *closed = false;
    // co_spawn gets the lambda itself, not the result of calling it, and so keeps it and its
    // captures alive while the coroutine runs.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            while (got.size() < n) {
                auto e = co_await queue.take();
                if (!e) {
                    *closed = true;
                    co_return;
                }
                if (!std::holds_alternative<LinkBytesSent>(*e)) got.push_back(std::move(*e));
            }
        },
        boost::asio::detached);
    // Returns when the coroutine is done or the limit is reached; in the second case `got` may
    // hold fewer than `n`, so callers check the size.
    io.run_for(limit);
    return got;
}

TEST_F(WebrtcPeerTest, TheBridgesLinkRunsAPeerOnTheCamerasRing) {
    auto ring = std::make_shared<FrameRing>();
    for (const auto& u : *units_) ring->push(u);  // key frames at 0, 30 and 60
    auto settings = loopback_settings();
    auto link = webrtc_peer_starter([settings] { return settings; })(30, ring);
    ASSERT_TRUE(link);
    WebrtcViewer viewer;
    (*link)->offer(viewer.offer());
    for (const auto& c : viewer.candidates(5s)) (*link)->candidate(c);
    bool closed = false;
    auto first = take_link_events((*link)->events(), 1, 10s, &closed);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<LinkAnswer>(first[0]));
    ASSERT_TRUE(viewer.accept_answer(std::get<LinkAnswer>(first[0]).sdp));
    auto connected = take_link_events((*link)->events(), 1, 10s, &closed);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<LinkConnected>(connected[0]));
    EXPECT_EQ(viewer.wait_decoded(30, 20s), 30u) << "from the newest key frame to the end";

    (*link)->close();
    // Asks for one event more than the two expected: after two the loop takes again and so sees
    // the queue close. With 2 it would stop early and leave `closed` false.
    auto last = take_link_events((*link)->events(), 3, 10s, &closed);
    EXPECT_TRUE(closed);
    ASSERT_EQ(last.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<LinkDiag>(last[0]));
    ASSERT_TRUE(std::get<LinkDiag>(last[0]).diag);
    EXPECT_TRUE(std::get<LinkDiag>(last[0]).diag->ice_connected);
    EXPECT_TRUE(std::holds_alternative<LinkClosed>(last[1]));
    EXPECT_TRUE((*link)->join(3s));
}

}  // namespace
}  // namespace plenwarth::live

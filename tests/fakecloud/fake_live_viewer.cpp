/*
 * Plays the browser's half of a live session: it serves a page that sends an offer and its ICE
 * candidates, polls for the answer, then keeps posting decoder statistics. Signals pass through to
 * the FakeLive, which also supplies the answers. Candidates and statistics are kept per session in
 * reports_ under mu_. Test code reads them with report() or blocks in wait(), which the stats
 * route wakes.
 */
#include "fakecloud/fake_live_viewer.hpp"

namespace plenwarth::test {

using nlohmann::json;

namespace {

// The candidate handler is set before setLocalDescription, which starts the gathering, so none is
// missed. The offer text is taken before gathering, so the page's candidates travel as separate
// "ice" posts, and one may arrive before the offer. The page fetches no station candidates: it is
// given only those inside the answer's SDP. It polls up to 600 times 100 ms, about a minute, for
// the answer, then reports up to 900 times 200 ms, about three minutes, plus the time of the
// requests.
constexpr const char* kPage =
    R"(<!doctype html><html><body><video id="v" muted autoplay playsinline></video>
<script>
(async () => {
  const session = new URLSearchParams(location.search).get('session');
  const base = '/live-viewer/' + encodeURIComponent(session);
  const post = (path, body) => fetch(base + path, {method: 'POST',
      headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
  const pc = new RTCPeerConnection({iceServers: []});
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.onicecandidate = e => {
    if (e.candidate && e.candidate.candidate)
      post('/signal', {kind: 'ice', payload: {candidate: e.candidate.candidate,
                                              sdpMLineIndex: e.candidate.sdpMLineIndex}});
  };
  pc.ontrack = e => { const v = document.getElementById('v'); v.srcObject = new MediaStream([e.track]); v.play().catch(() => {}); };
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  await post('/signal', {kind: 'offer', payload: {type: 'offer', sdp: offer.sdp}});
  for (let i = 0; i < 600; i++) {
    const r = await fetch(base + '/answer');
    if (r.status === 200) { await pc.setRemoteDescription({type: 'answer', sdp: (await r.json()).sdp}); break; }
    await new Promise(res => setTimeout(res, 100));
  }
  for (let i = 0; i < 900; i++) {
    const stats = await pc.getStats();
    let decoded = 0, plis = 0;
    stats.forEach(s => { if (s.type === 'inbound-rtp' && s.kind === 'video') { decoded = s.framesDecoded || 0; plis = s.pliCount || 0; } });
    await post('/stats', {decoded, plis, state: pc.connectionState});
    await new Promise(res => setTimeout(res, 200));
  }
})();
</script></body></html>)";

// Reads a counter leniently: 12 gives 12, while a missing key, -1, 1.5 or "12" gives 0 instead of
// an exception. On a body that is no object, find returns end(), so that gives 0 too.
std::uint64_t count_of(const json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

// The handlers hold this object and `live` by reference, so both must live as long as the cloud
// may still serve these routes.
FakeLiveViewer::FakeLiveViewer(FakeCloud& cloud, FakeLive& live) : base_url_(cloud.base_url()) {
    cloud.route("GET", "/live-viewer/viewer.html", [](const FakeRequest&, const RouteParams&) {
        FakeResponse page;
        page.content_type = "text/html";
        page.body = kPage;
        return page;
    });
    cloud.route("POST", "/live-viewer/{session}/signal",
                [this, &live](const FakeRequest& req, const RouteParams& p) {
                    // With exceptions off, a malformed body parses to a discarded value, which
                    // fails the is_object test below and gets the 400.
                    const json body = json::parse(req.body, nullptr, false);
                    if (!body.is_object() || !body.contains("kind") || !body["kind"].is_string())
                        return FakeResponse::json(400, json{{"error", "kind"}});
                    const auto kind = body["kind"].get<std::string>();
                    const json payload = body.value("payload", json());
                    if (kind == "ice" && payload.is_object() && payload.contains("candidate") &&
                        payload["candidate"].is_string()) {
                        // The lock ends with this block, so mu_ is not held while `live` is
                        // called. cv_ is not notified here: a wait() for a candidate is woken by
                        // the next stats post.
                        std::lock_guard lock(mu_);
                        reports_[p.at("session")].candidates.push_back(
                            payload["candidate"].get<std::string>());
                    }
                    // Signals of other kinds are forwarded too, and a missing payload goes on as
                    // null.
                    const auto seq = live.add_signal(p.at("session"), kind, payload);
                    return FakeResponse::json(200, json{{"seq", seq}});
                });
    cloud.route("GET", "/live-viewer/{session}/answer",
                [&live](const FakeRequest&, const RouteParams& p) {
                    const auto answers = live.answers(p.at("session"));
                    // 204 keeps the page polling. With several answers the latest one is given.
                    if (answers.empty()) return FakeResponse{.status = 204};
                    return FakeResponse::json(200, json{{"sdp", answers.back()}});
                });
    cloud.route("POST", "/live-viewer/{session}/stats",
                [this](const FakeRequest& req, const RouteParams& p) {
                    const json body = json::parse(req.body, nullptr, false);
                    {
                        std::lock_guard lock(mu_);
                        // Creates the session's entry even for a malformed body, which leaves
                        // earlier figures as they were.
                        auto& r = reports_[p.at("session")];
                        if (body.is_object()) {
                            // The page sends running totals, so each post replaces the figures
                            // instead of adding to them.
                            r.decoded = count_of(body, "decoded");
                            r.plis = count_of(body, "plis");
                            r.state = body.value("state", "");
                        }
                    }
                    cv_.notify_all();
                    return FakeResponse::json(200, json::object());
                });
}

// The id goes in unescaped, so it must hold no query characters: "a&b" would reach the page as
// session "a".
std::string FakeLiveViewer::page_url(const std::string& session_id) const {
    return base_url_ + "/live-viewer/viewer.html?session=" + session_id;
}

// Looks up with find, so asking about an unknown session gives an empty Report and adds no entry.
FakeLiveViewer::Report FakeLiveViewer::report(const std::string& session_id) const {
    std::lock_guard lock(mu_);
    const auto it = reports_.find(session_id);
    return it == reports_.end() ? Report{} : it->second;
}

bool FakeLiveViewer::wait(const std::string& session_id,
                          const std::function<bool(const Report&)>& pred,
                          std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate is tested before blocking, so a condition that already holds returns at once;
    // false means it still failed at the limit. An unknown session gets a default Report to test.
    // `pred` runs with mu_ held and must not call report() or wait(), which would lock it again.
    return cv_.wait_for(lock, limit, [&] { return pred(reports_[session_id]); });
}

}  // namespace plenwarth::test

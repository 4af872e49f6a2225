#pragma once
// The cloud's viewer side of a direct live session on a FakeCloud (best
// over plain HTTP, for a browser): a small page that plays the offering
// viewer, and the routes it talks to, backed by a FakeLive.
// - GET  /live-viewer/viewer.html?session=ID  the page (RTCPeerConnection,
//   receive-only video, no ICE servers);
// - POST /live-viewer/{session}/signal  {"kind","payload"}: the viewer's
//   "offer" ({"type","sdp"}) or "ice" ({"candidate",...}), numbered by the
//   FakeLive as the station's poll sees them;
// - GET  /live-viewer/{session}/answer  200 {"sdp"} once the station
//   answered, else 204;
// - POST /live-viewer/{session}/stats  {"decoded","plis","state"}: what the
//   page's decoder and connection report, about every 200 ms.
//
// Thread-safe; wait() blocks (bounded) until the viewer reports change.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_live.hpp"

namespace plenwarth::test {

class FakeLiveViewer {
public:
    struct Report {
        std::uint64_t decoded = 0;
        std::uint64_t plis = 0;
        std::string state;
        std::vector<std::string> candidates;  // the ICE lines the page posted
    };
    FakeLiveViewer(FakeCloud& cloud, FakeLive& live);

    // The page's address for a session.
    std::string page_url(const std::string& session_id) const;
    Report report(const std::string& session_id) const;
    // Waits up to `limit` (real time) until `pred` holds for the session's
    // report; checked after every report the page posts.
    bool wait(const std::string& session_id, const std::function<bool(const Report&)>& pred,
              std::chrono::milliseconds limit);

private:
    std::string base_url_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Report> reports_;  // guarded by mu_
};

}  // namespace plenwarth::test

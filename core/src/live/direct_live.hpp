#pragma once
// The direct-mode live manager: claims the live sessions waiting for this
// station round by round, refuses those it cannot serve with a viewer
// sentence, makes sure each admitted camera's feed runs, registers the
// session and starts its signalling bridge (live/signal_bridge.hpp).
//
// A round: pause (the claim poll period, or the jittered fallback period
// while the signal channel is healthy) or an earlier live-claim wake-up;
// build the machine-API client from the round's cloud section; POST
// {"mode": "live"} to the claim path; admit or refuse each session; reap
// idle feeds. At most kMaxDirectSessions run at once; a session id that is
// still registered is skipped without a post.
//
// Everything it needs of the station comes through DirectLiveEnv, so this
// area reads neither the station state nor the recorder. Runs as one
// coroutine on its own io_context, together with the feeds and bridges it
// starts; HTTP leaves that thread through run_blocking.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "config/cloud_section.hpp"
#include "config/dezizidado_section.hpp"
#include "live/live_feed.hpp"
#include "live/live_types.hpp"
#include "live/signal_bridge.hpp"

namespace plenwarth::live {

inline constexpr std::size_t kMaxDirectSessions = 6;
inline constexpr std::uint32_t kDefaultLiveFps = 15;

// Viewer sentences of refused sessions.
inline constexpr std::string_view kNoCameraText =
    "实况会话缺少相机信息，没能开始，请重新打开实况再试一次。";
inline constexpr std::string_view kViewerLimitText = "这台电脑的实况观看人数已达上限，请稍后再试。";
inline constexpr std::string_view kNotRecordedText =
    "这台相机没有在这台电脑上录像，实况暂时看不了。";
inline constexpr std::string_view kLiveOffText =
    "这台相机的实况功能已被关掉，请先在设备服务里打开实况开关。";

// The station's parts (live/live_types.hpp), the sessions' bridges and the taps.
struct DirectLiveEnv : DirectLiveStation {
    BridgeEnv bridge;
    // The tap port of a camera (live_tap_port unless a test listens itself).
    std::function<std::uint16_t(std::string_view)> tap_port;
};

// The admission of one claimed session, without side effects: the refusal
// sentence, or the camera's frame rate. Exposed for its table of cases.
struct Admission {
    std::optional<std::string> refusal;  // set: post "failed" with it
    bool skip = false;                   // already registered: nothing at all
    std::string camera_id;               // trimmed
    std::uint32_t fps = kDefaultLiveFps;
};
Admission admit_live_session(const cloud::ClaimedLiveSession& session,
                             const std::vector<LocalCameraEntry>& cameras, LiveRegistry& registry);

// The manager's life; never ends by itself. Cancelled through the
// cancellation slot it was spawned with, it ends at its next pause (the
// feeds and sessions it started are not touched).
boost::asio::awaitable<void> run_direct_live(DirectLiveEnv env,
                                             std::shared_ptr<LiveRegistry> registry);

// The end of a manager whose io_context was stopped (its sessions' bridges
// no longer run): closes every running peer and joins them within 3 s in
// all, then tells every feed to stop. Blocking; true when every peer ended.
bool stop_direct_live(LiveRegistry& registry, LivePeers& peers);

}  // namespace plenwarth::live

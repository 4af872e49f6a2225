#include "live/direct_mode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async_wait.hpp"
#include "config/live_debug.hpp"
#include "live/capture_outputs.hpp"
#include "live/direct_live.hpp"
#include "live/peer_diag.hpp"
#include "live/webrtc_peer_link.hpp"

namespace plenwarth::live {

namespace asio = boost::asio;

namespace {

// How sessions get their peer: the WebRTC peer thread, with the waits and
// deadlines of the live knobs as they are at each start.
PeerStarter station_peer_starter() {
    return webrtc_peer_starter([] {
        const auto knobs = live_debug_params();
        PeerSettings s;
        s.offer_wait = std::chrono::seconds{knobs.peer_offer_wait_secs};
        s.connect_deadline = std::chrono::seconds{knobs.peer_connect_deadline_secs};
        s.disconnect_grace = std::chrono::seconds{knobs.peer_disconnect_grace_secs};
        return s;
    });
}

}  // namespace

PeerEndReport peer_end_report(SessionWarning record,
                              std::function<void(std::function<void()>)> post) {
    if (!post) post = [](std::function<void()> job) { detail::post_blocking(std::move(job)); };
    return [record = std::move(record), post](std::string_view session_id,
                                              std::string_view camera_id, std::string_view outcome,
                                              std::shared_ptr<const LivePeerDiag> diag) {
        // Called on the live io thread: the event's file work runs elsewhere.
        post([record, session = std::string(session_id), camera = std::string(camera_id),
              end = std::string(outcome), diag = std::move(diag)] {
            const PeerDiagSink sink = [&](std::string_view step, std::string_view code,
                                          std::string message) {
                record(session, step, code, std::move(message));
            };
            report_peer_diag(sink, session, camera, end,
                             diag ? std::optional<LivePeerDiag>(*diag) : std::nullopt);
        });
    };
}

void run_direct_live_station(DirectLiveStation station, PeerEndReport report_peer_end,
                             std::stop_token stop) {
    DirectLiveEnv env;
    static_cast<DirectLiveStation&>(env) = std::move(station);
    env.bridge.clock = env.clock;
    env.bridge.start_peer = station_peer_starter();
    env.bridge.report_peer_end = std::move(report_peer_end);
    auto peers = std::make_shared<LivePeers>();
    env.bridge.peers = peers;
    env.tap_port = [](std::string_view camera_id) { return live_tap_port(camera_id); };

    // Blocking calls still in flight when the manager stops post their
    // completion to this context afterwards; it is left allocated (stopped)
    // so those land in a queue nobody runs. One per process.
    auto* io = new asio::io_context(1);
    auto registry = std::make_shared<LiveRegistry>();
    auto work = asio::make_work_guard(*io);
    asio::co_spawn(*io, run_direct_live(std::move(env), registry), asio::detached);
    {
        std::stop_callback on_stop(stop, [io] { io->stop(); });
        io->run();
    }
    stop_direct_live(*registry, *peers);
}

}  // namespace plenwarth::live

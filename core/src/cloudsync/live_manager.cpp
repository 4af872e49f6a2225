#include "cloudsync/live_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/async_wait.hpp"
#include "config/live_debug.hpp"
#include "diag/diag_report.hpp"
#include "live/direct_live.hpp"
#include "live/live_tap.hpp"
#include "live/peer_diag.hpp"
#include "live/webrtc_peer_link.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "state/diag_from_state.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {

namespace asio = boost::asio;

live::PeerStarter live_peer_starter() {
    return live::webrtc_peer_starter([] {
        const auto knobs = live_debug_params();
        live::PeerSettings s;
        s.offer_wait = std::chrono::seconds{knobs.peer_offer_wait_secs};
        s.connect_deadline = std::chrono::seconds{knobs.peer_connect_deadline_secs};
        s.disconnect_grace = std::chrono::seconds{knobs.peer_disconnect_grace_secs};
        return s;
    });
}

live::PeerEndReport peer_end_report(std::shared_ptr<HubState> state,
                                    std::function<void(std::function<void()>)> post) {
    if (!post) post = [](std::function<void()> job) { detail::post_blocking(std::move(job)); };
    return [state, post](std::string_view session_id, std::string_view camera_id,
                         std::string_view outcome, std::shared_ptr<const live::LivePeerDiag> diag) {
        // Called on the live io thread: the event's file work runs elsewhere.
        post([state, session = std::string(session_id), camera = std::string(camera_id),
              end = std::string(outcome), diag = std::move(diag)] {
            const live::PeerDiagSink sink = [&](std::string_view step, std::string_view code,
                                                std::string message) {
                auto input = DiagEventInput::warning(step, std::string(code), std::move(message));
                input.session_id = session;
                diag_report::record_from_state(state, std::move(input));
            };
            live::report_peer_diag(sink, session, camera, end,
                                   diag ? std::optional<live::LivePeerDiag>(*diag) : std::nullopt);
        });
    };
}

void run_live_manager(std::shared_ptr<HubState> state, std::stop_token stop) {
    auto handle = state->dezizidado_handle;
    if (!handle || stop.stop_requested()) return;

    live::DirectLiveEnv env;
    env.clock = state->clock;
    env.load_knobs = [state] { ensure_live_debug_loaded(state->config); };
    env.signals_healthy = [state] { return state->wake_healthy.load(); };
    env.read_round = [state, handle] {
        const HubConfig cfg = state->config.snapshot();
        live::LiveRoundConfig r;
        r.cloud = cfg.cloud;
        if (auto row = handle->cloud_hub_row_id(); row && !row->empty()) r.cloud.hub_row_id = row;
        if (auto org = handle->cloud_org_id(); org && !org->empty()) r.cloud.organization_id = *org;
        r.brand = cfg.hub.brand;
        r.cameras = effective_cameras(cfg.dezizidado);
        return r;
    };
    env.live_claim = std::shared_ptr<Notify>(handle, &handle->live_claim);
    env.bridge.clock = state->clock;
    env.bridge.start_peer = live_peer_starter();
    env.bridge.report_peer_end = peer_end_report(state);
    auto peers = std::make_shared<live::LivePeers>();
    env.bridge.peers = peers;
    env.tap_port = [](std::string_view camera_id) { return live::live_tap_port(camera_id); };

    // Blocking calls still in flight when the manager stops post their
    // completion to this context afterwards; it is left allocated (stopped)
    // so those land in a queue nobody runs. One per process.
    auto* io = new asio::io_context(1);
    auto registry = std::make_shared<live::LiveRegistry>();
    auto work = asio::make_work_guard(*io);
    asio::co_spawn(*io, live::run_direct_live(std::move(env), registry), asio::detached);
    {
        std::stop_callback on_stop(stop, [io] { io->stop(); });
        io->run();
    }
    live::stop_direct_live(*registry, *peers);
}

}  // namespace plenwarth

/*
 * Runs the direct live runtime on a thread of its own against a fake cloud and a fake clock, so a
 * test can open viewer sessions and watch how they end. The first claim starts the runtime; each
 * claim queues a session row, wakes the manager and waits for a new peer and a filled camera feed.
 * Peer ends are reported on the runtime's thread and read by the test under a mutex. Shutdown ends
 * sessions and feeds first, then cancels the manager, moving the clock so that paused work can
 * finish.
 */
#include "support/live/live_session_rig.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "config/live_debug.hpp"
#include "fakecloud/fake_machine_api.hpp"
#include "live/peer_diag.hpp"
#include "live/webrtc_peer_link.hpp"
#include "support/core/loop_test_util.hpp"

namespace plenwarth::test {

using namespace std::chrono_literals;

namespace {
// Used both for the cloud's credentials and for the section given to each round, so the two agree.
constexpr const char* kKey = "live-anon-key";
constexpr const char* kRow = "hub-row-1";
}  // namespace

LiveSessionRig::LiveSessionRig(FakeCloud::Options cloud_options)
    : ca_env("SSL_CERT_FILE", FakeCloud::ca_file().string()), cloud(cloud_options), live(cloud) {
    cloud.set_credentials({.key = kKey, .hub_row_id = kRow});
    init_live_debug_params(LiveDebugParams{});
}

LiveSessionRig::~LiveSessionRig() {
    if (started_) {
        // After stop_runtime the thread is gone but its unfinished work is still queued. A stopped
        // io_context returns from run at once until it is restarted, so both steps are needed
        // before the orderly shutdown below.
        if (!thread_.joinable()) {
            io_.restart();
            run_thread();
        }
        for (const auto& id : sessions_) live.set_session_status(id, "ended");
        {
            std::lock_guard lock(registry->mutex);
            for (auto& [c, slot] : registry->feeds) slot.stop->store(true);
        }
        // Quiet means no registered session, no peer and at most one pending wait on the clock,
        // which leaves room for the manager's own pause.
        const bool quiet = test::advance_until(
            *clock, kPoll,
            [&] { return registered() == 0 && peers->size() == 0 && clock->pending_waits() <= 1; },
            200, 100ms);
        EXPECT_TRUE(quiet);
        // Posted rather than emitted here, because a cancellation signal is not thread-safe and
        // the coroutine runs on the other thread.
        boost::asio::post(io_, [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
        // A feed that was reading when told to stop sees it after its next
        // pause; the clock moves until the runtime has run out of work.
        if (!quiet || !test::advance_until(
                          *clock, kPoll, [&] { return ran_out_.load(); }, 100, 50ms))
            io_.stop();
        thread_.join();
    }
    init_live_debug_params(LiveDebugParams{});
}

void LiveSessionRig::start() {
    live::DirectLiveEnv env;
    env.clock = clock;
    env.signals_healthy = [] { return false; };
    env.read_round = [this] {
        live::LiveRoundConfig r;
        r.cloud = cloud.section({.key = kKey, .hub_row_id = kRow, .api_base = true});
        LocalCameraEntry cam;
        cam.local_key = "cloud:cam1";
        cam.camera_id = "cam1";
        cam.live_enabled = true;
        cam.fps = 15;
        r.cameras = {cam};
        return r;
    };
    // The same object that claim notifies, so a queued session is taken up without moving the
    // clock.
    env.live_claim = wake_;
    env.bridge.clock = clock;
    env.bridge.start_peer = live::webrtc_peer_starter([] {
        live::PeerSettings s;
        s.local_ip_probe_address = "127.0.0.1";
        s.offer_wait = 60s;  // a browser takes a while to start beside a busy build
        s.connect_deadline = 30s;
        s.resolver = [](std::string_view, std::uint16_t) { return std::optional<std::string>(); };
        return s;
    });
    env.bridge.report_peer_end = [this](std::string_view session_id, std::string_view camera_id,
                                        std::string_view outcome,
                                        std::shared_ptr<const live::LivePeerDiag> diag) {
        std::lock_guard lock(mu_);
        outcomes_.emplace_back(outcome);
        // The sink adds to diag_events_ without locking, since mu_ is already held here; locking
        // it again would deadlock.
        const live::PeerDiagSink sink = [this](std::string_view step, std::string_view code,
                                               std::string message) {
            diag_events_.push_back(std::string(step) + " " + std::string(code) + " " + message);
        };
        live::report_peer_diag(sink, session_id, camera_id, outcome,
                               diag ? std::optional<live::LivePeerDiag>(*diag) : std::nullopt);
    };
    env.bridge.peers = peers;
    env.tap_port = [port = tap.port()](std::string_view) { return port; };
    // Spawned before the thread starts: run returns at once when the io_context has no work.
    boost::asio::co_spawn(
        io_, live::run_direct_live(env, registry),
        boost::asio::bind_cancellation_slot(cancel_.slot(), boost::asio::detached));
    run_thread();
    started_ = true;
}

void LiveSessionRig::run_thread() {
    // Cleared before the thread exists. After a stop and restart it would still be true from the
    // first run, and the destructor would take the runtime for finished.
    ran_out_ = false;
    thread_ = std::thread([this] {
        io_.run();
        ran_out_ = true;
    });
}

bool LiveSessionRig::claim(const std::string& session_id) {
    live.queue({{"session_id", session_id}, {"camera_id", "cam1"}, {"expires_at", "x"}});
    // Remembered so that the destructor can mark the session ended in the cloud.
    sessions_.push_back(session_id);
    if (!started_) {
        start();
        if (!test::parked(*clock, 1)) return false;  // the manager's first pause
    }
    // Counted before the wake-up, so the peer it brings is seen as an increase.
    const auto before = peers->size();
    wake_->notify();
    return test::eventually([&] { return peers->size() > before; }, 20s) &&
           test::eventually(
               [&] {
                   // The runtime changes the feeds from its own thread, so each poll takes the
                   // lock and lets it go again. The claim succeeds once the ring's next sequence
                   // number has reached the tap stream's frame count. The waits here and for the
                   // peer are 20 s of real time each.
                   std::lock_guard lock(registry->mutex);
                   const auto it = registry->feeds.find("cam1");
                   return it != registry->feeds.end() &&
                          it->second.ring->next_seq() >= std::uint64_t{kTapStreamFrames};
               },
               20s);
}

bool LiveSessionRig::advance_until(const std::function<bool()>& pred, int max_steps,
                                   std::chrono::milliseconds grace) {
    return test::advance_until(*clock, kPoll, pred, max_steps, grace);
}

// Halts the runtime where it stands, without ending sessions or cancelling the manager. started_
// stays true, so the destructor still runs the full shutdown.
void LiveSessionRig::stop_runtime() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

std::size_t LiveSessionRig::registered() const {
    std::lock_guard lock(registry->mutex);
    return registry->sessions.size();
}

std::vector<std::string> LiveSessionRig::outcomes() const {
    std::lock_guard lock(mu_);
    return outcomes_;
}

std::vector<std::string> LiveSessionRig::diag_events() const {
    std::lock_guard lock(mu_);
    return diag_events_;
}

}  // namespace plenwarth::test

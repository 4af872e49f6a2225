#pragma once
// A whole direct live session for end-to-end tests: the fake cloud with its
// live model, a loopback tap serving an ffmpeg TS for camera "cam1" (15 fps),
// and the live manager on a runtime of its own with the real WebRTC peer
// (host candidates on 127.0.0.1 only). The station's clock is manual; the
// peer and the viewer run in real time.
//
//   test::LiveSessionRig rig;
//   rig.claim("s1");              // queued, claimed, peer started
//   ... a viewer offers through rig.live, the answer comes back there ...
//
// The destructor ends everything in order: the cloud ends the sessions, the
// feeds stop, the manager is cancelled and its runtime runs out of work.
#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_live.hpp"
#include "live/direct_live.hpp"
#include "support/core/temp_dir.hpp"
#include "support/live/live_tap_server.hpp"

namespace plenwarth::test {

class LiveSessionRig {
public:
    // The bridge's poll period (signal_poll_interval_ms).
    static constexpr std::chrono::milliseconds kPoll{500};

    explicit LiveSessionRig(FakeCloud::Options cloud_options = {});
    ~LiveSessionRig();
    LiveSessionRig(const LiveSessionRig&) = delete;
    LiveSessionRig& operator=(const LiveSessionRig&) = delete;

    // Queues the session for "cam1", lets one claim round run and waits for
    // its peer and the camera's first units; false when that did not happen.
    bool claim(const std::string& session_id);
    // Moves the station's clock a poll period at a time, giving the loops and
    // the peer `grace` of real time after each, until `pred` holds.
    bool advance_until(const std::function<bool()>& pred, int max_steps,
                       std::chrono::milliseconds grace);
    // Stops the manager's runtime the way the station does (its bridges no
    // longer run); the destructor restarts it for the orderly end.
    void stop_runtime();

    std::size_t registered() const;
    // The peers' ends ("closed", "failed") and the diagnostic events they
    // left ("step code message"), in order.
    std::vector<std::string> outcomes() const;
    std::vector<std::string> diag_events() const;

    ScopedEnv ca_env;  // the fake cloud's CA, before the cloud
    FakeCloud cloud;
    FakeLive live;
    FakeTap tap;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<live::LiveRegistry> registry = std::make_shared<live::LiveRegistry>();
    std::shared_ptr<live::LivePeers> peers = std::make_shared<live::LivePeers>();

private:
    void start();
    void run_thread();

    std::shared_ptr<Notify> wake_ = std::make_shared<Notify>();
    boost::asio::io_context io_;
    boost::asio::cancellation_signal cancel_;
    std::thread thread_;
    std::atomic<bool> ran_out_{false};  // the runtime's run() returned
    bool started_ = false;
    std::vector<std::string> sessions_;
    mutable std::mutex mu_;
    std::vector<std::string> outcomes_;     // guarded by mu_
    std::vector<std::string> diag_events_;  // guarded by mu_
};

}  // namespace plenwarth::test

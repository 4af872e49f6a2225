#pragma once
// The direct-mode live side of the machine API on a FakeCloud, as a small
// model of the back end:
// - POST "/api/wms/dezi-zidado/sessions/claim" {"mode": "live"} answers
//   {"ok": true, "sessions": [queued sessions]}; a queued session is handed
//   out once, or again on every claim while redelivery is on (as the back
//   end does until the station reports on it); a scripted reply comes first.
//   Other modes answer an empty list. Refused (401) without the credentials.
// - GET ".../sessions/live/signal?sessionId=&after=" answers the signals of
//   the session numbered above `after` and, once set, its "session_status".
// - POST ".../sessions/live/signal" kind "answer" records the SDP; any other
//   kind is a viewer's signal ("offer", "ice") and is numbered and stored.
// - POST ".../sessions/live/status" bodies are recorded per session.
// The signal and status routes are the machine API's (FakeMachineApi): its
// credentials, request log, scripts and faults apply. Install one FakeLive
// per FakeCloud (it takes the claim route and those responders).
//
// Thread-safe; wait() lets a test block (bounded) until the model changes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeLive {
public:
    explicit FakeLive(FakeCloud& cloud);

    // Queues a claimed session ({"session_id", "camera_id", "expires_at", ...}).
    void queue(nlohmann::json session);
    void set_redeliver(bool on);
    // The next live claim answers `reply` instead.
    void script_claim(FakeResponse reply);
    std::size_t claims() const;

    // A viewer's signal; its number is the session's next (from 1).
    std::uint64_t add_signal(const std::string& session_id, std::string kind,
                             nlohmann::json payload);
    void set_session_status(const std::string& session_id, std::string status);

    std::vector<std::string> answers(const std::string& session_id) const;
    std::vector<nlohmann::json> statuses(const std::string& session_id) const;
    // The "after" values of the session's polls, in order.
    std::vector<std::string> poll_afters(const std::string& session_id) const;

    // Waits up to `limit` (real time) until `pred` holds; `pred` is checked
    // after every request the model serves. Do not call the model from it.
    bool wait(const std::function<bool()>& pred,
              std::chrono::milliseconds limit = std::chrono::seconds{20});

private:
    struct Signal {
        std::uint64_t seq;
        std::string kind;
        nlohmann::json payload;
    };
    struct Session {
        std::vector<Signal> signals;
        std::optional<std::string> status;
        std::vector<std::string> answers;
        std::vector<nlohmann::json> statuses;
        std::vector<std::string> afters;
    };
    void changed();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> queue_;  // guarded by mu_, as everything below
    bool redeliver_ = false;
    std::vector<FakeResponse> claim_scripts_;
    std::size_t claims_ = 0;
    std::map<std::string, Session> sessions_;
    std::uint64_t version_ = 0;
};

}  // namespace plenwarth::test

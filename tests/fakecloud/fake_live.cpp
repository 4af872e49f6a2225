/*
 * Models live sessions as a back end sees them: sessions queue for a claim, then signals, answers
 * and status reports gather under a session id. The claim has its own route on the cloud, while
 * signal and status requests arrive through responders set on the machine API. Handlers and test
 * calls share the state under mu_, and changed() raises the version that wait() watches. changed()
 * locks mu_ itself, so callers must release it first, hence the inner scopes.
 */
#include "fakecloud/fake_live.hpp"

#include "fakecloud/fake_machine_api.hpp"

namespace plenwarth::test {
using json = nlohmann::json;

namespace {
constexpr const char* kClaim = "/api/wms/dezi-zidado/sessions/claim";
constexpr const char* kSignal = "/api/wms/dezi-zidado/sessions/live/signal";
constexpr const char* kStatus = "/api/wms/dezi-zidado/sessions/live/status";
// The signal and status routes are the machine API's.
[[maybe_unused]] const bool kMachinePaths =
    FakeMachineApi::register_paths({{"POST", kStatus}, {"POST", kSignal}, {"GET", kSignal}});

// Gives an empty string for a missing or non-text member, so a request without a usable sessionId
// is filed under "" instead of throwing.
std::string text_of(const json& body, const char* key) {
    if (body.is_object() && body.contains(key) && body[key].is_string())
        return body[key].get<std::string>();
    return {};
}
}  // namespace

FakeLive::FakeLive(FakeCloud& cloud) {
    cloud.route("POST", kClaim, [this](const FakeRequest& req, const RouteParams&) {
        if (auto refused = FakeCloud::machine_refusal(req, {"x-hub-id"})) return *refused;
        FakeResponse reply;
        {
            std::lock_guard lock(mu_);
            ++claims_;
            // A script is used up by the next accepted claim whatever its mode, and the queue
            // stays as it was.
            if (!claim_scripts_.empty()) {
                reply = std::move(claim_scripts_.front());
                claim_scripts_.erase(claim_scripts_.begin());
            } else {
                json sessions = json::array();
                if (text_of(req.json(), "mode") == "live") {
                    for (const auto& s : queue_) sessions.push_back(s);
                    if (!redeliver_) queue_.clear();
                }
                reply = FakeResponse::json(200, json{{"ok", true}, {"sessions", sessions}});
            }
        }
        changed();
        return reply;
    });
    auto& api = cloud.machine_api();
    api.set_responder(kSignal, [this](const FakeRequest& req) {
        FakeResponse reply = FakeMachineApi::receipt();
        {
            std::lock_guard lock(mu_);
            if (req.method == "GET") {
                const auto id = req.query.contains("sessionId") ? req.query.at("sessionId") : "";
                const auto after_text = req.query.contains("after") ? req.query.at("after") : "0";
                // operator[] creates the session on its first poll, so polls for an id that no
                // test set up are recorded too.
                auto& s = sessions_[id];
                s.afters.push_back(after_text);
                std::uint64_t after = 0;
                // Text that stoull cannot convert leaves after at 0, which returns the signals
                // from the first one.
                try {
                    after = std::stoull(after_text);
                } catch (...) {
                }
                json signals = json::array();
                for (const auto& sig : s.signals) {
                    // Strictly greater: with signals 1 to 3, after=1 returns 2 and 3.
                    if (sig.seq > after)
                        signals.push_back(
                            {{"seq", sig.seq}, {"kind", sig.kind}, {"payload", sig.payload}});
                }
                json extra = {{"signals", signals}};
                if (s.status) extra["session_status"] = *s.status;
                reply = FakeMachineApi::receipt(extra);
            } else {
                const json body = req.json();
                auto& s = sessions_[text_of(body, "sessionId")];
                const auto kind = text_of(body, "kind");
                json payload =
                    body.is_object() && body.contains("payload") ? body["payload"] : json();
                if (kind == "answer") {
                    s.answers.push_back(text_of(payload, "sdp"));
                } else {
                    // The size plus one gives numbers without gaps, because signals are never
                    // erased; add_signal() counts the same way.
                    s.signals.push_back({s.signals.size() + 1, kind, payload});
                }
            }
        }
        changed();
        return reply;
    });
    api.set_responder(kStatus, [this](const FakeRequest& req) {
        {
            std::lock_guard lock(mu_);
            const json body = req.json();
            // The body is just recorded: it neither changes session_status nor stops redelivery.
            sessions_[text_of(body, "sessionId")].statuses.push_back(body);
        }
        changed();
        return FakeMachineApi::receipt();
    });
}

// The version must change under mu_; otherwise wait() could compare it and fall asleep just after
// the notification.
void FakeLive::changed() {
    {
        std::lock_guard lock(mu_);
        ++version_;
    }
    cv_.notify_all();
}

void FakeLive::queue(json session) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(session));
    }
    changed();
}

void FakeLive::set_redeliver(bool on) {
    std::lock_guard lock(mu_);
    redeliver_ = on;
}

void FakeLive::script_claim(FakeResponse reply) {
    std::lock_guard lock(mu_);
    claim_scripts_.push_back(std::move(reply));
}

std::size_t FakeLive::claims() const {
    std::lock_guard lock(mu_);
    return claims_;
}

std::uint64_t FakeLive::add_signal(const std::string& session_id, std::string kind, json payload) {
    std::uint64_t seq = 0;
    {
        std::lock_guard lock(mu_);
        auto& s = sessions_[session_id];
        seq = s.signals.size() + 1;
        s.signals.push_back({seq, std::move(kind), std::move(payload)});
    }
    changed();
    return seq;
}

void FakeLive::set_session_status(const std::string& session_id, std::string status) {
    {
        std::lock_guard lock(mu_);
        sessions_[session_id].status = std::move(status);
    }
    changed();
}

// Uses find() because operator[] would create an unknown session; such an id gives an empty list.
std::vector<std::string> FakeLive::answers(const std::string& session_id) const {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? std::vector<std::string>{} : it->second.answers;
}

std::vector<json> FakeLive::statuses(const std::string& session_id) const {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? std::vector<json>{} : it->second.statuses;
}

std::vector<std::string> FakeLive::poll_afters(const std::string& session_id) const {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? std::vector<std::string>{} : it->second.afters;
}

// pred runs with mu_ released, so an accessor that locks it does not deadlock. A pred that raised
// the version, for example through queue(), would keep the loop from sleeping for as long as it
// returned false.
bool FakeLive::wait(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    while (true) {
        // Read before pred runs: a change that arrives during the check makes the versions differ,
        // and the loop checks again instead of sleeping through it.
        const auto seen = version_;
        lock.unlock();
        if (pred()) return true;
        lock.lock();
        if (version_ != seen) continue;
        // A timeout ends the loop only if nothing has changed since the last check; pred then gets
        // one final test.
        if (cv_.wait_until(lock, end) == std::cv_status::timeout && version_ == seen) {
            lock.unlock();
            return pred();
        }
    }
}

}  // namespace plenwarth::test

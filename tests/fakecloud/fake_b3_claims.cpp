/*
 * Answers session claims from what a test has prepared, keeping a separate queue and script per
 * mode. A test calls queue or script first, the code under test then posts its claim, and
 * claimed_modes shows what arrived. The route's handler captures this object, so it must outlive
 * the requests the cloud serves.
 */
#include "fakecloud/fake_b3_claims.hpp"

#include "fakecloud/fake_machine_api.hpp"

namespace plenwarth::test {

namespace {
// The session status reports are the machine API's.
[[maybe_unused]] const bool kMachinePaths =
    FakeMachineApi::register_paths({{"POST", "/api/wms/dezi-zidado/sessions/status"}});
}  // namespace
using json = nlohmann::json;

FakeB3Claims::FakeB3Claims(FakeCloud& cloud) {
    cloud.route("POST", "/api/wms/dezi-zidado/sessions/claim",
                [this](const FakeRequest& req, const RouteParams&) {
                    // Refused claims return before the lock and are not recorded in modes_.
                    if (auto refused = FakeCloud::machine_refusal(req, {"x-hub-id"}))
                        return *refused;
                    const json body = req.json();
                    std::string mode;
                    if (body.is_object() && body.contains("mode") && body["mode"].is_string())
                        mode = body["mode"].get<std::string>();
                    std::lock_guard lock(mu_);
                    modes_.push_back(mode);
                    // Scripted replies go first, one per claim in the order added, and leave the
                    // queue untouched: with one reply scripted and two sessions queued, the first
                    // claim gets the reply, the second both sessions, the third an empty list.
                    if (auto& s = scripts_[mode]; !s.empty()) {
                        FakeResponse r = std::move(s.front());
                        s.erase(s.begin());
                        return r;
                    }
                    json sessions = json::array();
                    for (auto& one : queues_[mode]) sessions.push_back(std::move(one));
                    queues_[mode].clear();
                    return FakeResponse::json(200, json{{"ok", true}, {"sessions", sessions}});
                });
}

void FakeB3Claims::queue(const std::string& mode, json session) {
    std::lock_guard lock(mu_);
    queues_[mode].push_back(std::move(session));
}

void FakeB3Claims::script(const std::string& mode, FakeResponse reply) {
    std::lock_guard lock(mu_);
    scripts_[mode].push_back(std::move(reply));
}

std::vector<std::string> FakeB3Claims::claimed_modes() const {
    std::lock_guard lock(mu_);
    return modes_;
}

}  // namespace plenwarth::test

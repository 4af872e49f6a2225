#pragma once
// The machine API's remote-session claim on a FakeCloud:
// POST "/api/wms/dezi-zidado/sessions/claim" {"mode": m} answers
// {"ok": true, "sessions": [every session queued for m]} (then empty), or the
// next reply scripted for m. Refused (401/400) without the bearer
// credential and "x-hub-id". The session status reports are the machine
// API's (FakeMachineApi: bodies recorded, replies scripted).
//
// Thread-safe.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeB3Claims {
public:
    // Installs the route on `cloud`.
    explicit FakeB3Claims(FakeCloud& cloud);

    // Queues a session for the next claim of `mode`.
    void queue(const std::string& mode, nlohmann::json session);
    // The next claim of `mode` answers `reply` instead.
    void script(const std::string& mode, FakeResponse reply);
    // The modes of the claims received, in order.
    std::vector<std::string> claimed_modes() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::vector<nlohmann::json>> queues_;  // guarded by mu_
    std::map<std::string, std::vector<FakeResponse>> scripts_;   // guarded by mu_
    std::vector<std::string> modes_;                             // guarded by mu_
};

}  // namespace plenwarth::test

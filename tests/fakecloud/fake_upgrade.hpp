#pragma once
// The machine API's remote upgrade routes on a FakeCloud: the command list of
// a row and the receipts it takes, with scripted answers and the bodies kept.
//
// Both routes ("/api/plenwarths/{row}/…", bearer = `token`) require the
// "x-hub-id" and "x-hub-row-id" headers to name the row and
// "x-hub-device-proof" to be `device_proof` (401, 400, 403 otherwise).
// "upgrade-commands" answers the row's scripted reply, by default
// {"commands": []}; "upgrade-receipt" records the receipt and answers the
// next scripted reply, by default 200 {"ok": true}. "GET /fake-upgrade/hub/
// latest.json" serves the hub release manifest set by set_hub_manifest()
// (404 until then); the station reads it when its hand-over names
// hub_manifest_url().
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bindings/bindings.hpp"
#include "config/config.hpp"
#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeUpgrade {
public:
    static constexpr const char* kCommandsRoute = "GET /api/plenwarths/{row}/upgrade-commands";
    static constexpr const char* kReceiptRoute = "POST /api/plenwarths/{row}/upgrade-receipt";
    static constexpr const char* kHubManifestRoute = "GET /fake-upgrade/hub/latest.json";

    // One receipt as received: the row the path named (decoded) and the body.
    struct Receipt {
        std::string row;
        nlohmann::json body;
    };

    // Accepts `c.key` as the bearer and `c.device_proof` in the hub headers.
    FakeUpgrade(FakeCloud& cloud, const FakeCredentials& c);

    void set_commands(const std::string& row, FakeResponse reply);
    // The hub release manifest and its address on the fake.
    void set_hub_manifest(FakeResponse reply);
    std::string hub_manifest_url() const { return hub_manifest_url_; }
    // How often the hub manifest was asked for.
    std::size_t hub_manifest_requests() const;
    // Replies for the next receipts, in order (then the default).
    void script_receipt(FakeResponse reply);
    // Receipts answered 2xx, in order (scripted refusals are not kept).
    std::vector<Receipt> receipts() const;
    // Every receipt request that passed the header checks, refused ones included.
    std::vector<FakeRequest> receipt_requests() const;
    // Rows whose command list was asked for, in order.
    std::vector<std::string> command_rows() const;

private:
    FakeResponse refusal(const FakeRequest& r, const std::string& row) const;

    std::string token_;
    std::string hub_manifest_url_;
    std::optional<FakeResponse> hub_manifest_;  // guarded by mu_
    std::size_t hub_manifest_requests_ = 0;     // guarded by mu_
    std::string proof_;
    mutable std::mutex mu_;
    std::map<std::string, FakeResponse> commands_;
    std::deque<FakeResponse> receipt_script_;
    std::vector<Receipt> receipts_;
    std::vector<FakeRequest> receipt_requests_;
    std::vector<std::string> command_rows_;
};

// A station configuration whose cloud section reaches `cloud` with the data
// service key "anon-key" (the machine channel's bearer).
HubConfig upgrade_station_config(const FakeCloud& cloud);
// An active roster binding of `row` whose machine channel reaches `cloud`
// with the device proof `proof`.
BindingEntry upgrade_binding(const FakeCloud& cloud, const std::string& row,
                             const std::string& proof);

}  // namespace plenwarth::test

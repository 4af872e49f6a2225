/*
 * Answers the upgrade routes of a FakeCloud from replies a test sets beforehand, and keeps what
 * arrived for the test to read back. The constructor registers the handlers; a command or receipt
 * request passes refusal() first, and only then is recorded and answered. The handlers and the
 * test's setters and getters share their state under mu_. The handlers hold this object's address,
 * so it must stay in place and alive while the cloud can still call them.
 */
#include "fakecloud/fake_upgrade.hpp"

#include "fakecloud/fake_machine_api.hpp"

namespace plenwarth::test {

using nlohmann::json;

FakeUpgrade::FakeUpgrade(FakeCloud& cloud, const FakeCredentials& c)
    : token_(c.key),
      hub_manifest_url_(cloud.base_url() + "/fake-upgrade/hub/latest.json"),
      proof_(c.device_proof) {
    cloud.route("GET", "/fake-upgrade/hub/latest.json",
                [this](const FakeRequest&, const RouteParams&) {
                    std::lock_guard lock(mu_);
                    ++hub_manifest_requests_;
                    return hub_manifest_ ? *hub_manifest_
                                         : FakeResponse{404, "not found", "text/plain", {}};
                });
    cloud.route("GET", "/api/plenwarths/{row}/upgrade-commands",
                [this](const FakeRequest& r, const RouteParams& p) {
                    const std::string row = p.at("row");
                    // Checked before mu_ is taken: refusal() reads only token_ and proof_, which
                    // don't change after construction. A refused request leaves no trace in
                    // command_rows_.
                    if (auto bad = refusal(r, row); bad.status != 200) return bad;
                    std::lock_guard lock(mu_);
                    command_rows_.push_back(row);
                    // The stored reply is copied, not used up, so each poll of the row gets the
                    // same list until set_commands() replaces it.
                    auto it = commands_.find(row);
                    return it != commands_.end()
                               ? it->second
                               : FakeResponse::json(200, {{"commands", json::array()}});
                });
    cloud.route("POST", "/api/plenwarths/{row}/upgrade-receipt",
                [this](const FakeRequest& r, const RouteParams& p) {
                    const std::string row = p.at("row");
                    if (auto bad = refusal(r, row); bad.status != 200) return bad;
                    std::lock_guard lock(mu_);
                    receipt_requests_.push_back(r);
                    FakeResponse reply = FakeResponse::json(200, {{"ok", true}});
                    // Unlike command replies, a scripted receipt reply serves one request and is
                    // then dropped.
                    if (!receipt_script_.empty()) {
                        reply = receipt_script_.front();
                        receipt_script_.pop_front();
                    }
                    // With a scripted 500 followed by the default, two posts of the same receipt
                    // leave two entries in receipt_requests_ but one in receipts_.
                    if (reply.status >= 200 && reply.status <= 299)
                        receipts_.push_back({row, r.json()});
                    return reply;
                });
}

FakeResponse FakeUpgrade::refusal(const FakeRequest& r, const std::string& row) const {
    return machine_row_refusal(r, row, token_, proof_);
}

void FakeUpgrade::set_commands(const std::string& row, FakeResponse reply) {
    std::lock_guard lock(mu_);
    commands_[row] = std::move(reply);
}

void FakeUpgrade::set_hub_manifest(FakeResponse reply) {
    std::lock_guard lock(mu_);
    hub_manifest_ = std::move(reply);
}

std::size_t FakeUpgrade::hub_manifest_requests() const {
    std::lock_guard lock(mu_);
    return hub_manifest_requests_;
}

void FakeUpgrade::script_receipt(FakeResponse reply) {
    std::lock_guard lock(mu_);
    receipt_script_.push_back(std::move(reply));
}

std::vector<FakeUpgrade::Receipt> FakeUpgrade::receipts() const {
    // The caller gets a copy made under the lock, so it can walk the list while handlers add more.
    std::lock_guard lock(mu_);
    return receipts_;
}

std::vector<FakeRequest> FakeUpgrade::receipt_requests() const {
    std::lock_guard lock(mu_);
    return receipt_requests_;
}

std::vector<std::string> FakeUpgrade::command_rows() const {
    std::lock_guard lock(mu_);
    return command_rows_;
}

HubConfig upgrade_station_config(const FakeCloud& cloud) {
    HubConfig cfg;
    cfg.hub.hub_id = "hub-local-1";
    cfg.cloud = cloud.section({.enabled = true});
    return cfg;
}

BindingEntry upgrade_binding(const FakeCloud& cloud, const std::string& row,
                             const std::string& proof) {
    BindingEntry e;
    e.local_key = row;
    e.hub_row_id = row;
    e.origin = "https://site-" + row;
    e.brand = "trevolan";
    e.org_id = "org-" + row;
    e.device_token_hash = proof;
    e.api_base = cloud.base_url();
    e.state = BindingState::Active;
    return e;
}

}  // namespace plenwarth::test

#pragma once
// The machine API's binding routes on a FakeCloud (cloud.bindings()), as a
// small model of the back end's rows:
// - "GET /api/plenwarths/roster" answers the rows (all, or those of
//   "row_ids=a,b"), "snapshot_at" (set_snapshot_at, else the cloud's clock)
//   and the keys of set_roster_extra; 401 when a row has a device token and
//   the bearer is none of them;
// - "POST /api/plenwarths/claim" answers the deliveries added since the last
//   claim; "POST /api/plenwarths/enroll" keeps the body;
// - "POST /api/plenwarths/{id}/{action}": activate, unbind, detach-ack and
//   revoke-ack on one row (404 for another row or action);
// - "PATCH /api/wms/plenwarths/{id}" sets the row's display name.
// The routes of one binding take its device token as bearer, "x-hub-row-id"
// naming it and, when the row has one, its device proof (400/403 otherwise);
// every route but claim and enrol refuses a request without a bearer and the
// hub headers (FakeCloud::machine_refusal).
// A test desk's service adopts the bindings paired through it
// (adopt_unknown_rows): an activation of a row it does not know adds the row,
// its bearer and device proof then that row's own.
//
// Thread-safe.
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeBindings {
public:
    struct Row {
        std::string state = "pending";  // active, pending, revoked, suspended
        std::optional<std::string> organization_id;
        nlohmann::json display_name;  // null: none
        std::string device_token;     // accepted bearer token for this row's requests
        std::string device_proof;     // when set, "x-hub-device-proof" must carry it
    };

    // Installs the routes on `cloud` (FakeCloud does, for its bindings()).
    explicit FakeBindings(FakeCloud& cloud);

    void put_row(const std::string& row_id, Row row);
    std::optional<Row> row(const std::string& row_id) const;
    // Appended to the next claim answer (then delivered once).
    void add_delivery(nlohmann::json delivery);
    // When set, roster answers carry this instead of the current time.
    void set_snapshot_at(std::optional<std::string> text);
    // Extra keys merged into every roster answer's root (e.g. "config").
    void set_roster_extra(nlohmann::json extra);
    // Bodies of enrolments received, in order.
    std::vector<nlohmann::json> enrollments() const;
    // When on, "activate" of an unknown row adds it (active, with no
    // organization, the request's bearer as its device token and its
    // "x-hub-device-proof" as its proof) instead of answering 404: a page
    // pairs a station through the service with row ids of its own choosing.
    // `adopted` is told each row id adopted, under this fake's lock (it must
    // not call back into it).
    void adopt_unknown_rows(bool on, std::function<void(const std::string&)> adopted = nullptr);

private:
    Row* find_row(const std::string& id);
    FakeResponse roster(const FakeRequest& r);
    FakeResponse action(const FakeRequest& r, const std::string& id, const std::string& action);
    FakeResponse rename(const FakeRequest& r, const std::string& id);

    FakeCloud& cloud_;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, Row>> rows_;  // guarded by mu_, as everything below
    std::vector<nlohmann::json> deliveries_;
    std::vector<nlohmann::json> enrollments_;
    std::optional<std::string> snapshot_at_;
    nlohmann::json roster_extra_ = nlohmann::json::object();
    bool adopt_ = false;
    std::function<void(const std::string&)> adopted_;
};

}  // namespace plenwarth::test

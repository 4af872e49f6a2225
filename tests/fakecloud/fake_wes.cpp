/*
 * Answers the device-event route and seeds the job and pause tables of a FakeCloud that the caller
 * owns. Construction does all the wiring: it registers the handler, declares each table's columns
 * and puts empty tables in place. The handler captures this object, which must therefore outlive
 * any request to the route. Scripted replies and recorded requests are shared between handler and
 * test under one mutex, while the rows live in the cloud.
 */
#include "fakecloud/fake_wes.hpp"

namespace plenwarth::test {

using nlohmann::json;

FakeWes::FakeWes(FakeCloud& cloud) : cloud_(cloud) {
    cloud_.route("POST", "/api/wms/wes/hub-device-events",
                 [this](const FakeRequest& r, const RouteParams&) {
                     std::lock_guard lock(mu_);
                     requests_.push_back(r);
                     // The request is already recorded at this point, so a refused one shows in
                     // ingest_requests() too, but it uses up no scripted reply.
                     if (auto refused = FakeCloud::machine_refusal(r, {"x-hub-id"}))
                         return *refused;
                     if (!script_.empty()) {
                         FakeResponse next = script_.front();
                         script_.erase(script_.begin());
                         return next;
                     }
                     return receipt({{"ok", true}});
                 });
    // The service's columns: a query or write naming another is refused.
    cloud_.set_table_schema(
        kJobs, {"id", "device_id", "organization_id", "warehouse_id", "status", "instruction",
                "not_before", "priority", "created_at", "attempts", "claimed_by", "hub_id",
                "claimed_at", "updated_at"});
    cloud_.set_table_schema(kPauses, {"organization_id", "warehouse_id", "paused"});
    cloud_.put_table(kJobs, json::array());
    cloud_.put_table(kPauses, json::array());
}

void FakeWes::script_ingest(std::vector<FakeResponse> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) script_.push_back(std::move(r));
}

FakeResponse FakeWes::receipt(const json& result) {
    return FakeResponse::json(200, {{"data", {{"results", json::array({result})}}}});
}

std::vector<FakeRequest> FakeWes::ingest_requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<json> FakeWes::ingested() const {
    // Works on the copy that ingest_requests() takes, so mu_ is not held while the bodies are
    // parsed.
    std::vector<json> out;
    for (const auto& r : ingest_requests()) out.push_back(r.json());
    return out;
}

void FakeWes::put_jobs(json rows) { cloud_.put_table(kJobs, std::move(rows)); }
json FakeWes::jobs() const { return cloud_.table(kJobs); }
void FakeWes::put_pauses(json rows) { cloud_.put_table(kPauses, std::move(rows)); }

json FakeWes::job(std::string id, std::string device, std::string org, json extra) {
    json row = {{"id", std::move(id)},
                {"device_id", std::move(device)},
                {"organization_id", std::move(org)},
                {"status", "queued"},
                {"instruction", "move"},
                {"not_before", nullptr},
                {"priority", 0},
                {"created_at", "2026-01-01T00:00:00.000Z"},
                {"attempts", 0}};
    // Keys in extra win over the defaults, one level deep: {"status": "claimed"} replaces
    // "queued", and {"hub_id": "h1"} adds a column the base row lacks.
    for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
    return row;
}

}  // namespace plenwarth::test

/*
 * Serves the check-plan table through the cloud's table REST and lets a test seed and inspect it.
 * The rows live in the FakeCloud, not here, so a station's PATCH shows in the next plans() or
 * plan() call. The plan table gets a schema and its own literal routes; the camera table is only
 * filled.
 */
#include "fakecloud/fake_check_plans.hpp"

#include <utility>

namespace plenwarth::test {

using nlohmann::json;

FakeCheckPlans::FakeCheckPlans(FakeCloud& cloud) : cloud_(cloud) {
    cloud_.set_table_schema(
        kPlans, {"id", "window_id", "organization_id", "station_id", "shipment_id", "check_kind",
                 "trigger_point", "expected", "created_at", "status", "claimed_by",
                 "result_event_id", "updated_at"});
    cloud_.put_table(kPlans, json::array());
    // The routes capture this object and are not taken back, so it must outlive the last request
    // for them.
    for (const char* method : {"GET", "PATCH"})
        cloud_.route(method, std::string("/rest/v1/") + kPlans,
                     [this](const FakeRequest& r, const RouteParams&) {
                         return cloud_.table_rest(r, kPlans);
                     });
}

void FakeCheckPlans::put_plans(json rows) { cloud_.put_table(kPlans, std::move(rows)); }
json FakeCheckPlans::plans() const { return cloud_.table(kPlans); }
// Searches a copy of the whole table, so the row returned does not follow later PATCHes; with
// duplicate ids the first wins.
json FakeCheckPlans::plan(const std::string& id) const {
    for (const auto& row : plans())
        if (row.value("id", "") == id) return row;
    return nullptr;
}
void FakeCheckPlans::put_cameras(json rows) { cloud_.put_table(kCameras, std::move(rows)); }

json FakeCheckPlans::plan_row(std::string id, std::string station_id, std::string check_kind,
                              std::string trigger_point, std::optional<std::string> created_at,
                              std::optional<json> expected, std::string organization_id,
                              std::string window_id) {
    json row{{"id", std::move(id)},
             {"window_id", std::move(window_id)},
             {"organization_id", std::move(organization_id)},
             {"station_id", std::move(station_id)},
             {"check_kind", std::move(check_kind)},
             {"trigger_point", std::move(trigger_point)},
             {"status", "pending"}};
    // An absent value leaves the key out, which a reader can tell from a JSON null.
    if (created_at) row["created_at"] = *created_at;
    if (expected) row["expected"] = *expected;
    return row;
}

}  // namespace plenwarth::test

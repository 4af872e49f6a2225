/*
 * Gives tests the request, device and accessory tables on a FakeCloud. Constructing the object
 * declares their columns, the put methods fill them, and request() builds rows to put. No rows are
 * kept here: they live in the cloud, and request_row() reads them back from there.
 */
#include "fakecloud/fake_dim_requests.hpp"

namespace plenwarth::test {

using nlohmann::json;

// Keeps a reference to the cloud, which must therefore outlive this object.
FakeDimRequests::FakeDimRequests(FakeCloud& cloud) : cloud_(cloud) {
    cloud_.set_table_schema(kRequests, {"id",
                                        "organization_id",
                                        "hub_id",
                                        "iot_device_id",
                                        "station_id",
                                        "subject_type",
                                        "subject_ref",
                                        "subject_code",
                                        "scale_hint",
                                        "status",
                                        "claimed_at",
                                        "expires_at",
                                        "created_at",
                                        "updated_at",
                                        "completed_at",
                                        "failure_reason",
                                        "measurement_id",
                                        "client_ref",
                                        "weight_g",
                                        "result_detail",
                                        "reject_code",
                                        "reject_message"});
    cloud_.set_table_schema(kDevices, {"id", "organization_id", "hub_id", "kind", "name"});
    cloud_.set_table_schema(kAccessories, {"id", "organization_id", "hub_id", "station_target_id",
                                           "kind", "ref_source", "ref_match_key", "ref_id"});
}

json FakeDimRequests::request(const std::string& id, const std::string& hub,
                              const std::string& device, const std::string& created_at,
                              json extra) {
    json row = {{"id", id},
                {"organization_id", "org-1"},
                {"hub_id", hub},
                {"iot_device_id", device},
                {"status", "pending"},
                {"created_at", created_at}};
    // Merged last so that extra wins: {"status": "claimed"} replaces "pending", and a column not
    // set above is added.
    for (auto& [k, v] : extra.items()) row[k] = v;
    return row;
}

// Scans the table and returns a copy of the first row with this id, so a test must call again to
// see a later change.
json FakeDimRequests::request_row(const std::string& id) const {
    for (const auto& row : cloud_.table(kRequests))
        if (row.value("id", "") == id) return row;
    // nullptr becomes a JSON null, which callers can tell from a row with is_null().
    return nullptr;
}

}  // namespace plenwarth::test

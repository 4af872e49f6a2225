#pragma once
// The cloud tables of measurement requests on a FakeCloud: requests
// ("dim_measure_requests"), the hub's devices ("iot_devices") and the
// stations' accessory designations ("dim_station_accessories"), each with
// its schema (a write or a filter naming another column answers 400).
// Table faults go through FakeCloud::set_fault ("PATCH /rest/v1/<table>").
#include <nlohmann/json.hpp>
#include <string>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeDimRequests {
public:
    static constexpr const char* kRequests = "dim_measure_requests";
    static constexpr const char* kDevices = "iot_devices";
    static constexpr const char* kAccessories = "dim_station_accessories";

    explicit FakeDimRequests(FakeCloud& cloud);

    // A pending request of `hub` for `device`, created at `created_at`;
    // `extra` overrides or adds columns (null values are kept as null).
    static nlohmann::json request(const std::string& id, const std::string& hub,
                                  const std::string& device, const std::string& created_at,
                                  nlohmann::json extra = nlohmann::json::object());

    void put_requests(nlohmann::json rows) { cloud_.put_table(kRequests, std::move(rows)); }
    void put_devices(nlohmann::json rows) { cloud_.put_table(kDevices, std::move(rows)); }
    void put_accessories(nlohmann::json rows) { cloud_.put_table(kAccessories, std::move(rows)); }
    // The request row `id` now (null when there is none).
    nlohmann::json request_row(const std::string& id) const;

private:
    FakeCloud& cloud_;
};

}  // namespace plenwarth::test

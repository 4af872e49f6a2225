#pragma once
// The cloud's calibration facts endpoint on a FakeCloud, beside FakeDim:
// "POST /api/dim/calibrations" wants "Authorization: Bearer <token>" (else
// 401) and a JSON array body (else 400). Each fact is answered in `results`
// at its index: {"error": "refused"} for a fact whose `device_id` is set to be
// refused, else {"device_id", "stored": true} and the fact is kept. The whole
// `data` can be replaced by a scripted value. Faults go through
// FakeCloud::set_fault with kRoute.
//
// Thread-safe.
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeDimCalibrations {
public:
    static constexpr const char* kRoute = "POST /api/dim/calibrations";

    explicit FakeDimCalibrations(FakeCloud& cloud, std::string token = "dim-token");

    void refuse_device(std::string device_id);
    // Answers {"ok": true, "data": <data>} instead of the results.
    void script_data(std::optional<nlohmann::json> data);

    // Every body received, in order.
    std::vector<nlohmann::json> bodies() const;
    // Facts acknowledged, in order.
    std::vector<nlohmann::json> stored() const;

private:
    FakeResponse post(const FakeRequest& r);

    mutable std::mutex mu_;
    std::string token_;
    std::set<std::string> refused_;
    std::optional<nlohmann::json> data_;
    std::vector<nlohmann::json> bodies_;
    std::vector<nlohmann::json> stored_;
};

}  // namespace plenwarth::test

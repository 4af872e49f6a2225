/*
 * Answers posted arrays of calibration facts one by one, keeping those it acknowledges. Bodies
 * that pass the token and array checks are all recorded, but facts reach the stored list only when
 * no scripted value replaces the answer.
 */
#include "fakecloud/fake_dim_calibrations.hpp"

namespace plenwarth::test {

using nlohmann::json;

FakeDimCalibrations::FakeDimCalibrations(FakeCloud& cloud, std::string token)
    : token_(std::move(token)) {
    cloud.route("POST", "/api/dim/calibrations",
                [this](const FakeRequest& r, const RouteParams&) { return post(r); });
}

void FakeDimCalibrations::refuse_device(std::string device_id) {
    std::lock_guard lock(mu_);
    refused_.insert(std::move(device_id));
}

// Passing no value brings the per-fact results back; a JSON null is a value and is sent as the
// data.
void FakeDimCalibrations::script_data(std::optional<json> data) {
    std::lock_guard lock(mu_);
    data_ = std::move(data);
}

std::vector<json> FakeDimCalibrations::bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
}

std::vector<json> FakeDimCalibrations::stored() const {
    std::lock_guard lock(mu_);
    return stored_;
}

FakeResponse FakeDimCalibrations::post(const FakeRequest& r) {
    std::lock_guard lock(mu_);
    if (r.header("authorization") != "Bearer " + token_)
        return FakeResponse::json(401, {{"ok", false}, {"error", "unauthorized"}});
    const json body = r.json();
    if (!body.is_array()) return FakeResponse::json(400, {{"ok", false}, {"error", "bad_json"}});
    bodies_.push_back(body);
    if (data_) return FakeResponse::json(200, {{"ok", true}, {"data", *data_}});
    json results = json::array();
    for (const auto& fact : body) {
        // The object test guards value(), which throws on any other JSON type.
        const std::string id = fact.is_object() ? fact.value("device_id", "") : "";
        if (refused_.contains(id)) {
            // Every fact adds exactly one result, which keeps the indexes aligned: with the second
            // of three refused, results has three entries and stored_ gains two.
            results.push_back({{"error", "refused"}});
            continue;
        }
        stored_.push_back(fact);
        results.push_back({{"device_id", id}, {"stored", true}});
    }
    return FakeResponse::json(200, {{"ok", true}, {"data", {{"results", results}}}});
}

}  // namespace plenwarth::test

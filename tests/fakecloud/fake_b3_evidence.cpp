/*
 * Plays the storage side of evidence snapshots: signing hands out picture addresses, and fetching
 * one returns the stored bytes or a planned failure. sign gives each snapshot a new serial and
 * notes its index, and image follows that serial back to the snapshot. The test's setters and the
 * request handlers share this state under mu_.
 */
#include "fakecloud/fake_b3_evidence.hpp"

#include "fakecloud/fake_machine_api.hpp"

namespace plenwarth::test {

namespace {
// Answers an empty list of signed addresses until a test installs FakeB3Evidence.
[[maybe_unused]] const bool kMachinePaths = FakeMachineApi::register_paths(
    {{"POST", FakeB3Evidence::kSignDownloadPath, {{"items", nlohmann::json::array()}}}});
}  // namespace

using nlohmann::json;

FakeB3Evidence::FakeB3Evidence(FakeCloud& cloud) : cloud_(cloud) {
    cloud_.machine_api().set_responder(kSignDownloadPath,
                                       [this](const FakeRequest& r) { return sign(r); });
    cloud_.route("GET", "/b3-img/{serial}", [this](const FakeRequest&, const RouteParams& p) {
        return image(p.at("serial"));
    });
}

void FakeB3Evidence::add_snapshot(std::string keyframe_id, std::string object_key,
                                  std::string bytes) {
    std::lock_guard lock(mu_);
    snapshots_.push_back({std::move(keyframe_id), std::move(object_key), std::move(bytes)});
}

void FakeB3Evidence::forbid_once(std::string keyframe_id) {
    std::lock_guard lock(mu_);
    forbid_once_.insert(std::move(keyframe_id));
}

void FakeB3Evidence::fail_always(std::string keyframe_id) {
    std::lock_guard lock(mu_);
    fail_always_.insert(std::move(keyframe_id));
}

std::vector<std::string> FakeB3Evidence::signed_windows() const {
    std::lock_guard lock(mu_);
    return signed_windows_;
}

std::vector<std::string> FakeB3Evidence::fetched() const {
    std::lock_guard lock(mu_);
    return fetched_;
}

FakeResponse FakeB3Evidence::sign(const FakeRequest& r) {
    std::lock_guard lock(mu_);
    const json body = r.json();
    signed_windows_.push_back(body.is_object() ? body.value("windowId", "") : "");
    json items = json::array();
    for (std::size_t i = 0; i < snapshots_.size(); ++i) {
        const std::string serial = std::to_string(next_serial_++);
        // Serials are never reused or removed, so older addresses keep working. With two snapshots
        // the first signing gives 0 and 1, the second 2 and 3, and serial 2 leads to snapshot 0
        // again. The index stays valid because snapshots are only appended.
        serials_[serial] = i;
        items.push_back({{"keyframeId", snapshots_[i].keyframe_id},
                         {"objectKey", snapshots_[i].object_key},
                         {"downloadUrl", cloud_.base_url() + "/b3-img/" + serial},
                         {"expiresAt", "2099-01-01T00:00:00Z"}});
    }
    return FakeMachineApi::receipt({{"items", items}});
}

FakeResponse FakeB3Evidence::image(const std::string& serial) {
    std::lock_guard lock(mu_);
    auto it = serials_.find(serial);
    if (it == serials_.end()) return FakeResponse::json(404, {{"error", "no such object"}});
    const Snapshot& s = snapshots_[it->second];
    // Recorded before the failure checks, so fetched() also lists attempts answered with 500 or
    // 403, but not unknown serials.
    fetched_.push_back(s.keyframe_id);
    if (fail_always_.contains(s.keyframe_id))
        return FakeResponse::json(500, {{"error", "storage down"}});
    // erase both tests and uses up the mark, so the next fetch succeeds even at the same address.
    // A keyframe also in fail_always_ returns above and keeps its mark.
    if (forbid_once_.erase(s.keyframe_id) > 0)
        return FakeResponse::json(403, {{"error", "expired"}});
    FakeResponse resp;
    resp.body = s.bytes;
    resp.content_type = "image/jpeg";
    return resp;
}

}  // namespace plenwarth::test

#pragma once
// The still-frame routes of the machine API on a FakeCloud, strict:
// - "POST /api/wms/vision/frames/sign" takes "Authorization: Bearer <token>"
//   and "x-hub-id: <hub>" (else 401/400), and "items": 1 to 50 objects of
//   exactly "origin" and "cameraId" (texts; else 400). It answers {"ok": true,
//   "items": [{"origin", "cameraId", "ok": true, "uploadUrl"}]}, the address
//   being this server's "PUT /upload/frames/f<n>.jpg?sig=<random>".
// - "PUT /upload/frames/{name}" needs "content-type: image/jpeg" and the
//   signature issued for the name (else 403), and keeps the bytes.
// - "POST /api/wms/vision/frames/report" (same credentials) keeps its items.
// Faults: set_sign_mode (no "items", "ok" false, 500) and refuse_uploads.
// Thread-safe.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeFrames {
public:
    enum class SignMode { Normal, NoItems, OkFalse, Status500 };

    // Accepts `c.key` as the bearer and `c.hub_row_id` as "x-hub-id".
    FakeFrames(FakeCloud& cloud, const FakeCredentials& c);

    void set_sign_mode(SignMode mode);
    // The next `n` uploads answer 403.
    void refuse_uploads(int n);

    struct Upload {
        std::string name;
        std::string bytes;
    };
    std::vector<Upload> uploads() const;
    // Each sign request's item list, in order.
    std::vector<nlohmann::json> sign_batches() const;
    // Each report request's item list, in order.
    std::vector<nlohmann::json> reports() const;
    // Requests refused for their credentials or body.
    std::size_t refused() const;

private:
    std::optional<FakeResponse> check_identity(const FakeRequest& r);
    FakeResponse sign(const FakeRequest& r);
    FakeResponse put(const FakeRequest& r, const std::string& name);
    FakeResponse report(const FakeRequest& r);

    FakeCloud& cloud_;
    std::string token_;
    std::string hub_id_;
    mutable std::mutex mutex_;
    SignMode mode_ = SignMode::Normal;        // guarded by mutex_
    int refuse_uploads_ = 0;                  // guarded by mutex_
    std::map<std::string, std::string> sig_;  // name -> signature; guarded by mutex_
    std::size_t issued_ = 0;                  // guarded by mutex_
    std::vector<Upload> uploads_;             // guarded by mutex_
    std::vector<nlohmann::json> signs_;       // guarded by mutex_
    std::vector<nlohmann::json> reports_;     // guarded by mutex_
    std::size_t refused_ = 0;                 // guarded by mutex_
};

}  // namespace plenwarth::test

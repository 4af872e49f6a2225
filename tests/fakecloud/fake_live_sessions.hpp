#pragma once
// What the relay loop reads of the cloud on a FakeCloud: the platform
// configuration rows ("platform_config", {"key", "value"}), the packing
// cameras with their always-on mark ("pack_cameras"), and a strict session
// list: POST /api/wms/vision/live-sessions/hub/list answers, as a receipt
// {"ok": true, "sessions": [...]}, only the stored sessions whose "id" the
// body's "ids" names (400 without an "ids" array of texts; the machine API's
// credential refusals first). Faults: "GET /rest/v1/<table>" as usual, and
// "POST /api/wms/vision/live-sessions/hub/list".
//
// Thread-safe.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeLiveSessions {
public:
    static constexpr const char* kPlatformConfig = "platform_config";
    static constexpr const char* kPackCameras = "pack_cameras";
    static constexpr const char* kListPath = "/api/wms/vision/live-sessions/hub/list";

    explicit FakeLiveSessions(FakeCloud& cloud);

    // Sets (or replaces) the value of one configuration key.
    void set_platform_config(const std::string& key, nlohmann::json value);
    // Replaces the packing cameras (rows with "id" and "always_on").
    void put_pack_cameras(nlohmann::json rows);
    // Replaces the sessions the list answers from (rows with "id", "status").
    void put_sessions(std::vector<nlohmann::json> rows);
    // The "ids" of every list request received, in order.
    std::vector<std::vector<std::string>> list_requests() const;

private:
    FakeResponse list(const FakeRequest& req);

    FakeCloud& cloud_;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> sessions_;         // guarded by mutex_
    std::vector<std::vector<std::string>> asked_;  // guarded by mutex_
};

}  // namespace plenwarth::test

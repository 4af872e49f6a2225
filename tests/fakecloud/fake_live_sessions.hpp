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
// The claim: POST /api/wms/vision/live-sessions/hub/claim with the body {}
// hands out, once each, the stored sessions whose "status" is "starting" and
// whose "hub_row_id" (when a row has one) is the request's x-hub-id, as
// {"ok": true, "sessions": [...]} (the rows as stored). The status route:
// POST /api/wms/vision/live-sessions/hub/status takes only a strict receipt
// (keys in ascending order, exactly "end_reason", "fail_code", "outcome",
// "session_id" and, for "failed" only, "fail_detail"; "outcome" "active" or
// "failed"; code and reason texts or null, both null for "active"), answers
// {"ok": true} and sets the stored session's status to the outcome; anything
// else gets 400 and changes nothing. Faults by route key as usual ("POST
// <path>"): a 500, a refusal body such as "HUB_PROOF_INVALID", a delay (the
// route still takes the receipt); `refuse_outcome` for a cloud that takes
// nothing.
//
// Thread-safe.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeLiveSessions {
public:
    static constexpr const char* kPlatformConfig = "platform_config";
    static constexpr const char* kPackCameras = "pack_cameras";
    static constexpr const char* kListPath = "/api/wms/vision/live-sessions/hub/list";
    static constexpr const char* kClaimPath = "/api/wms/vision/live-sessions/hub/claim";
    static constexpr const char* kStatusPath = "/api/wms/vision/live-sessions/hub/status";

    // One accepted receipt: its body (as sent) and the device proof header.
    struct Receipt {
        nlohmann::json body;
        std::string text;
        std::optional<std::string> device_proof;
    };

    explicit FakeLiveSessions(FakeCloud& cloud);

    // Sets (or replaces) the value of one configuration key.
    void set_platform_config(const std::string& key, nlohmann::json value);
    // Replaces the packing cameras (rows with "id" and "always_on").
    void put_pack_cameras(nlohmann::json rows);
    // Replaces the sessions the list answers from (rows with "id", "status").
    void put_sessions(std::vector<nlohmann::json> rows);
    // The "ids" of every list request received, in order.
    std::vector<std::vector<std::string>> list_requests() const;

    // Ends a stored session (status "ended").
    void end_session(const std::string& id);
    // The stored status of a session; none when there is no such row.
    std::optional<std::string> session_status(const std::string& id) const;
    // The accepted receipts, in order of arrival.
    std::vector<Receipt> receipts() const;
    // Waits (real time, at most `limit`) until at least `n` receipts came.
    bool wait_receipts(std::size_t n, std::chrono::milliseconds limit) const;
    // The next `times` strict receipts with this "outcome" get `answer` and
    // change nothing (each is noted in refused_receipts() as "refused <outcome>").
    void refuse_outcome(const std::string& outcome, FakeResponse answer, int times = 1);
    // Receipts the status route refused, with the reason (the strictness).
    std::vector<std::string> refused_receipts() const;
    // The device proof of every claim request, in order (none: no header).
    std::vector<std::optional<std::string>> claim_proofs() const;

private:
    FakeResponse list(const FakeRequest& req);
    FakeResponse claim(const FakeRequest& req);
    FakeResponse status(const FakeRequest& req);

    FakeCloud& cloud_;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> sessions_;                  // guarded by mutex_
    std::vector<std::vector<std::string>> asked_;           // guarded by mutex_
    std::set<std::string> handed_out_;                      // guarded by mutex_
    std::vector<Receipt> receipts_;                         // guarded by mutex_
    std::vector<std::string> refused_;                      // guarded by mutex_
    std::vector<std::optional<std::string>> claim_proofs_;  // guarded by mutex_
    // By outcome: the answer and how many more receipts get it (guarded by mutex_).
    std::map<std::string, std::pair<FakeResponse, int>> refusals_;
    mutable std::condition_variable receipt_came_;
};

}  // namespace plenwarth::test

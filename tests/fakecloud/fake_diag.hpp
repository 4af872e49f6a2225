#pragma once
// The machine API's diagnostics and log-pull routes on a FakeCloud, with
// their scripted answers and the bodies they received.
//
// Diagnostics ("/api/devices/diag-events", bearer = `token`, "x-hub-id"
// required): a POST body that is not a well-formed upload (its text members,
// "events" with a "deviceSeq" each, well-formed "rollups") is refused with
// 400; others are recorded, and the answer is the next scripted reply
// or, by default, one that acknowledges every event and counter sent. GET
// "?pending=bundle_requests" answers the bundle-request reply.
//
// Log pulls ("/api/plenwarths/{row}/log-pulls/…", bearer = `token`, the three
// hub headers must name the row and carry `device_proof`): "pending" answers
// the row's scripted reply; "upload-grant" grants "<base>/objects/<key>" (or a
// scripted grant); "complete" and "fail" record their bodies. Objects take
// PUT and are kept. Faults go through FakeCloud::set_fault with the route
// keys below.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeDiag {
public:
    static constexpr const char* kUploadRoute = "POST /api/devices/diag-events";
    static constexpr const char* kPollRoute = "GET /api/devices/diag-events";
    static constexpr const char* kPendingRoute = "GET /api/plenwarths/{row}/log-pulls/pending";
    static constexpr const char* kGrantRoute = "POST /api/plenwarths/{row}/log-pulls/upload-grant";
    static constexpr const char* kCompleteRoute = "POST /api/plenwarths/{row}/log-pulls/complete";
    static constexpr const char* kFailRoute = "POST /api/plenwarths/{row}/log-pulls/fail";
    static constexpr const char* kPutRoute = "PUT /objects/{key}";

    // Accepts `c.key` as the bearer and, on the log-pull routes,
    // `c.device_proof` in the hub headers.
    FakeDiag(FakeCloud& cloud, const FakeCredentials& c);

    // ---- diagnostics ----
    // Replies for the next uploads, in order (then the default).
    void script_upload(FakeResponse reply);
    std::vector<nlohmann::json> uploads() const;       // parsed bodies, in order
    std::vector<FakeRequest> upload_requests() const;  // as received
    void set_bundle_reply(FakeResponse reply);

    // ---- log pulls ----
    void set_pending(const std::string& row, FakeResponse reply);
    // Replaces the grant answer (null: the default grant).
    void set_grant(std::optional<FakeResponse> reply);
    // The row ids the requests named (decoded), in order.
    std::vector<std::string> rows_seen() const;
    std::vector<nlohmann::json> completions() const;
    std::vector<nlohmann::json> failures() const;
    std::vector<nlohmann::json> grants() const;
    // Stored objects by key, and the requests that stored them.
    std::optional<std::string> object(const std::string& key) const;
    std::vector<FakeRequest> puts() const;

private:
    FakeResponse check_machine(const FakeRequest& r, const std::string& row) const;
    FakeResponse check_diag(const FakeRequest& r) const;

    FakeCloud& cloud_;
    std::string token_;
    std::string proof_;
    mutable std::mutex mu_;
    std::vector<FakeResponse> upload_script_;
    std::vector<FakeRequest> uploads_;
    FakeResponse bundle_reply_ = FakeResponse::json(200, nlohmann::json::array());
    std::map<std::string, FakeResponse> pending_;
    std::optional<FakeResponse> grant_;
    std::vector<std::string> rows_;
    std::vector<nlohmann::json> completions_, failures_, grants_;
    std::map<std::string, std::string> objects_;
    std::vector<FakeRequest> puts_;
};

}  // namespace plenwarth::test

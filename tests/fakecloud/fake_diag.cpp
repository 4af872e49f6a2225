/*
 * Registers seven handlers on a FakeCloud: two that take and answer diagnostics, four for log
 * pulls and one that stores objects. The handlers record what they accept in lists and maps under
 * one mutex, and tests fill the scripted answers and read copies of the records under that same
 * mutex. The handlers with a credential check run it before they lock or record, so a request
 * refused there leaves no trace. A log pull goes from the pending list to a grant, then a PUT to
 * the granted key, then complete or fail, but no handler enforces that order.
 */
#include "fakecloud/fake_diag.hpp"

#include "fakecloud/fake_machine_api.hpp"

namespace plenwarth::test {

using nlohmann::json;

namespace {

// `is` is a pointer to one of json's type tests, so a single helper serves text, arrays and
// numbers. A missing key and a value of the wrong type both give false.
bool has(const json& o, const char* key, bool (json::*is)() const noexcept) {
    auto it = o.find(key);
    return it != o.end() && ((*it).*is)();
}

// Why an upload body is not one the service reads, or nothing.
std::optional<std::string> malformed_upload(const json& body) {
    if (!body.is_object()) return "body is not an object";
    // A bundle answer carries one top-level key and nothing else.
    if (body.size() == 1 && body.contains("bundle_upload")) {
        const auto& b = body["bundle_upload"];
        if (b.is_object() && has(b, "content_text", &json::is_string) &&
            has(b, "request_id", &json::is_string))
            return std::nullopt;
        return "malformed bundle_upload";
    }
    if (body.size() == 1 && body.contains("bundle_decline")) {
        const auto& b = body["bundle_decline"];
        if (b.is_object() && has(b, "request_id", &json::is_string)) return std::nullopt;
        return "malformed bundle_decline";
    }
    // The first failing key decides the message, so a body lacking both "brand" and "os" is
    // refused with "brand missing or not text".
    for (const char* key : {"organization_id", "hub_local_id", "hub_version", "brand", "os"})
        if (!has(body, key, &json::is_string)) return std::string(key) + " missing or not text";
    if (!has(body, "events", &json::is_array)) return "events missing or not an array";
    for (const auto& e : body["events"]) {
        // The unsigned test refuses -1, 1.5 and "7" but takes 0. An empty "events" array passes,
        // since the loop then has nothing to check.
        if (!e.is_object() || !has(e, "deviceSeq", &json::is_number_unsigned))
            return "event without a deviceSeq";
        for (const char* key : {"occurredAt", "level", "step", "message"})
            if (!has(e, key, &json::is_string)) return "event " + std::string(key) + " not text";
    }
    // Rollups are optional, but once the key is present it must hold an array; null is refused.
    if (body.contains("rollups")) {
        if (!body["rollups"].is_array()) return "rollups not an array";
        for (const auto& c : body["rollups"]) {
            if (!c.is_object() || !has(c, "date", &json::is_string) ||
                !has(c, "device_id", &json::is_string) || !has(c, "ok", &json::is_number) ||
                !has(c, "failed", &json::is_number))
                return "malformed rollup";
        }
    }
    return std::nullopt;
}

}  // namespace

FakeDiag::FakeDiag(FakeCloud& cloud, const FakeCredentials& c)
    : cloud_(cloud), token_(c.key), proof_(c.device_proof) {
    // Each handler captures `this`, so the FakeDiag must stay alive and at the same address for as
    // long as the cloud can pass requests to it.
    cloud_.route(
        "POST", "/api/devices/diag-events", [this](const FakeRequest& r, const RouteParams&) {
            // Status 200 from the check means "go on"; any other response is sent back as the
            // answer.
            if (auto bad = check_diag(r); bad.status != 200) return bad;
            if (auto why = malformed_upload(r.json()))
                return FakeResponse::json(400, {{"error", *why}});
            std::lock_guard lock(mu_);
            // Recorded before the script is consulted, so an upload answered with a scripted error
            // still shows in uploads(). A client that retries after one scripted 500 therefore
            // leaves two entries.
            uploads_.push_back(r);
            // Each well-formed body uses up one scripted reply, and bundle answers count here just
            // like event uploads.
            if (!upload_script_.empty()) {
                FakeResponse next = upload_script_.front();
                upload_script_.erase(upload_script_.begin());
                return next;
            }
            // Acknowledge everything that was sent.
            json body = r.json();
            // Starting from arrays rather than null makes an upload without events or rollups
            // answer with [] in both lists.
            json seqs = json::array(), rollups = json::array();
            if (body.is_object()) {
                // Events with deviceSeq 4 and 5 give acked_seqs [4,5]. The at() calls find their
                // keys because malformed_upload has already checked every element.
                for (const auto& e : body.value("events", json::array()))
                    seqs.push_back(e.at("deviceSeq"));
                // The id arrives as "device_id" but is acknowledged as "device_key"; the two names
                // differ on purpose of the format, so keep both when editing.
                for (const auto& c : body.value("rollups", json::array()))
                    rollups.push_back({{"date", c.at("date")}, {"device_key", c.at("device_id")}});
            }
            return FakeResponse::json(200, {{"acked_seqs", seqs}, {"acked_rollups", rollups}});
        });
    cloud_.route(
        "GET", "/api/devices/diag-events", [this](const FakeRequest& r, const RouteParams&) {
            if (auto bad = check_diag(r); bad.status != 200) return bad;
            if (r.query.count("pending") == 0 || r.query.at("pending") != "bundle_requests")
                return FakeResponse::json(400, {{"error", "pending"}});
            std::lock_guard lock(mu_);
            // Unlike an upload script, this reply is not used up: each poll gets it again until
            // set_bundle_reply replaces it.
            return bundle_reply_;
        });
    cloud_.route("GET", "/api/plenwarths/{row}/log-pulls/pending",
                 [this](const FakeRequest& r, const RouteParams& p) {
                     const std::string row = p.at("row");
                     if (auto bad = check_machine(r, row); bad.status != 200) return bad;
                     std::lock_guard lock(mu_);
                     // All four log-pull handlers append here, so rows_ holds one entry per
                     // accepted request, repeats included, across the routes together.
                     rows_.push_back(row);
                     // A scripted reply stays in place for later polls of its row; a row without
                     // one gets an empty "pulls" list.
                     auto it = pending_.find(row);
                     return it != pending_.end()
                                ? it->second
                                : FakeResponse::json(200, {{"pulls", json::array()}});
                 });
    cloud_.route(
        "POST", "/api/plenwarths/{row}/log-pulls/upload-grant",
        [this](const FakeRequest& r, const RouteParams& p) {
            const std::string row = p.at("row");
            if (auto bad = check_machine(r, row); bad.status != 200) return bad;
            std::lock_guard lock(mu_);
            rows_.push_back(row);
            grants_.push_back(r.json());
            // A scripted grant answers every request until it is cleared, and the request body has
            // been recorded by then either way.
            if (grant_) return *grant_;
            // The key follows from the request id: "r1" gives "seg-r1" and the address
            // "<base>/objects/seg-r1", while a body without an id gives "seg-x". Asking again with
            // the same id yields the same key.
            const std::string key = "seg-" + r.json().value("request_id", std::string("x"));
            return FakeResponse::json(200, {{"upload_url", cloud_.base_url() + "/objects/" + key},
                                            {"object_key", key},
                                            {"max_gz_bytes", nullptr}});
        });
    cloud_.route("POST", "/api/plenwarths/{row}/log-pulls/complete",
                 [this](const FakeRequest& r, const RouteParams& p) {
                     const std::string row = p.at("row");
                     if (auto bad = check_machine(r, row); bad.status != 200) return bad;
                     std::lock_guard lock(mu_);
                     rows_.push_back(row);
                     completions_.push_back(r.json());
                     return FakeResponse::json(200, {{"ok", true}});
                 });
    cloud_.route("POST", "/api/plenwarths/{row}/log-pulls/fail",
                 [this](const FakeRequest& r, const RouteParams& p) {
                     const std::string row = p.at("row");
                     if (auto bad = check_machine(r, row); bad.status != 200) return bad;
                     std::lock_guard lock(mu_);
                     rows_.push_back(row);
                     failures_.push_back(r.json());
                     // Answers 204 with an empty body, where "complete" answers 200 with JSON.
                     return FakeResponse{204, "", "application/json", {}};
                 });
    // No bearer or hub headers are asked for, and the key need not come from a grant. A second PUT
    // to a key replaces the object, while puts_ keeps both requests.
    cloud_.route("PUT", "/objects/{key}", [this](const FakeRequest& r, const RouteParams& p) {
        std::lock_guard lock(mu_);
        objects_[p.at("key")] = r.body;
        puts_.push_back(r);
        return FakeResponse{200, "", "application/json", {}};
    });
}

// Reads just the token set at construction, so it needs no lock. An absent Authorization header
// compares unequal and gives 401, and the bearer is judged before the hub id, which merely has to
// be present.
FakeResponse FakeDiag::check_diag(const FakeRequest& r) const {
    if (r.header("authorization") != "Bearer " + token_)
        return FakeResponse::json(401, {{"error", "bearer"}});
    if (!r.header("x-hub-id")) return FakeResponse::json(400, {{"error", "x-hub-id"}});
    return FakeResponse::json(200, json::object());
}

// Follows the same convention as check_diag: the callers treat 200 as a pass and send anything
// else back.
FakeResponse FakeDiag::check_machine(const FakeRequest& r, const std::string& row) const {
    return machine_row_refusal(r, row, token_, proof_);
}

void FakeDiag::script_upload(FakeResponse reply) {
    std::lock_guard lock(mu_);
    upload_script_.push_back(std::move(reply));
}

// Parses the stored requests anew on each call. Bundle answers are in the list too, in order of
// arrival with the event uploads.
std::vector<json> FakeDiag::uploads() const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& r : uploads_) out.push_back(r.json());
    return out;
}

std::vector<FakeRequest> FakeDiag::upload_requests() const {
    std::lock_guard lock(mu_);
    return uploads_;
}

void FakeDiag::set_bundle_reply(FakeResponse reply) {
    std::lock_guard lock(mu_);
    bundle_reply_ = std::move(reply);
}

void FakeDiag::set_pending(const std::string& row, FakeResponse reply) {
    std::lock_guard lock(mu_);
    pending_[row] = std::move(reply);
}

void FakeDiag::set_grant(std::optional<FakeResponse> reply) {
    std::lock_guard lock(mu_);
    grant_ = std::move(reply);
}

std::vector<std::string> FakeDiag::rows_seen() const {
    std::lock_guard lock(mu_);
    return rows_;
}

std::vector<json> FakeDiag::completions() const {
    std::lock_guard lock(mu_);
    return completions_;
}

std::vector<json> FakeDiag::failures() const {
    std::lock_guard lock(mu_);
    return failures_;
}

std::vector<json> FakeDiag::grants() const {
    std::lock_guard lock(mu_);
    return grants_;
}

// Nothing returned means the key was never stored; an object stored with an empty body comes back
// as empty text.
std::optional<std::string> FakeDiag::object(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
}

std::vector<FakeRequest> FakeDiag::puts() const {
    std::lock_guard lock(mu_);
    return puts_;
}

}  // namespace plenwarth::test

/*
 * Plays the cloud for live sessions whose rows a test puts in: it lists them by id, hands out
 * starting ones and applies status receipts. A claim leaves the row's status alone, so it stays
 * "starting" until a receipt or a test call changes it. The routes check credentials and then the
 * body before they touch the stored sessions. One mutex guards sessions, receipts and refusals,
 * while configuration and camera rows live in the cloud's tables.
 */
#include "fakecloud/fake_live_sessions.hpp"

#include <algorithm>

#include "fakecloud/fake_machine_api.hpp"

namespace plenwarth::test {

namespace {
// The list answers no session until a test installs FakeLiveSessions.
[[maybe_unused]] const bool kMachinePaths = FakeMachineApi::register_paths(
    {{"POST", FakeLiveSessions::kListPath, {{"sessions", nlohmann::json::array()}}},
     {"POST", FakeLiveSessions::kStatusPath},
     {"POST", FakeLiveSessions::kClaimPath}});
}  // namespace

using nlohmann::json;

FakeLiveSessions::FakeLiveSessions(FakeCloud& cloud) : cloud_(cloud) {
    // Written only where the cloud has no rows yet, so rows put before this object is built
    // survive.
    if (cloud_.table(kPlatformConfig).empty()) cloud_.put_table(kPlatformConfig, json::array());
    if (cloud_.table(kPackCameras).empty()) cloud_.put_table(kPackCameras, json::array());
    cloud_.route("POST", kListPath,
                 [this](const FakeRequest& req, const RouteParams&) { return list(req); });
    cloud_.route("POST", kClaimPath,
                 [this](const FakeRequest& req, const RouteParams&) { return claim(req); });
    cloud_.route("POST", kStatusPath,
                 [this](const FakeRequest& req, const RouteParams&) { return status(req); });
}

// Rebuilds the table without the rows of this key and appends the new one, so a replaced key moves
// to the end.
void FakeLiveSessions::set_platform_config(const std::string& key, json value) {
    json rows = json::array();
    for (const auto& row : cloud_.table(kPlatformConfig))
        if (row.value("key", "") != key) rows.push_back(row);
    rows.push_back({{"key", key}, {"value", std::move(value)}});
    cloud_.put_table(kPlatformConfig, std::move(rows));
}

void FakeLiveSessions::put_pack_cameras(json rows) {
    cloud_.put_table(kPackCameras, std::move(rows));
}

void FakeLiveSessions::put_sessions(std::vector<json> rows) {
    // handed_out_ is left alone, so a row put again under an id already claimed is not handed out
    // a second time.
    std::lock_guard lock(mutex_);
    sessions_ = std::move(rows);
}

std::vector<std::vector<std::string>> FakeLiveSessions::list_requests() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

FakeResponse FakeLiveSessions::list(const FakeRequest& req) {
    if (auto refused = FakeCloud::machine_refusal(req, {"x-hub-id"})) return *refused;
    const auto body = json::parse(req.body, nullptr, false);
    const auto ids = body.is_object() ? body.find("ids") : json::const_iterator{};
    // is_object() must be tested first: for other bodies, bad JSON included, ids is a default
    // iterator that must not be compared with end().
    if (!body.is_object() || ids == body.end() || !ids->is_array())
        return FakeResponse::json(400, {{"ok", false}, {"error", "ids required"}});
    std::vector<std::string> asked;
    for (const auto& id : *ids) {
        if (!id.is_string()) return FakeResponse::json(400, {{"ok", false}, {"error", "bad id"}});
        asked.push_back(id.get<std::string>());
    }
    std::lock_guard lock(mutex_);
    // The answer follows the order of the stored rows, not of the ids. An id asked twice returns
    // its row twice, and an unknown one is left out.
    json sessions = json::array();
    for (const auto& row : sessions_)
        for (const auto& id : asked)
            if (row.value("id", "") == id) sessions.push_back(row);
    asked_.push_back(std::move(asked));
    return FakeResponse::json(200, {{"ok", true}, {"sessions", std::move(sessions)}});
}

void FakeLiveSessions::end_session(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (auto& row : sessions_)
        if (row.is_object() && row.value("id", "") == id) row["status"] = "ended";
}

std::optional<std::string> FakeLiveSessions::session_status(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& row : sessions_)
        if (row.is_object() && row.value("id", "") == id) return row.value("status", "");
    return std::nullopt;
}

std::vector<FakeLiveSessions::Receipt> FakeLiveSessions::receipts() const {
    std::lock_guard lock(mutex_);
    return receipts_;
}

// Counts receipts since construction, not since the call: with two already stored, waiting for 2
// returns at once. Gives false if the limit passes first.
bool FakeLiveSessions::wait_receipts(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return receipt_came_.wait_for(lock, limit, [&] { return receipts_.size() >= n; });
}

void FakeLiveSessions::refuse_outcome(const std::string& outcome, FakeResponse answer, int times) {
    std::lock_guard lock(mutex_);
    // A repeated call replaces the answer and the remaining count; a count of 0 or less cancels
    // the refusal.
    if (times > 0)
        refusals_[outcome] = {std::move(answer), times};
    else
        refusals_.erase(outcome);
}

std::vector<std::string> FakeLiveSessions::refused_receipts() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

std::vector<std::optional<std::string>> FakeLiveSessions::claim_proofs() const {
    std::lock_guard lock(mutex_);
    return claim_proofs_;
}

FakeResponse FakeLiveSessions::claim(const FakeRequest& req) {
    if (auto refused = FakeCloud::machine_refusal(req, {"x-hub-id"})) return *refused;
    const auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.empty())
        return FakeResponse::json(400, {{"ok", false}, {"error", "body must be {}"}});
    const auto hub = req.header("x-hub-id").value_or("");
    std::lock_guard lock(mutex_);
    claim_proofs_.push_back(req.header("x-hub-device-proof"));
    json sessions = json::array();
    for (const auto& row : sessions_) {
        if (!row.is_object() || row.value("status", "") != "starting") continue;
        const auto id = row.find("id");
        if (id == row.end() || !id->is_string()) continue;
        // A row without hub_row_id goes to the first hub that claims it, while a null there
        // matches no hub.
        if (row.contains("hub_row_id") && row["hub_row_id"] != hub) continue;
        // Must stay last, because insert() marks the id as handed out: above the hub check,
        // another hub's claim would use the session up.
        if (!handed_out_.insert(id->get<std::string>()).second) continue;
        sessions.push_back(row);
    }
    return FakeResponse::json(200, {{"ok", true}, {"sessions", std::move(sessions)}});
}

namespace {

// Whether every object in `v`, nested ones too, has its keys in ascending order.
bool keys_sorted(const nlohmann::ordered_json& v) {
    if (v.is_array())
        return std::all_of(v.begin(), v.end(), [](const auto& e) { return keys_sorted(e); });
    if (!v.is_object()) return true;
    std::vector<std::string> keys;
    for (const auto& [k, e] : v.items()) {
        if (!keys_sorted(e)) return false;
        keys.push_back(k);
    }
    return std::is_sorted(keys.begin(), keys.end());
}

// Why a status body is not a strict receipt; empty when it is one.
std::string receipt_fault(const std::string& text) {
    // ordered_json keeps the keys in the order of the text; plain json sorts them, which would
    // hide a wrong order.
    const auto ordered = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!ordered.is_object()) return "not an object";
    if (!keys_sorted(ordered)) return "keys not sorted";
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered.items()) keys.push_back(k);
    const auto body = json::parse(text);
    const std::set<std::string> four{"end_reason", "fail_code", "outcome", "session_id"};
    // Must precede the lookups below, since operator[] on a const json needs the key to exist. The
    // set is walked in ascending order, so {} reports "missing end_reason".
    for (const auto& k : four)
        if (!body.contains(k)) return "missing " + k;
    for (const auto& k : keys)
        if (!four.contains(k) && k != "fail_detail") return "unknown key " + k;
    if (!body["session_id"].is_string()) return "session_id not a text";
    const auto& outcome = body["outcome"];
    // An outcome that is not a text equals neither, so status() can read it as a string.
    if (outcome != "active" && outcome != "failed") return "bad outcome";
    for (const char* k : {"end_reason", "fail_code"})
        if (!body[k].is_string() && !body[k].is_null()) return std::string(k) + " not text or null";
    if (outcome == "active" && (!body["end_reason"].is_null() || !body["fail_code"].is_null() ||
                                body.contains("fail_detail")))
        return "active with a failure";
    return {};
}

}  // namespace

FakeResponse FakeLiveSessions::status(const FakeRequest& req) {
    if (auto refused = FakeCloud::machine_refusal(req, {"x-hub-id"})) return *refused;
    const auto fault = receipt_fault(req.body);
    std::lock_guard lock(mutex_);
    if (!fault.empty()) {
        refused_.push_back(fault);
        return FakeResponse::json(400, {{"ok", false}, {"error", fault}});
    }
    const auto body = json::parse(req.body);
    const auto outcome = body["outcome"].get<std::string>();
    // Looked up after the strictness check, so malformed receipts do not use up the count. With
    // times at 2, the first receipt leaves 1, the second erases the entry and the third is
    // accepted.
    if (auto r = refusals_.find(outcome); r != refusals_.end()) {
        auto answer = r->second.first;
        if (--r->second.second <= 0) refusals_.erase(r);
        refused_.push_back("refused " + outcome);
        return answer;
    }
    const auto id = body["session_id"].get<std::string>();
    // An unknown id changes no row, yet the receipt is stored and answered as ok. A known row
    // takes the outcome whatever its status was, "ended" included.
    for (auto& row : sessions_)
        if (row.is_object() && row.value("id", "") == id) row["status"] = body["outcome"];
    // Stored under the same lock as the new status, so a test woken by wait_receipts() already
    // finds that status in the row.
    receipts_.push_back({body, req.body, req.header("x-hub-device-proof")});
    receipt_came_.notify_all();
    return FakeResponse::json(200, {{"ok", true}});
}

}  // namespace plenwarth::test

/*
 * Plays the cloud's side of still-frame uploads: it hands out signed addresses, takes the bytes
 * sent to them and collects reports. sign() stores a signature under each name it issues, and
 * put() looks it up before keeping a body; report() does not compare its items with the uploads.
 * Handlers and accessors share state under one mutex that is not recursive, so check_identity(),
 * which locks it itself, runs before a handler takes it.
 */
#include "fakecloud/fake_frames.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/hex.hpp"

namespace plenwarth::test {

using nlohmann::json;

// The routes capture this object, so it must stay alive while the cloud can still call them.
FakeFrames::FakeFrames(FakeCloud& cloud, const FakeCredentials& c)
    : cloud_(cloud), token_(c.key), hub_id_(c.hub_row_id) {
    cloud_.route("POST", "/api/wms/vision/frames/sign",
                 [this](const FakeRequest& r, const RouteParams&) { return sign(r); });
    cloud_.route("POST", "/api/wms/vision/frames/report",
                 [this](const FakeRequest& r, const RouteParams&) { return report(r); });
    cloud_.route(
        "PUT", "/upload/frames/{name}",
        [this](const FakeRequest& r, const RouteParams& p) { return put(r, p.at("name")); });
}

void FakeFrames::set_sign_mode(SignMode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

// Sets the count and does not add to it: after calls with 3 and then 1, one upload is refused.
void FakeFrames::refuse_uploads(int n) {
    std::lock_guard lock(mutex_);
    refuse_uploads_ = n;
}

std::vector<FakeFrames::Upload> FakeFrames::uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
}

std::vector<json> FakeFrames::sign_batches() const {
    std::lock_guard lock(mutex_);
    return signs_;
}

std::vector<json> FakeFrames::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

std::size_t FakeFrames::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

// Returns nothing when both headers match. The bearer is tested first, so a request wrong in both
// gets 401.
std::optional<FakeResponse> FakeFrames::check_identity(const FakeRequest& r) {
    std::optional<FakeResponse> no;
    if (r.header("authorization") != "Bearer " + token_)
        no = FakeResponse::json(401, {{"error", "bad bearer"}});
    else if (r.header("x-hub-id") != hub_id_)
        no = FakeResponse::json(400, {{"error", "bad x-hub-id"}});
    if (no) {
        std::lock_guard lock(mutex_);
        ++refused_;
    }
    return no;
}

FakeResponse FakeFrames::sign(const FakeRequest& r) {
    if (auto no = check_identity(r)) return *no;
    const json body = r.json();
    auto bad = [&](std::string why) {
        std::lock_guard lock(mutex_);
        ++refused_;
        return FakeResponse::json(400, {{"error", std::move(why)}});
    };
    if (!body.is_object() || !body.contains("items") || !body["items"].is_array())
        return bad("items");
    const json& items = body["items"];
    // 50 items pass and 51 do not. One faulty item refuses the whole batch before anything is
    // recorded or issued.
    if (items.empty() || items.size() > 50) return bad("1 to 50 items");
    for (const auto& item : items) {
        if (!item.is_object() || item.size() != 2 || !item.contains("origin") ||
            !item.contains("cameraId") || !item["origin"].is_string() ||
            !item["cameraId"].is_string())
            return bad("item members");
    }
    std::lock_guard lock(mutex_);
    // Recorded before the mode is looked at, so sign_batches() also shows batches that got a
    // faulty answer.
    signs_.push_back(items);
    switch (mode_) {
        case SignMode::NoItems: return FakeResponse::json(200, {{"ok", true}});
        case SignMode::OkFalse: return FakeResponse::json(200, {{"ok", false}});
        case SignMode::Status500: return FakeResponse::json(500, {{"error", "down"}});
        case SignMode::Normal: break;
    }
    json out = json::array();
    for (const auto& item : items) {
        // The counter runs on across batches: a first batch of two gets f1.jpg and f2.jpg, and the
        // next starts at f3.jpg.
        const std::string name = fmt::format("f{}.jpg", ++issued_);
        unsigned char raw[12];
        RAND_bytes(raw, sizeof raw);
        const std::string sig = hex_encode(std::span<const std::uint8_t>(raw, sizeof raw));
        sig_[name] = sig;
        out.push_back({{"origin", item["origin"]},
                       {"cameraId", item["cameraId"]},
                       {"ok", true},
                       {"uploadUrl",
                        fmt::format("{}/upload/frames/{}?sig={}", cloud_.base_url(), name, sig)}});
    }
    return FakeResponse::json(200, {{"ok", true}, {"items", out}});
}

FakeResponse FakeFrames::put(const FakeRequest& r, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = sig_.find(name);
    auto q = r.query.find("sig");
    if (it == sig_.end() || q == r.query.end() || q->second != it->second ||
        r.header("content-type") != "image/jpeg") {
        ++refused_;
        return FakeResponse::json(403, {{"error", "signature"}});
    }
    // Uploads with a bad signature never get here, so they do not use up the count. These refusals
    // are not added to refused_, and the signature stays in sig_, so the same address works again
    // once the count is 0.
    if (refuse_uploads_ > 0) {
        --refuse_uploads_;
        return FakeResponse::json(403, {{"error", "refused"}});
    }
    uploads_.push_back({name, r.body});
    return FakeResponse{200, "", "text/plain", {}};
}

FakeResponse FakeFrames::report(const FakeRequest& r) {
    if (auto no = check_identity(r)) return *no;
    const json body = r.json();
    if (!body.is_object() || !body.contains("items") || !body["items"].is_array()) {
        std::lock_guard lock(mutex_);
        ++refused_;
        return FakeResponse::json(400, {{"error", "items"}});
    }
    std::lock_guard lock(mutex_);
    reports_.push_back(body["items"]);
    return FakeResponse::json(200, {{"ok", true}});
}

}  // namespace plenwarth::test

/*
 * Plays a measurement service that hands out signed, expiring upload addresses and checks them
 * when images arrive. A record post creates or updates the entry for its client_ref and answers
 * with one address per announced kind; a PUT to such an address files the image in that entry, and
 * a later post can confirm the evidence. Both handlers hold the mutex from start to end, so the
 * helpers they call must not lock it again.
 */
#include "fakecloud/fake_dim.hpp"

#include <chrono>
#include <functional>

namespace plenwarth::test {

using nlohmann::json;

namespace {

// Presence is all that is checked for these keys, so null counts as present. The first one missing
// in this order names the error: without height_mm and width_mm the answer is "missing_height_mm".
constexpr const char* kRecordKeys[] = {
    "calibration_state", "client_ref",   "confidence",     "delayed",
    "device_id",         "flags",        "height_mm",      "length_mm",
    "measured_at",       "method",       "pallet_base_mm", "source",
    "station_code",      "subject_code", "subject_ref",    "subject_type",
    "true_volume_cm3",   "weight_g",     "width_mm"};

FakeResponse refuse(int status, const std::string& error) {
    return FakeResponse::json(status, {{"ok", false}, {"error", error}});
}

long unix_now() {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

}  // namespace

FakeDim::FakeDim(FakeCloud& cloud, std::string token) : cloud_(cloud) {
    // The token goes in before the routes exist, so no request can arrive and find the set empty.
    tokens_.insert(std::move(token));
    cloud_.route("POST", "/api/dim/measurements",
                 [this](const FakeRequest& r, const RouteParams&) { return post(r); });
    cloud_.route("PUT", "/dim-upload/{ref}/{kind}",
                 [this](const FakeRequest& r, const RouteParams& p) {
                     return put(r, p.at("ref"), p.at("kind"));
                 });
}

void FakeDim::add_token(std::string token) {
    std::lock_guard lock(mu_);
    tokens_.insert(std::move(token));
}

// Affects addresses issued from now on; those already handed out carry their expiry in the query.
void FakeDim::set_slot_ttl(long seconds) {
    std::lock_guard lock(mu_);
    ttl_ = seconds;
}

std::optional<FakeDim::Stored> FakeDim::stored(const std::string& client_ref) const {
    std::lock_guard lock(mu_);
    auto it = stored_.find(client_ref);
    if (it == stored_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> FakeDim::refs() const {
    std::lock_guard lock(mu_);
    return order_;
}

// Hashes the text "ref/kind/exp", so changing any of the three in an address breaks the match.
// `exp` stays text so that put() hashes exactly what post() wrote. std::hash need not agree
// between program runs, so an address holds only within the run that issued it.
std::string FakeDim::sign(const std::string& ref, const std::string& kind,
                          const std::string& exp) const {
    return std::to_string(std::hash<std::string>{}(ref + "/" + kind + "/" + exp));
}

FakeResponse FakeDim::post(const FakeRequest& r) {
    std::lock_guard lock(mu_);
    const auto auth = r.header("authorization");
    const std::string prefix = "Bearer ";
    // rfind from position 0 is a starts-with test. It must come before substr, which relies on the
    // prefix being there.
    if (!auth || auth->rfind(prefix, 0) != 0 || !tokens_.contains(auth->substr(prefix.size())))
        return refuse(401, "unauthorized");
    const json body = r.json();
    if (!body.is_object()) return refuse(400, "bad_json");
    // Has to come before the key check, because a confirmation carries few of the record keys and
    // would be refused with 422.
    if (body.contains("evidence_confirm")) {
        const auto ref = body.value("client_ref", "");
        auto it = stored_.find(ref);
        // Any value other than true gets the same 404 as an unknown ref. Repeated confirmations
        // are counted, whether or not images have arrived.
        if (body["evidence_confirm"] != true || it == stored_.end())
            return refuse(404, "unknown_client_ref");
        ++it->second.confirmations;
        return FakeResponse::json(
            200, {{"ok", true}, {"data", {{"id", it->second.id}, {"confirmed", true}}}});
    }
    for (const char* key : kRecordKeys)
        if (!body.contains(key)) return refuse(422, std::string("missing_") + key);
    if (body["source"] != "station" || !body["client_ref"].is_string())
        return refuse(422, "bad_source");
    const std::string ref = body["client_ref"].get<std::string>();
    // try_emplace leaves an existing entry alone. Posting ref "a" twice keeps id "dim-1" and one
    // place in order_, while posts becomes 2 and the record is replaced by the later body; images
    // and confirmations survive.
    auto [it, fresh] = stored_.try_emplace(ref);
    if (fresh) {
        it->second.id = "dim-" + std::to_string(next_id_++);
        order_.push_back(ref);
    }
    it->second.record = body;
    ++it->second.posts;
    json slots = json::array();
    if (auto kinds = body.find("evidence_upload_kinds"); kinds != body.end() && kinds->is_array())
        for (const auto& k : *kinds) {
            if (!k.is_string()) continue;
            const std::string kind = k.get<std::string>();
            // With the clock at 1000 and a ttl of 600 the address carries exp=1600; a ttl of -1
            // gives 999, which put() answers as expired.
            const std::string exp = std::to_string(unix_now() + ttl_);
            slots.push_back({{"kind", kind},
                             {"key", "dim/" + ref + "/" + kind + ".jpg"},
                             {"upload_url", cloud_.base_url() + "/dim-upload/" + ref + "/" + kind +
                                                "?exp=" + exp + "&sig=" + sign(ref, kind, exp)}});
        }
    return FakeResponse::json(
        200, {{"ok", true},
              {"data", {{"id", it->second.id}, {"client_ref", ref}, {"evidence_uploads", slots}}}});
}

FakeResponse FakeDim::put(const FakeRequest& r, const std::string& ref, const std::string& kind) {
    std::lock_guard lock(mu_);
    if (r.header("authorization")) return refuse(400, "authorization_not_allowed");
    if (r.header("content-type") != "image/jpeg") return refuse(400, "not_jpeg");
    const auto& b = r.body;
    // The size test keeps the indexing from the end in range and the two markers from overlapping.
    // The casts are needed because plain char may be signed, and 0xFF would then compare as -1.
    if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF ||
        static_cast<unsigned char>(b[1]) != 0xD8 ||
        static_cast<unsigned char>(b[b.size() - 2]) != 0xFF ||
        static_cast<unsigned char>(b[b.size() - 1]) != 0xD9)
        return refuse(400, "not_jpeg");
    const auto exp = r.query.find("exp");
    const auto sig = r.query.find("sig");
    // The signature is checked before the number is parsed, so an altered expiry answers
    // "bad_signature" rather than "expired".
    if (exp == r.query.end() || sig == r.query.end() || sig->second != sign(ref, kind, exp->second))
        return refuse(403, "bad_signature");
    long expires = 0;
    try {
        expires = std::stol(exp->second);
    } catch (const std::exception&) {
        return refuse(403, "bad_signature");
    }
    // An address is already dead in the second it names, so a ttl of 0 also yields one that is
    // expired at once.
    if (expires <= unix_now()) return refuse(403, "expired");
    auto it = stored_.find(ref);
    if (it == stored_.end()) return refuse(404, "unknown_client_ref");
    // A second upload of the same kind replaces the first.
    it->second.images[kind] = b;
    return FakeResponse{201, "", "text/plain", {}};
}

}  // namespace plenwarth::test

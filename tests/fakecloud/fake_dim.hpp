#pragma once
// The cloud's dimensioning endpoint on a FakeCloud, strict:
//
// - "POST /api/dim/measurements" wants "Authorization: Bearer <a known
//   token>" (else 401) and a JSON object body.
//   - A measurement record must hold all 19 always-present keys and
//     `source` "station" (else 422). It is stored by `client_ref`: a repeat
//     gets the same id and is counted. The answer is {"ok": true, "data":
//     {"id", "client_ref", "evidence_uploads": [{kind, key, upload_url}]}},
//     one slot per announced kind at "<base>/dim-upload/<ref>/<kind>?exp=&sig=".
//   - {"client_ref", "evidence_confirm": true} confirms a known ref (else 404).
// - "PUT /dim-upload/{ref}/{kind}" wants "Content-Type: image/jpeg", no
//   Authorization (else 400) and bytes that start FF D8 and end FF D9 (else
//   400); an expired or wrongly signed address answers 403. 201 on success.
// Faults go through FakeCloud::set_fault with the route keys below.
//
// Thread-safe.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeDim {
public:
    static constexpr const char* kPostRoute = "POST /api/dim/measurements";
    static constexpr const char* kPutRoute = "PUT /dim-upload/{ref}/{kind}";

    struct Stored {
        std::string id;
        nlohmann::json record;
        int posts = 0;                              // record posts received for this ref
        int confirmations = 0;                      // evidence confirmations
        std::map<std::string, std::string> images;  // kind -> stored JPEG bytes
    };

    explicit FakeDim(FakeCloud& cloud, std::string token = "dim-token");

    void add_token(std::string token);
    // Seconds an upload address stays valid (negative: born expired).
    void set_slot_ttl(long seconds);

    std::optional<Stored> stored(const std::string& client_ref) const;
    std::vector<std::string> refs() const;  // in order of first arrival

private:
    FakeResponse post(const FakeRequest& r);
    FakeResponse put(const FakeRequest& r, const std::string& ref, const std::string& kind);
    std::string sign(const std::string& ref, const std::string& kind, const std::string& exp) const;

    FakeCloud& cloud_;
    mutable std::mutex mu_;
    std::set<std::string> tokens_;  // guarded by mu_, as below
    long ttl_ = 600;
    std::map<std::string, Stored> stored_;
    std::vector<std::string> order_;
    int next_id_ = 1;
};

}  // namespace plenwarth::test

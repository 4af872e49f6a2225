/*
 * Turns a waiting bundle request into JSON whose keys keep the order of insertion here.
 */
#include "diag/log_pull.hpp"

namespace plenwarth {

nlohmann::ordered_json to_json(const BundleRequest& r) {
    nlohmann::ordered_json j;
    j["id"] = r.id;
    j["hours"] = r.hours;
    if (r.note) j["note"] = *r.note;
    if (r.requested_at) j["requested_at"] = *r.requested_at;
    return j;
}

}  // namespace plenwarth

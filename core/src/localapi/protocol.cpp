/*
 * Binds the wire keys of a scale reading and of a discovered scale to the members that hold them,
 * with every key required. Each schema is a function-local static, built once on first use even
 * when several threads call at the same time, and callers share it by reference.
 */
#include "localapi/protocol.hpp"

#include "base/json_io.hpp"

namespace plenwarth {

// ---- ScaleReading -----------------------------------------------------------

const rec::Schema<ScaleReading>& ScaleReading::schema() {
    using S = ScaleReading;
    static const rec::Schema<S> s{"ScaleReading",
                                  {
                                      rec::required("weight_g", &S::weight_g),
                                      rec::required("unit", &S::unit),
                                      rec::required("stable", &S::stable),
                                  }};
    return s;
}

// Converting to nlohmann::json sorts the keys, so a reading comes out as stable, unit, weight_g
// and not in the schema's order.
nlohmann::json ScaleReading::to_json() const { return nlohmann::json(rec::to_json(*this)); }

// ---- DiscoveredScale ----------------------------------------------------------

const rec::Schema<DiscoveredScale>& DiscoveredScale::schema() {
    using S = DiscoveredScale;
    static const rec::Schema<S> s{"DiscoveredScale",
                                  {
                                      rec::required("device_id", &S::device_id),
                                      rec::required("name", &S::name),
                                      rec::required("connection", &S::connection),
                                      rec::required("address", &S::address),
                                      rec::required("state", &S::state),
                                      rec::required("family", &S::family),
                                  }};
    return s;
}

}  // namespace plenwarth

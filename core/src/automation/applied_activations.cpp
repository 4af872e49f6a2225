/*
 * Describes the activation records member by member for the record layer and reads a text into one
 * AppliedActivations, or into nothing when any part of it is invalid.
 */
#include "automation/applied_activations.hpp"

#include "base/json_io.hpp"
#include "base/utf8.hpp"

namespace plenwarth {

const rec::Schema<AppliedActivation>& AppliedActivation::schema() {
    using A = AppliedActivation;
    // Built once, on the first call, and shared by all later reads.
    static const rec::Schema<A> s{
        "AppliedActivation",
        {rec::required("camera_id", &A::camera_id), rec::required("pack_code", &A::pack_code),
         rec::required("version", &A::version), rec::required("detector_code", &A::detector_code),
         rec::required("params", &A::params)},
        false};
    return s;
}

const rec::Schema<AppliedActivations>& AppliedActivations::schema() {
    using A = AppliedActivations;
    static const rec::Schema<A> s{
        "AppliedActivations",
        {rec::field("organization_id", &A::organization_id),
         rec::required("manifest_hash", &A::manifest_hash), rec::required("hub_id", &A::hub_id),
         rec::field("activation_source", &A::activation_source),
         rec::required("applied_at", &A::applied_at), rec::required("items", &A::items)},
        false};
    return s;
}

std::optional<AppliedActivations> parse_applied_activations(std::string_view text) {
    // Bytes that are not UTF-8 stop here, before the JSON reader sees them, and give the same
    // empty answer as a malformed record, so a caller cannot tell the two apart.
    if (!is_valid_utf8(text)) return std::nullopt;
    auto r = rec::from_json_text<AppliedActivations>(text);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace plenwarth

/*
 * Turns a parsed JSON value from the sidecar into one of five typed records. Each deserialize
 * hands its value to read_answer, which fills a record as its schema table directs and returns
 * either the record or the decoder's message. A schema ties member names to struct fields, and its
 * order is also the order in which a JSON array is read. The tables are the only shared state and
 * do not change once built.
 */
#include "dimensioning/sidecar_records.hpp"

#include "base/json_io.hpp"

namespace plenwarth::dimensioning {
namespace {

template <class R>
Result<R> read_answer(const nlohmann::json& value) {
    R r{};
    // Strict length makes an array with too few or too many elements an error, so a shifted
    // positional answer cannot pass as a shorter record.
    if (auto err = rec::decode_record(rec::from_json_value(value), r,
                                      rec::DecodeCtx{.strict_length = true}))
        return fail(err->message);
    return r;
}

}  // namespace

const rec::Schema<SidecarEvidenceImage>& SidecarEvidenceImage::schema() {
    using R = SidecarEvidenceImage;
    // A function-local static is built once, on first use and safely across threads, so the
    // returned reference stays valid for later reads.
    static const rec::Schema<R> s{
        "SidecarEvidenceImage",
        {rec::field<R, std::uint64_t, rec::UsizeCodec>("width", &R::width, {.required = true}),
         rec::field<R, std::uint64_t, rec::UsizeCodec>("height", &R::height, {.required = true}),
         rec::required("rgb_b64", &R::rgb_b64)}};
    return s;
}

const rec::Schema<SidecarEvidence>& SidecarEvidence::schema() {
    using R = SidecarEvidence;
    static const rec::Schema<R> s{"SidecarEvidence",
                                  {rec::field("rgb", &R::rgb), rec::field("depth", &R::depth)}};
    return s;
}

// Eleven entries in positional order: in an array answer confidence is the sixth element and
// evidence the eleventh. Inserting or moving an entry changes what array answers mean, while
// object answers do not depend on the order. Only ok and confidence must be present, so a
// rejection can leave out its sizes.
const rec::Schema<SidecarMeasurement>& SidecarMeasurement::schema() {
    using R = SidecarMeasurement;
    static const rec::Schema<R> s{
        "SidecarMeasurement",
        {rec::required("ok", &R::ok), rec::field("length_mm", &R::length_mm),
         rec::field("width_mm", &R::width_mm), rec::field("height_mm", &R::height_mm),
         rec::field("true_volume_cm3", &R::true_volume_cm3),
         rec::required("confidence", &R::confidence), rec::field("tilt_deg", &R::tilt_deg),
         rec::field("flags", &R::flags), rec::field("reject_reason", &R::reject_reason),
         rec::field("diagnostics", &R::diagnostics), rec::field("evidence", &R::evidence)}};
    return s;
}

const rec::Schema<SidecarCalibration>& SidecarCalibration::schema() {
    using R = SidecarCalibration;
    static const rec::Schema<R> s{"SidecarCalibration",
                                  {rec::required("ok", &R::ok), rec::field("scale", &R::scale),
                                   rec::field("max_err_after_mm", &R::max_err_after_mm),
                                   rec::field("max_err_before_mm", &R::max_err_before_mm),
                                   rec::field("reject_reason", &R::reject_reason)}};
    return s;
}

// Only ok is required, so an alignment that failed can answer with just that and a reason.
const rec::Schema<SidecarDualAlignment>& SidecarDualAlignment::schema() {
    using R = SidecarDualAlignment;
    static const rec::Schema<R> s{
        "SidecarDualAlignment",
        {rec::required("ok", &R::ok), rec::field("rotation_ba", &R::rotation_ba),
         rec::field("translation_ba", &R::translation_ba),
         rec::field("rotation_station", &R::rotation_station),
         rec::field("translation_station", &R::translation_station),
         rec::field("residual_mm", &R::residual_mm),
         rec::field("per_position_err_mm", &R::per_position_err_mm),
         rec::field("board_height_m", &R::board_height_m),
         rec::field("reject_reason", &R::reject_reason)}};
    return s;
}

Result<SidecarEvidenceImage> SidecarEvidenceImage::deserialize(const nlohmann::json& value) {
    return read_answer<SidecarEvidenceImage>(value);
}
Result<SidecarEvidence> SidecarEvidence::deserialize(const nlohmann::json& value) {
    return read_answer<SidecarEvidence>(value);
}
Result<SidecarMeasurement> SidecarMeasurement::deserialize(const nlohmann::json& value) {
    return read_answer<SidecarMeasurement>(value);
}
Result<SidecarCalibration> SidecarCalibration::deserialize(const nlohmann::json& value) {
    return read_answer<SidecarCalibration>(value);
}
Result<SidecarDualAlignment> SidecarDualAlignment::deserialize(const nlohmann::json& value) {
    return read_answer<SidecarDualAlignment>(value);
}

}  // namespace plenwarth::dimensioning

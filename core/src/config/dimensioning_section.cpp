/*
 * Defines the special members, text defaults and schemas of the dimensioning records. Each schema
 * pairs key names with member pointers, is built once on its first call, and is returned by
 * reference for the rest of the run. The outer section holds the other records as members, so its
 * copy, comparison and schema cover them too. A new member needs a field in its schema as well, or
 * it would be compared and copied but have no key in the file.
 */
#include "config/dimensioning_section.hpp"

namespace plenwarth {

// Applies the member initialisers of the header, so both calibrations start with scale 0.0 and the
// acceptance starts as "pending".
DimensioningSection::DimensioningSection() = default;
DimensioningSection::DimensioningSection(const DimensioningSection&) = default;
// Moves must stay declared: the declared copies and destructor suppress the implicit ones, and a
// move would then quietly copy. `noexcept` lets a growing std::vector move its sections; a member
// whose move did throw would end the program.
DimensioningSection::DimensioningSection(DimensioningSection&&) noexcept = default;
DimensioningSection& DimensioningSection::operator=(const DimensioningSection&) = default;
DimensioningSection& DimensioningSection::operator=(DimensioningSection&&) noexcept = default;
DimensioningSection::~DimensioningSection() = default;
// Compares member by member, so each nested record needs its own equality. Floating-point members
// compare exactly: 10.0 and 10.0001 differ, and a section holding a NaN is unequal even to itself.
bool DimensioningSection::operator==(const DimensioningSection&) const = default;

// These texts are the member initialisers in the header. Changing one affects new sections and
// files that lack the key; a file that already holds the key keeps its own value.
std::string default_method() { return "static_top"; }
std::string default_python() { return "python3"; }
std::string default_camera_mode() { return "single"; }
std::string default_primary_camera() { return "a"; }
std::string default_acceptance_status() { return "pending"; }

// None of these records is read from an array: a non-table value fails.
constexpr bool kTableOnly = false;

// Because `scale` reads as 1.0 when its key is missing, it must also be written when it is 0.0. An
// empty calibration saved without the key would come back with scale 1.0, and so look calibrated.
const rec::Schema<CalibrationSection>& CalibrationSection::schema() {
    using S = CalibrationSection;
    static const rec::Schema<S> s{
        "CalibrationSection",
        {
            rec::field("calibrated_at", &S::calibrated_at),
            // An absent table is the empty calibration (0.0);
            // a present one without the key scales by 1.
            rec::field_default("scale", &S::scale, 1.0),
            rec::field("block_known_mm", &S::block_known_mm),
            rec::field("last_calibration_err_mm", &S::last_calibration_err_mm),
            rec::field("last_check_at", &S::last_check_at),
            rec::field("last_check_err_mm", &S::last_check_err_mm),
        },
        kTableOnly};
    return s;
}

// Every member is optional on its own, so a table with `rotation_ba` but no `translation_ba` still
// reads; users must test each one they need. In the row-major matrices, row r and column c (from
// 0) sit at index 3r + c, so row 1, column 2 is element 5.
const rec::Schema<DualAlignmentSection>& DualAlignmentSection::schema() {
    using S = DualAlignmentSection;
    static const rec::Schema<S> s{"DualAlignmentSection",
                                  {
                                      rec::field("aligned_at", &S::aligned_at),
                                      rec::field("rotation_ba", &S::rotation_ba),
                                      rec::field("translation_ba", &S::translation_ba),
                                      rec::field("rotation_station", &S::rotation_station),
                                      rec::field("translation_station", &S::translation_station),
                                      rec::field("residual_mm", &S::residual_mm),
                                      rec::field("board_height_m", &S::board_height_m),
                                  },
                                  kTableOnly};
    return s;
}

// A table that holds only `checked_by` still reads as "pending", so a missing status never counts
// as passed. Another text, such as a misspelt status, is kept as it stands.
const rec::Schema<HiprecAcceptanceSection>& HiprecAcceptanceSection::schema() {
    using S = HiprecAcceptanceSection;
    static const rec::Schema<S> s{"HiprecAcceptanceSection",
                                  {
                                      rec::field("status", &S::status),
                                      rec::field("checked_at", &S::checked_at),
                                      rec::field("checked_by", &S::checked_by),
                                      rec::field("max_err_mm", &S::max_err_mm),
                                      rec::field("note", &S::note),
                                  },
                                  kTableOnly};
    return s;
}

// `adapter` is a plain text, not an optional: an empty one means that no scanner is chosen, and it
// is still written. The mounting rotation and translation are separate optionals, so either can be
// present alone.
const rec::Schema<HiprecSection>& HiprecSection::schema() {
    using S = HiprecSection;
    static const rec::Schema<S> s{"HiprecSection",
                                  {
                                      rec::field("adapter", &S::adapter),
                                      rec::field("address", &S::address),
                                      rec::field("serial", &S::serial),
                                      rec::field("rotation", &S::rotation),
                                      rec::field("translation", &S::translation),
                                      rec::field("vendor_calib_ref", &S::vendor_calib_ref),
                                      rec::field("acceptance", &S::acceptance),
                                  },
                                  kTableOnly};
    return s;
}

// The sub-records stand among the plain members here, yet must be written after them: in TOML a
// key that follows a [dimensioning.calibration] header belongs to that table. `calibration` and
// `calibration_b` share one record type, so a change to its schema affects both cameras. The
// device token carries the secret mark.
const rec::Schema<DimensioningSection>& DimensioningSection::schema() {
    using S = DimensioningSection;
    static const rec::Schema<S> s{
        "DimensioningSection",
        {
            rec::field("enabled", &S::enabled),
            rec::field("station_code", &S::station_code),
            rec::field("scene_type", &S::scene_type),
            rec::field("device_id", &S::device_id),
            rec::field("method", &S::method),
            rec::field("api_base", &S::api_base),
            rec::field("device_token", &S::device_token, {.secret = true}),
            rec::field("python", &S::python),
            rec::field("sidecar_dir", &S::sidecar_dir),
            rec::field("confidence_threshold", &S::confidence_threshold),
            rec::field("valid_days", &S::valid_days),
            rec::field("due_warn_days", &S::due_warn_days),
            rec::field("drift_tolerance_mm", &S::drift_tolerance_mm),
            rec::field("pallet_length_mm", &S::pallet_length_mm),
            rec::field("pallet_width_mm", &S::pallet_width_mm),
            rec::field("pallet_base_mm", &S::pallet_base_mm),
            rec::field("overhang_threshold_mm", &S::overhang_threshold_mm),
            rec::field("height_limit_mm", &S::height_limit_mm),
            rec::field("capture_cloud_path", &S::capture_cloud_path),
            rec::field("calibration", &S::calibration),
            rec::field("camera_mode", &S::camera_mode),
            rec::field("device_id_b", &S::device_id_b),
            rec::field("calibration_b", &S::calibration_b),
            rec::field("primary_camera", &S::primary_camera),
            rec::field("roi_half_m", &S::roi_half_m),
            rec::field("dual_residual_tolerance_mm", &S::dual_residual_tolerance_mm),
            rec::field("dual_alignment", &S::dual_alignment),
            rec::field("capture_serial", &S::capture_serial),
            rec::field("capture_mount", &S::capture_mount),
            rec::field("hiprec", &S::hiprec),
            rec::field("dispatch", &S::dispatch),
        },
        kTableOnly};
    return s;
}

}  // namespace plenwarth

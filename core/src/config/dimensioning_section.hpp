#pragma once
// The [dimensioning] table of config.toml and its sub-tables: the station's
// dimensioning switch and identity, the measuring sidecar, thresholds, the
// ageing rules of calibrations, the pallet geometry, the camera mode with its
// cameras, each camera's calibration, the alignment of two cameras, the
// high-precision scanner with its site acceptance, and the local outputs.
//
// Reading (the same for every record here):
// - the value must be a table (a [header] table, dotted keys or an inline
//   table); any other value, an array or a date-time included, fails with
//   "invalid type: …, expected struct <Record>";
// - keys are exact; unknown keys are skipped whatever their value; missing
//   keys take the defaults beside the members; optional members stay absent;
// - integers take only TOML integers (90.0 is refused); floats take floats and
//   integers; texts take only strings (a bare date-time is refused); arrays of
//   N floats need at least N numbers, and values after the N-th are dropped;
// - values are not judged: ranges and names are checked by the configuration
//   warnings of the dimensioning engine.
// Writing: members in the order below; absent optionals left out; every other
// member always written; sub-records as their own tables after the plain
// members, kept (header only) also when nothing in them is set.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/record.hpp"
#include "config/dim_dispatch_section.hpp"

namespace plenwarth {

// Values that reading gives missing text members.
std::string default_method();             // "static_top"
std::string default_python();             // "python3"
std::string default_camera_mode();        // "single"
std::string default_primary_camera();     // "a"
std::string default_acceptance_status();  // "pending"

// The last calibration of one camera ([dimensioning.calibration] for camera A,
// [dimensioning.calibration_b] for camera B). A default-constructed record is
// the empty calibration (`scale` 0.0), which an absent table reads as; a
// present table without `scale` reads it as 1.0.
struct CalibrationSection {
    std::optional<std::string> calibrated_at;  // RFC 3339 text of the last accepted calibration
    double scale = 0.0;                        // scale factor for the sidecar; 0 or less: no scale
    std::optional<std::array<double, 3>> block_known_mm;  // known edges of the calibration block
    std::optional<double> last_calibration_err_mm;        // error of the last calibration
    std::optional<std::string> last_check_at;             // RFC 3339 text of the last check run
    std::optional<double> last_check_err_mm;              // error found by the last check run

    bool operator==(const CalibrationSection&) const = default;
    static const rec::Schema<CalibrationSection>& schema();
};

// The alignment of camera B to camera A ([dimensioning.dual_alignment]);
// every member absent until an alignment is accepted.
struct DualAlignmentSection {
    std::optional<std::string> aligned_at;                  // RFC 3339 text
    std::optional<std::array<double, 9>> rotation_ba;       // 3×3, B to A, row-major
    std::optional<std::array<double, 3>> translation_ba;    // B to A
    std::optional<std::array<double, 9>> rotation_station;  // 3×3 into the station frame
    std::optional<std::array<double, 3>> translation_station;
    std::optional<double> residual_mm;     // residual of the alignment
    std::optional<double> board_height_m;  // height of the alignment board

    bool operator==(const DualAlignmentSection&) const = default;
    static const rec::Schema<DualAlignmentSection>& schema();
};

// The site acceptance of the high-precision scanner
// ([dimensioning.hiprec.acceptance]). Default: the pending acceptance.
struct HiprecAcceptanceSection {
    std::string status = default_acceptance_status();  // "pending", "passed" or "failed"
    std::optional<std::string> checked_at;
    std::optional<std::string> checked_by;
    std::optional<double> max_err_mm;  // largest error against the reference object
    std::optional<std::string> note;

    bool operator==(const HiprecAcceptanceSection&) const = default;
    static const rec::Schema<HiprecAcceptanceSection>& schema();
};

// The high-precision scanner ([dimensioning.hiprec]). Default: the default
// scanner record (empty adapter, pending acceptance).
struct HiprecSection {
    std::string adapter;                               // "zivid", "photoneo" or "gocator"
    std::optional<std::string> address;                // scanner address
    std::optional<std::string> serial;                 // scanner serial number
    std::optional<std::array<double, 9>> rotation;     // mounting rotation, 3×3 row-major
    std::optional<std::array<double, 3>> translation;  // mounting translation, metres
    std::optional<std::string> vendor_calib_ref;       // the vendor's own calibration
    HiprecAcceptanceSection acceptance;                // site acceptance record

    bool operator==(const HiprecSection&) const = default;
    static const rec::Schema<HiprecSection>& schema();
};

// The [dimensioning] table. A default-constructed section is
// DimensioningSection::default (also what an absent table reads as).
struct DimensioningSection {
    bool enabled = false;                     // master switch
    std::optional<std::string> station_code;  // copied into every measurement record
    std::optional<std::string> scene_type;    // "packing_station", "dock" or "wrapping"
    std::optional<std::string> device_id;     // device identifier of camera A
    std::string method = default_method();    // measuring method
    std::optional<std::string> api_base;      // cloud API base of the dimensioning endpoints
    std::optional<std::string> device_token;  // device token of the dimensioning endpoints
    std::string python = default_python();    // interpreter that runs the measuring sidecar
    std::optional<std::string> sidecar_dir;   // sidecar directory when set and not blank
    double confidence_threshold = 0.55;       // handed to the sidecar; valid in (0, 1]
    std::int64_t valid_days = 90;             // days a calibration stays valid
    std::int64_t due_warn_days = 7;           // days before expiry that warn
    double drift_tolerance_mm = 10.0;         // largest accepted calibration-check error
    std::int64_t pallet_length_mm = 1200;
    std::int64_t pallet_width_mm = 1000;
    std::int64_t pallet_base_mm = 144;                // height of the pallet base
    std::int64_t overhang_threshold_mm = 25;          // tolerance of the overhang flag
    std::optional<std::int64_t> height_limit_mm;      // over-height limit; absent: none
    std::optional<std::string> capture_cloud_path;    // point cloud measured when none is named
    CalibrationSection calibration;                   // camera A
    std::string camera_mode = default_camera_mode();  // "single", "dual_diag" or "hiprec"
    std::optional<std::string> device_id_b;           // device identifier of camera B
    CalibrationSection calibration_b;                 // camera B
    std::string primary_camera = default_primary_camera();  // "a" or "b"
    std::optional<std::array<double, 2>> roi_half_m;  // half-widths of the measuring region, metres
    double dual_residual_tolerance_mm = 10.0;         // largest accepted alignment residual
    DualAlignmentSection dual_alignment;
    std::optional<std::string> capture_serial;           // serial number of the single camera
    std::optional<std::array<double, 9>> capture_mount;  // mounting matrix, 3×3 row-major
    HiprecSection hiprec;
    DimDispatchSection dispatch;  // local result outputs

    // Defined in dimensioning_section.cpp, so that the sources that copy a section do not each
    // compile its members' copy, comparison and destruction.
    DimensioningSection();
    DimensioningSection(const DimensioningSection&);
    DimensioningSection(DimensioningSection&&) noexcept;
    DimensioningSection& operator=(const DimensioningSection&);
    DimensioningSection& operator=(DimensioningSection&&) noexcept;
    ~DimensioningSection();
    bool operator==(const DimensioningSection&) const;
    static const rec::Schema<DimensioningSection>& schema();

    // The station measures, or is set up to: enabled, or a device id or a
    // station code set.
    bool configured() const { return enabled || device_id.has_value() || station_code.has_value(); }
};

}  // namespace plenwarth

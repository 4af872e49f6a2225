#pragma once
// The local output settings as the settings view changes and shows them: the
// fourteen known CSV columns with the kind each is read as, the patch that
// validates a change, and the JSON form.
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "config/dim_dispatch_section.hpp"

namespace plenwarth {

// How an output reads a measurement-record key: a JSON text as it is; a
// JSON integer within signed 64 bits (a floating-point number has no value);
// a list, its texts joined by "|".
enum class ColumnKind { Text, Whole, List };

struct KnownColumn {
    std::string_view name;  // also the measurement-record key it reads
    ColumnKind kind;
};

// The fourteen CSV columns a patch accepts, in the order the settings offer
// them: measured_at, subject_type, subject_ref, subject_code, station_code,
// method, calibration_state, client_ref (texts); length_mm, width_mm,
// height_mm, dim_volume_cm3, weight_g (whole numbers); flags (list).
std::span<const KnownColumn> known_csv_columns();
// The known column of that exact name (case-sensitive), or nothing.
const KnownColumn* find_known_column(std::string_view name);

// The JSON form the settings view shows: the nine keys in field order,
// `csv_dir` and `serial_path` null when unset.
nlohmann::ordered_json dispatch_json(const DimDispatchSection& section);

// `current` changed by `patch` (a JSON object with any of the nine keys; any
// other value is an empty patch), or the code of the first failing check:
// - booleans are taken when they are JSON booleans;
// - `csv_dir` and `serial_path` (JSON texts) are trimmed of Unicode white
//   space; empty unsets them;
// - a template that is empty or white space only fails
//   "dispatch_template_empty"; any other text is kept exactly;
// - `csv_columns` (a JSON array): empty fails "dispatch_csv_columns_empty";
//   the first element that is not a known column fails
//   "dispatch_csv_unknown_column:<text>" (nothing after the colon for a
//   non-text); repeats are kept;
// - last, serial output on without a path fails "dispatch_serial_path_required".
// Values of any other kind are skipped. `current` is never changed.
Result<DimDispatchSection> apply_dispatch_patch(const DimDispatchSection& current,
                                                const nlohmann::json& patch);

}  // namespace plenwarth

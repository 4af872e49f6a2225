#pragma once
// The local result outputs of a dimensioning station: the daily CSV file, the
// serial port and the keyboard wedge; the table [dimensioning.dispatch].
//
// Reading: every key may be missing and takes its default; values are taken
// as they stand (empty templates, unknown column names, an empty column list
// and a serial output without path included). A value that is not a table
// fails with "invalid type: …, expected struct DimDispatchSection"; the
// positional array form is refused. Writing: the nine keys in the order
// below, `csv_dir` and `serial_path` only when set.
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"

namespace plenwarth {

// The nine default CSV columns: measured_at, subject_ref, subject_code,
// length_mm, width_mm, height_mm, dim_volume_cm3, weight_g, station_code.
std::vector<std::string> default_csv_columns();
// "{L}x{W}x{H}mm {WEIGHT_KG}kg"
std::string default_serial_template();
// "{L}", "{W}", "{H}" and "{WEIGHT_KG}" separated by tab characters.
std::string default_wedge_template();

// A default-constructed record is the default record (also what an absent
// table reads as).
struct DimDispatchSection {
    bool csv_enabled = false;            // append each result to the daily CSV file
    std::optional<std::string> csv_dir;  // folder of the CSV files; unset or blank: the default
    std::vector<std::string> csv_columns = default_csv_columns();  // columns in file order
    bool serial_enabled = false;             // write each result as one line to the serial port
    std::optional<std::string> serial_path;  // device path of the serial port
    std::string serial_template = default_serial_template();  // template of the serial line
    bool wedge_enabled = false;  // type each result into the focused window
    std::string wedge_template = default_wedge_template();  // template of the typed text
    bool wedge_enter = true;                                // press Enter after typing

    bool operator==(const DimDispatchSection&) const = default;
    static const rec::Schema<DimDispatchSection>& schema();
};

}  // namespace plenwarth

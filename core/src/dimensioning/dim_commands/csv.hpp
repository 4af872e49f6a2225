#pragma once
// The records panel's command core: the history page, the CSV export of the
// history or the calibration log, and the CSV writers.
//
// CSV: UTF-8 without BOM, LF line ends (the last line too), an unquoted
// header of the kind's columns, one line per record in file order. Cells:
// null or missing → empty, booleans true/false, numbers as the JSON writer
// writes them (300, 0.87, 12.0), texts as they are, arrays and objects as
// compact JSON; a text beginning with = + - @ TAB or CR gets a leading ' (a
// spreadsheet then shows it as text, never runs it as a formula); a cell
// holding , " LF or CR is quoted with its quotes doubled.
// The history's `dim_weight_g` column is always empty.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "dimensioning/dim_commands/history_query.hpp"

namespace plenwarth::dim_commands {

inline constexpr std::string_view kExportFolder = "morvanta-exports";

const std::vector<std::string_view>& history_csv_columns();
const std::vector<std::string_view>& calibration_csv_columns();

std::string csv_cell(const nlohmann::json& value);

// One CSV line (with its LF) of `row` under `columns`; `empty_column` names a
// column written empty whatever the row holds ("" for none).
std::string csv_line(const nlohmann::json& row, const std::vector<std::string_view>& columns,
                     std::string_view empty_column = {});

std::string history_rows_to_csv(const std::vector<nlohmann::json>& rows);
std::string calibration_rows_to_csv(const std::vector<nlohmann::json>& rows);

// The page and export commands themselves: desk_commands.hpp.

// The panel's four filter texts: each a JSON text, trimmed, empty → unset.
// Anything else (a `params` that is not an object included) leaves it unset.
HistoryFilter history_filter_from_params(const nlohmann::json& params);

// `params[key]` when it is a JSON integer ≥ 0 (2.0, "2" and -1 are not),
// else `fallback`.
std::uint64_t page_param(const nlohmann::json& params, const char* key, std::uint64_t fallback);

// The history page command after its retention sweep: {matched, page,
// page_size, rows, total_lines} of the history in `dir` (page 0 echoed as 1,
// the size held to 1..200). Errors: those of history_page_stream.
Result<nlohmann::json> history_page_result(const std::filesystem::path& dir,
                                           const nlohmann::json& params);

}  // namespace plenwarth::dim_commands

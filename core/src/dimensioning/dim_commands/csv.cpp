/*
 * Turns the station's JSON line logs into pages for the records panel and into CSV files. Request
 * parameters become a filter, the filter selects rows from the history or calibration log, and the
 * rows come back either as JSON or as CSV text. One column list drives the header and the cells of
 * each kind, which keeps them aligned. The export gathers its whole text in memory and touches the
 * export folder only after the log has been read without error.
 */
#include "dimensioning/dim_commands/csv.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/json_access.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "dimensioning/desk_commands.hpp"
#include "dimensioning/dim_commands/calibration_log.hpp"
#include "dimensioning/dim_commands/history.hpp"
#include "dimensioning/dim_commands/station_settings.hpp"
#include "dimensioning/dim_dispatch.hpp"

namespace plenwarth::dim_commands {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kEmptyHistoryColumn = "dim_weight_g";

std::string header(const std::vector<std::string_view>& columns) {
    std::string out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) out += ',';
        out += columns[i];
    }
    out += '\n';
    return out;
}

// A value of the wrong type counts as unset rather than as an error, so a malformed filter widens
// the result instead of failing the request; a text of blanks only is unset too.
std::optional<std::string> param_text(const json& params, const char* key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    const std::string_view t = trim(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string local_stamp(UtcTime now) {
    const std::time_t secs = static_cast<std::time_t>(unix_seconds(now));
    std::tm tm{};
    // Falls back to UTC when the local time cannot be formed, so the file name still gets a stamp.
    if (::localtime_r(&secs, &tm) == nullptr) ::gmtime_r(&secs, &tm);
    char buf[32];
    // The length returned by strftime sets the string's size; the stamp takes 8 + 1 + 6 = 15
    // characters, well within the buffer.
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm));
}

}  // namespace

// The order here is the column order of the file, for header and cells alike.
const std::vector<std::string_view>& history_csv_columns() {
    static const std::vector<std::string_view> cols = {
        "at",         "subject_code",    "subject_ref",    "length_mm",    "width_mm",
        "height_mm",  "true_volume_cm3", "dim_volume_cm3", "dim_weight_g", "weight_g",
        "confidence", "state",           "reject_reason",  "client_ref"};
    return cols;
}

const std::vector<std::string_view>& calibration_csv_columns() {
    static const std::vector<std::string_view> cols = {
        "at",         "route",         "known_mm",  "max_err_after_mm",
        "calibrated", "reject_reason", "simulated", "scale_persisted"};
    return cols;
}

std::string csv_cell(const json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return dim_dispatch::csv_text_cell(value.get_ref<const std::string&>());
    // Numbers, booleans, arrays and objects skip the formula guard for texts, so -5 stays -5 with
    // no leading quote mark. An array such as [400.0,300.0,200.0] holds commas and therefore ends
    // up quoted as one cell.
    return dim_dispatch::csv_escape(json_access::compact_text(value));
}

std::string csv_line(const json& row, const std::vector<std::string_view>& columns,
                     std::string_view empty_column) {
    std::string out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // The comma is written before any skip, so a missing member still takes its place. A
        // calibration row with only `at` = "x" and `simulated` = true gives "x,,,,,,true,": seven
        // commas for eight columns.
        if (i > 0) out += ',';
        if (!empty_column.empty() && columns[i] == empty_column) continue;
        if (!row.is_object()) continue;
        auto it = row.find(columns[i]);
        if (it != row.end()) out += csv_cell(*it);
    }
    out += '\n';
    return out;
}

std::string history_rows_to_csv(const std::vector<json>& rows) {
    std::string out = header(history_csv_columns());
    for (const auto& row : rows) out += csv_line(row, history_csv_columns(), kEmptyHistoryColumn);
    return out;
}

std::string calibration_rows_to_csv(const std::vector<json>& rows) {
    std::string out = header(calibration_csv_columns());
    for (const auto& row : rows) out += csv_line(row, calibration_csv_columns());
    return out;
}

HistoryFilter history_filter_from_params(const json& params) {
    // The values are positional and must follow the order of the members of HistoryFilter.
    return {param_text(params, "from_date"), param_text(params, "to_date"),
            param_text(params, "state"), param_text(params, "keyword")};
}

std::uint64_t page_param(const json& params, const char* key, std::uint64_t fallback) {
    if (!params.is_object()) return fallback;
    auto it = params.find(key);
    if (it == params.end()) return fallback;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Reached by integers stored as signed, as when the JSON was built in code from an int; the
    // sign test must come before the cast, or -1 would turn into a huge page number.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return fallback;
}

Result<json> history_page_result(const fs::path& dir, const json& params) {
    const HistoryFilter filter = history_filter_from_params(params);
    const std::uint64_t page = page_param(params, "page", 1);
    const std::uint64_t size = page_param(params, "page_size", 20);
    // The query gets page and size as they were asked for; the corrected values further down are
    // only for the reply.
    auto got = history_page_stream(history_path(dir), filter, page, size);
    if (!got) return std::unexpected(got.error());
    json out = json::object();
    out["rows"] = std::move(got->rows);
    out["matched"] = got->matched;
    out["total_lines"] = got->total_lines;
    out["page"] = page == 0 ? 1 : page;
    // The reply names the size within its limits: 0 is echoed as 1, and 500 as kMaxPageSize.
    out["page_size"] = std::clamp<std::uint64_t>(size, 1, kMaxPageSize);
    return out;
}

Result<json> history_page_command(const fs::path& dir, const json& params,
                                  std::chrono::year_month_day today) {
    // Sweeping first means that the rows and counts of the page are read from the history as the
    // sweep left it.
    station_retention_sweep_best_effort_in(dir, today);
    return history_page_result(dir, params);
}

Result<json> export_csv(const fs::path& dir, const json& params, UtcTime now) {
    // The key is tested before it is read because indexing a const JSON object with a missing key
    // is undefined.
    const bool calibration = params.is_object() && params.contains("kind") &&
                             params["kind"].is_string() && params["kind"] == "calibration";
    const HistoryFilter filter = history_filter_from_params(params);
    const auto& columns = calibration ? calibration_csv_columns() : history_csv_columns();
    const std::string_view empty = calibration ? std::string_view{} : kEmptyHistoryColumn;
    std::string text = header(columns);
    std::uint64_t rows = 0;
    // Each matching row is turned into text inside the callback, so memory holds the growing CSV
    // but not all the parsed rows.
    auto read =
        for_each_history_match_members(calibration ? calibration_log_path(dir) : history_path(dir),
                                       filter, columns, [&](const json& row) {
                                           text += csv_line(row, columns, empty);
                                           ++rows;
                                       });
    // Returning before the folder is created means that a failed query leaves no folder and no
    // partial file behind.
    if (!read) return std::unexpected(read.error());

    const fs::path folder = dir / kExportFolder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A folder that already exists sets no error, so repeated exports pass this point.
    if (ec) return fail("创建导出目录失败: " + ec.message());
    const fs::path file =
        folder / (std::string(calibration ? "morvanta-calibration" : "morvanta-records") + "-" +
                  local_stamp(now) + ".csv");
    if (auto written = write_file_atomic(file, text, 0644); !written)
        return fail("写入导出文件失败: " + written.error());
    json out = json::object();
    out["path"] = file.string();
    out["rows"] = rows;
    // Counts the bytes of the header as well: a calibration export without matches still writes a
    // file, with rows 0 and bytes 86.
    out["bytes"] = text.size();
    return out;
}

}  // namespace plenwarth::dim_commands

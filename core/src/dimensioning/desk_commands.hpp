#pragma once
// Face of the dimensioning area: the station's desktop commands, the records
// panel, the output page, the station settings page and the station view,
// on the files beside config.toml (`dir`, config_dir() for the station).
// Blocking (file reads and writes, the local outputs): run from the
// command's blocking pool, on a copy of the configuration unless a
// declaration says otherwise.
//
// Used by: app/src/commands/dim_commands.cpp (the cmd_dimensioning_* rows),
// app/src/commands/station_settings.cpp (the cmd_station_* rows).
//
// The code: the station view, the measuring block, the output test and the
// redispatch in desk_commands.cpp; the records panel in dim_commands/csv.cpp;
// dispatch_config_value in dim_commands/outputs.cpp; the station settings
// page in dim_commands/station_settings.cpp; hold_flush_gate in
// dim_commands/flush.cpp. The records StationLocalSettings,
// RetentionSweepOutcome and StationClearOutcome are in station_types.hpp.
// Code: desk_commands.cpp dim_commands/{csv,flush,outputs,station_settings}.cpp
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "dimensioning/station_types.hpp"

namespace plenwarth {
struct DimensioningSection;
struct HubConfig;
}  // namespace plenwarth

namespace plenwarth::dim_commands {

// Camera A's calibration is invalid at `now`: the window refuses to measure.
bool calibration_blocks_measuring(const DimensioningSection& section, UtcTime now);

// The dimensioning part of the station view: {calibration_log_recent (the
// newest 5 of the calibration log's last 20 lines, newest first),
// last_calibration_log (its last line, or null), recent_history (the 10
// newest history rows), snapshot (status_snapshot), today ({measured,
// queued, rejected} of the local date of `now`), total_count}.
nlohmann::json station_view(const HubConfig& config, const std::filesystem::path& dir, UtcTime now);

// --- The records panel.

// The page command: the best-effort retention sweep of `dir` for `today`
// first (whatever is asked, never failing the page), then the page of the
// history through the panel's filter: {matched, page, page_size, rows,
// total_lines} (page 0 echoed as 1, the size held to 1..200).
Result<nlohmann::json> history_page_command(const std::filesystem::path& dir,
                                            const nlohmann::json& params,
                                            std::chrono::year_month_day today);

// The export command: `params.kind` exactly "calibration" exports the
// calibration log, anything else the history, both through the panel's
// filter; rows are formatted as they are read. Writes
// dir/morvanta-exports/<prefix>-<%Y%m%d-%H%M%S of `now`, local>.csv whole
// (replacing a file of that name) and gives {bytes, path, rows}. Errors:
// those of the query, "创建导出目录失败: {}", "写入导出文件失败: {}".
Result<nlohmann::json> export_csv(const std::filesystem::path& dir, const nlohmann::json& params,
                                  UtcTime now);

// --- The output page.

// {api: {api_base, dead_letter_uploads, device_token_set,
// evidence_pending_uploads, last_flush_at, last_upload_success_at,
// queued_uploads}, csv_columns_known: the fourteen names, dispatch: the
// settings}. The counts come from the status snapshot (null when it lacks
// one), the times from the sync state.
nlohmann::json dispatch_config_value(const HubConfig& config);

// The output test: the sample record (at `now`, the station's code) sent to
// the output `channel` whether it is switched on or not; its result text.
std::string dispatch_test(const HubConfig& config, std::string_view channel, UtcTime now);

// A history row sent again to the outputs switched on: the row of
// `client_ref` and `at` in the history of `dir`, in state "measured" or
// "queued". The dispatch result, or the query's error,
// "history_row_not_found", "redispatch_not_applicable".
Result<nlohmann::ordered_json> redispatch_history_row(const HubConfig& config,
                                                      const std::filesystem::path& dir,
                                                      const std::string& client_ref,
                                                      const std::string& at);

// --- The station settings page (dimensioning/dim_commands/station_settings.hpp
// has the file's rules).

StationLocalSettings load_station_settings(const std::filesystem::path& dir);
// Errors: "创建配置目录失败: {}", "写入设置失败: {}", "替换设置失败: {}".
Status save_station_settings(const std::filesystem::path& dir,
                             const StationLocalSettings& settings);

// The set retention when above 0, else 90.
std::int64_t effective_retention_days(const StationLocalSettings& settings);

// The history, then the calibration log (not swept when the history fails).
Result<RetentionSweepOutcome> run_retention_sweep(const std::filesystem::path& dir,
                                                  std::int64_t days,
                                                  std::chrono::year_month_day today);

// Today's local calendar date (the UTC date when it cannot be formed).
std::chrono::year_month_day station_today_local();

// The retention sweep of the station's history and calibration log with the
// effective retention, for today (on config_dir() and station_today_local());
// logs its removals or its failure, never fails.
void station_retention_sweep_best_effort();

// The 11 station files (sizes through links; 0 when missing), then
// "dimensioning-captures/" and "morvanta-csv/" with their folder sizes.
std::vector<std::pair<std::string, std::uint64_t>> station_storage_usage(
    const std::filesystem::path& dir);

// Unbinding (`full` false): the dimensioning section loses `device_token`
// and `api_base` and is switched off; no file is touched. Factory reset:
// the section goes back to its defaults, then the station files and the
// captures folder are deleted. Both clear `hub.display_name` when it is not
// blank and equals `station_label` byte for byte. The caller holds the
// configuration for writing and saves it. Errors: "删除 {name} 失败: {}",
// "删除 dimensioning-captures 失败: {}".
Result<StationClearOutcome> clear_station_domain(HubConfig& config,
                                                 const std::filesystem::path& dir,
                                                 const std::optional<std::string>& station_label,
                                                 bool full);

// Waits for a running flush pass of the offline queues, then keeps every
// pass out until the lock is dropped. The factory reset holds it while it clears, so no pass writes
// the old station's queues or sync state back.
[[nodiscard]] std::unique_lock<std::mutex> hold_flush_gate();

}  // namespace plenwarth::dim_commands

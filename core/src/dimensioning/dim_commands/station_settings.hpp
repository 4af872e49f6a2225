#pragma once
// The station's own dimensioning settings and data beside config.toml: the
// local settings file (history retention), the retention sweep of the
// measurement history and the calibration log, the storage report and the
// clearing of the station's dimensioning data on unbinding and factory reset.
//
// Settings file "dimensioning-station-settings.json": {"history_retention_days":
// whole number or null}, written indented without a final LF through
// "dimensioning-station-settings.json.tmp". Reading accepts surrounding white
// space, other keys (skipped) and the one-element array form; a fraction, a
// text, a number outside int64, a repeated key or text after the value makes
// the whole file the default record, silently.
//
// The sweep and the deletions of the history and the calibration log hold
// the file's lock (jsonl::file_lock), as the appenders do: no line appended
// during a sweep is lost and two sweeps never share the temporary file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace plenwarth {
struct HubConfig;
}

namespace plenwarth::dim_commands {

inline constexpr std::string_view kStationSettingsFile = "dimensioning-station-settings.json";
inline constexpr std::int64_t kDefaultRetentionDays = 90;

struct StationLocalSettings {
    std::optional<std::int64_t> history_retention_days;

    bool operator==(const StationLocalSettings&) const = default;
};

// The record in `text`, or nothing when the text breaks the reading rules.
std::optional<StationLocalSettings> parse_station_settings(std::string_view text);
// The file's bytes for `settings`.
std::string station_settings_text(const StationLocalSettings& settings);

StationLocalSettings load_station_settings(const std::filesystem::path& dir);
// Errors: "创建配置目录失败: {}", "写入设置失败: {}", "替换设置失败: {}".
Status save_station_settings(const std::filesystem::path& dir,
                             const StationLocalSettings& settings);

// The set retention when above 0, else 90.
std::int64_t effective_retention_days(const StationLocalSettings& settings);

// The first date kept, "%Y-%m-%d": today for 1 day or less, else today minus
// (days - 1). Nothing when that falls before 0001-01-01: everything is kept.
std::optional<std::string> retention_cutoff(std::int64_t days, std::chrono::year_month_day today);

struct RetentionSweepOutcome {
    std::uint64_t history_kept = 0;
    std::uint64_t history_removed = 0;
    std::uint64_t calibration_kept = 0;
    std::uint64_t calibration_removed = 0;

    bool operator==(const RetentionSweepOutcome&) const = default;
};

// Drops the lines of `path` whose date key (`local_date` when a text, else
// the first 10 characters of `at` when a text) sorts before `cutoff`; lines
// without a key, and lines that are not JSON (bytes that are not UTF-8
// included), stay. Blank lines go only when the file is rewritten; a file
// with nothing old is not touched. Gives (kept, removed); a missing file
// (0, 0). Errors: "读取日志失败: {}", "写入 sweep 临时文件失败: {}",
// "替换日志文件失败: {}".
Result<std::pair<std::uint64_t, std::uint64_t>> sweep_jsonl_by_retention(
    const std::filesystem::path& path, const std::optional<std::string>& cutoff);

// The history, then the calibration log (not swept when the history fails).
Result<RetentionSweepOutcome> run_retention_sweep(const std::filesystem::path& dir,
                                                  std::int64_t days,
                                                  std::chrono::year_month_day today);

// Today's local calendar date (the UTC date when it cannot be formed).
std::chrono::year_month_day station_today_local();

// Loads the settings of `dir` and sweeps with the effective retention and
// `today`; logs the removals ("Station 保留期 sweep：记录删 …") or the
// failure ("Station 保留期 sweep 失败（不阻断页面）: …"); never fails.
void station_retention_sweep_best_effort_in(const std::filesystem::path& dir,
                                            std::chrono::year_month_day today);
// The same on config_dir() and station_today_local().
void station_retention_sweep_best_effort();

// The station's dimensioning files in report and clearing order.
const std::vector<std::string_view>& station_files();

// Bytes under `dir`, folder links not followed (a link counts its own
// size); unreadable entries count 0. Never fails.
std::uint64_t dir_size(const std::filesystem::path& dir);

// The 11 station files (sizes through links; 0 when missing), then
// "dimensioning-captures/" and "morvanta-csv/" with their folder sizes.
std::vector<std::pair<std::string, std::uint64_t>> station_storage_usage(
    const std::filesystem::path& dir);

struct StationClearOutcome {
    std::vector<std::string> removed_files;  // deletion order
};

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

}  // namespace plenwarth::dim_commands

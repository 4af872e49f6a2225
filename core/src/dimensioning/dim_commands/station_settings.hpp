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
#include "dimensioning/station_types.hpp"

namespace plenwarth {
struct HubConfig;
}

namespace plenwarth::dim_commands {

// The settings record and the outcomes are in station_types.hpp; its loading
// and saving, the retention sweep, the storage report and the clearing are
// declared in desk_commands.hpp.

inline constexpr std::string_view kStationSettingsFile = "dimensioning-station-settings.json";
inline constexpr std::int64_t kDefaultRetentionDays = 90;

// The record in `text`, or nothing when the text breaks the reading rules.
std::optional<StationLocalSettings> parse_station_settings(std::string_view text);
// The file's bytes for `settings`.
std::string station_settings_text(const StationLocalSettings& settings);

// The first date kept, "%Y-%m-%d": today for 1 day or less, else today minus
// (days - 1). Nothing when that falls before 0001-01-01: everything is kept.
std::optional<std::string> retention_cutoff(std::int64_t days, std::chrono::year_month_day today);

// Drops the lines of `path` whose date key (`local_date` when a text, else
// the first 10 characters of `at` when a text) sorts before `cutoff`; lines
// without a key, and lines that are not JSON (bytes that are not UTF-8
// included), stay. Blank lines go only when the file is rewritten; a file
// with nothing old is not touched. Gives (kept, removed); a missing file
// (0, 0). Errors: "读取日志失败: {}", "写入 sweep 临时文件失败: {}",
// "替换日志文件失败: {}".
Result<std::pair<std::uint64_t, std::uint64_t>> sweep_jsonl_by_retention(
    const std::filesystem::path& path, const std::optional<std::string>& cutoff);

// Loads the settings of `dir` and sweeps with the effective retention and
// `today`; logs the removals ("Station 保留期 sweep：记录删 …") or the
// failure ("Station 保留期 sweep 失败（不阻断页面）: …"); never fails.
void station_retention_sweep_best_effort_in(const std::filesystem::path& dir,
                                            std::chrono::year_month_day today);

// The station's dimensioning files in report and clearing order.
const std::vector<std::string_view>& station_files();

// Bytes under `dir`, folder links not followed (a link counts its own
// size); unreadable entries count 0. Never fails.
std::uint64_t dir_size(const std::filesystem::path& dir);

}  // namespace plenwarth::dim_commands

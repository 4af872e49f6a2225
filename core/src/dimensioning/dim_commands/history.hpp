#pragma once
// The station's measurement history, "dimensioning-history.jsonl" in the data
// folder: one compact JSON object per line, ended by LF, oldest first. Every
// measurement started at the station (local API or desktop window) adds one
// line, accepted or rejected by the sidecar; cloud requests add none.
//
// A line has exactly 18 members, in byte order of their names: `at` (UTC,
// RFC 3339, "+00:00", fewest fraction digits), `calibration_state`,
// `client_ref`, `confidence`, `dim_volume_cm3`, `dispatch`, `height_mm`,
// `length_mm`, `local_date` ("%Y-%m-%d", local clock), `reject_reason`,
// `simulated`, `state` (measured | queued | cloud_rejected | rejected),
// `subject_code`, `subject_ref`, `subject_type`, `true_volume_cm3`,
// `weight_g`, `width_mm`.
//
// Appends, sweeps and deletions of a JSON Lines file all take the file's
// process-wide lock (jsonl::file_lock): a line appended while the retention
// sweep rewrites the file is never lost. An append is one O_APPEND write of
// the line and its LF, preceded by an LF when the file's last byte is not
// one, so a torn last line (a crash mid-write) never swallows the next.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace plenwarth::dimensioning {
struct SubjectMeta;
}

namespace plenwarth::dim_commands {

inline constexpr std::string_view kHistoryFile = "dimensioning-history.jsonl";

// dir / "dimensioning-history.jsonl".
std::filesystem::path history_path(const std::filesystem::path& dir);

// Appends `value` as one compact line. Creates the parent folders; a new file
// gets 0666 less the umask. Errors: "创建日志目录失败: {}", "日志序列化失败: {}"
// (text that is not UTF-8, among others), "打开日志文件失败: {}", "写入日志失败: {}".
Status append_jsonl(const std::filesystem::path& path, const nlohmann::json& value);

// The local calendar date of `t`, "%Y-%m-%d" (the UTC date when the local
// one cannot be formed).
std::string local_date_text(UtcTime t);

// The history line of a measuring result. The state: `measured` not the
// boolean true → rejected; else `queued` true → queued; else
// `cloud_rejected` true → cloud_rejected; else measured. The dimensions come
// from the result's `record` object, else from `queued_record`; `confidence`
// is the result's own when present. `reject_reason` only when rejected.
// `weight_g`: the request's, else the queued record's when it is a JSON
// integer within int64. Pure.
nlohmann::json history_entry_from_result(const nlohmann::ordered_json& result,
                                         const std::string& subject_type,
                                         const std::optional<std::string>& subject_ref,
                                         const std::optional<std::string>& subject_code,
                                         std::optional<std::int64_t> weight_g,
                                         const nlohmann::ordered_json* queued_record,
                                         const std::string& at, const std::string& local_date);

// Writes the line of one measurement to the history in `dir`. For a queued
// result the record is looked up by `client_ref` in the measurement queue at
// `queue` (first match). Never fails: an append failure is logged
// "本地测量日志写入失败（测量本体不受影响）: {}".
void log_station_history_in(const std::filesystem::path& dir, const std::filesystem::path& queue,
                            const nlohmann::ordered_json& result,
                            const dimensioning::SubjectMeta& subject, UtcTime now);

// log_station_history_in on config_dir(), queue_path() and the system clock.
void log_station_history(const nlohmann::ordered_json& result,
                         const dimensioning::SubjectMeta& subject);

}  // namespace plenwarth::dim_commands

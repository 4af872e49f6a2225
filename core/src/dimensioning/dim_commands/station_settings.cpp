/*
 * Keeps the station's local data within bounds: it loads and saves the retention setting, removes
 * old lines from the history and the calibration log, reports disk use and clears the station's
 * files. A sweep runs from the stored setting to an effective number of days, then to a cutoff
 * date, then to a rewrite of each log that holds older lines. Rewrites, saves and deletions of
 * single files take the `jsonl::file_lock` of the path they touch, and other writers of those
 * files must take the same lock. One list of file names serves both the usage report and the full
 * clear.
 */
#include "dimensioning/dim_commands/station_settings.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/jsonl_queue.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "dimensioning/desk_commands.hpp"
#include "dimensioning/dim_commands/calibration_log.hpp"
#include "dimensioning/dim_commands/history.hpp"
#include "dimensioning/dim_commands/history_query.hpp"

namespace plenwarth::dim_commands {
namespace fs = std::filesystem;
namespace chr = std::chrono;
using nlohmann::json;

namespace {

constexpr std::string_view kKey = "history_retention_days";

// The zero padding matters: cutoffs are compared with line dates as text, and "2024-03-02" sorts
// before "2024-10-01" only because the month has two digits.
std::string date_text(chr::year_month_day d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// The value as a retention: a JSON integer within int64, or null.
std::optional<std::optional<std::int64_t>> retention_value(const json& v) {
    // The outer optional says whether the value is acceptable, the inner one whether a number is
    // set. Null is acceptable and means unset; text, booleans and fractions such as 30.5 are
    // refused.
    if (v.is_null()) return std::optional<std::int64_t>{};
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // This test has to come before the signed branch, because `is_number_integer` is true for
        // unsigned numbers too, and a value above INT64_MAX would turn negative in the cast.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return std::optional<std::int64_t>{static_cast<std::int64_t>(u)};
    }
    if (v.is_number_integer()) return std::optional<std::int64_t>{v.get<std::int64_t>()};
    return std::nullopt;
}

// Reads a line's top-level `local_date` and `at` without building the value:
// the last occurrence of each counts, as a parsed object would keep it.
struct DateKeyReader : nlohmann::json_sax<json> {
    // Number of containers open at this point: 1 means directly inside the top-level value, the
    // only level where dates are picked up.
    int depth = 0;
    bool object = false;
    std::string current;
    std::optional<std::string> local_date, at;

    // Called for each value, with null for one that is not text. A later non-text value clears an
    // earlier text, so {"at":"2024-05-06","at":5} ends with no `at`.
    void value(const std::string* text) {
        if (depth != 1) return;
        if (current == "local_date") local_date = text ? std::optional(*text) : std::nullopt;
        if (current == "at") at = text ? std::optional(*text) : std::nullopt;
    }
    bool null() override { return value(nullptr), true; }
    bool boolean(bool) override { return value(nullptr), true; }
    bool number_integer(number_integer_t) override { return value(nullptr), true; }
    bool number_unsigned(number_unsigned_t) override { return value(nullptr), true; }
    bool number_float(number_float_t, const string_t&) override { return value(nullptr), true; }
    bool string(string_t& s) override { return value(&s), true; }
    bool binary(binary_t&) override { return value(nullptr), true; }
    bool start_object(std::size_t) override {
        if (depth == 0) object = true;
        // Must run before the depth is raised: an object or array given as `local_date` is itself
        // a value of the outer level and has to clear the date there.
        value(nullptr);
        ++depth;
        return true;
    }
    bool key(string_t& k) override {
        // Keys of nested objects are ignored, so an `at` inside a member object cannot pass for
        // the line's own. In a top-level array `current` stays empty and nothing matches.
        if (depth == 1) current = k;
        return true;
    }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override {
        value(nullptr);
        ++depth;
        return true;
    }
    bool end_array() override { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Stops the parser, which makes `sax_parse` return false and so marks the line as not
        // JSON.
        return false;
    }
};

// Whether the line is one JSON value, and its date key (`local_date` when a
// text, else the first 10 characters of `at` when a text) when it has one.
std::optional<std::optional<std::string>> date_key(std::string_view line) {
    // The outer optional is empty for a line that is not JSON, the inner one for a line without a
    // usable date. An `at` of "2024-05-06T08:00:00" gives "2024-05-06", but only if `local_date`
    // is not a text.
    DateKeyReader r;
    if (!json::sax_parse(line, &r)) return std::nullopt;
    if (!r.object) return std::optional<std::string>{};
    if (r.local_date) return r.local_date;
    if (r.at) return std::optional<std::string>(std::string(utf8::first_chars(*r.at, 10)));
    return std::optional<std::string>{};
}

}  // namespace

std::optional<StationLocalSettings> parse_station_settings(std::string_view text) {
    int repeats = 0;
    // Repeats must be counted while parsing, because the finished object holds a key only once.
    // Depth 1 limits the count to keys of the outermost object.
    const auto count_key = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && parsed.is_string() &&
            parsed.get_ref<const std::string&>() == kKey)
            ++repeats;
        return true;
    };
    // The last argument turns parse exceptions off; broken text gives a discarded value, which is
    // tested next.
    const json value = json::parse(text, count_key, false);
    if (value.is_discarded() || repeats > 1) return std::nullopt;
    StationLocalSettings out;
    if (value.is_object()) {
        if (auto it = value.find(kKey); it != value.end()) {
            auto days = retention_value(*it);
            if (!days) return std::nullopt;
            out.history_retention_days = *days;
        }
        return out;
    }
    // The setting is also accepted by position: [30] means 30 days and [] means unset. Longer
    // arrays are refused.
    if (value.is_array() && value.size() <= 1) {
        if (value.empty()) return out;
        auto days = retention_value(value[0]);
        if (!days) return std::nullopt;
        out.history_retention_days = *days;
        return out;
    }
    return std::nullopt;
}

std::string station_settings_text(const StationLocalSettings& settings) {
    json j = json::object();
    // An unset value is written as an explicit null, which the parser reads back as unset.
    j[kKey] =
        settings.history_retention_days ? json(*settings.history_retention_days) : json(nullptr);
    return j.dump(2);
}

StationLocalSettings load_station_settings(const fs::path& dir) {
    auto text = read_file(dir / kStationSettingsFile);
    // A missing, unreadable, badly encoded or refused file gives the default settings, so the
    // caller cannot tell these cases from a retention that was never set.
    if (!text || !is_valid_utf8(*text)) return {};
    return parse_station_settings(*text).value_or(StationLocalSettings{});
}

Status save_station_settings(const fs::path& dir, const StationLocalSettings& settings) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("创建配置目录失败: " + ec.message());
    const fs::path path = dir / kStationSettingsFile;
    fs::path tmp = path;
    tmp.replace_extension("json.tmp");
    // The same lock is taken by the full clear before it deletes this file, so a save and a
    // deletion do not overlap.
    std::lock_guard lock(jsonl::file_lock(path));
    auto written = write_file_via(path, tmp, station_settings_text(settings), 0644);
    if (!written)
        return fail(
            (written.error().step == WriteStep::Write ? "写入设置失败: " : "替换设置失败: ") +
            written.error().text);
    return {};
}

std::int64_t effective_retention_days(const StationLocalSettings& settings) {
    // Unset, zero and negative values fall through to the default, so a stored 0 does not mean
    // "keep nothing".
    if (settings.history_retention_days && *settings.history_retention_days > 0)
        return *settings.history_retention_days;
    return kDefaultRetentionDays;
}

// Gives the oldest date to keep, with today counted as one of the days: 7 days on 2024-03-10 gives
// 2024-03-04. One day or less gives today.
std::optional<std::string> retention_cutoff(std::int64_t days, chr::year_month_day today) {
    if (days <= 1) return date_text(today);
    const std::int64_t today_n = chr::sys_days(today).time_since_epoch().count();
    const std::int64_t first_n =
        chr::sys_days(chr::year{1} / chr::January / 1).time_since_epoch().count();
    // Checked before the subtraction, since `days` may be as large as int64 allows. A span
    // reaching back before 0001-01-01 gives no cutoff, and then the sweep removes nothing.
    if (days - 1 > today_n - first_n) return std::nullopt;
    return date_text(chr::year_month_day(chr::sys_days(chr::days(today_n - (days - 1)))));
}

Result<std::pair<std::uint64_t, std::uint64_t>> sweep_jsonl_by_retention(
    const fs::path& path, const std::optional<std::string>& cutoff) {
    std::lock_guard lock(jsonl::file_lock(path));
    const auto old = [&](std::string_view line) {
        if (!cutoff) return false;
        auto key = date_key(line);
        // Lines that are not JSON or carry no date are never old and so are kept, as is a line
        // dated exactly at the cutoff. The comparison is by bytes.
        return key && *key && **key < *cutoff;
    };
    // First pass: only counts, so a file with nothing old costs no copy of
    // its lines. The lock keeps the file as it is for the second pass.
    std::uint64_t kept = 0, removed = 0;
    auto read = scan_lines(path, [&](std::string_view line) {
        if (trim(line).empty()) return true;
        ++(old(line) ? removed : kept);
        return true;
    });
    // This is true only for a read error. A missing file comes back as a held `false`, which is a
    // success here and leaves both counts at 0.
    if (!read) return fail("读取日志失败: " + read.error());
    if (removed == 0) return std::pair<std::uint64_t, std::uint64_t>{kept, 0};

    std::string body;
    read = scan_lines(path, [&](std::string_view line) {
        if (trim(line).empty() || old(line)) return true;
        // The line is copied as text and not rebuilt from JSON, so damaged lines and the order of
        // keys survive the rewrite. Blank lines are dropped, and each kept line ends in LF.
        body.append(line);
        body += '\n';
        return true;
    });
    if (!read) return fail("读取日志失败: " + read.error());
    fs::path tmp = path;
    tmp.replace_extension("jsonl.tmp");
    auto written = write_file_via(path, tmp, body, 0644);
    if (!written)
        return fail((written.error().step == WriteStep::Write ? "写入 sweep 临时文件失败: "
                                                              : "替换日志文件失败: ") +
                    written.error().text);
    return std::pair<std::uint64_t, std::uint64_t>{kept, removed};
}

// Both files use the same cutoff, history first. If the history fails, the calibration log is not
// touched; if the log fails, the history has already been swept and stays so.
Result<RetentionSweepOutcome> run_retention_sweep(const fs::path& dir, std::int64_t days,
                                                  chr::year_month_day today) {
    const auto cutoff = retention_cutoff(days, today);
    RetentionSweepOutcome out;
    auto history = sweep_jsonl_by_retention(history_path(dir), cutoff);
    if (!history) return std::unexpected(history.error());
    std::tie(out.history_kept, out.history_removed) = *history;
    auto log = sweep_jsonl_by_retention(calibration_log_path(dir), cutoff);
    if (!log) return std::unexpected(log.error());
    std::tie(out.calibration_kept, out.calibration_removed) = *log;
    return out;
}

chr::year_month_day station_today_local() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (::localtime_r(&now, &tm) != nullptr) {
        // `tm_year` counts from 1900 and `tm_mon` from 0, hence the two corrections.
        const chr::year_month_day d{chr::year{tm.tm_year + 1900},
                                    chr::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                    chr::day{static_cast<unsigned>(tm.tm_mday)}};
        if (d.ok()) return d;
    }
    // Reached only when the local time cannot be had; this date is in UTC and can differ from the
    // local one by a day.
    return chr::year_month_day(chr::floor<chr::days>(chr::system_clock::now()));
}

void station_retention_sweep_best_effort_in(const fs::path& dir, chr::year_month_day today) {
    const std::int64_t days = effective_retention_days(load_station_settings(dir));
    auto swept = run_retention_sweep(dir, days, today);
    // A failed sweep ends in the log and is not reported to the caller.
    if (!swept) {
        spdlog::warn("Station 保留期 sweep 失败（不阻断页面）: {}", swept.error());
        return;
    }
    if (swept->history_removed + swept->calibration_removed > 0)
        spdlog::info("Station 保留期 sweep：记录删 {} 条、标定日志删 {} 条（保留期 {} 天）",
                     swept->history_removed, swept->calibration_removed, days);
}

void station_retention_sweep_best_effort() {
    station_retention_sweep_best_effort_in(config_dir(), station_today_local());
}

// A name added here shows up in the usage report and is also deleted by a full clear.
const std::vector<std::string_view>& station_files() {
    static const std::vector<std::string_view> files = {
        kHistoryFile,
        kCalibrationLogFile,
        "dimensioning-queue.jsonl",
        "dimensioning-queue.bad.jsonl",
        "dimensioning-deadletter.jsonl",
        "dimensioning-evidence-queue.jsonl",
        "dimensioning-evidence-queue.bad.jsonl",
        "dimensioning-evidence-deadletter.jsonl",
        "dimensioning-stats.json",
        "dimensioning-sync-state.json",
        kStationSettingsFile,
    };
    return files;
}

// Walks the tree with its own stack instead of recursion. Entries that cannot be read are left
// out, so the total may be too low but the call does not fail.
std::uint64_t dir_size(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code top;
    // A link given as the starting folder counts as 0 and is not followed.
    if (fs::is_symlink(fs::symlink_status(dir, top))) return 0;
    std::vector<fs::path> todo{dir};
    while (!todo.empty()) {
        const fs::path folder = std::move(todo.back());
        todo.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code e;
            const auto status = it->symlink_status(e);
            if (e) continue;
            if (fs::is_directory(status)) {
                todo.push_back(it->path());
                continue;
            }
            if (fs::is_symlink(status)) {
                // Links count with their own size, from `lstat`, because `file_size` would measure
                // the target. Not following them also keeps the walk from running in circles.
                struct stat st {};
                if (::lstat(it->path().c_str(), &st) == 0)
                    total += static_cast<std::uint64_t>(st.st_size);
                continue;
            }
            const auto size = it->file_size(e);
            if (!e) total += size;
        }
    }
    return total;
}

std::vector<std::pair<std::string, std::uint64_t>> station_storage_usage(const fs::path& dir) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (auto name : station_files()) {
        std::error_code ec;
        const auto size = fs::file_size(dir / name, ec);
        // On an error `file_size` returns the largest possible value, so a missing file has to be
        // turned into 0 here.
        out.emplace_back(std::string(name), ec ? 0 : size);
    }
    out.emplace_back("dimensioning-captures/", dir_size(dir / "dimensioning-captures"));
    out.emplace_back("morvanta-csv/", dir_size(dir / "morvanta-csv"));
    return out;
}

Result<StationClearOutcome> clear_station_domain(HubConfig& config, const fs::path& dir,
                                                 const std::optional<std::string>& station_label,
                                                 bool full) {
    StationClearOutcome out;
    if (full) {
        // The config object changes before any file is deleted, and this function does not save
        // it. When a deletion fails, the caller holds an already reset section, and files removed
        // earlier stay removed.
        config.dimensioning = DimensioningSection{};
        for (auto name : station_files()) {
            const fs::path path = dir / name;
            std::lock_guard lock(jsonl::file_lock(path));
            std::error_code ec;
            const auto st = fs::status(path, ec);
            if (ec || !fs::exists(st)) continue;
            if (!fs::remove(path, ec)) {
                if (ec) return fail(fmt::format("删除 {} 失败: {}", name, ec.message()));
                // No removal and no error means the file vanished after the check above, so it is
                // not listed as removed.
                continue;
            }
            out.removed_files.emplace_back(name);
        }
        const fs::path captures = dir / "dimensioning-captures";
        std::error_code ec;
        if (fs::exists(captures, ec)) {
            fs::remove_all(captures, ec);
            if (ec) return fail("删除 dimensioning-captures 失败: " + ec.message());
            out.removed_files.emplace_back("dimensioning-captures/");
        }
    } else {
        // The light clear drops only the token, the enabled flag and the API base; the other
        // settings and the files stay.
        config.dimensioning.device_token.reset();
        config.dimensioning.enabled = false;
        config.dimensioning.api_base.reset();
    }
    auto& name = config.hub.display_name;
    // Runs in both modes. The display name is reset only when it equals the given label exactly,
    // so a name that differs even by a space is kept.
    if (station_label && name && !trim(*name).empty() && *name == *station_label) name.reset();
    return out;
}

}  // namespace plenwarth::dim_commands

/*
 * Reads print log lines and decides whether a print is under way. A first pass looks for a recent
 * print line; a second classes each line as the start or end of a job and keeps the set of job
 * keys still open. The start and end lines of one job must yield the same key, so the key
 * functions and the wording tested in classify() have to change together. Line stamps and the
 * current time are both local time counted as UTC, which lets a plain subtraction give an age.
 */
#include "upgrade/print_activity.hpp"

#include <ctime>
#include <set>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth::upgrade {

namespace {

// The length of "YYYY-MM-DD HH:MM:SS"; the stamp is cut from the line by this count.
constexpr std::size_t kStampBytes = 19;

bool has(std::string_view line, std::string_view part) {
    return line.find(part) != std::string_view::npos;
}

// The characters of `s` from its start up to the first one `stop` holds for.
std::string_view take_until(std::string_view s, bool (*stop)(char32_t)) {
    // Steps by whole decoded characters, so the cut cannot fall inside a multi-byte one such as
    // the full-width comma.
    std::size_t pos = 0;
    while (pos < s.size()) {
        const utf8::Decoded d = utf8::decode(s, pos);
        if (stop(d.cp)) break;
        pos += d.len;
    }
    return s.substr(0, pos);
}

// The piece after the first `sep` up to the next one (or the end).
std::optional<std::string_view> second_piece(std::string_view line, std::string_view sep) {
    const std::size_t at = line.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    // Without a second separator find() gives npos and the whole rest is kept; "job_id=a job_id=b"
    // gives "a " for the first id only.
    std::string_view rest = line.substr(at + sep.size());
    return rest.substr(0, rest.find(sep));
}

std::optional<std::int64_t> line_stamp(std::string_view line) { return log_line_stamp(line); }

std::optional<std::int64_t> age_of(std::string_view line, std::int64_t now_local) {
    const auto stamp = line_stamp(line);
    if (!stamp) return std::nullopt;
    return now_local - *stamp;
}

bool has_recent_marker(std::string_view line) {
    // The line is lower-cased before the search, so the markers must be written in lower case:
    // "PrintJobCompleted" is found as "printjobcompleted".
    const std::string lower = to_lower_unicode(line);
    for (std::string_view marker :
         {"打印完成", "发送到打印机", "发送到文档打印机", "测试打印", "printjobcompleted"})
        if (has(lower, marker)) return true;
    return false;
}

enum class JobEdge { None, Started, Ended };

// Which edge of which job the line marks: the first row of the job-marker
// table that fits.
std::pair<JobEdge, std::optional<std::string>> classify(std::string_view line) {
    // A line with "job_id=" is settled in this block, even as None, so it cannot also match the
    // rules below and get a key of another kind.
    if (has(line, "job_id=")) {
        if (has(line, "收到打印任务") || has(line, "收到任务: job_id="))
            return {JobEdge::Started, job_id_after(line)};
        if (has(line, "打印任务成功") || has(line, "打印任务失败"))
            return {JobEdge::Ended, job_id_after(line)};
        return {JobEdge::None, std::nullopt};
    }
    if (has(line, "测试打印 →") || has(line, "文档测试打印 →"))
        return {JobEdge::Started, test_print_key(line)};
    if (has(line, "测试打印「") && (has(line, "已发送") || has(line, "失败") || has(line, "超时")))
        return {JobEdge::Ended, test_print_key(line)};
    // "领取任务 " contains "任务 ", so the claim is tested before the end lines. "领取任务 42 成功" opens
    // "cloud:42" and "任务 42 打印完成" closes it.
    if (has(line, "领取任务 ") && has(line, " 成功"))
        return {JobEdge::Started, cloud_task_id(line)};
    if (has(line, "任务 ") &&
        (has(line, "打印完成") || has(line, "打印失败") || has(line, "失败:")))
        return {JobEdge::Ended, cloud_task_id(line)};
    return {JobEdge::None, std::nullopt};
}

}  // namespace

std::optional<std::string> job_id_after(std::string_view line) {
    const auto piece = second_piece(line, "job_id=");
    if (!piece) return std::nullopt;
    // Stops at white space, "," and the full-width comma.
    const std::string_view id = take_until(
        *piece, [](char32_t c) { return utf8::is_white_space(c) || c == U',' || c == U'，'; });
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

std::optional<std::string> cloud_task_id(std::string_view line) {
    const auto piece = second_piece(line, "任务 ");
    if (!piece) return std::nullopt;
    const std::string_view id =
        take_until(*piece, [](char32_t c) { return utf8::is_white_space(c); });
    if (id.empty()) return std::nullopt;
    return "cloud:" + std::string(id);
}

std::string test_print_key(std::string_view line) {
    constexpr std::string_view kOpen = "「", kClose = "」";
    const std::size_t open = line.find(kOpen);
    if (open == std::string_view::npos) return "test-print";
    // The closing bracket is searched for only behind the opening one, so a stray one earlier in
    // the line does no harm. "测试打印「P1」已发送" gives "test-print:P1".
    const std::size_t from = open + kOpen.size();
    const std::size_t close = line.find(kClose, from);
    if (close == std::string_view::npos || close == from) return "test-print";
    return "test-print:" + std::string(line.substr(from, close - from));
}

bool print_busy_decision(bool bus_recent, const Result<std::vector<std::string>>& tail,
                         std::int64_t now_local) {
    if (bus_recent || !tail) return bus_recent;
    const auto& lines = *tail;
    constexpr std::int64_t kRecent = kRecentPrintWindow.count();
    // Newest lines come first, as they are the likeliest to match. An age of 120 s still counts
    // and 121 s does not; a stamp ahead of the clock is ignored in this pass. A test print's start
    // line carries a marker too.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const auto age = age_of(*it, now_local);
        if (age && *age >= 0 && *age <= kRecent && has_recent_marker(*it)) return true;
    }
    std::set<std::string> open;
    // Must run oldest first, so that an end closes only a start before it: start, end, start of
    // one key leaves it open. An end whose start lies before the tail erases nothing.
    for (const std::string& line : lines) {
        auto [edge, key] = classify(line);
        if (!key) continue;
        if (edge == JobEdge::Started) {
            const auto age = age_of(line, now_local);
            // A start line without a readable stamp counts as open, which errs towards busy. At
            // 600 s a start still holds its job open, at 601 s it no longer does.
            if (!age || *age <= kOpenJobMaxAge.count()) open.insert(std::move(*key));
        } else if (edge == JobEdge::Ended) {
            open.erase(*key);
        }
    }
    return !open.empty();
}

std::optional<std::int64_t> log_line_stamp(std::string_view line) {
    if (line.size() < kStampBytes) return std::nullopt;
    if (line.size() > kStampBytes && (static_cast<unsigned char>(line[kStampBytes]) & 0xC0) == 0x80)
        return std::nullopt;  // the stamp would end inside a character
    const std::string stamp(line.substr(0, kStampBytes));
    std::tm tm{};
    const char* end = ::strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    // strptime() also accepts single-digit fields, so a shorter stamp could match and leave log
    // text behind it; all 19 bytes must be used up.
    if (!end || *end != '\0') return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&tm));
}

std::int64_t local_seconds(std::int64_t utc_seconds) {
    const std::time_t t = static_cast<std::time_t>(utc_seconds);
    std::tm tm{};
    // If the time cannot be converted, the UTC value is returned unshifted.
    if (!::localtime_r(&t, &tm)) return utc_seconds;
    // Reading the local fields back as UTC adds the zone's offset: at UTC+8, 0 becomes 08:00 and
    // so 28800.
    return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace plenwarth::upgrade

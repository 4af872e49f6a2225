#pragma once
// Read-only queries over a JSON Lines file of the station (the measurement
// history, and with the same rules the calibration log): the tail block and
// status of the status view, the filtered page of the records panel, every
// matching row for the CSV export, and one row by reference and time.
//
// Reading rules: lines end at LF (a CR before it is dropped; a last line
// without LF counts); a line counts as parsed when the whole line is one JSON
// value. Blank lines and lines that do not parse, bytes that are not UTF-8
// included, are skipped: a torn or damaged line never stops the panel, the
// export or the sweep. A missing file reads as an empty one. The queries take
// no lock; appends (history.hpp) write whole lines.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace plenwarth::dim_commands {

// Each field counts only when present and not empty after trimming; the
// trimmed text is used.
struct HistoryFilter {
    std::optional<std::string> from_date;  // lowest `local_date`, compared as bytes
    std::optional<std::string> to_date;    // highest `local_date`
    std::optional<std::string> state;      // exact `state`
    std::optional<std::string> keyword;    // in subject_code, subject_ref, client_ref, any case
};

struct HistoryPage {
    std::vector<nlohmann::json> rows;  // newest first; null where a line vanished meanwhile
    std::uint64_t matched = 0;         // lines that parse and match
    std::uint64_t total_lines = 0;     // non-blank lines, parsed or not
};

struct HistoryStatus {
    std::vector<nlohmann::json> recent_history;  // newest first
    nlohmann::json today;                        // {measured, queued, rejected}
    std::uint64_t total_count = 0;               // lines that parse
};

struct TailBlock {
    std::vector<nlohmann::json> values;  // oldest first
    bool truncated = false;              // the file held more than `values`
};

inline constexpr std::size_t kTailBlockBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kStatusTailRows = 2000;
inline constexpr std::uint64_t kMaxPageSize = 200;

// Reads `path` line by line through a bounded buffer (base/line_scan) and calls `fn` with each
// line (without its end) until it returns false. Gives false when the file
// cannot be opened (missing included), true when read; a read error gives the
// system's text. `open_error`, when given, receives the errno of a failed open.
Result<bool> scan_lines(const std::filesystem::path& path,
                        const std::function<bool(std::string_view line)>& fn,
                        int* open_error = nullptr);

// The line as one JSON value, or a discarded value when it is not one.
nlohmann::json parse_line(std::string_view line);

// The parsed values among the last 2 MiB of the file (its first, likely cut,
// line dropped when the file is larger), at most `max_rows` of the newest.
TailBlock read_jsonl_tail_block(const std::filesystem::path& path, std::size_t max_rows);

// {measured, queued, rejected} of the lines of `date`: queued counts as
// measured too; cloud_rejected and other states count nowhere.
nlohmann::json summarize_history_for_date(const std::vector<nlohmann::json>& lines,
                                          const std::string& date);

// The status view's summary. A history larger than the tail block is
// streamed once, keeping only the counts and the newest `recent` rows.
HistoryStatus history_status(const std::filesystem::path& path, const std::string& today,
                             std::size_t recent);

bool history_row_matches(const nlohmann::json& row, const HistoryFilter& filter);

// One page, newest first: page 0 counts as 1, the size is held to 1..200.
// Two passes; only the matching line numbers and one page of rows are kept.
// Errors: "读取记录文件失败: {}", "打开记录文件失败: {}".
Result<HistoryPage> history_page_stream(const std::filesystem::path& path,
                                        const HistoryFilter& filter, std::uint64_t page,
                                        std::uint64_t page_size);

// Calls `fn` with every parsed, matching line in file order, as it is read.
// Error: "读取记录文件失败: {}".
Status for_each_history_match(const std::filesystem::path& path, const HistoryFilter& filter,
                              const std::function<void(const nlohmann::json& row)>& fn);

// As for_each_history_match, but each row holds only those of `members` it
// has (a line that is not an object stays a non-object): what the caller
// reads of a row comes out the same, without building the rest of it.
Status for_each_history_match_members(const std::filesystem::path& path,
                                      const HistoryFilter& filter,
                                      std::span<const std::string_view> members,
                                      const std::function<void(const nlohmann::json& row)>& fn);

// Every parsed, matching line in file order.
Result<std::vector<nlohmann::json>> history_collect_filtered(const std::filesystem::path& path,
                                                             const HistoryFilter& filter);

// The first line whose `client_ref` and `at` are these texts, byte for byte.
Result<std::optional<nlohmann::json>> find_history_row(const std::filesystem::path& path,
                                                       const std::string& client_ref,
                                                       const std::string& at);

}  // namespace plenwarth::dim_commands

#pragma once
// The self-check report: one item per check, the overall verdict ranked from
// the applicable items, and the file `selfcheck-state.json` that keeps the
// last report in the data directory.
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth {

// The result of one check. `result` is "pass", "warn", "fail", "na" or
// "skipped_timeout"; an item with `applicable` false does not count toward the
// verdict. `detail` is a short machine-readable remark, absent when the check
// has nothing to add.
struct SelfCheckItem {
    std::string key;
    std::string result;
    bool applicable = true;
    std::string capability;
    std::optional<std::string> detail;

    static SelfCheckItem make(std::string key, std::string_view result, bool applicable,
                              std::string_view capability);
    SelfCheckItem with_detail(std::string_view text) &&;

    bool operator==(const SelfCheckItem&) const = default;
};

struct SelfCheckReport {
    std::string ran_at;       // RFC 3339 with a "+00:00" offset
    std::string hub_version;  // build_version()
    std::string overall;      // "pass", "warn" or "fail"
    std::vector<SelfCheckItem> items;

    bool operator==(const SelfCheckReport&) const = default;
};

// The verdict of the applicable items: any "fail" gives "fail", else any
// "warn" or "skipped_timeout" gives "warn", else "pass".
std::string overall_verdict(const std::vector<SelfCheckItem>& items);

// A report of `items` stamped with the current UTC time and this build's version.
SelfCheckReport build_report(std::vector<SelfCheckItem> items);

// {"ran_at", "hub_version", "overall", "items"}; each item {"key", "result",
// "applicable", "capability"[, "detail"]}, "detail" left out when absent.
nlohmann::ordered_json to_json(const SelfCheckReport& report);
// The report of that form; nothing when a required key is missing or has the
// wrong type. "detail" null reads as absent; other keys are ignored.
std::optional<SelfCheckReport> report_from_json(const nlohmann::json& value);

// The file name in the data directory.
inline constexpr std::string_view kSelfCheckStateFile = "selfcheck-state.json";

// Writes the report (pretty JSON, two-space indent, no trailing newline) to
// `selfcheck-state.json` in `data_dir` through its ".new" sibling. Saves of
// the whole process are serialised. On failure the earlier file is kept and
// the error is the operator text of the failed step.
std::expected<void, std::string> save_state(const std::filesystem::path& data_dir,
                                            const SelfCheckReport& report);
// The last saved report, or nothing when the file is absent or damaged in any way.
std::optional<SelfCheckReport> load_state(const std::filesystem::path& data_dir);

}  // namespace plenwarth

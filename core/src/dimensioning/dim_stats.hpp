#pragma once
// The monthly measurement counters, "dimensioning-stats.json" beside
// config.toml: {"months": {"2025-03": {"measured": n, "rejected": n}, …}},
// written pretty (two spaces), keys ascending; other keys are kept.
//
// Reading never fails. A missing or unreadable file, or one holding only
// white space (left in place), reads as {"months": {}}. A file that is not
// JSON, or whose JSON is neither an object nor null, is moved aside in its
// folder to "<name>.bad-<Unix seconds>" with the line
// "[dim-dispatch] stats file corrupt; backed up to <path>" on standard error,
// and reads as {"months": {}}.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/clock.hpp"

namespace plenwarth::dimensioning {

// The folder of queue_path() joined with "dimensioning-stats.json".
std::filesystem::path stats_file();

}  // namespace plenwarth::dimensioning

namespace plenwarth::dim_dispatch {

nlohmann::json load_stats(const std::filesystem::path& path, UtcTime now);
nlohmann::json load_stats(const std::filesystem::path& path);

// Adds one to `outcome` ("measured" or "rejected") in the month of `now`
// (UTC "%Y-%m"); a new month starts as {"measured": 0, "rejected": 0}. A
// counter that is not a signed 64-bit integer restarts at 1 (the largest one
// stays where it is); a month entry that is not an object counts nothing.
// Other keys are kept. The file is replaced through "<name>.tmp" and one
// rename; a failed write is dropped silently (that bump did not count).
// Bumps of one path in this process run one at a time, so none is lost.
void bump_monthly_count(const std::filesystem::path& path, std::string_view outcome, UtcTime now);
void bump_monthly_count(const std::filesystem::path& path, std::string_view outcome);

// {"measured", "month" ("%Y-%m" of `now` in UTC), "rejected"}: the month's
// counters read as 64-bit integers, 0 when missing or not whole numbers.
// Writes nothing (beyond moving a corrupt file aside).
nlohmann::json monthly_summary(const std::filesystem::path& path, UtcTime now);
nlohmann::json monthly_summary(const std::filesystem::path& path);

}  // namespace plenwarth::dim_dispatch

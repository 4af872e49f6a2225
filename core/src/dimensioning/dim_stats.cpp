/*
 * Keeps monthly counters of measurement outcomes in one JSON file, shaped like {"months":
 * {"2025-03": {"measured": 4, "rejected": 1}}}. A bump reads the whole file, adds one and writes
 * it all back under the path's lock; a summary reads without that lock. Both load through
 * load_stats, which renames a corrupt file out of the way, so even a summary can move the file.
 */
#include "dimensioning/dim_stats.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/json_access.hpp"
#include "base/json_io.hpp"
#include "base/jsonl_queue.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "dimensioning/dim_queue.hpp"

namespace plenwarth::dimensioning {

std::filesystem::path stats_file() { return sibling_path(queue_path(), "dimensioning-stats.json"); }

}  // namespace plenwarth::dimensioning

namespace plenwarth::dim_dispatch {

namespace fs = std::filesystem;

namespace {

nlohmann::json empty_stats() { return nlohmann::json{{"months", nlohmann::json::object()}}; }

// The Unix seconds become part of the name, as in "dimensioning-stats.json.bad-1700000000". The
// error_code overload keeps a failed rename from throwing into the caller.
void move_aside(const fs::path& path, UtcTime now) {
    const std::string name = fmt::format("{}.bad-{}", path.filename().string(), unix_seconds(now));
    const fs::path aside = path.parent_path() / name;
    std::error_code ec;
    fs::rename(path, aside, ec);
    std::fputs(
        fmt::format("[dim-dispatch] stats file corrupt; backed up to {}\n", aside.string()).c_str(),
        stderr);
}

// Months turn over at UTC midnight: 23:30 UTC on 31 January still counts for "-01", even where
// local time is already in February.
std::string month_key(UtcTime now) {
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
    return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()));
}

// A counter as a signed 64-bit JSON integer; 0 for anything else.
std::int64_t counter(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) return 0;
    // nlohmann's is_number_integer is true for unsigned values as well, so those are excluded here
    // and get their range check below.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        // 9223372036854775807 still fits; one more would turn negative in the cast and is read as
        // 0.
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    return 0;
}

}  // namespace

nlohmann::json load_stats(const fs::path& path, UtcTime now) {
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) return empty_stats();
    auto value = rec::parse_json_or_discarded(*text);
    // A bare null passes through as it is, so callers must handle it: the summary tests for an
    // object, the bump swaps in an empty one.
    if (!value.is_discarded() && (value.is_object() || value.is_null())) return value;
    // Blank text fails to parse too, but holds nothing worth keeping, so it is not moved aside.
    // Valid JSON of another kind, such as [1, 2], is.
    if (value.is_discarded() && trim(*text).empty()) return empty_stats();
    move_aside(path, now);
    return empty_stats();
}

nlohmann::json load_stats(const fs::path& path) { return load_stats(path, system_clock()->now()); }

nlohmann::json monthly_summary(const fs::path& path, UtcTime now) {
    const nlohmann::json stats = load_stats(path, now);
    const std::string month = month_key(now);
    nlohmann::json entry = nlohmann::json{{"measured", 0}, {"rejected", 0}};
    if (stats.is_object()) {
        auto months = stats.find("months");
        if (months != stats.end() && months->is_object()) {
            auto it = months->find(month);
            if (it != months->end()) entry = *it;
        }
    }
    std::int64_t measured = 0;
    std::int64_t rejected = 0;
    // Each counter is read on its own: {"measured": "7", "rejected": 2} gives 0 and 2, and a month
    // that is no object gives 0 for both.
    if (entry.is_object()) {
        measured = counter(entry, "measured");
        rejected = counter(entry, "rejected");
    }
    return nlohmann::json{{"measured", measured}, {"month", month}, {"rejected", rejected}};
}

// The outcome serves as the key unchecked: one other than "measured" or "rejected" gets its own
// counter in the month, which monthly_summary does not return.
void bump_monthly_count(const fs::path& path, std::string_view outcome, UtcTime now) {
    const std::string month = month_key(now);
    // One read-change-write at a time per file, so no bump is lost and the
    // temporary sibling has one writer.
    std::lock_guard lock(jsonl::file_lock(path));
    nlohmann::json stats = load_stats(path, now);
    if (stats.is_null()) stats = nlohmann::json::object();
    if (!stats.is_object()) return;  // not reached: load_stats gives an object or null
    auto months = stats.find("months");
    if (months == stats.end() || !months->is_object()) {
        stats["months"] = nlohmann::json::object();
        // Looked up again because the earlier iterator may be end(), which does not point at the
        // member just added.
        months = stats.find("months");
    }
    auto entry = months->find(month);
    if (entry == months->end())
        entry = months->emplace(month, nlohmann::json{{"measured", 0}, {"rejected", 0}}).first;
    if (!entry->is_object()) return;  // a month that is not an object counts nothing
    const std::string key(outcome);
    // A missing or wrongly typed counter restarts, so this bump makes it 1. At the 64-bit maximum
    // it stays put, as signed overflow would be undefined.
    const std::int64_t was = counter(*entry, key.c_str());
    (*entry)[key] = was == std::numeric_limits<std::int64_t>::max() ? was : was + 1;
    std::string text;
    // nlohmann's serialiser throws on text that is not UTF-8, which `outcome` could bring in; the
    // bump is then dropped and the file stays as it was.
    try {
        text = json_access::indented_text(stats, 2);
    } catch (const nlohmann::json::exception&) {
        return;
    }
    // += extends the file name where /= would add a path component, so the temporary lies in the
    // same folder.
    fs::path tmp = path;
    tmp += ".tmp";
    (void)write_file_via(path, tmp, text);
}

void bump_monthly_count(const fs::path& path, std::string_view outcome) {
    bump_monthly_count(path, outcome, system_clock()->now());
}

nlohmann::json monthly_summary(const fs::path& path) {
    return monthly_summary(path, system_clock()->now());
}

}  // namespace plenwarth::dim_dispatch

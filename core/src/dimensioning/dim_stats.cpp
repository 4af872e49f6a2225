#include "dimensioning/dim_stats.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/json_io.hpp"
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

void move_aside(const fs::path& path, UtcTime now) {
    const std::string name = fmt::format("{}.bad-{}", path.filename().string(), unix_seconds(now));
    const fs::path aside = path.parent_path() / name;
    std::error_code ec;
    fs::rename(path, aside, ec);
    std::fputs(
        fmt::format("[dim-dispatch] stats file corrupt; backed up to {}\n", aside.string()).c_str(),
        stderr);
}

std::string month_key(UtcTime now) {
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
    return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()));
}

// A counter as a signed 64-bit JSON integer; 0 for anything else.
std::int64_t counter(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) return 0;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    return 0;
}

}  // namespace

nlohmann::json load_stats(const fs::path& path, UtcTime now) {
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) return empty_stats();
    auto value = rec::parse_json_or_discarded(*text);
    if (!value.is_discarded() && (value.is_object() || value.is_null())) return value;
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
    if (entry.is_object()) {
        measured = counter(entry, "measured");
        rejected = counter(entry, "rejected");
    }
    return nlohmann::json{{"measured", measured}, {"month", month}, {"rejected", rejected}};
}

nlohmann::json monthly_summary(const fs::path& path) {
    return monthly_summary(path, system_clock()->now());
}

}  // namespace plenwarth::dim_dispatch

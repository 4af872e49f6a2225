// Any bytes as the station's history file through every reader: the tail
// block and the status, the page, collecting, finding, the retention sweep,
// and as the settings file. The readers agree on what counts as a line, a
// page never holds more than it should, the sweep keeps every line it does
// not date before the cutoff (and a second sweep removes nothing), and a
// settings record that reads writes back as itself.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "dimensioning/dim_commands/history_query.hpp"
#include "dimensioning/dim_commands/station_settings.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plenwarth;
using namespace plenwarth::dim_commands;

constexpr char kScratch[] = "dim-history-fuzz";
const fs::path& folder() { return fuzz::scratch_folder<kScratch>(); }

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const fs::path file = folder() / "dimensioning-history.jsonl";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;

    auto all = history_collect_filtered(file, {});
    check(all.has_value());
    auto first = history_page_stream(file, {}, 1, 3);
    check(first.has_value());
    check(first->matched == all->size() && first->matched <= first->total_lines);
    check(first->rows.size() == std::min<std::size_t>(3, all->size()));
    for (std::size_t i = 0; i < first->rows.size(); ++i)
        check(first->rows[i] == (*all)[all->size() - 1 - i]);
    const auto status = history_status(file, "2026-03-31", 10);
    check(status.total_count == all->size());
    if (!all->empty() && (*all)[0].is_object() && (*all)[0].contains("client_ref") &&
        (*all)[0]["client_ref"].is_string() && (*all)[0].contains("at") &&
        (*all)[0]["at"].is_string()) {
        auto found = find_history_row(file, (*all)[0]["client_ref"], (*all)[0]["at"]);
        check(found && found->has_value() && **found == (*all)[0]);
    }

    auto swept = sweep_jsonl_by_retention(file, "2026-01-01");
    check(swept.has_value());
    check(swept->first + swept->second == first->total_lines);
    auto again = sweep_jsonl_by_retention(file, "2026-01-01");
    check(again && again->second == 0 && again->first == swept->first);

    if (auto settings = parse_station_settings(text))
        check(parse_station_settings(station_settings_text(*settings)) == settings);
    return 0;
}

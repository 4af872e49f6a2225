/*
 * Converts scale entries to and from JSON through one schema and edits the scale list held by
 * HubConfig. Reading and writing an entry share ScaleEntry::schema(), so both follow the same
 * field list. The editors change the list in memory only and find entries by device_id. Inserting
 * an entry marked default and choosing a default both take the mark away from the other entries.
 */
#include "config/scales.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_io.hpp"
#include "config/config.hpp"

namespace plenwarth {

std::string default_parity() { return "none"; }
std::string default_scale_family_serial() { return "serial"; }

// Row order is both the key order written and the element order of the positional form, so moving
// a row changes both.
const rec::Schema<ScaleEntry>& ScaleEntry::schema() {
    using S = ScaleEntry;
    static const rec::Schema<S> s{"ScaleEntry",
                                  {
                                      rec::required("device_id", &S::device_id),
                                      rec::required("name", &S::name),
                                      rec::required("port", &S::port),
                                      rec::field("baud", &S::baud),
                                      rec::field("protocol", &S::protocol),
                                      rec::field("family", &S::family),
                                      rec::field("data_bits", &S::data_bits),
                                      rec::field("parity", &S::parity),
                                      rec::field("stop_bits", &S::stop_bits),
                                      rec::field("is_default", &S::is_default),
                                      rec::field("unit_hint", &S::unit_hint),
                                  }};
    return s;
}

Result<ScaleEntry> scale_from_json(const nlohmann::json& j) {
    return rec::from_json<ScaleEntry>(j);
}

nlohmann::ordered_json scale_to_json(const ScaleEntry& s) { return rec::to_json(s); }

std::string scales_to_json(const std::vector<ScaleEntry>& list) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& s : list) a.push_back(scale_to_json(s));
    return a.dump();
}

// ---- HubConfig editors of the scale list ------------------------------------

void HubConfig::upsert_scale(ScaleEntry entry) {
    // Clearing comes first, so inserting B as default while A is default leaves only B marked.
    // Replacing the default with an unmarked entry leaves no default.
    if (entry.is_default)
        for (auto& s : scales) s.is_default = false;
    auto it = std::find_if(scales.begin(), scales.end(),
                           [&](const ScaleEntry& s) { return s.device_id == entry.device_id; });
    // A known id keeps its place in the list; a new one goes last.
    if (it != scales.end())
        *it = std::move(entry);
    else
        scales.push_back(std::move(entry));
}

// Removing the default entry promotes no other.
bool HubConfig::remove_scale(std::string_view device_id) {
    return std::erase_if(scales, [&](const ScaleEntry& s) { return s.device_id == device_id; }) > 0;
}

bool HubConfig::set_default_scale(std::string_view device_id) {
    bool found = std::any_of(scales.begin(), scales.end(),
                             [&](const ScaleEntry& s) { return s.device_id == device_id; });
    // Returning before the loop keeps the current default when the id is unknown; the loop would
    // clear every mark.
    if (!found) return false;
    for (auto& s : scales) s.is_default = s.device_id == device_id;
    return true;
}

}  // namespace plenwarth

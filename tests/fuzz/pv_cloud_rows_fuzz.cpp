// Rows of the packing-video cloud tables through the readers of the cloud
// tick: nothing crashes, and what a reader accepts keeps the properties its
// step relies on.
//
// Input: any bytes read as one JSON text; an array is a poll's answer (its
// elements are the rows), any other value is one row. Each table's readers
// have a function of their own below, called for every input; rows of
// further tables join the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/json_io.hpp"
#include "packvideo/pv_keyframes.hpp"

namespace {

using nlohmann::json;
using namespace plenwarth;

// "pack_video_keyframes": a row is read only with a string id, and its
// fields are the row's; groups partition the rows read, each under its key.
void keyframe_rows(const json& rows) {
    std::vector<KeyframeRow> read;
    for (const auto& row : rows) {
        auto kf = keyframe_from_row(row);
        if (!kf) continue;
        if (!row.is_object() || !row["id"].is_string() || row["id"].get<std::string>() != kf->id)
            std::abort();
        const auto window = row.find("window_id");
        const bool has_window = window != row.end() && window->is_string();
        if (has_window != kf->window_id.has_value()) std::abort();
        read.push_back(std::move(*kf));
    }
    std::size_t grouped = 0;
    std::set<std::string> keys;
    for (const auto& group : group_keyframes(read)) {
        if (group.rows.empty() || !keys.insert(group.key).second) std::abort();
        for (const auto& row : group.rows)
            if (keyframe_group_key(row) != group.key) std::abort();
        grouped += group.rows.size();
    }
    if (grouped != read.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value =
        rec::parse_json_value(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    const json rows = value->is_array() ? *value : json::array({*value});
    keyframe_rows(rows);
    return 0;
}

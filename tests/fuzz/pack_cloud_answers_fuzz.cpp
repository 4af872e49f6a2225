// The readers of the packing-camera cloud answers on arbitrary texts. Rows:
// whatever the registry answers, every row read has a trimmed, non-blank id
// and a trimmed, non-blank stable id when it has one, no more rows come out
// than the answer has elements, and only an array gives rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json_io.hpp"
#include "base/text.hpp"
#include "cloud/cloud_camera_row.hpp"

namespace {

bool trimmed_text(const std::string& s) { return !s.empty() && plenwarth::trim(s) == s; }

void check_rows(const nlohmann::json& answer) {
    const auto rows = plenwarth::parse_cloud_camera_rows(answer);
    if (!answer.is_array() && !rows.empty()) std::abort();
    if (answer.is_array() && rows.size() > answer.size()) std::abort();
    for (const auto& r : rows) {
        if (!trimmed_text(r.id)) std::abort();
        if (r.stable_id && !trimmed_text(*r.stable_id)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = plenwarth::rec::parse_json_value(text);
    if (!value) return 0;
    check_rows(*value);
    return 0;
}

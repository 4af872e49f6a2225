// The vision cloud rows through the station's readers: the camera row
// parser, the detection context builder over the same rows (with warehouse
// settings and coverage taken from the input) and the action record queue's
// line reader. Nothing crashes, and what a reader accepts keeps the
// properties the rounds rely on.
//
// Input: any bytes. Read as one JSON text, an array is a `vision_cameras`
// answer (any other value is one row); the same bytes are also one line of
// the action record outbox.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "automation/action_record.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "vision/detect_context.hpp"
#include "vision/vision_cloud_rows.hpp"

namespace {

using nlohmann::json;
using namespace plenwarth;

// Every parsed row has a trimmed, non-blank id that some element carries.
void camera_rows(const json& rows) {
    const auto parsed = cloud::parse_vision_camera_rows(rows);
    if (parsed.size() > rows.size()) std::abort();
    for (const auto& r : parsed) {
        if (r.id.empty() || trim(r.id) != r.id) std::abort();
        if (r.refusal_note && *r.refusal_note != kRowLoginRefusalNote) std::abort();
        if (r.stream_sub && trim(*r.stream_sub).empty()) std::abort();
        if (r.stream_main && trim(*r.stream_main).empty()) std::abort();
    }
}

// One input per row with a string id that is neither disabled nor refused,
// each with a 16-digit fingerprint that the same rows give again.
void context(const json& rows) {
    std::map<std::string, json> settings;
    cloud::CoverageMap coverage;
    for (const auto& r : rows) {
        if (!r.is_object()) continue;
        if (auto w = r.find("warehouse_id"); w != r.end() && w->is_string())
            settings.insert_or_assign(w->get<std::string>(), r);
        if (auto id = r.find("id"); id != r.end() && id->is_string() && r.contains("role"))
            coverage.insert_or_assign(id->get<std::string>(),
                                      std::pair{std::string("zone"), r.dump()});
    }
    std::size_t want = 0;
    for (const auto& r : rows) {
        if (!r.is_object()) continue;
        auto id = r.find("id");
        auto status = r.find("status");
        if (id == r.end() || !id->is_string()) continue;
        if (status != r.end() && status->is_string() && *status == "disabled") continue;
        // A row the ingest refuses (a login in its address) gets no worker.
        const auto parsed = cloud::parse_vision_camera_rows(json::array({r}));
        if (!parsed.empty() && parsed.front().refusal_note) continue;
        ++want;
    }
    const auto a = cloud::build_detect_inputs(rows, "org", "hub", settings, coverage, std::nullopt);
    const auto b = cloud::build_detect_inputs(rows, "org", "hub", settings, coverage, std::nullopt);
    if (a.size() != want || b.size() != want) std::abort();
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].fingerprint.size() != 16 || a[i].fingerprint != b[i].fingerprint) std::abort();
        if (a[i].nvr_group && !a[i].nvr_group->starts_with("nvr:")) std::abort();
    }
}

// A line that reads gives an entry that writes back and reads again equal.
void queue_line(std::string_view text) {
    auto entry = read_queue_line(text);
    if (!entry) return;
    std::string line;
    try {
        line = rec::to_json(*entry).dump();
    } catch (const std::exception&) {
        return;  // bytes the writer refuses; the queue keeps the entry in memory
    }
    auto again = read_queue_line(line);
    if (!again || !(*again == *entry)) std::abort();
    const auto row = to_row(entry->record);
    if (row.size() != 20 || row.contains("execution_id")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    queue_line(text);
    const auto value = rec::parse_json_value(text);
    if (!value) return 0;
    const json rows = value->is_array() ? *value : json::array({*value});
    camera_rows(rows);
    context(rows);
    return 0;
}

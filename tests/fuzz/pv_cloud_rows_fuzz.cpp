// Rows of the packing-video cloud tables through the readers of the cloud
// tick, and the recognition engine's answer through the check plans' reader:
// nothing crashes, and what a reader accepts keeps the properties its step
// relies on.
//
// Input: any bytes read as one JSON text; an array is a poll's answer (its
// elements are the rows), any other value is one row. The same value is also
// an engine's answer document. Each table's readers have a function of their
// own below, called for every input; rows of further tables join the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_io.hpp"
#include "base/text.hpp"
#include "detect/inference.hpp"
#include "packvideo/cloud/check_plans.hpp"
#include "packvideo/cloud/keyframes.hpp"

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

// "pack_video_check_plans": a plan is read only with its five texts
// non-blank, and its context is a JSON object of four members; the answers
// of the lookup, the claim and the event insert are read without harm.
void check_plan_rows(const json& value, const json& rows) {
    for (const auto& row : rows) {
        const auto plan = CheckPlan::from_row(row);
        if (!plan) continue;
        for (const auto* text : {&plan->id, &plan->window_id, &plan->organization_id,
                                 &plan->check_kind, &plan->trigger_point})
            if (trim(*text).empty()) std::abort();
        const auto context = rec::parse_json_value(build_check_context(*plan));
        if (!context || !context->is_object() || context->size() != 4) std::abort();
    }
    if (auto station = station_id_from_rows(value); station && trim(*station).empty()) std::abort();
    const auto written = after_event_write(value);
    if (written.kind == EventWrite::Kind::Written && trim(written.text).empty()) std::abort();
}

// An engine's answer: an outcome only from "ok", with a verdict "pass" or
// "warn" and a confidence within 0..1.
void engine_answer(const json& value) {
    for (const char* status : {"ok", "unavailable"}) {
        const auto observation =
            inference::InferenceObservation::make(status, "边缘推理已完成", value);
        const auto outcome = engine_ai_outcome(observation);
        (void)event_simulation_flag("edge", observation);
        if (!outcome) continue;
        if (observation.status != "ok") std::abort();
        if (outcome->verdict != "pass" && outcome->verdict != "warn") std::abort();
        if (!(outcome->confidence >= 0.0 && outcome->confidence <= 1.0)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value =
        rec::parse_json_value(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    const json rows = value->is_array() ? *value : json::array({*value});
    keyframe_rows(rows);
    check_plan_rows(*value, rows);
    engine_answer(*value);
    return 0;
}

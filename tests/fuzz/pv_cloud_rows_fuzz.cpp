// Rows of the packing-video tables the cloud tick reads, and the recognition
// engine's answer the check plans read, on arbitrary texts: nothing crashes,
// a plan is read only with its five texts non-blank, its context is JSON that
// reads back, and an outcome has a verdict "pass" or "warn" and a confidence
// within 0..1.
//
// Input: the first byte picks the observation's status, the rest is one JSON
// text (a row, a list of rows, an engine answer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_io.hpp"
#include "base/text.hpp"
#include "detect/inference.hpp"
#include "packvideo/pv_check_plans.hpp"

namespace {

using nlohmann::json;
using namespace plenwarth;

void check_plan_row(const json& row) {
    const auto plan = CheckPlan::from_row(row);
    if (!plan) return;
    for (const auto* text : {&plan->id, &plan->window_id, &plan->organization_id, &plan->check_kind,
                             &plan->trigger_point})
        if (trim(*text).empty()) std::abort();
    const auto context = rec::parse_json_value(build_check_context(*plan));
    if (!context || !context->is_object() || context->size() != 4) std::abort();
}

void check_outcome(const inference::InferenceObservation& observation) {
    const auto outcome = engine_ai_outcome(observation);
    if (!outcome) return;
    if (observation.status != "ok") std::abort();
    if (outcome->verdict != "pass" && outcome->verdict != "warn") std::abort();
    if (!(outcome->confidence >= 0.0 && outcome->confidence <= 1.0)) std::abort();
    (void)event_simulation_flag("edge", observation);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr const char* kStatuses[] = {"ok", "unavailable", "not_configured", "OK"};
    const char* status = kStatuses[data[0] % std::size(kStatuses)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto value = rec::parse_json_value(text);
    if (!value) return 0;
    check_plan_row(*value);
    if (value->is_array())
        for (const auto& row : *value) check_plan_row(row);
    (void)station_id_from_rows(*value);
    (void)event_id_from_rows(*value);
    (void)after_event_write(*value);
    check_outcome(inference::InferenceObservation::make(status, "边缘推理已完成", *value));
    check_outcome(inference::classify_remote_result(*value));
    return 0;
}

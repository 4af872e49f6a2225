/*
 * Turns tracked people and vehicles into running crossing counts for a set of lines. configure()
 * sets the confidence limit, the backend, the lines and a fresh tracker. observe() then takes a
 * frame through detection, tracking and both crossing counters of each line, in that order, and
 * reports the result. The counters inside lines_ are the one store of the counts: the totals over
 * all lines are summed again from them on each frame. While lines_ is empty, both totals stay
 * zero.
 */
#include "detect/vision_detectors_counting.hpp"

#include "detect/vision_onnx_backend.hpp"

namespace plenwarth::vision {

namespace {

// Crossings in opposite directions add up and do not cancel: 3 to the positive side and 2 to the
// negative give a total of 5.
nlohmann::json direction_totals(const LineCrossing& c) {
    return {{"to_positive", c.count_to_positive()},
            {"to_negative", c.count_to_negative()},
            {"total", c.count_to_positive() + c.count_to_negative()}};
}

// The first two members of an array as a point, when both are numbers.
std::optional<std::pair<float, float>> point_of(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    // The order of these tests matters: an end() iterator must not be dereferenced, and indexing a
    // const JSON array past its size is undefined, so the size is checked before a[1] is read.
    if (it == object.end() || !it->is_array() || it->size() < 2) return std::nullopt;
    const auto& a = *it;
    if (!a[0].is_number() || !a[1].is_number()) return std::nullopt;
    return std::make_pair(a[0].get<float>(), a[1].get<float>());
}

}  // namespace

nlohmann::json totals_json(const LineState& line) {
    return {{"id", line.id},
            {"person", direction_totals(line.person_crossing)},
            {"vehicle", direction_totals(line.vehicle_crossing)}};
}

// Input of the wrong shape gives an empty list, not an error. Order is kept and ids are not
// compared, so two elements with the same id become two lines, and both add to the totals.
std::vector<LineState> parse_lines(const nlohmann::json& params) {
    std::vector<LineState> out;
    if (!params.is_object()) return out;
    const auto lines = params.find("lines");
    if (lines == params.end() || !lines->is_array()) return out;
    for (const auto& element : *lines) {
        if (!element.is_object()) continue;
        const auto id = element.find("id");
        if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
            continue;
        const auto a = point_of(element, "a"), b = point_of(element, "b");
        if (!a || !b) continue;
        const auto name = id->get<std::string>();
        // Both counters get the same geometry but are separate objects, so a person's track cannot
        // disturb the state kept for vehicles.
        out.push_back({name, LineCrossing(name, a->first, a->second, b->first, b->second),
                       LineCrossing(name, a->first, a->second, b->first, b->second)});
    }
    return out;
}

const DetectorRegistration& FlowCountingDetector::registration_ref() {
    static const DetectorRegistration reg{
        .code = "flow_counting",
        .display_name = "人车流量计数（越线计数）",
        .group = "ops",
        .event_types = {"count_person", "count_vehicle"},
        .version = "1.0.0",
        .runtime = "vision-core",
        .min_runtime_version = "1.2.0",
        .model = "yolox_s",
        .model_licence = std::string(kRegistryModelLicence),
        .target_fps = 2.0f,
        .params_schema = params_schema({
            {"model_id",
             schema_plain("string",
                          "检测模型档（可换任一在册 COCO 检测件；缺失按 YOLOX-S→Nano 降级）",
                          "yolox_s")},
            {"min_confidence", schema_number(0.1, 0.95, 0.5, "置信度阈值")},
            {"lines", schema_plain("array",
                                   "计数线集：{id, a:[x,y], b:[x,y]}（归一化坐标，方向由 a→b "
                                   "定义正侧）")},
        }),
        .default_params = {{"model_id", "yolox_s"},
                           {"min_confidence", 0.5},
                           {"lines", nlohmann::json::array()},
                           {"persistence_s", 5u},
                           {"recovery_hold_s", 10u},
                           {"aggregation_window_s", 1800u}},
    };
    return reg;
}

// A missing, empty or non-text "model_id" keeps the backend now in use; it does not go back to
// yolox_s.
void FlowCountingDetector::configure(const nlohmann::json& params) {
    min_confidence_ = float(clamped_number(params, "min_confidence", 0.1, 0.95, 0.5));
    if (params.is_object())
        if (const auto it = params.find("model_id"); it != params.end() && it->is_string()) {
            const auto& model = it->get_ref<const std::string&>();
            if (!model.empty() && model != model_id_) {
                model_id_ = model;
                backend_ = detection_chain_for(model);
            }
        }
    // This runs even when the parameters are identical, so each call drops the counts so far.
    lines_ = parse_lines(params);
    tracker_ = ByteTracker{};
}

std::vector<Observation> FlowCountingDetector::observe(const FrameImage* frame, UtcTime now) {
    std::vector<Observation> out;
    std::vector<DetectedObject> objects;
    // On false, the frame ends here with whatever was put in out, and the tracker and counters
    // stay untouched. Past this point backend_ is used without a check, so true must mean that
    // there is one.
    if (!detect_or_report(registration(), backend_.get(), frame, objects, out)) return out;
    const double t = whole_seconds(now);
    static const std::vector<std::string> groups{"person", "vehicle"};
    const auto tracks = tracker_.update(to_track_inputs(objects, min_confidence_, groups), t);
    std::vector<Track> persons, vehicles;
    // Whatever is not "person" counts as a vehicle. This holds only while groups names just these
    // two; a third group would end up in the vehicle counts.
    for (const auto& tr : tracks) (tr.class_name == "person" ? persons : vehicles).push_back(tr);
    auto lines = nlohmann::json::array();
    std::uint64_t person_total = 0, vehicle_total = 0;
    for (auto& line : lines_) {
        // The counters are updated before totals_json() reads them, so the report includes this
        // frame's crossings. They are also called when the track lists are empty.
        line.person_crossing.update(persons, t);
        line.vehicle_crossing.update(vehicles, t);
        person_total +=
            line.person_crossing.count_to_positive() + line.person_crossing.count_to_negative();
        vehicle_total +=
            line.vehicle_crossing.count_to_positive() + line.vehicle_crossing.count_to_negative();
        lines.push_back(totals_json(line));
    }
    const nlohmann::json detail{{"backend", backend_->backend_name()},
                                {"lines", std::move(lines)},
                                {"model_id", model_id_},
                                {"totals", {{"person", person_total}, {"vehicle", vehicle_total}}},
                                {"tracks_active", tracks.size()}};
    // The active flag is false for both events: the counts travel in detail alone.
    return {{"count_person", "", {}, detail, false}, {"count_vehicle", "", {}, detail, false}};
}

}  // namespace plenwarth::vision

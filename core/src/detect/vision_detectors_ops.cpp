/*
 * Decides whether a door area has changed from its stored closed look, and whether a person or
 * vehicle is inside a watched region. Both detectors describe their area with Roi, a rectangle in
 * fractions of the frame. The door path averages brightness over a grid of blocks, scores the
 * difference from the baseline and remembers open or closed between frames. The intrusion path
 * filters the backend's objects and judges each frame by itself. Without a valid region the door
 * detector reports "unknown", while the intrusion detector watches the whole frame.
 */
#include "detect/vision_detectors_ops.hpp"

#include <algorithm>
#include <cmath>

#include "base/json_access.hpp"

namespace plenwarth::vision {

// A bad origin or a size that is not positive is rejected, but a rectangle that runs over the edge
// is cut: x = 0.75 with w = 0.5 gives w = 0.25. An x of exactly 1 passes with w = 0, which
// axis_range() widens to one pixel.
std::optional<Roi> Roi::from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    std::array<double, 4> v{};
    const char* keys[] = {"x", "y", "w", "h"};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto it = value.find(keys[i]);
        if (it == value.end() || !it->is_number()) return std::nullopt;
        v[i] = it->get<double>();
    }
    const auto [x, y, w, h] = v;
    // Written as a negated whole so that NaN, which fails every comparison, is rejected too.
    if (!(x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0 && w > 0.0 && h > 0.0)) return std::nullopt;
    return Roi{x, y, std::min(w, 1.0 - x), std::min(h, 1.0 - y)};
}

namespace {

// [start, end) of a region along one axis of `size` pixels; at least one pixel.
std::pair<std::size_t, std::size_t> axis_range(double from, double length, std::size_t size) {
    // Negative values and NaN become 0 here, because converting them straight to an unsigned
    // integer is undefined.
    const auto floor_at = [](double v) { return v > 0.0 ? std::size_t(std::floor(v)) : 0; };
    // size must be at least 1, or size - 1 wraps around. For 640 pixels, 0.25 with length 0.5
    // gives [160, 480), and a start of 1.0 gives [639, 640).
    const std::size_t start = std::min(floor_at(from * double(size)), size - 1);
    std::size_t end = std::min(floor_at((from + length) * double(size)), size);
    return {start, std::max(end, start + 1)};
}

}  // namespace

// Returns six rows of eight blocks, row by row. DoorDetector compares them with the stored
// baseline index by index, so changing the grid or its order makes existing baselines useless. A
// malformed frame gives all zeros.
std::array<double, kDoorBlocks> roi_block_means(const FrameImage& frame, const Roi& roi) {
    std::array<double, kDoorBlocks> out{};
    const std::size_t W = frame.width, H = frame.height;
    if (!frame.well_formed()) return out;
    const auto [x0, x1] = axis_range(roi.x, roi.w, W);
    const auto [y0, y1] = axis_range(roi.y, roi.h, H);
    const std::size_t dx = x1 - x0, dy = y1 - y0;
    const auto* rgb = reinterpret_cast<const unsigned char*>(frame.rgb.data());
    for (std::size_t i = 0; i < 6; ++i) {
        const std::size_t ys = y0 + i * dy / 6;
        // A region under six rows still gives each block one row, shared with neighbours: with dy
        // = 3, blocks 0 and 1 both read the first row.
        const std::size_t ye = std::min(std::max(y0 + (i + 1) * dy / 6, ys + 1), y1);
        if (ys >= ye) continue;  // eight zeros
        for (std::size_t k = 0; k < 8; ++k) {
            const std::size_t xs = x0 + k * dx / 8;
            const std::size_t xe = std::min(std::max(x0 + (k + 1) * dx / 8, xs + 1), x1);
            std::uint64_t sum = 0;
            for (std::size_t yy = ys; yy < ye; ++yy) {
                const auto* p = rgb + (yy * W + xs) * 3;
                // 32-bit sums over runs of at most 2^16 pixels (each at most
                // 255), which the compiler vectorises.
                for (std::size_t run = 0; run < xe - xs; run += std::size_t{1} << 16) {
                    const std::size_t end = std::min(xe - xs, run + (std::size_t{1} << 16));
                    // The three weights below add up to 256, so the shift by 8 brings the result
                    // back to 0..255; pure white gives exactly 255.
                    std::uint32_t part = 0;
                    for (std::size_t xx = run; xx < end; ++xx)
                        part += (77u * p[3 * xx] + 150u * p[3 * xx + 1] + 29u * p[3 * xx + 2]) >> 8;
                    sum += part;
                }
            }
            const std::size_t n = (ye - ys) * (xe - xs);
            out[i * 8 + k] = n ? double(sum) / double(n) : 0.0;
        }
    }
    return out;
}

const DetectorRegistration& DoorDetector::registration_ref() {
    // The 900 s of persistence_s equal the 15 minutes of threshold_min. observe() applies neither
    // and reports an open door as soon as the score says so.
    static const DetectorRegistration reg{
        .code = "dock_door_open",
        .display_name = "月台门久开检测",
        .group = "ops",
        .event_types = {"dock_door_open"},
        .version = "1.0.0",
        .runtime = "vision-core",
        .min_runtime_version = "1.0.0",
        .model = std::nullopt,
        .model_licence = std::nullopt,
        .target_fps = 1.0f,
        .params_schema = params_schema({
            {"door_ref", schema_plain("string", "月台门标识（如 DOCK-02）")},
            {"roi", schema_plain("object", "门区 ROI（归一化矩形）")},
            {"baseline_blocks",
             schema_plain("array", "门关闭基线（分块亮度，capture_baseline 产出）")},
            {"threshold_min", schema_integer(5, 60, 15, "久开阈值（分钟）")},
        }),
        .default_params = {{"threshold_min", 15u},
                           {"persistence_s", 900u},
                           {"recovery_hold_s", 30u},
                           {"aggregation_window_s", 1800u},
                           {"open_score", 0.18},
                           {"close_score", 0.1}},
    };
    return reg;
}

// The remembered door state is not reset, so it holds until a later score reaches one of the
// limits.
void DoorDetector::configure(const nlohmann::json& params) {
    const auto* ref = json_access::member(params, "door_ref");
    door_ref_ = ref && ref->is_string() ? ref->get<std::string>() : std::string();
    const auto* roi = json_access::member(params, "roi");
    roi_ = roi ? Roi::from_json(*roi) : std::nullopt;
    baseline_.reset();
    if (const auto* blocks = json_access::member(params, "baseline_blocks");
        blocks && blocks->is_array()) {
        std::vector<double> numbers;
        for (const auto& v : *blocks)
            if (v.is_number()) numbers.push_back(v.get<double>());
        // Members that are not numbers are dropped before this count. One number too few or too
        // many leaves no baseline, and observe() then answers "baseline_missing".
        if (numbers.size() == kDoorBlocks) {
            baseline_.emplace();
            std::copy(numbers.begin(), numbers.end(), baseline_->begin());
        }
    }
    open_score_ = clamped_number(params, "open_score", 0.05, 0.6, 0.18);
    close_score_ = clamped_number(params, "close_score", 0.02, 0.5, 0.1);
    // The closing limit must stay below the opening one or the band between them vanishes: open
    // 0.08 with close 0.1 turns close into 0.04.
    if (open_score_ <= close_score_) close_score_ = open_score_ / 2;
}

std::vector<Observation> DoorDetector::observe(const FrameImage* frame, UtcTime) {
    // Used by the early returns, which leave door_open_ as it was, so a gap in the frames does not
    // lose the state.
    const auto unknown = [&](std::string_view reason) {
        return std::vector<Observation>{{"dock_door_open",
                                         door_ref_,
                                         {},
                                         {{"door_state", "unknown"}, {"reason", reason}},
                                         false}};
    };
    if (!frame) return unknown("no_frame");
    if (!roi_) return unknown("roi_missing");
    if (!baseline_) return unknown("baseline_missing");
    // The checks above must come first, as both optionals are dereferenced from here on.
    const auto means = roi_block_means(*frame, *roi_);
    double sum = 0.0;
    for (std::size_t i = 0; i < kDoorBlocks; ++i)
        sum += std::fabs(means[i] - (*baseline_)[i]) / 255.0;
    // The score is the mean block difference on a 0..1 scale. If 12 of 48 blocks move by 204
    // levels, it is 0.8 * 12 / 48 = 0.2, which is over the default opening limit of 0.18.
    const double score = sum / double(kDoorBlocks);
    // A score between the two limits changes nothing, which stops flicker: with 0.18 and 0.1, a
    // score of 0.2 opens, 0.14 then keeps the door open, and 0.1 closes it.
    if (score >= open_score_)
        door_open_ = true;
    else if (score <= close_score_)
        door_open_ = false;
    return {{"dock_door_open",
             door_ref_,
             float(score),
             {{"door_state", door_open_ ? "open" : "closed"}, {"score", score}},
             door_open_}};
}

const DetectorRegistration& IntrusionDetector::registration_ref() {
    // The duration settings are not applied in this class: observe() reports active on the first
    // frame with a match.
    static const DetectorRegistration reg{
        .code = "intrusion",
        .display_name = "闭仓闯入检测",
        .group = "security",
        .event_types = {"intrusion"},
        .version = "1.0.0",
        .runtime = "vision-core",
        .min_runtime_version = "1.0.0",
        .model = "yolox_nano",
        .model_licence = std::string(kYoloxNanoLicence),
        .target_fps = 5.0f,
        .params_schema = params_schema({
            {"roi", schema_plain("object", "监控区域 ROI（归一化矩形，缺省全帧）")},
            {"min_confidence", schema_number(0.1, 0.95, 0.5, "置信度阈值")},
            {"persist_s", schema_integer(1, 10, 3, "持续时长（秒）")},
        }),
        .default_params = {{"min_confidence", 0.5},
                           {"persist_s", 3u},
                           {"persistence_s", 3u},
                           {"recovery_hold_s", 10u},
                           {"aggregation_window_s", 1800u}},
    };
    return reg;
}

void IntrusionDetector::configure(const nlohmann::json& params) {
    // A region that is missing or fails to parse becomes nullopt, which widens the watch to the
    // whole frame instead of stopping it.
    roi_ =
        params.is_object() && params.contains("roi") ? Roi::from_json(params["roi"]) : std::nullopt;
    min_confidence_ = float(clamped_number(params, "min_confidence", 0.1, 0.95, 0.5));
}

namespace {
// Labels are compared letter for letter, so these must match the backend's spelling.
constexpr std::array<std::string_view, 6> kIntruders{"person",     "bicycle", "car",
                                                     "motorcycle", "bus",     "truck"};
}  // namespace

std::vector<Observation> IntrusionDetector::observe(const FrameImage* frame, UtcTime) {
    if (!frame) return inactive_all(registration(), reason_detail("no_frame"));
    if (!backend_) return inactive_all(registration(), reason_detail("backend_unavailable"));
    auto detected = backend_->detect(*frame);
    // A failed detection is reported as inactive with the error in its detail, so it can be told
    // from an empty scene.
    if (!detected) return inactive_all(registration(), backend_error_detail(detected.error()));
    auto targets = nlohmann::json::array();
    std::optional<float> best;
    for (const auto& o : *detected) {
        if (std::find(kIntruders.begin(), kIntruders.end(), o.label) == kIntruders.end()) continue;
        // The negated form also drops a NaN score.
        if (!(o.score >= min_confidence_)) continue;
        if (roi_) {
            // The centre in the box's own 32-bit precision.
            const double cx = (o.bbox[0] + o.bbox[2]) / 2.0f, cy = (o.bbox[1] + o.bbox[3]) / 2.0f;
            // The centre decides, edges included, and the box must use the same fractions as the
            // region. A box from 0.1 to 0.5 has its centre at 0.3, so a region starting at 0.4
            // leaves it out despite the overlap.
            if (!(roi_->x <= cx && cx <= roi_->x + roi_->w && roi_->y <= cy &&
                  cy <= roi_->y + roi_->h))
                continue;
        }
        targets.push_back({{"bbox", o.bbox}, {"class", o.label}, {"confidence", o.score}});
        if (!std::isnan(o.score) && (!best || o.score > *best)) best = o.score;
    }
    // This must be read before targets is moved into the detail below. When nothing matched, best
    // stays empty, so no confidence is reported.
    const bool active = !targets.empty();
    return {{"intrusion",
             "",
             best,
             {{"backend", backend_->backend_name()}, {"objects", std::move(targets)}},
             active}};
}

}  // namespace plenwarth::vision

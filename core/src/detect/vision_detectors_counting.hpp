#pragma once
// People and vehicles crossing counting lines ("flow_counting"). Each frame
// runs the backend, tracks people and vehicles, and feeds every line's two
// line monitors (one for people, one for vehicles); both observations of a
// frame, "count_person" then "count_vehicle", carry the running totals of
// every line since the last configuration. Never fails; one camera worker
// owns the detector, the backend is shared and locks itself.
#include <memory>
#include <string>
#include <vector>

#include "detect/vision_detect.hpp"
#include "detect/vision_detectors_tracking.hpp"
#include "detect/vision_onnx_backend.hpp"

namespace plenwarth::vision {

struct LineState {
    std::string id;
    LineCrossing person_crossing;
    LineCrossing vehicle_crossing;
};
// {"id", "person": {"to_positive", "to_negative", "total"}, "vehicle": {...}}.
nlohmann::json totals_json(const LineState& line);
// The lines of a "lines" parameter: elements with a non-empty text "id" and
// "a", "b" arrays whose first two members are numbers; others are skipped.
std::vector<LineState> parse_lines(const nlohmann::json& params);

class FlowCountingDetector final : public Detector {
public:
    explicit FlowCountingDetector(std::shared_ptr<ObjectDetectorBackend> backend)
        : backend_(std::move(backend)) {}
    static std::unique_ptr<FlowCountingDetector> with_backend(
        std::shared_ptr<ObjectDetectorBackend> backend) {
        return std::make_unique<FlowCountingDetector>(std::move(backend));
    }
    static std::unique_ptr<Detector> build() {
        return with_backend(detection_chain_for("yolox_s"));
    }
    static const DetectorRegistration& registration_ref();

    const DetectorRegistration& registration() const override { return registration_ref(); }
    // Rebuilds the lines (counts restart) and the tracker; a non-empty
    // "model_id" other than the current one swaps the backend.
    void configure(const nlohmann::json& params) override;
    std::vector<Observation> observe(const FrameImage* frame, UtcTime now) override;

private:
    ByteTracker tracker_;
    std::vector<LineState> lines_;
    std::string model_id_ = "yolox_s";
    std::shared_ptr<ObjectDetectorBackend> backend_;
    float min_confidence_ = 0.5f;
};

}  // namespace plenwarth::vision

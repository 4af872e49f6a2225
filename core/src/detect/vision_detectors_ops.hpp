#pragma once
// Two yard detectors.
//
// `DoorDetector` ("dock_door_open") compares the brightness pattern of a dock
// door's region (6 x 8 blocks of mean luma) with a baseline taken while the
// door was closed, and keeps "open" or "closed" with hysteresis between two
// scores. `IntrusionDetector` ("intrusion") reports people and vehicles whose
// box centre lies in a guarded region. Neither fails: bad parameters fall
// back to defaults, backend errors become observations. One camera worker
// owns each; the intrusion backend is shared and locks itself.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "detect/vision_detect.hpp"

namespace plenwarth::vision {

// A rectangle in fractions of the frame: 0 <= x, y <= 1, w, h >= 0,
// x + w <= 1, y + h <= 1.
struct Roi {
    double x = 0.0, y = 0.0, w = 0.0, h = 0.0;
    // Numbers "x", "y", "w", "h" with 0 <= x, y <= 1 and w, h > 0, the width
    // and height then cut to the frame; none otherwise.
    static std::optional<Roi> from_json(const nlohmann::json& value);
    bool operator==(const Roi&) const = default;
};

inline constexpr std::size_t kDoorBlocks = 48;  // 6 rows by 8 columns
// Mean luma of the region's 6 x 8 blocks, row by row; a block of no pixels is
// 0. The region always covers at least one pixel column and row.
std::array<double, kDoorBlocks> roi_block_means(const FrameImage& frame, const Roi& roi);

class DoorDetector final : public Detector {
public:
    static std::unique_ptr<Detector> build() { return std::make_unique<DoorDetector>(); }
    static const DetectorRegistration& registration_ref();

    const DetectorRegistration& registration() const override { return registration_ref(); }
    // Every field anew; the open/closed state is kept.
    void configure(const nlohmann::json& params) override;
    std::vector<Observation> observe(const FrameImage* frame, UtcTime now) override;

    double open_score() const { return open_score_; }
    double close_score() const { return close_score_; }
    bool has_baseline() const { return baseline_.has_value(); }

private:
    std::string door_ref_;
    std::optional<Roi> roi_;
    std::optional<std::array<double, kDoorBlocks>> baseline_;
    double open_score_ = 0.18;
    double close_score_ = 0.1;
    bool door_open_ = false;
};

class IntrusionDetector final : public Detector {
public:
    explicit IntrusionDetector(std::shared_ptr<ObjectDetectorBackend> backend)
        : backend_(std::move(backend)) {}
    // A detector on the given backend (fixed for its life), whole frame, 0.5.
    static std::unique_ptr<IntrusionDetector> with_backend(
        std::shared_ptr<ObjectDetectorBackend> backend) {
        return std::make_unique<IntrusionDetector>(std::move(backend));
    }
    // On the default YOLOX-Nano backend (none when it is not available).
    static std::unique_ptr<Detector> build() { return with_backend(default_backend()); }
    static const DetectorRegistration& registration_ref();

    const DetectorRegistration& registration() const override { return registration_ref(); }
    // The region and the confidence; never the backend.
    void configure(const nlohmann::json& params) override;
    std::vector<Observation> observe(const FrameImage* frame, UtcTime now) override;

private:
    std::optional<Roi> roi_;
    std::shared_ptr<ObjectDetectorBackend> backend_;
    float min_confidence_ = 0.5f;
};

}  // namespace plenwarth::vision

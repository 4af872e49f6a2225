#pragma once
// Two model-free detectors of a camera's picture health.
//
// `OfflineDetector` ("camera_offline") notices a camera that delivers no
// frames, or the same picture, for `threshold_s`; it counts short drop-outs
// (jitter) and full offline cycles, and calls the link unstable after three
// recoveries within 600 s, until 1800 s pass without a new one.
// `OcclusionDetector` ("camera_occlusion") notices a picture that has become
// flat and featureless, unless it keeps the texture it usually has.
// Both work on the frame and the tick time only; one camera worker owns each.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "detect/vision_detect.hpp"

namespace plenwarth::vision {

// A cheap change detector: FNV-1a-like over about 1024 sampled bytes, only
// the upper four bits of each, so sensor noise in the low bits is ignored.
std::uint64_t frame_fingerprint(const FrameImage& frame);

struct FrameStats {
    double flat_ratio = 1.0;   // share of the 12 x 16 blocks whose luma deviation is below 4
    double mean_luma = 0.0;    // 0..255
    double edge_energy = 0.0;  // mean |Y[x] - Y[x-1]| along rows
};
FrameStats frame_stats(const FrameImage& frame);

class OfflineDetector final : public Detector {
public:
    static std::unique_ptr<Detector> build() { return std::make_unique<OfflineDetector>(); }
    static const DetectorRegistration& registration_ref();

    const DetectorRegistration& registration() const override { return registration_ref(); }
    // "threshold_s": a non-negative JSON integer clamped to 30..300; else 60.
    void configure(const nlohmann::json& params) override;
    // "camera_offline" then "link_unstable", with the same detail.
    std::vector<Observation> observe(const FrameImage* frame, UtcTime now) override;

    std::int64_t threshold_s() const { return threshold_s_; }
    std::size_t recoveries() const { return recoveries_.size(); }

private:
    std::int64_t threshold_s_ = 60;
    std::optional<UtcTime> started_at_;
    std::optional<std::uint64_t> last_fingerprint_;
    UtcTime fingerprint_since_{};
    std::optional<UtcTime> last_new_frame_at_;
    std::optional<UtcTime> outage_since_;
    std::string outage_reason_ = "stream_down";
    bool offline_latched_ = false;
    std::uint32_t jitter_count_ = 0;
    std::uint32_t cycle_count_ = 0;
    std::deque<UtcTime> recoveries_;
    std::optional<UtcTime> unstable_since_;
    std::optional<UtcTime> last_recovery_at_;
};

class OcclusionDetector final : public Detector {
public:
    static std::unique_ptr<Detector> build() { return std::make_unique<OcclusionDetector>(); }
    static const DetectorRegistration& registration_ref();

    const DetectorRegistration& registration() const override { return registration_ref(); }
    // "ratio_threshold": any finite JSON number clamped to 0.5..0.9; else 0.7.
    void configure(const nlohmann::json& params) override;
    std::vector<Observation> observe(const FrameImage* frame, UtcTime now) override;

    double ratio_threshold() const { return ratio_threshold_; }
    std::optional<double> edge_baseline() const { return edge_baseline_; }

private:
    double ratio_threshold_ = 0.7;
    std::optional<double> edge_baseline_;
    std::optional<std::uint64_t> last_fingerprint_;
};

}  // namespace plenwarth::vision

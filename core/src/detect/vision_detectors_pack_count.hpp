#pragma once
// Counting the pieces an operator puts into a packing box or takes out of it.
//
// `PackCountMachine` is the pure part: fed the confirmed tracks of each frame
// and the frame time, it places every track (by the bottom centre of its box)
// in one of three regions (box, table, consumables; anything else is
// outside), waits `dwell_s` before an entry or exit counts, refuses to count
// what it cannot see clearly (a track first seen in the box, two tracks
// entering bunched together, a track from the consumables) and records such
// moments as ambiguity spans. Its conclusion is a net count while no span
// exists, and "unknown" with the spans' reasons once one does.
//
// `PackPieceCountDetector` ("pack_piece_count") runs an object backend on
// each frame, tracks everything but people, and feeds the machine. It also
// watches the picture: a frame too dark or too bright pauses counting (an
// "image_quality" span), and a view that drifts from its calibration
// reference for 30 frames records "calibration_invalid" once. Each frame
// gives one observation with the counts, the frame's count events (each "in"
// carrying the frame as a JPEG in Base64, at most 960 pixels wide and 400000
// bytes), the new spans and the conclusion.
//
// Both are single-threaded values owned by one camera worker.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detect/vision_detect.hpp"
#include "detect/vision_detectors_tracking.hpp"

namespace plenwarth::vision {

// ---- The counting machine ----------------------------------------------------------

enum class PackZone : std::uint8_t { Box, Table, Consumables, Outside };
// "box", "table", "consumables", "outside".
std::string_view pack_zone_name(PackZone zone);

// Points (x, y) in normalised image coordinates; the last joins the first.
using Polygon = std::vector<std::array<float, 2>>;

// Every element that is an array whose first two members are numbers gives a
// point; other elements are skipped; a value that is not an array gives none.
Polygon parse_polygon(const nlohmann::json& value);

struct PackCountZones {
    Polygon box, table, consumables;
    // The first of box, consumables, table holding the point (even-odd rule,
    // polygons under 3 points hold nothing); outside when none does.
    PackZone zone_of(float x, float y) const;
};

// What the machine keeps per track id.
struct PackTrackState {
    std::optional<double> enter_since;  // the running wait for an entry
    std::optional<double> exit_since;   // the running wait for an exit
    std::string class_name;             // the track's label when first seen
    double last_seen = 0.0;
    Box bbox{};
    float confidence = 0.0f;
    bool inside = false;            // counted as in the box
    bool ambiguous = false;         // never counted (first seen in the box, or bunched)
    bool from_consumables = false;  // first seen among the consumables: never counted
    bool bunch_reported = false;
    PackZone origin_zone = PackZone::Outside;
    PackZone last_zone = PackZone::Outside;
};

struct CountEvent {
    std::string class_name;
    std::string direction;  // "in" or "out"
    std::uint64_t track_id = 0;
    double at_s = 0.0;
    Box bbox{};
    float confidence = 0.0f;
    PackZone origin_zone = PackZone::Box;  // "out" is always from the box

    // {"at_s", "bbox", "class_name", "confidence", "direction", "origin_zone",
    // "track_id"}, plus {"evidence": {"frame_jpeg_b64"}} on an "in" event when
    // `evidence` is given.
    nlohmann::json to_json(const std::optional<std::string>& evidence = std::nullopt) const;
};

struct AmbiguitySpan {
    std::string detail;
    std::string reason_code;
    double at_s = 0.0;
    nlohmann::json to_json() const;  // {"at_s", "detail", "reason_code"}
};

// Counted with a net count, or unknown with the distinct reasons in order of
// their first span.
struct PackConclusion {
    bool counted = true;
    std::int64_t net = 0;
    std::vector<std::string> reasons;
    // {"net", "state": "counted"} or {"reasons", "state": "unknown"}.
    nlohmann::json to_json() const;
};

class PackCountMachine {
public:
    // `dwell_s` is floored at 0.1 s.
    PackCountMachine(PackCountZones zones, double dwell_s);

    // One frame's confirmed tracks (tracker order) at `now` seconds; the
    // events counted on it. Does nothing while `quality_ok` is false.
    std::vector<CountEvent> update(std::span<const Track> tracks, double now);
    // Appends a span.
    void push_signal(std::string reason_code, std::string detail, double at_s);
    PackConclusion conclusion() const;

    static constexpr double kOccludedSpanS = 10.0;
    static constexpr float kBunchIou = 0.05f;
    // States neither inside nor ambiguous are forgotten this long after their
    // track was last seen.
    static constexpr double kForgetAfterS = 120.0;

    // Worked on directly by the detector.
    PackCountZones zones;
    std::vector<AmbiguitySpan> spans;  // only grows
    std::map<std::uint64_t, PackTrackState> tracks;
    double dwell_s = 1.0;
    std::uint64_t in_count = 0, out_count = 0;
    bool quality_ok = true;

private:
    std::optional<double> idle_since_;
    std::size_t last_track_count_ = 0;
    bool started_ = false;
    bool mid_action_ = false;
    bool occluded_reported_ = false;
};

// ---- The detector ---------------------------------------------------------------------

// The frame signature of the drift watch: 8 x 8 cells, row-major, each the
// mean first byte of every fourth pixel of every fourth row of its block; all
// zero for an empty frame or a buffer shorter than width * height * 3.
std::array<std::uint8_t, 64> frame_signature(const FrameImage& frame);

// The frame as the evidence of an "in" event: at most 960 pixels wide
// (bilinear), JPEG quality 80, padded Base64; none when the buffer is short,
// the JPEG fails or exceeds 400000 bytes.
std::optional<std::string> evidence_picture(const FrameImage& frame);

class PackPieceCountDetector final : public Detector {
public:
    // A detector with its built-in defaults and this backend (may be null).
    static std::unique_ptr<PackPieceCountDetector> with_backend(
        std::unique_ptr<ObjectDetectorBackend> backend);
    // "pack_piece_count": with_backend of the first of the chain for
    // "yolox_s"; any other code: none.
    static std::unique_ptr<Detector> build(std::string_view code);
    static const DetectorRegistration& reg();

    const DetectorRegistration& registration() const override { return reg(); }
    void configure(const nlohmann::json& params) override;
    std::vector<Observation> observe(const FrameImage* frame, UtcTime now) override;

    // Read-only views for tests and the probe.
    const PackCountMachine* machine() const { return machine_ ? &*machine_ : nullptr; }
    float min_confidence() const { return min_confidence_; }
    double dwell_s() const { return dwell_s_; }
    double drift_threshold() const { return drift_threshold_; }
    const std::string& calibration_version() const { return calibration_version_; }
    const std::string& model_id() const { return model_id_; }
    const std::optional<std::array<std::uint8_t, 64>>& reference_signature() const {
        return reference_signature_;
    }

    static constexpr std::uint32_t kDriftFrames = 30;

private:
    explicit PackPieceCountDetector(std::unique_ptr<ObjectDetectorBackend> backend);

    std::optional<PackCountMachine> machine_;
    ByteTracker tracker_;
    PackCountZones zones_;
    std::string model_id_ = "yolox_s";
    std::string calibration_version_;
    std::unique_ptr<ObjectDetectorBackend> backend_;
    double dwell_s_ = 1.0;
    double drift_threshold_ = 40.0;
    std::size_t reported_spans_ = 0;
    float min_confidence_ = 0.5f;
    std::uint32_t drift_frames_ = 0;
    std::optional<std::array<std::uint8_t, 64>> reference_signature_;
    bool drift_reported_ = false;
};

}  // namespace plenwarth::vision

#pragma once
// The multi-object tracker: per-frame detector boxes become tracks with
// stable ids. Two stages split by score (confident detections are matched
// against every track, weaker ones against the tracks still unmatched that
// are not lost); each track's box is predicted and smoothed by a
// constant-velocity Kalman filter; matching is an optimal one-to-one
// assignment (Hungarian method) on 1 - IoU. Different classes never match.
//
// All arithmetic is in 32-bit floats; boxes are normalised (0..1, origin top
// left). A non-finite box never matches anything (its cost counts as 10.0,
// like a class mismatch), so the assignment always ends. One tracker belongs
// to one detector and is called one frame at a time; it does no I/O.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/vision_detect.hpp"

namespace plenwarth::vision {

using Box = std::array<float, 4>;  // x1, y1, x2, y2

struct TrackInput {
    std::string class_name;  // the matching class ("person", "vehicle")
    std::string label;       // the backend's label ("car")
    Box bbox{};
    float score = 0.0f;
};

enum class TrackPhase : std::uint8_t { Tentative = 0, Tracked = 1, Lost = 2 };

// A confirmed track as reported by `update`.
struct Track {
    std::string class_name;
    std::string label;
    std::uint64_t track_id = 0;
    Box bbox{};
    double first_seen = 0.0;
    double last_seen = 0.0;
    float score = 0.0f;
    std::uint32_t hits = 0;
    TrackPhase phase = TrackPhase::Tracked;
};

// A track as the tracker holds it: the reported fields (phase starting
// Tentative) plus its Kalman state and its run of missed updates.
struct TrackInner : Track {
    TrackInner() { phase = TrackPhase::Tentative; }
    std::array<std::array<float, 8>, 8> covariance{};
    std::array<float, 8> mean{};  // cx, cy, aspect, height and their velocities
    std::uint32_t lost_frames = 0;
};

// Backend label -> tracked class: person; bicycle, car, motorcycle, bus and
// truck as vehicle. Exact, case-sensitive.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTrackClassGroups{{
    {"person", "person"},
    {"bicycle", "vehicle"},
    {"car", "vehicle"},
    {"motorcycle", "vehicle"},
    {"bus", "vehicle"},
    {"truck", "vehicle"},
}};

// The detections with score >= min_confidence (NaN dropped) whose label maps
// to a class in `groups`, in detection order.
std::vector<TrackInput> to_track_inputs(std::span<const DetectedObject> detections,
                                        float min_confidence, std::span<const std::string> groups);

class ByteTracker {
public:
    // One frame: predicts every track, matches in two stages, ages and
    // removes tracks, starts new ones; returns the confirmed tracks matched
    // this frame, in track order. `now` (seconds) only stamps the tracks.
    std::vector<Track> update(std::span<const TrackInput> inputs, double now);

    const std::vector<TrackInner>& tracks() const { return tracks_; }

    static constexpr float kHighThresh = 0.5f;
    static constexpr float kLowThresh = 0.1f;
    static constexpr float kNewTrackThresh = 0.6f;
    static constexpr float kMatchIou = 0.2f;
    static constexpr std::uint32_t kMaxLost = 30;
    static constexpr std::uint32_t kMinHits = 2;

private:
    void apply_match(std::size_t track, const TrackInput& input, double now);

    std::vector<TrackInner> tracks_;
    std::uint64_t next_id_ = 1;
};

// Intersection over union of two boxes (negative extents count as empty); 0
// when the union is not positive.
float box_iou(const Box& a, const Box& b);

// (track index, detection index) pairs of an optimal assignment whose cost is
// at most 1 - min_overlap; empty when either side is empty.
std::vector<std::pair<std::size_t, std::size_t>> associate(
    std::span<const Box> track_boxes, std::span<const std::string> track_classes,
    std::span<const Box> det_boxes, std::span<const std::string> det_classes, float min_overlap);

// The column assigned to each row (-1: none) minimising the total cost; rows
// all of equal length. Costs must be finite (associate makes them so).
std::vector<std::int32_t> hungarian_assign(const std::vector<std::vector<float>>& cost);

// ---- Zone and line monitors ----------------------------------------------------
//
// Two small state machines over the confirmed tracks of each frame, placing a
// track by its box centre ((x1 + x2) * 0.5, (y1 + y2) * 0.5 in 32-bit floats)
// in normalised image coordinates. Time is seconds supplied by the caller.
// No I/O, never fail; one detector owns each and calls it a frame at a time.

// A rectangular zone: top-left (x, y), width w, height h; all four edges
// inside. `classes` not empty: only tracks of those class names count.
struct Zone {
    std::string name;
    std::vector<std::string> classes;
    float x = 0.0f, y = 0.0f, w = 0.0f, h = 0.0f;
};

struct ZoneStay {
    double entered_at = 0.0;
};

// One change of a zone's stays. `dwell_s` is the length of the stay that
// ended (Left only).
struct ZoneEvent {
    enum class Kind : std::uint8_t { Entered, Left };
    Kind kind = Kind::Entered;
    std::string zone;
    std::uint64_t track_id = 0;
    double at = 0.0;
    double dwell_s = 0.0;
    bool operator==(const ZoneEvent&) const = default;
};

// Whether a centre lies in the zone's rectangle (edges included; NaN never).
bool zone_contains(const Zone& zone, float cx, float cy);

// Since when each track has been inside each zone. A track missing from an
// update leaves every zone; back later, its stay starts afresh.
class ZoneMonitor {
public:
    explicit ZoneMonitor(std::vector<Zone> zones = {}) : zones_(std::move(zones)) {}

    // Entered events (track, then zone order) followed by Left events.
    std::vector<ZoneEvent> update(std::span<const Track> tracks, double now);
    // max(now - entered_at, 0) of the pair's stay; none without a stay.
    std::optional<double> current_dwell(std::uint64_t track_id, std::string_view zone,
                                        double now) const;
    // The ids staying in the zone (order unspecified).
    std::vector<std::uint64_t> occupancy(std::string_view zone) const;
    // The earliest entered_at of the zone's stays (an absolute time), or none.
    std::optional<double> occupancy_since(std::string_view zone) const;

    const std::vector<Zone>& zones() const { return zones_; }

private:
    std::vector<Zone> zones_;
    std::map<std::pair<std::uint64_t, std::string>, ZoneStay, std::less<>> stays_;
};

// One side change reported by LineCrossing::update.
struct Crossing {
    std::string line;
    std::uint64_t track_id = 0;
    double at = 0.0;
    bool to_positive = false;
    bool operator==(const Crossing&) const = default;
};

// One counting line from a to b (the direction defines the positive side)
// with running totals per direction. The last non-zero side of a track is
// kept until the track has been missing from 31 updates in a row: the tracker
// has dropped it by then (it keeps a lost track 30 updates) and never reuses
// an id, so forgetting it changes no count and the table stays as small as
// the tracks in view.
class LineCrossing {
public:
    LineCrossing(std::string name, float ax, float ay, float bx, float by);

    // The crossings of this update, in track order. A centre within 0.000001
    // of the line (or NaN) keeps the track's side; a first sighting only
    // records the side.
    std::vector<Crossing> update(std::span<const Track> tracks, double now);
    // +1, -1, or 0 (on the line or NaN) for a centre.
    std::int8_t side_of(float cx, float cy) const;

    const std::string& name() const { return name_; }
    std::uint64_t count_to_positive() const { return count_to_positive_; }
    std::uint64_t count_to_negative() const { return count_to_negative_; }
    // The ids whose side is remembered.
    std::size_t remembered() const { return sides_.size(); }

    static constexpr std::uint32_t kForgetAfterMissed = ByteTracker::kMaxLost + 1;

private:
    struct Side {
        std::int8_t side = 0;
        std::uint32_t missed = 0;  // updates in a row without the track
    };
    std::string name_;
    std::map<std::uint64_t, Side> sides_;
    float ax_, ay_, bx_, by_;
    std::uint64_t count_to_positive_ = 0;
    std::uint64_t count_to_negative_ = 0;
};

// ---- Zone activity and vehicle presence ----------------------------------------
//
// Zones come from the "zones" parameter: an array of {"id", "kind", "roi"};
// an element without a non-empty text id is skipped; a missing or non-text
// or empty kind is "generic"; a missing "roi" (or not an object) is the whole
// frame, and within it a missing or non-number x or y is 0, w or h is 1.

struct KindedZone {
    Zone zone;
    std::string kind;
};
std::vector<KindedZone> parse_zones(const nlohmann::json& params);

// What both zone detectors keep: the tracker, the zones with their kinds and
// the monitor over them.
struct ZoneTracking {
    ByteTracker tracker;
    std::vector<KindedZone> zones;
    ZoneMonitor monitor;
    // New zones from the parameters, a new monitor and a new tracker (ids
    // restart at 1).
    void restart(const nlohmann::json& params);
    // One frame's detections through the tracker (those of `groups` at
    // `min_confidence`) and the monitor, at t; the confirmed tracks.
    std::vector<Track> advance(std::span<const DetectedObject> objects, float min_confidence,
                               std::span<const std::string> groups, double t);
};

// The backend of a model id for the zone detectors: that YOLOX model, else
// "yolox_s", else "yolox_nano", else none.
std::shared_ptr<ObjectDetectorBackend> yolox_chain_for(std::string_view model);

// People in view, restricted zones, blocked aisles, long stays in high-value
// zones and loitering ("zone_activity", group "security").
class ZoneActivityDetector final : public Detector {
public:
    explicit ZoneActivityDetector(std::shared_ptr<ObjectDetectorBackend> backend);
    static std::unique_ptr<ZoneActivityDetector> with_backend(
        std::shared_ptr<ObjectDetectorBackend> backend) {
        return std::make_unique<ZoneActivityDetector>(std::move(backend));
    }
    // With the backend of "yolox_s" (else "yolox_nano", else none).
    static std::unique_ptr<Detector> build();
    static const DetectorRegistration& registration_ref();

    const DetectorRegistration& registration() const override { return registration_ref(); }
    void configure(const nlohmann::json& params) override;
    std::vector<Observation> observe(const FrameImage* frame, UtcTime now) override;

private:
    struct Sighting {
        double at;
        float cx, cy;
    };
    ZoneTracking zt_;
    std::map<std::uint64_t, std::vector<Sighting>> history_;
    std::shared_ptr<ObjectDetectorBackend> backend_;
    double loiter_threshold_s_ = 300.0;
    double dwell_threshold_s_ = 120.0;
    double block_threshold_s_ = 60.0;
    float min_confidence_ = 0.5f;
    float loiter_radius_ = 0.08f;
};

// Vehicles in each zone with arrival and departure, separately for dock and
// yard zones ("vehicle_presence", group "ops").
class VehiclePresenceDetector final : public Detector {
public:
    explicit VehiclePresenceDetector(std::shared_ptr<ObjectDetectorBackend> backend);
    static std::unique_ptr<VehiclePresenceDetector> with_backend(
        std::shared_ptr<ObjectDetectorBackend> backend) {
        return std::make_unique<VehiclePresenceDetector>(std::move(backend));
    }
    static std::unique_ptr<Detector> build();
    static const DetectorRegistration& registration_ref();

    const DetectorRegistration& registration() const override { return registration_ref(); }
    void configure(const nlohmann::json& params) override;
    std::vector<Observation> observe(const FrameImage* frame, UtcTime now) override;

private:
    ZoneTracking zt_;
    std::map<std::string, bool> zone_state_;
    std::shared_ptr<ObjectDetectorBackend> backend_;
    float min_confidence_ = 0.5f;
};

// The start shared by the tracking detectors: inactive observations for a
// missing frame, a missing backend or a failed detection (`out` filled,
// false), else the detections (true).
bool detect_or_report(const DetectorRegistration& registration, ObjectDetectorBackend* backend,
                      const FrameImage* frame, std::vector<DetectedObject>& objects,
                      std::vector<Observation>& out);

}  // namespace plenwarth::vision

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

struct TrackInner {
    std::string class_name;
    std::string label;
    std::uint64_t track_id = 0;
    Box bbox{};
    double first_seen = 0.0;
    double last_seen = 0.0;
    float score = 0.0f;
    std::uint32_t hits = 0;
    TrackPhase phase = TrackPhase::Tentative;
    std::array<std::array<float, 8>, 8> covariance{};
    std::array<float, 8> mean{};  // cx, cy, aspect, height and their velocities
    std::uint32_t lost_frames = 0;
};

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

}  // namespace plenwarth::vision

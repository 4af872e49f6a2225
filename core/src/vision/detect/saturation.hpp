#pragma once
// Load shedding of one camera worker: the frames per second its frame pump
// really publishes, measured against the rate its detectors ask for, become
// a level 0..3 with hysteresis plus an advisory for the packing checks.
//
// The worker feeds the frame counter on every tick (observe) and asks for an
// evaluation (evaluate), which runs at most once every 5 s and reports
// whether the level or the advisory changed; the worker then publishes a
// SaturationView. Plain value, owned by one worker thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"

namespace plenwarth {

// The published state of one camera.
struct SaturationView {
    std::uint8_t level = 0;
    // Cap on "dock_door_open" observations per second: 5, 3, 2 for levels
    // 1, 2, 3; none at level 0.
    std::optional<float> ops_fps_cap;
    bool pack_check_degrade_advised = false;

    bool operator==(const SaturationView&) const = default;
};

// The cap of a level (see SaturationView).
std::optional<float> saturation_cap(std::uint8_t level);
// {"level":…,"ops_fps_cap":…|null,"pack_check_degrade_advised":…}.
nlohmann::json to_json(const SaturationView& view);
// The warning the worker prints when the level rises or the advisory is set,
// or the info line when the level is back at 0 without the advisory.
std::string saturation_log_line(std::string_view camera_id, const SaturationView& view);

class Saturation {
public:
    // Samples older than this are dropped; the base sample is at least
    // kSaturationBaseAge old; evaluations are kSaturationEvery apart.
    static constexpr std::chrono::seconds kWindow{40};
    static constexpr std::chrono::seconds kBaseAge{15};
    static constexpr std::chrono::seconds kEvery{5};

    // `now` is the creation time (the first evaluation is due 5 s later).
    Saturation(float target_fps, MonoTime now);

    // One tick's frame counter value at `now`.
    void observe(std::uint64_t count, MonoTime now);
    // Runs an evaluation when due; true when the level or the advisory changed.
    bool evaluate(MonoTime now);

    std::uint8_t level() const { return level_; }
    bool advised() const { return advised_; }
    SaturationView view() const { return {level_, saturation_cap(level_), advised_}; }
    std::size_t samples() const { return samples_.size(); }

private:
    std::deque<std::pair<MonoTime, std::uint64_t>> samples_;
    MonoTime last_evaluated_;
    float target_fps_;
    std::uint8_t level_ = 0;
    bool advised_ = false;
    std::uint8_t low_streak_ = 0;
    std::uint8_t high_streak_ = 0;
};

}  // namespace plenwarth

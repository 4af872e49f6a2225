/*
 * Turns a camera's running frame counter into a load-shedding level, with its JSON form and log
 * line. observe() queues the counter with its time; evaluate() compares the newest sample with an
 * older one and moves the level only after several low or high results in a row. In a tick,
 * observe() comes first, because the newest queued sample stands for the present.
 */
#include "vision/detect/saturation.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log_field.hpp"

namespace plenwarth {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

std::uint8_t bump(std::uint8_t v) { return v == 255 ? v : static_cast<std::uint8_t>(v + 1); }

}  // namespace

std::optional<float> saturation_cap(std::uint8_t level) {
    switch (level) {
        case 1: return 5.0f;
        case 2: return 3.0f;
        case 3: return 2.0f;
        default: return std::nullopt;
    }
}

nlohmann::json to_json(const SaturationView& view) {
    nlohmann::json j = nlohmann::json::object();
    j["level"] = view.level;
    j["ops_fps_cap"] = view.ops_fps_cap ? nlohmann::json(static_cast<double>(*view.ops_fps_cap))
                                        : nlohmann::json(nullptr);
    j["pack_check_degrade_advised"] = view.pack_check_degrade_advised;
    return j;
}

std::string saturation_log_line(std::string_view camera_id, const SaturationView& view) {
    if (view.level == 0 && !view.pack_check_degrade_advised)
        return fmt::format("vision detect: 相机 {} 负载回落，饱和降级解除", log_field(camera_id));
    const std::string cap =
        view.ops_fps_cap ? fmt::format("Some({:.1f})", *view.ops_fps_cap) : std::string("None");
    return fmt::format(
        "vision detect: 相机 {} 饱和降级 level={}（运营采样上限 {}fps，打包降采样建议={}）",
        log_field(camera_id), view.level, cap, view.pack_check_degrade_advised);
}

Saturation::Saturation(float target_fps, MonoTime now)
    : last_evaluated_(now), target_fps_(target_fps) {}

void Saturation::observe(std::uint64_t count, MonoTime now) {
    samples_.emplace_back(now, count);
    while (!samples_.empty() && now - samples_.front().first > kWindow) samples_.pop_front();
}

bool Saturation::evaluate(MonoTime now) {
    if (duration_cast<seconds>(now - last_evaluated_) < kEvery) return false;
    // Stamped before the sample checks, so a pass that finds no base yet also waits 5 s for the
    // next try.
    last_evaluated_ = now;
    if (samples_.empty()) return false;
    // The newest sample at least 15 whole seconds old.
    const std::pair<MonoTime, std::uint64_t>* base = nullptr;
    for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
        if (duration_cast<seconds>(now - it->first) >= kBaseAge) {
            base = &*it;
            break;
        }
    }
    if (base == nullptr) return false;
    const std::uint64_t newest = samples_.back().second;
    // A counter that went back counts as no new frames; the plain unsigned difference would wrap
    // to a huge rate.
    const std::uint64_t delta = newest > base->second ? newest - base->second : 0;
    const float rate = static_cast<float>(delta) / 15.0f;

    const std::uint8_t old_level = level_;
    const bool old_advised = advised_;
    // With a target of 8, 59 new frames give 3.9 fps, under the limit of 4, and 109 give 7.3, over
    // 7.2.
    if (rate < 0.5f * target_fps_) {
        low_streak_ = bump(low_streak_);
        high_streak_ = 0;
        if (low_streak_ >= 2) {
            low_streak_ = 0;
            // From level 0, steady low results reach level 3 at the sixth and set the advisory at
            // the eighth.
            if (level_ == 3)
                advised_ = true;
            else
                ++level_;
        }
    } else if (rate > 0.9f * target_fps_) {
        high_streak_ = bump(high_streak_);
        low_streak_ = 0;
        if (high_streak_ >= 3) {
            high_streak_ = 0;
            if (level_ > 0) --level_;
            advised_ = false;
        }
    } else {
        // The band between the limits breaks both streaks, so only consecutive results add up.
        low_streak_ = 0;
        high_streak_ = 0;
    }
    return level_ != old_level || advised_ != old_advised;
}

}  // namespace plenwarth

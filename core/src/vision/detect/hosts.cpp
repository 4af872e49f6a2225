/*
 * Chooses the detectors of one camera, runs them tick by tick, and turns their parameters into
 * event timing. `build_hosts` takes the list either from the activations or from the
 * configuration, merges each detector's parameters and wraps detector and parameters in a
 * `DetectorHost`. The host configures its detector once, on construction, and keeps the same
 * merged parameters; `tuning_for` reads them later, so the detector and the event timing work from
 * one set of values. Bad parameter values are replaced or clamped rather than reported.
 */
#include "vision/detect/hosts.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

#include "base/log_field.hpp"

namespace plenwarth {

namespace {

bool is_health(std::string_view code) {
    return code == "camera_offline" || code == "camera_occlusion";
}

// The result points into the registration list and a host keeps that pointer for life, so the
// list's elements must not move or vanish while hosts exist.
const vision::DetectorRegistration* registration_of(std::string_view code) {
    for (const vision::DetectorRegistration& r : vision::detector_registrations())
        if (r.code == code) return &r;
    return nullptr;
}

// A member that is a JSON integer of at least 0.
std::optional<std::uint64_t> whole(const nlohmann::json& params, std::string_view key) {
    if (!params.is_object()) return std::nullopt;
    const auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    // The JSON library holds a parsed 5 as unsigned but a value built from a signed int as signed,
    // so both forms are tested. 5.0, "5", true and -1 give nothing.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// A number out of range moves to the nearer bound, while a missing or mistyped one takes
// `fallback`. With 1..10 and fallback 3, 0 gives 1, 99 gives 10 and "5" gives 3.
std::uint64_t clamped(const nlohmann::json& params, std::string_view key, std::uint64_t lo,
                      std::uint64_t hi, std::uint64_t fallback) {
    const auto v = whole(params, key);
    return v ? std::clamp(*v, lo, hi) : fallback;
}

}  // namespace

DetectorHost::DetectorHost(const vision::DetectorRegistration& registration,
                           std::unique_ptr<vision::Detector> detector, nlohmann::json params,
                           bool shadow)
    : registration_(&registration),
      detector_(std::move(detector)),
      params_(std::move(params)),
      shadow_(shadow) {
    // Reads the member, because the argument `params` has already been moved from.
    detector_->configure(params_);
}

std::vector<vision::Observation> DetectorHost::observe(std::string_view camera_id,
                                                       const vision::FrameImage* frame,
                                                       vision::UtcTime now) {
    std::string fault;
    try {
        return detector_->observe(frame, now);
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "未知异常";
    }
    // The flag is never cleared, so a detector that throws on every tick logs once; it is still
    // called on the next tick and may deliver again.
    if (!faulted_)
        spdlog::warn("vision detect: 相机 {} 检测器 {} 异常：{}", log_field(camera_id),
                     log_field(code()), log_field(fault));
    faulted_ = true;
    return {};
}

std::vector<DetectorHost> build_hosts(
    std::string_view camera_id, const std::optional<std::vector<DetectorActivation>>& activations,
    const nlohmann::json& detect_config) {
    std::vector<DetectorHost> hosts;
    if (activations) {
        for (const auto& [code, overrides] : *activations) {
            const auto* reg = registration_of(code);
            if (reg == nullptr) {
                spdlog::warn("vision detect: 相机 {} 的激活检测器 {} 未注册，跳过",
                             log_field(camera_id), log_field(code));
                continue;
            }
            auto detector = vision::build_detector(code);
            if (!detector) {
                spdlog::warn("vision detect: 相机 {} 的激活检测器 {} 无法构造，跳过",
                             log_field(camera_id), log_field(code));
                continue;
            }
            // Duplicates are not merged: a code listed twice gives two hosts, each with its own
            // detector.
            hosts.emplace_back(*reg, std::move(detector), vision::merged_params(*reg, overrides),
                               false);
        }
        return hosts;
    }

    // Stays null when the configuration has no "detectors" object; then only the two health
    // detectors can pass the checks below.
    const nlohmann::json* detectors = nullptr;
    if (detect_config.is_object()) {
        const auto it = detect_config.find("detectors");
        if (it != detect_config.end() && it->is_object()) detectors = &*it;
    }
    for (const vision::DetectorRegistration& reg : vision::detector_registrations()) {
        const nlohmann::json* entry = nullptr;
        if (detectors != nullptr) {
            const auto it = detectors->find(reg.code);
            if (it != detectors->end()) entry = &*it;
        }
        if (entry != nullptr && entry->is_object()) {
            // Only a boolean false switches off; 0 or "false" leaves the detector on.
            const auto enabled = entry->find("enabled");
            if (enabled != entry->end() && enabled->is_boolean() && !enabled->get<bool>()) continue;
        }
        // Health detectors run unasked, the others need a non-empty entry: {"enabled": true} is
        // enough, {} is not.
        if (!is_health(reg.code) && (entry == nullptr || !entry->is_object() || entry->empty()))
            continue;
        auto params =
            vision::merged_params(reg, entry != nullptr ? *entry : nlohmann::json::object());
        const auto shadow_it = params.find("shadow");
        const bool shadow =
            shadow_it != params.end() && shadow_it->is_boolean() && shadow_it->get<bool>();
        auto detector = vision::build_detector(reg.code);
        if (!detector) {
            spdlog::warn("vision detect: 相机 {} 的检测器 {} 未注册，跳过", log_field(camera_id),
                         log_field(reg.code));
            continue;
        }
        hosts.emplace_back(reg, std::move(detector), std::move(params), shadow);
    }
    return hosts;
}

EventTuning tuning_for(const DetectorHost& host, std::string_view event_type) {
    const auto& p = host.params();
    const std::string_view code = host.code();
    std::uint64_t persistence = 0;
    // The event type is tested before the detector code, so these two events get 0 whatever
    // parameters their host has. For "dock_door_open" minutes are clamped before the conversion:
    // 90 becomes 60, then 3600 s.
    if (event_type == "camera_offline" || event_type == "link_unstable")
        persistence = 0;
    else if (code == "intrusion")
        persistence = clamped(p, "persist_s", 1, 10, 3);
    else if (code == "camera_occlusion")
        persistence = clamped(p, "duration_s", 10, 120, 30);
    else if (code == "dock_door_open")
        persistence = clamped(p, "threshold_min", 5, 60, 15) * 60;
    else
        persistence = whole(p, "persistence_s").value_or(0);
    // `whole` can return values above the signed range of the duration; cast directly, the largest
    // would become -1 s.
    auto secs = [](std::uint64_t v) {
        // Seconds beyond the duration's range count as the longest one.
        constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
        return std::chrono::seconds{static_cast<std::chrono::seconds::rep>(std::min(v, kMax))};
    };
    EventTuning t;
    t.persistence = secs(persistence);
    t.recovery_hold = secs(whole(p, "recovery_hold_s").value_or(30));
    t.aggregation_window = secs(whole(p, "aggregation_window_s").value_or(300));
    return t;
}

}  // namespace plenwarth

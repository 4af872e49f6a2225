/*
 * Turns a sidecar measurement, the station section and the caller's subject data into the JSON
 * record, and maps reject codes to operator text. build_payload fills in the configured method and
 * device and hands over to build_payload_full, which rounds the sizes, extends the flags, caps and
 * rounds the confidence, then assembles the object. Sizes are rounded twice: local integers, with
 * 0 for absent, drive the flag checks, while positive_or_null produces the written fields. Nothing
 * is kept between calls.
 */
#include "dimensioning/measurement_record.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/json_access.hpp"
#include "config/dimensioning_section.hpp"
#include "dimensioning/sidecar_records.hpp"

namespace plenwarth::dimensioning {

namespace {

// The size 13 has to match the number of entries. One entry more fails to compile; one fewer
// leaves an empty pair, which reject_message would match for the code "" and so return an empty
// text instead of the general one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kRejectTexts{{
    {"too_few_points", "点云太少，未能测出——请确认物品已放进测量区，表面不要全透明或全黑"},
    {"low_confidence", "这次结果不可信，未记录——请调整摆放、擦净镜头后重测"},
    {"no_object_above_plane", "测量区里没测到物品——请把物品放进测量区再测"},
    {"hollow_footprint", "只测到边框、中间是空的，未能测出——请确认物品本体已放进测量区"},
    {"clustering_failed", "物品轮廓没分出来，未能测出——请让物品与周围杂物分开摆放再测"},
    {"fragmented_returns", "回波太碎，未能测出——请调整摆放，避开强反光或透明面"},
    {"insufficient_surface_returns",
     "表面回波不足，未能测出——深色吸光表面请换个角度，或垫浅色板再测"},
    {"board_not_found", "画面里没找到标定板——请把标定板放正、对准两台摄像头再试"},
    {"no_frames", "两台摄像头都没有画面，未能测出——请检查摄像头连接后重测"},
    {"no_usable_frame", "能用的摄像头这一路没画面，未能测出——请检查摄像头连接后重测"},
    {"sync_failed", "两台摄像头没拍到同一时刻，物品或摄像头可能在动——请停稳后重测"},
    {"calibration_not_valid", "两台摄像头的标定都不合格，未能测出——请先完成标定向导再测"},
    {"alignment_not_valid", "双机对位已失效——请先重新对位再测"},
}};

// A positive whole number, else null.
nlohmann::json positive_or_null(const std::optional<double>& v) {
    // The sign is tested after rounding, so a small positive value that rounds to 0 is written as
    // null, not as 0.
    if (!v) return nullptr;
    const auto r = round_whole(*v);
    if (r <= 0) return nullptr;
    return r;
}

void add_once(std::vector<std::string>& flags, const std::string& flag) {
    if (std::find(flags.begin(), flags.end(), flag) == flags.end()) flags.push_back(flag);
}

}  // namespace

nlohmann::ordered_json build_payload_full(
    const DimensioningSection& section, const SidecarMeasurement& sidecar,
    const SubjectMeta& subject, CalibrationState calibration, const std::string& client_ref,
    const std::string& measured_at, bool delayed, const std::string& method,
    const std::optional<std::string>& device_id, const std::vector<std::string>& extra_flags,
    const std::vector<std::string>& evidence_kinds) {
    const bool pallet = subject.subject_type == "pallet";
    // An absent size becomes 0, which the "> 0" tests below read as not measured, so it cannot
    // raise a size flag.
    const auto rounded = [](const std::optional<double>& v) -> std::int64_t {
        return v ? round_whole(*v) : 0;
    };
    const std::int64_t length = rounded(sidecar.length_mm);
    const std::int64_t width = rounded(sidecar.width_mm);
    const std::int64_t height = rounded(sidecar.height_mm);

    // The sidecar's own list is copied as it is; only the station's own
    // additions check for repeats.
    std::vector<std::string> flags = sidecar.flags;
    if (pallet) {
        // Differences in 128 bits: configured sizes may be anything.
        const auto excess = [](std::int64_t v, std::int64_t limit) -> __int128 {
            return v > 0 ? static_cast<__int128>(v) - limit : 0;
        };
        // Each side is compared with its own pallet side, without trying the swapped orientation.
        // A length of 1250 on a 1200 pallet gives an excess of 50, which is flagged at a threshold
        // of 30; 1230 gives exactly 30 and is not.
        const __int128 larger = std::max(excess(length, section.pallet_length_mm),
                                         excess(width, section.pallet_width_mm));
        if (larger > section.overhang_threshold_mm) add_once(flags, "overhang");
    }
    if (height > 0 && section.height_limit_mm && height > *section.height_limit_mm)
        add_once(flags, "over_height");
    for (const auto& f : extra_flags) add_once(flags, f);

    double c = sidecar.confidence;
    // With a threshold of 0.55, a confidence of 0.9 drops to 0.55 and 0.4 stays. NaN is handled
    // apart because std::min's answer would then depend on argument order: a NaN confidence takes
    // the threshold, a NaN threshold leaves the confidence alone.
    if (calibration != CalibrationState::Valid) {
        const double t = section.confidence_threshold;
        if (std::isnan(c))
            c = t;
        else if (!std::isnan(t))
            c = std::min(c, t);
    }
    nlohmann::json confidence = nullptr;
    if (std::isfinite(c)) {
        // 0.87349 scales to 873.49, rounds to 873 and is written as 0.873. A finite value so large
        // that the product overflows is kept unrounded.
        const double scaled = c * 1000.0;
        const double r = std::isfinite(scaled) ? std::round(scaled) / 1000.0 : c;
        if (std::isfinite(r)) confidence = r;
    }

    // A sorted map gives the keys in ascending byte order.
    nlohmann::json out = nlohmann::json::object();
    out["client_ref"] = client_ref;
    out["subject_type"] = subject.subject_type;
    out["subject_ref"] = json_access::or_null(subject.subject_ref);
    out["subject_code"] = json_access::or_null(subject.subject_code);
    out["device_id"] = json_access::or_null(device_id);
    out["station_code"] = json_access::or_null(section.station_code);
    out["length_mm"] = positive_or_null(sidecar.length_mm);
    out["width_mm"] = positive_or_null(sidecar.width_mm);
    out["height_mm"] = positive_or_null(sidecar.height_mm);
    // Both arms are spelled as json so that the conditional has one type; the default-constructed
    // one is null, which keeps the key present.
    out["pallet_base_mm"] = pallet ? nlohmann::json(section.pallet_base_mm) : nlohmann::json();
    out["true_volume_cm3"] = positive_or_null(sidecar.true_volume_cm3);
    out["weight_g"] = subject.weight_g ? nlohmann::json(*subject.weight_g) : nlohmann::json();
    out["method"] = method;
    out["confidence"] = confidence;
    out["calibration_state"] = calibration == CalibrationState::Valid ? "valid" : "stale";
    out["flags"] = flags;
    out["source"] = "station";
    out["measured_at"] = measured_at;
    out["delayed"] = delayed;
    if (!evidence_kinds.empty()) out["evidence_upload_kinds"] = evidence_kinds;
    // The conversion inserts the keys in their sorted order. The returned type keeps insertion
    // order, so a key added by a caller afterwards lands at the end.
    return nlohmann::ordered_json(out);
}

nlohmann::ordered_json build_payload(const DimensioningSection& section,
                                     const SidecarMeasurement& sidecar, const SubjectMeta& subject,
                                     CalibrationState calibration, const std::string& client_ref,
                                     const std::string& measured_at, bool delayed,
                                     const std::vector<std::string>& evidence_kinds) {
    return build_payload_full(section, sidecar, subject, calibration, client_ref, measured_at,
                              delayed, section.method, section.device_id, {}, evidence_kinds);
}

std::string reject_message(std::string_view code) {
    for (const auto& [c, text] : kRejectTexts)
        if (c == code) return std::string(text);
    return "未能测出，请调整摆放后重测";
}

}  // namespace plenwarth::dimensioning

/*
 * Reduces each picture to a sampled hash and a set of block statistics, and judges the camera from
 * how these change over time. OfflineDetector measures how long the hash has gone without
 * changing, or frames have failed to come, and sorts each outage by whether it reached the
 * threshold. OcclusionDetector uses the same hash to pass over repeated pictures, then weighs
 * flatness against a learned texture level. Both carry state from call to call, so ticks must come
 * in time order, with a null frame for a tick that has no picture. configure() changes only their
 * thresholds and leaves that state alone.
 */
#include "detect/vision_detectors_health.hpp"

#include <algorithm>
#include <cmath>

namespace plenwarth::vision {

std::uint64_t frame_fingerprint(const FrameImage& frame) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(frame.rgb.data());
    const std::size_t n = frame.rgb.size();
    // The lower bound of 1 keeps the loop moving when there are fewer than 1024 bytes. A 640 x 480
    // RGB frame has 921600 bytes, so every 900th is sampled.
    const std::size_t step = std::max<std::size_t>(n / 1024, 1);
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Dropping the low four bits means that a sampled byte going from 0x42 to 0x4F leaves the hash
    // alone, while 0x4F to 0x50 changes it.
    for (std::size_t i = 0; i < n; i += step)
        h = (h ^ (std::uint64_t(bytes[i] >> 4) + 0x9E3779B97F4A7C15ull)) * 0x100000001b3ull;
    return h;
}

FrameStats frame_stats(const FrameImage& frame) {
    const std::string plane = frame.luma();
    const std::size_t W = frame.width, H = frame.height;
    // An unusable frame returns the defaults, whose flat_ratio of 1.0 reads as fully flat.
    if (W == 0 || H == 0 || plane.size() < W * H) return {};
    const auto* y = reinterpret_cast<const unsigned char*>(plane.data());
    FrameStats out;
    // One pass for the mean and the edges (integer sums: exact).
    std::uint64_t sum = 0, edges = 0;
    for (std::size_t r = 0; r < H; ++r) {
        const auto* row = y + r * W;
        // The first pixel has no left neighbour, so it adds to the sum only, and no edge is taken
        // across two rows. A row of 10, 14, 12 adds 4 + 2 = 6 to edges over two pairs.
        sum += row[0];
        for (std::size_t x = 1; x < W; ++x) {
            sum += row[x];
            edges += std::uint64_t(std::abs(int(row[x]) - int(row[x - 1])));
        }
    }
    // The mean divides by the whole plane size, so bytes past W * H must be in the sum as well.
    for (std::size_t i = W * H; i < plane.size(); ++i) sum += y[i];
    out.mean_luma = double(sum) / double(plane.size());
    if (W > 1) out.edge_energy = double(edges) / double(H * (W - 1));
    std::size_t flat = 0, examined = 0;
    for (std::size_t v = 0; v < 12; ++v) {
        // Integer bounds cover the height without gaps: with H = 100 the first blocks are rows
        // 0..8 and 8..16, ends excluded, and the last is 91..100. Below 12 rows each block still
        // gets one row, so neighbours may share it.
        const std::size_t y0 = v * H / 12, y1 = std::min(std::max((v + 1) * H / 12, y0 + 1), H);
        if (y0 >= y1) continue;
        for (std::size_t k = 0; k < 16; ++k) {
            const std::size_t x0 = k * W / 16, x1 = std::min(std::max((k + 1) * W / 16, x0 + 1), W);
            if (x0 >= x1) continue;
            const double n = double((y1 - y0) * (x1 - x0));
            std::uint64_t total = 0;
            for (std::size_t r = y0; r < y1; ++r)
                for (std::size_t x = x0; x < x1; ++x) total += y[r * W + x];
            const double mean = double(total) / n;
            double squares = 0.0;
            for (std::size_t r = y0; r < y1; ++r)
                for (std::size_t x = x0; x < x1; ++x) {
                    const double d = y[r * W + x] - mean;
                    squares += d * d;
                }
            ++examined;
            // The test is on the standard deviation: a block split evenly between 100 and 106 has
            // 3 and is flat, one split between 100 and 110 has 5 and is not.
            if (std::sqrt(squares / n) < 4.0) ++flat;
        }
    }
    out.flat_ratio = examined ? double(flat) / double(examined) : 1.0;
    return out;
}

// ---- Offline ---------------------------------------------------------------------

const DetectorRegistration& OfflineDetector::registration_ref() {
    // The range 30..300 and the default 60 are repeated as literals in configure(), so change them
    // together.
    static const DetectorRegistration reg{
        .code = "camera_offline",
        .display_name = "摄像头离线检测",
        .group = "device",
        .event_types = {"camera_offline", "nvr_offline", "link_unstable"},
        .version = "1.0.0",
        .runtime = "vision-core",
        .min_runtime_version = "1.0.0",
        .model = std::nullopt,
        .model_licence = std::nullopt,
        .target_fps = 1.0f,
        .params_schema =
            params_schema({{"threshold_s", schema_integer(30, 300, 60, "离线判定阈值（秒）")}}),
        .default_params = {{"threshold_s", 60u},
                           {"persistence_s", 60u},
                           {"recovery_hold_s", 10u},
                           {"aggregation_window_s", 300u}},
    };
    return reg;
}

void OfflineDetector::configure(const nlohmann::json& params) {
    // Resetting first makes a missing or unusable value fall back to 60 instead of keeping the
    // previous setting. So 500 gives 300, 5 gives 30, and -5 or 45.0 gives 60.
    threshold_s_ = 60;
    if (!params.is_object()) return;
    const auto it = params.find("threshold_s");
    if (it == params.end()) return;
    // Unsigned values are read as such first, because one above the signed 64-bit range would not
    // survive a read as int64_t.
    if (it->is_number_unsigned())
        threshold_s_ = std::int64_t(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 30, 300));
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        threshold_s_ = std::clamp<std::int64_t>(it->get<std::int64_t>(), 30, 300);
}

namespace {

// Part seconds are cut off, so 59.9 s counts as 59 and does not reach a threshold of 60.
std::int64_t seconds_between(UtcTime from, UtcTime to) {
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

std::vector<Observation> OfflineDetector::observe(const FrameImage* frame, UtcTime now) {
    if (!started_at_) started_at_ = now;
    if (frame) {
        const auto fp = frame_fingerprint(*frame);
        if (last_fingerprint_ && *last_fingerprint_ == fp) {
            // The outage is dated back to when this picture was first seen. An outage already
            // running keeps its start and reason, so the old picture coming back after a lost
            // stream does not end it.
            if (!outage_since_) {
                outage_since_ = fingerprint_since_;
                outage_reason_ = "freeze";
            }
        } else {
            last_new_frame_at_ = now;
            last_fingerprint_ = fp;
            fingerprint_since_ = now;
            // Only a changed picture ends an outage. One that was latched as offline counts as a
            // full cycle and a recovery; a shorter one counts as jitter.
            if (outage_since_) {
                outage_since_.reset();
                if (offline_latched_) {
                    ++cycle_count_;
                    recoveries_.push_back(now);
                    last_recovery_at_ = now;
                    // Recoveries are stored in time order, so old ones leave from the front. Those
                    // at 0, 300 and 600 s all still count and make the link unstable; had the last
                    // come at 601 s, the first would be gone.
                    while (!recoveries_.empty() && seconds_between(recoveries_.front(), now) > 600)
                        recoveries_.pop_front();
                    if (recoveries_.size() >= 3 && !unstable_since_) unstable_since_ = now;
                } else {
                    ++jitter_count_;
                }
                offline_latched_ = false;
            }
        }
    } else if (!outage_since_) {
        // The outage starts at the last changed picture, or at the first tick if no frame has ever
        // come.
        outage_since_ = last_new_frame_at_ ? *last_new_frame_at_ : *started_at_;
        outage_reason_ = "stream_down";
    }
    // The quiet time runs from the latest recovery, so a new one starts it again. Clearing the
    // list keeps old recoveries from counting towards the next unstable period.
    if (unstable_since_ && last_recovery_at_ && seconds_between(*last_recovery_at_, now) >= 1800) {
        unstable_since_.reset();
        recoveries_.clear();
    }
    const bool offline = outage_since_ && seconds_between(*outage_since_, now) >= threshold_s_;
    // The latch is needed because outage_since_ is cleared on recovery, when the branch above must
    // still know whether the outage had reached the threshold.
    if (offline) offline_latched_ = true;
    const nlohmann::json detail{
        {"reason", offline ? nlohmann::json(outage_reason_) : nullptr},
        {"outage_s",
         outage_since_ ? nlohmann::json(seconds_between(*outage_since_, now)) : nullptr},
        {"jitter_count", jitter_count_},
        {"cycle_count", cycle_count_}};
    const bool unstable = unstable_since_.has_value();
    // An unstable link holds back camera_offline, so a link that keeps dropping raises one event,
    // not both.
    return {{"camera_offline", "", {}, detail, offline && !unstable},
            {"link_unstable", "", {}, detail, unstable}};
}

// ---- Occlusion -------------------------------------------------------------------

const DetectorRegistration& OcclusionDetector::registration_ref() {
    static const DetectorRegistration reg{
        .code = "camera_occlusion",
        .display_name = "摄像头遮挡检测",
        .group = "device",
        .event_types = {"camera_occlusion"},
        .version = "1.0.0",
        .runtime = "vision-core",
        .min_runtime_version = "1.0.0",
        .model = std::nullopt,
        .model_licence = std::nullopt,
        .target_fps = 1.0f,
        .params_schema = params_schema({
            {"ratio_threshold", schema_number(0.5, 0.9, 0.7, "遮挡面积比阈值")},
            {"duration_s", schema_integer(10, 120, 30, "持续时长（秒）")},
        }),
        .default_params = {{"ratio_threshold", 0.7},
                           {"duration_s", 30u},
                           {"persistence_s", 30u},
                           {"recovery_hold_s", 30u},
                           {"aggregation_window_s", 300u}},
    };
    return reg;
}

void OcclusionDetector::configure(const nlohmann::json& params) {
    ratio_threshold_ = clamped_number(params, "ratio_threshold", 0.5, 0.9, 0.7);
}

std::vector<Observation> OcclusionDetector::observe(const FrameImage* frame, UtcTime) {
    if (!frame) return {{"camera_occlusion", "", {}, nullptr, false}};
    const auto fp = frame_fingerprint(*frame);
    // A repeated picture is reported inactive and is not learned, so a freeze cannot pull the
    // baseline towards itself.
    if (last_fingerprint_ == fp)
        return {{"camera_occlusion", "", {}, reason_detail("frozen_frame"), false}};
    last_fingerprint_ = fp;
    const auto stats = frame_stats(*frame);
    // Dividing by brightness keeps the measure steady when the light changes: edges of 6 at mean
    // 120 and 3 at mean 60 both give 0.05. The floor of 1.0 avoids dividing by zero on a black
    // picture.
    const double texture = stats.edge_energy / std::max(stats.mean_luma, 1.0);
    const auto learn = [&] {
        // The first texture is taken as it is, later ones move the baseline by a twentieth: 0.10
        // followed by a texture of 0.20 becomes 0.105.
        edge_baseline_ = edge_baseline_ ? 0.05 * texture + 0.95 * *edge_baseline_ : texture;
    };
    bool active = false;
    // With a threshold of 0.7 and a baseline of 0.10, a picture with flat_ratio 0.8 still passes
    // at texture 0.04, since the limit is 0.035, but not at 0.03. A baseline that is missing or at
    // most 0.05 gives no such pass.
    if (ratio_threshold_ > stats.flat_ratio) {
        learn();
    } else if (edge_baseline_ && *edge_baseline_ > 0.05 && texture >= 0.35 * *edge_baseline_) {
        learn();
    } else {
        // The baseline is not learned here, so a lasting cover does not become the normal texture.
        active = true;
    }
    return {{"camera_occlusion",
             "",
             float(stats.flat_ratio),
             {{"edge_energy", stats.edge_energy},
              {"flat_ratio", stats.flat_ratio},
              {"mean_luma", stats.mean_luma}},
             active}};
}

}  // namespace plenwarth::vision

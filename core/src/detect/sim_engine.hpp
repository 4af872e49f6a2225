#pragma once
// SimEngine: the "local" recognition engine, a model-free image heuristic
// that answers the five packing checks (count, match, seal, label, anomaly)
// from one snapshot. Every answer is marked as a simulation, and every
// sentence says so.
//
// Recognition, in order; the first failing step answers alone, with status
// and sentence:
//   - context missing or blank: not_configured,
//     "还没有收到检查计划（订单上下文缺失），本次模拟识别已跳过";
//   - context not JSON: not_configured,
//     "检查计划格式不对（不是有效 JSON），本次模拟识别已跳过";
//   - `check` (trimmed, ASCII lower-cased) not one of the five: not_configured,
//     "检查计划里没有有效的检查类型（应为 count/match/seal/label/anomaly），本次模拟识别已跳过";
//   - image_base64 (trimmed) not strict standard Base64: unavailable,
//     "快照数据损坏（base64 解不开），本次模拟识别已跳过";
//   - no bytes: unavailable, "还没有可用的打包台快照，本次模拟识别已跳过";
//   - not a decodable JPEG (base/jpeg): unavailable,
//     "快照不是有效的 JPEG 画面，本次模拟识别已跳过";
//   - count or match without an expectation: not_configured, the check's
//     own sentence;
// then status "ok" with the document {"check", "confidence", "detail",
// "simulation": true, "verdict": "pass"|"warn"}, `detail` being the message.
// Confidences are rounded to two decimals in single precision and carried
// widened (0.55 is 0.550000011920929).
//
// Frames wider than 320 pixels are reduced to width 320 (nearest neighbour)
// before any measure. Luma everywhere: (299 R + 587 G + 114 B) / 1000.
//
// State: a SimEngine is a cheap handle; copies share one anomaly baseline
// (the luma plane of the frame of the last anomaly check), kept in memory
// for the life of the process. `infer` may run on several threads at once;
// the baseline's lock is held only for its swap.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "detect/inference.hpp"

namespace plenwarth {

// A decoded and scaled snapshot: 3 bytes a pixel (R, G, B), row-major.
struct RgbFrame {
    std::string rgb;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // One luma byte per pixel.
    std::vector<std::uint8_t> luma_plane() const;
};

using Rgb = std::array<std::uint8_t, 3>;

// (299 R + 587 G + 114 B) / 1000, truncated.
inline std::uint8_t luma_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((299u * r + 587u * g + 114u * b) / 1000u);
}

// A frame wider than 320 pixels reduced to width 320 by nearest-neighbour
// sampling (height scaled in single precision, rounded half away from zero,
// at least 1); narrower frames unchanged.
RgbFrame scale_to_analysis_width(RgbFrame frame);
// The per-channel median (the upper middle) of the border samples: every
// third column of the top and bottom rows, then every third row's first and
// last pixel.
Rgb background_color(const RgbFrame& frame);
// Foreground: |R - bR| + |G - bG| + |B - bB| > 90. One flag (0/1) per pixel.
std::vector<std::uint8_t> foreground_mask(const RgbFrame& frame, Rgb background);
// Sizes of the 4-connected regions of set pixels holding at least
// max(24, width * height / 400) pixels, largest first.
std::vector<std::uint32_t> blob_sizes(const std::vector<std::uint8_t>& mask, std::uint32_t width,
                                      std::uint32_t height);
// The summed-area table of a 0/1 mask: (width + 1) x (height + 1) sums,
// first row and column zero.
std::vector<std::uint32_t> integral(const std::vector<std::uint8_t>& mask, std::uint32_t width,
                                    std::uint32_t height);
// The highest fill ratio of a ww x wh window placed every 8 pixels (0 when the
// mask is smaller than the window).
float max_window_density(const std::vector<std::uint32_t>& table, std::uint32_t width,
                         std::uint32_t height, std::uint32_t ww, std::uint32_t wh);

class SimEngine final : public inference::InferenceEngine {
public:
    // A new engine with an empty baseline of its own.
    SimEngine();

    std::string_view kind() const override { return "local"; }
    // All the work happens in the call, on the calling thread; `stop` is not
    // looked at (the work is bounded by the 320-pixel width).
    inference::InferenceObservation infer(const inference::InferInput& input,
                                          std::stop_token stop) override;

    struct Baseline {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::vector<std::uint8_t> luma;
    };
    struct State;

private:
    std::shared_ptr<State> state_;
};

// The process-wide engine (made on first use); every call returns a handle to
// the same state.
SimEngine shared_local_engine();

}  // namespace plenwarth

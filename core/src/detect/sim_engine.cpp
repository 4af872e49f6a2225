/*
 * Answers a packing-check plan from one JPEG snapshot using plain pixel statistics. infer
 * validates the plan, then the picture, scales the frame down and passes it to one of five judge
 * functions, whose Judgement becomes the observation and its JSON document. Counting and matching
 * go from border colour to foreground mask to connected regions, while matching and the label
 * check also slide a window over a summed-area table. The anomaly check alone keeps something
 * between calls: the last luma plane, swapped under a mutex in a state that copies of an engine
 * share.
 */
#include "detect/sim_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "base/base64.hpp"
#include "base/fmt_format.hpp"
#include "base/jpeg.hpp"
#include "base/json_access.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"

namespace plenwarth {

using inference::InferenceObservation;
using inference::InferInput;
using nlohmann::json;

namespace {

// Window sizes and the minimum blob size below are in pixels of the reduced frame, so changing
// this width shifts what every threshold means.
constexpr std::uint32_t kAnalysisWidth = 320;

// Frame pixel (x, y), 3 bytes.
const std::uint8_t* px(const RgbFrame& f, std::uint32_t x, std::uint32_t y) {
    // Widening y before the multiplication keeps the offset out of 32-bit arithmetic. There is no
    // bounds check: x and y must lie inside the frame.
    return reinterpret_cast<const std::uint8_t*>(f.rgb.data()) + (std::size_t(y) * f.width + x) * 3;
}

std::uint8_t luma_at(const RgbFrame& f, std::uint32_t x, std::uint32_t y) {
    const auto* p = px(f, x, y);
    return luma_of(p[0], p[1], p[2]);
}

// A non-negative JSON integer (fractional and negative numbers count as absent).
std::optional<std::uint64_t> whole_count(const json* v) {
    // Null is accepted so that a member lookup can be passed in directly. 3 gives 3, while -1, 3.0
    // and "3" all count as absent.
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

using json_access::member;

std::uint32_t saturate_u32(std::uint64_t v) {
    // Clamps where a bare cast would wrap: 4294967296 becomes 4294967295 and not 0.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xffffffffu));
}

// The expected quantity of the plan, and whether the plan has an expectation.
struct Expectation {
    // `present` tells an expected quantity of 0 apart from no expectation at all.
    std::uint32_t qty = 0;
    bool present = false;
};

// A usable total_qty wins and the items are then ignored; otherwise the item quantities are added
// up. Items with quantities 2 and 3 and one without any give 5.
Expectation read_expectation(const json* expected) {
    Expectation out;
    if (!expected || !expected->is_object()) return out;
    const json* items = member(*expected, "items");
    if (auto total = whole_count(member(*expected, "total_qty"))) {
        out.qty = saturate_u32(*total);
        out.present = true;
        return out;
    }
    if (items && items->is_array()) {
        std::uint64_t sum = 0;
        for (const auto& item : *items)
            if (auto q = whole_count(member(item, "qty")))
                sum = std::min<std::uint64_t>(sum + *q, 0xffffffffu);
        out.qty = saturate_u32(sum);
        // A non-empty list counts as an expectation even when none of its items has a usable
        // quantity, which leaves 0 expected. An empty list does not.
        out.present = !items->empty();
    }
    return out;
}

// Two decimals, half away from zero, in single precision; carried widened.
double round_confidence(float c) { return double(std::round(c * 100.0f) / 100.0f); }

// A ratio as a whole percentage ("37").
std::string pct(float ratio) { return fmt::format("{:.0f}", ratio * 100.0f); }

// `verdict` points at a string literal and needs no owner. `confidence` stays unrounded until
// infer builds the document.
struct Judgement {
    const char* verdict;
    float confidence;
    std::string detail;
};

// Items that touch merge into one region and specks under the minimum size are dropped, so the
// result is an estimate.
std::uint32_t count_blobs(const RgbFrame& f) {
    const auto mask = foreground_mask(f, background_color(f));
    return static_cast<std::uint32_t>(blob_sizes(mask, f.width, f.height).size());
}

Judgement judge_count(const RgbFrame& f, std::uint32_t expected) {
    const std::uint32_t count = count_blobs(f);
    if (count == expected)
        return {"pass", 0.85f,
                fmt::format("模拟计数：画面里数到约 {} 件，与应装 {} 件一致（模拟识别，仅供参考）",
                            count, expected)};
    // Subtracts the smaller from the larger, since unsigned values would wrap. 3 counted against 5
    // expected gives 2 and confidence 0.45; 4 against 5 gives 1 and 0.6.
    const auto diff = count > expected ? count - expected : expected - count;
    return {
        "warn", diff == 1 ? 0.6f : 0.45f,
        fmt::format("模拟计数：画面里数到约 {} 件，应装 {} 件，件数对不上，请人工核对（模拟识别，"
                    "粘连/遮挡时计数会偏）",
                    count, expected)};
}

// Combines two weak signals: the blob count, and how densely sharp left-to-right brightness steps,
// as barcode bars make them, fill some window of the picture.
Judgement judge_match(const RgbFrame& f, std::uint32_t expected) {
    const std::uint32_t count = count_blobs(f);
    const std::uint32_t w = f.width, h = f.height;
    // Flags a pixel whose luma differs by more than 50 from its left neighbour. Column 0 has no
    // such neighbour and stays 0.
    std::vector<std::uint8_t> stripes(std::size_t(w) * h, 0);
    if (w >= 2)
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 1; x < w; ++x)
                stripes[std::size_t(y) * w + x] =
                    std::abs(int(luma_at(f, x, y)) - int(luma_at(f, x - 1, y))) > 50;
    // The window shrinks with a small frame, because max_window_density returns 0 for one that
    // does not fit. At the full 40 x 28, 1120 pixels, the 0.15 needed below means 168 flagged
    // pixels.
    const float density =
        max_window_density(integral(stripes, w, h), w, h, std::min(w, 40u), std::min(h, 28u));
    if (count == expected && density >= 0.15f)
        return {"pass", 0.7f,
                fmt::format("模拟货单核对：件数 {} 与清单一致，画面里有条码状区域（模拟版只凭件数/"
                            "条码区等弱信号判断，错件只能提示疑似，请以扫码记录为准）",
                            count)};
    if (count == expected)
        return {
            "warn", 0.5f,
            "模拟货单核对：件数对得上，但没看到明显的条码状区域，疑似错件或条码被遮挡，请人工核对"
            "（模拟版凭弱信号判断，错件仅供疑似参考）"};
    return {
        "warn", 0.55f,
        fmt::format("模拟货单核对：画面件数约 {} 件，与清单 {} 件对不上，疑似漏装/多装，请人工核对"
                    "（模拟识别，仅供参考）",
                    count, expected)};
}

// Passes only when two measures agree: a long unbroken horizontal edge in the seam band, and few
// dark pixels in the cavity band.
Judgement judge_seal(const RgbFrame& f) {
    const std::uint32_t w = f.width, h = f.height;
    // The seam band: one long horizontal edge across the box opening.
    const std::uint32_t seam_top = h * 30 / 100;
    // The maximum keeps at least one row in the band when the percentages round to the same value.
    // A 320 x 240 frame is scanned over rows 72 to 143 and columns 38 to 280, a span of 243.
    const std::uint32_t seam_end = std::max(h * 60 / 100, seam_top + 1);
    const std::uint32_t seam_left = w * 12 / 100, seam_right = w * 88 / 100;
    const std::uint32_t span = seam_right > seam_left ? seam_right - seam_left : 0;
    std::uint32_t best = 0;
    // Starts at row 1 at the earliest, because each pixel is compared with the one above it.
    for (std::uint32_t y = std::max(seam_top, 1u); y < seam_end && y < h; ++y) {
        std::uint32_t run = 0;
        for (std::uint32_t x = seam_left; x < seam_right; ++x) {
            if (std::abs(int(luma_at(f, x, y)) - int(luma_at(f, x, y - 1))) > 40) {
                // Counts neighbouring columns of one row only. A single column without a step
                // resets the run, so a tilted seam that crosses rows falls apart into short runs.
                best = std::max(best, ++run);
            } else {
                run = 0;
            }
        }
    }
    // The longest run as a share of the span: 170 of 243 columns give about 0.70. An empty span
    // gives 0 and so can't pass.
    const float continuity = span == 0 ? 0.0f : float(best) / float(std::max(span, 1u));
    // The cavity band: an open box shows a dark inside.
    const std::uint32_t cav_top = h * 36 / 100;
    // For 320 x 240 this covers rows 86 to 133 and columns 96 to 223.
    const std::uint32_t cav_end = std::max(h * 56 / 100, cav_top + 1);
    const std::uint32_t cav_left = w * 30 / 100, cav_right = w * 70 / 100;
    std::uint64_t dark = 0, pixels = 0;
    for (std::uint32_t y = cav_top; y < cav_end && y < h; ++y)
        for (std::uint32_t x = cav_left; x < cav_right; ++x) {
            const auto* p = px(f, x, y);
            ++pixels;
            // The weighted sum is compared before the division by 1000, which is the same as a
            // luma below 70.
            if (299u * p[0] + 587u * p[1] + 114u * p[2] < 70000u) ++dark;
        }
    // With no pixels the ratio is 0, which reads as no dark cavity; continuity then decides alone.
    const float dark_ratio =
        cav_right <= cav_left || pixels == 0 ? 0.0f : float(dark) / float(pixels);
    // Confidence grows linearly with continuity, from 0.55 at the threshold to 0.9 for an edge
    // across the whole span.
    if (continuity >= 0.55f && dark_ratio < 0.35f)
        return {
            "pass", std::min(1.0f, std::max(0.0f, (continuity - 0.55f) * 0.35f / 0.45f + 0.55f)),
            fmt::format("模拟封箱检查：箱口有一条贯穿的直线（连续度 {}%），未见箱内暗腔，看起来已封"
                        "箱（模拟识别，仅供参考）",
                        pct(continuity))};
    return {"warn", 0.55f,
            fmt::format("模拟封箱检查：箱口直线连续度 {}%、中心暗区 {}%，看起来还没封好或箱口开着，"
                        "请人工确认（模拟识别，仅供参考）",
                        pct(continuity), pct(dark_ratio))};
}

// Looks for the window with the largest share of white pixels; position and shape of the white
// area play no part.
Judgement judge_label(const RgbFrame& f) {
    const std::uint32_t w = f.width, h = f.height;
    std::vector<std::uint8_t> white(std::size_t(w) * h, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto* p = px(f, x, y);
            const auto [lo, hi] = std::minmax({p[0], p[1], p[2]});
            // White means bright and nearly colourless. (230, 225, 220) qualifies with a spread of
            // 10, while (255, 255, 200) fails with a spread of 55.
            white[std::size_t(y) * w + x] = hi > 214 && hi - lo < 26;
        }
    const float density =
        max_window_density(integral(white, w, h), w, h, std::min(w, 48u), std::min(h, 32u));
    // At the full 48 x 32 window, 1536 pixels, this takes 1106 white ones. Confidence runs from
    // 0.824 at the threshold to 0.95 for a fully white window.
    if (density >= 0.72f)
        return {
            "pass", std::min(1.0f, density * 0.45f + 0.5f),
            fmt::format("模拟面单检查：画面里有一块白色矩形区域（白色占比 {}%），看起来面单已贴（模"
                        "拟识别，仅供参考）",
                        pct(density))};
    return {
        "warn", 0.5f,
        fmt::format("模拟面单检查：没找到明显的白色面单状区域（最高白色占比 {}%），疑似还没贴面单，"
                    "请人工确认（模拟识别，仅供参考）",
                    pct(density))};
}

}  // namespace

struct SimEngine::State {
    // A mutex can't be copied, so the state sits behind the shared_ptr that engine copies hold in
    // common.
    std::mutex mutex;
    std::optional<Baseline> baseline;  // guarded by mutex
};

namespace {

// Compares the frame with that of the previous anomaly check, not with a fixed reference, so a
// slow change spread over many calls stays below the threshold each time.
Judgement judge_anomaly(const RgbFrame& f, SimEngine::State& state) {
    SimEngine::Baseline current{f.width, f.height, f.luma_plane()};
    std::optional<SimEngine::Baseline> before;
    {
        // Reading the old baseline and storing the new one is a single step, so concurrent calls
        // each get a different predecessor. `current` is copied in because the comparison after
        // the lock still needs it.
        std::lock_guard lock(state.mutex);
        before = std::exchange(state.baseline, current);
    }
    if (!before)
        return {"pass", 0.5f,
                "模拟异常检查：这是第一帧，还没有对比基线，本帧已存作基线（模拟识别，仅供参考）"};
    // Planes of different sizes can't be compared index by index. The new baseline is already
    // stored, so the next frame of this size is compared normally.
    if (before->width != current.width || before->height != current.height ||
        before->luma.size() != current.luma.size())
        return {"pass", 0.5f,
                "模拟异常检查：画面尺寸变了，已按本帧重建对比基线（模拟识别，仅供参考）"};
    std::uint64_t changed = 0;
    // A luma going from 100 to 131 counts as changed, to 130 it does not.
    for (std::size_t i = 0; i < current.luma.size(); ++i)
        if (std::abs(int(current.luma[i]) - int(before->luma[i])) >= 31) ++changed;
    const float ratio = float(changed) / float(std::max<std::size_t>(current.luma.size(), 1));
    // For 320 x 240, 76800 pixels, the threshold is 3840 changed ones. Confidence goes from 0.615
    // there to 0.9 when everything changed.
    if (ratio >= 0.05f)
        return {
            "warn", std::min(1.0f, std::min(ratio, 1.0f) * 0.3f + 0.6f),
            fmt::format("模拟异常检查：画面有 {}% 区域刚刚发生变化，疑似有手或异物进入画面，请留意"
                        "（模拟识别，仅供参考）",
                        pct(ratio))};
    return {
        "pass", 0.8f,
        fmt::format("模拟异常检查：画面变化很小（{}%），没有发现手或异物入框（模拟识别，仅供参考）",
                    pct(ratio))};
}

// Used where the plan is at fault; unavailable below is used where the snapshot is.
InferenceObservation not_configured(const char* message) {
    return InferenceObservation::make("not_configured", message);
}
InferenceObservation unavailable(const char* message) {
    return InferenceObservation::make("unavailable", message);
}

}  // namespace

// Reads three bytes for every pixel, so `rgb` must hold at least width * height * 3 of them.
std::vector<std::uint8_t> RgbFrame::luma_plane() const {
    std::vector<std::uint8_t> out(std::size_t(width) * height);
    const auto* p = reinterpret_cast<const std::uint8_t*>(rgb.data());
    for (std::size_t i = 0; i < out.size(); ++i, p += 3) out[i] = luma_of(p[0], p[1], p[2]);
    return out;
}

// Taken by value so that a frame narrow enough is handed back without copying its pixels.
RgbFrame scale_to_analysis_width(RgbFrame frame) {
    if (frame.width <= kAnalysisWidth) return frame;
    const std::uint64_t w = frame.width, h = frame.height;
    // A 1280 x 720 frame gets 720 * 0.25 = 180 rows.
    const float scaled = std::round(float(h) * (float(kAnalysisWidth) / float(w)));
    // The upper limit is tested before the cast, since converting a float outside the target's
    // range is undefined. The lower one keeps a 5000 x 1 strip, whose height rounds to 0, at one
    // row.
    const auto new_h = scaled >= 4294967295.0f
                           ? std::numeric_limits<std::uint32_t>::max()
                           : std::max<std::uint32_t>(1, static_cast<std::uint32_t>(scaled));
    RgbFrame out;
    out.width = kAnalysisWidth;
    out.height = new_h;
    out.rgb.resize(std::size_t(kAnalysisWidth) * new_h * 3);
    for (std::uint64_t y = 0; y < new_h; ++y) {
        // Integer division picks the source row: going from 720 to 180 rows, row 1 reads source
        // row 4.
        const auto sy = std::min(y * h / new_h, h - 1);
        for (std::uint64_t x = 0; x < kAnalysisWidth; ++x) {
            const auto sx = std::min(x * w / kAnalysisWidth, w - 1);
            const auto* src = px(frame, std::uint32_t(sx), std::uint32_t(sy));
            std::copy(
                src, src + 3,
                reinterpret_cast<std::uint8_t*>(out.rgb.data()) + (y * kAnalysisWidth + x) * 3);
        }
    }
    return out;
}

// Relies on the packing surface filling most of the border. The median then ignores items that
// reach the edge, where a mean would be pulled towards their colour.
Rgb background_color(const RgbFrame& f) {
    std::array<std::vector<std::uint8_t>, 3> samples;
    auto take = [&](std::uint32_t x, std::uint32_t y) {
        const auto* p = px(f, x, y);
        for (int c = 0; c < 3; ++c) samples[c].push_back(p[c]);
    };
    // Expects at least one row and one column, because height - 1 and width - 1 would wrap at 0.
    for (std::uint32_t x = 0; x < f.width; x += 3) {
        take(x, 0);
        take(x, f.height - 1);
    }
    for (std::uint32_t y = 0; y < f.height; y += 3) {
        take(0, y);
        take(f.width - 1, y);
    }
    Rgb out{};
    for (int c = 0; c < 3; ++c) {
        auto& s = samples[c];
        if (s.empty()) continue;
        std::sort(s.begin(), s.end());
        // With an even number the upper of the two middle values is taken: 10, 20, 30, 200 gives
        // index 2, so 30.
        out[c] = s[s.size() / 2];
    }
    return out;
}

std::vector<std::uint8_t> foreground_mask(const RgbFrame& f, Rgb bg) {
    std::vector<std::uint8_t> mask(std::size_t(f.width) * f.height);
    const auto* p = reinterpret_cast<const std::uint8_t*>(f.rgb.data());
    // The three channel differences are summed before the test: 31 on each makes 93 and is
    // foreground, 30 on each makes 90 and is not.
    for (std::size_t i = 0; i < mask.size(); ++i, p += 3)
        mask[i] = std::abs(int(p[0]) - bg[0]) + std::abs(int(p[1]) - bg[1]) +
                      std::abs(int(p[2]) - bg[2]) >
                  90;
    return mask;
}

// Flood-fills each region with an explicit stack instead of recursion, so a region covering the
// whole frame can't exhaust the call stack. The mask must hold width * height flags.
std::vector<std::uint32_t> blob_sizes(const std::vector<std::uint8_t>& mask, std::uint32_t width,
                                      std::uint32_t height) {
    const std::size_t n = std::size_t(width) * height;
    // 320 x 240 asks for 192 pixels. At 320 x 20 the quotient is only 16, so the floor of 24
    // applies.
    const std::uint64_t min_size = std::max<std::uint64_t>(24, std::uint64_t(width) * height / 400);
    std::vector<std::uint8_t> seen(n, 0);
    std::vector<std::size_t> stack;
    std::vector<std::uint32_t> sizes;
    for (std::size_t start = 0; start < n && start < mask.size(); ++start) {
        if (!mask[start] || seen[start]) continue;
        seen[start] = 1;
        stack.push_back(start);
        std::uint64_t size = 0;
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            ++size;
            const std::size_t x = i % width, y = i / width;
            auto visit = [&](std::size_t j) {
                if (mask[j] && !seen[j]) {
                    // Marked when pushed, not when popped; otherwise a pixel reachable from two
                    // neighbours could be stacked and counted twice.
                    seen[j] = 1;
                    stack.push_back(j);
                }
            };
            // The column tests stop the fill from running over a row's end: at x = 0, i - 1 is the
            // last pixel of the row above.
            if (x > 0) visit(i - 1);
            if (x + 1 < width) visit(i + 1);
            if (y > 0) visit(i - width);
            if (y + 1 < height) visit(i + width);
        }
        if (size >= min_size) sizes.push_back(saturate_u32(size));
    }
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    return sizes;
}

std::vector<std::uint32_t> integral(const std::vector<std::uint8_t>& mask, std::uint32_t width,
                                    std::uint32_t height) {
    // The extra zero row and column let a window at the left or top edge be summed without a
    // special case.
    const std::size_t stride = std::size_t(width) + 1;
    std::vector<std::uint32_t> table(stride * (std::size_t(height) + 1), 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint32_t row = 0;
        for (std::uint32_t x = 0; x < width; ++x) {
            row += mask[std::size_t(y) * width + x] ? 1 : 0;
            // Each cell is the cell above plus the running sum of this row. A 2 x 2 mask of ones
            // gives 1, 2 in the first row and 2, 4 in the second.
            table[(y + 1) * stride + x + 1] = table[y * stride + x + 1] + row;
        }
    }
    return table;
}

// Each window costs four table reads, whatever its size.
float max_window_density(const std::vector<std::uint32_t>& table, std::uint32_t width,
                         std::uint32_t height, std::uint32_t ww, std::uint32_t wh) {
    // Besides windows that do not fit, this stops a zero side, which would make the area 0 and the
    // ratio undefined.
    if (width < ww || height < wh || ww == 0 || wh == 0) return 0.0f;
    const std::size_t stride = std::size_t(width) + 1;
    const float area = float(std::uint64_t(ww) * wh);
    float best = 0.0f;
    // The step of 8 can leave up to 7 columns or rows at the far edge untested: with width 50 and
    // window 40, x takes 0 and 8, and columns 48 and 49 are never covered.
    for (std::size_t y = 0; y + wh <= height; y += 8)
        for (std::size_t x = 0; x + ww <= width; x += 8) {
            const auto at = [&](std::size_t xx, std::size_t yy) { return table[yy * stride + xx]; };
            // The corner at (x, y) is added back because both subtracted areas contain it. Adding
            // first keeps the unsigned value from dropping below zero.
            const std::uint32_t set = at(x + ww, y + wh) + at(x, y) - at(x + ww, y) - at(x, y + wh);
            best = std::max(best, float(set) / area);
        }
    return best;
}

SimEngine::SimEngine() : state_(std::make_shared<State>()) {}

// Plan problems are reported before the picture is decoded, so a bad plan costs no image work and
// hides any fault of the snapshot.
InferenceObservation SimEngine::infer(const InferInput& input, std::stop_token) {
    // 1-3: the plan.
    if (!input.context || trim(*input.context).empty())
        return not_configured("还没有收到检查计划（订单上下文缺失），本次模拟识别已跳过");
    auto plan = rec::parse_json_value(*input.context);
    if (!plan) return not_configured("检查计划格式不对（不是有效 JSON），本次模拟识别已跳过");
    const json* check_value = member(*plan, "check");
    // Stays empty when `check` is missing or not a string, and an empty name fails the test below.
    std::string check;
    if (check_value && check_value->is_string())
        check = to_lower_ascii(trim(check_value->get_ref<const std::string&>()));
    if (check != "count" && check != "match" && check != "seal" && check != "label" &&
        check != "anomaly")
        return not_configured(
            "检查计划里没有有效的检查类型（应为 "
            "count/match/seal/label/anomaly），本次模拟识别已跳过");
    // 4.
    const Expectation expected = read_expectation(member(*plan, "expected"));
    // 5-8: the picture.
    auto bytes = base64_decode(trim(input.image_base64));
    if (!bytes) return unavailable("快照数据损坏（base64 解不开），本次模拟识别已跳过");
    if (bytes->empty()) return unavailable("还没有可用的打包台快照，本次模拟识别已跳过");
    auto picture = decode_jpeg_rgb(*bytes);
    if (!picture) return unavailable("快照不是有效的 JPEG 画面，本次模拟识别已跳过");
    bytes->clear();
    const RgbFrame frame =
        scale_to_analysis_width(RgbFrame{std::move(picture->rgb), picture->width, picture->height});
    // 9: the check.
    Judgement j{};
    // Only count and match need an expectation, and its absence is reported after picture faults.
    if (check == "count") {
        if (!expected.present) return not_configured("检查计划里缺少应装件数，本次模拟计数已跳过");
        j = judge_count(frame, expected.qty);
    } else if (check == "match") {
        if (!expected.present)
            return not_configured("检查计划里缺少应装清单，本次模拟货单核对已跳过");
        j = judge_match(frame, expected.qty);
    } else if (check == "seal") {
        j = judge_seal(frame);
    } else if (check == "label") {
        j = judge_label(frame);
    } else {
        // The name was validated above, so this branch can only be anomaly. A new check needs an
        // entry in that test and a branch here, or it would end up in this one.
        j = judge_anomaly(frame, *state_);
    }
    // 10.
    json raw{{"check", check},
             {"confidence", round_confidence(j.confidence)},
             {"detail", j.detail},
             {"simulation", true},
             {"verdict", j.verdict}};
    // `raw` already holds its own copy of the detail, so the string can be moved out here; moving
    // it before building `raw` would empty the document's field.
    return InferenceObservation::make("ok", std::move(j.detail), std::move(raw));
}

SimEngine shared_local_engine() {
    // C++ initialises a local static once even when several threads arrive together. Returning a
    // copy duplicates only the shared_ptr, so callers share one baseline.
    static const SimEngine shared;
    return shared;
}

}  // namespace plenwarth

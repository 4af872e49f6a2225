/*
 * Decides which recorded segments of a camera have outlived the ring and which ones overlap an
 * evidence window. Both decisions first drop the segment still being written, then infer each end
 * from the following candidate. The planning functions only compute on a given list; prune_ring is
 * the one that scans the folder and deletes. Lists must be sorted by start, since the last element
 * is taken as the newest.
 */
#include "vision/vision_ingest/ring.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace plenwarth {
namespace {

// Windows beyond this are taken as this (a wider one could not be subtracted
// from a nanosecond time).
constexpr std::int64_t kMaxRingSeconds = 4'000'000'000;

// The list without the open segment.
std::vector<const SegmentFile*> finished(const std::vector<SegmentFile>& segments, UtcTime now,
                                         std::uint32_t segment_seconds) {
    // The pointers refer into the caller's list, which must outlive the result.
    std::vector<const SegmentFile*> out;
    out.reserve(segments.size());
    for (const auto& s : segments) out.push_back(&s);
    // A modification time later than now gives a negative age, so that segment also counts as
    // open.
    if (!out.empty() && now - out.back()->modified <= std::chrono::seconds{segment_seconds})
        out.pop_back();
    return out;
}

}  // namespace

std::vector<std::string> ring_prune_plan(const std::vector<SegmentFile>& segments, UtcTime now,
                                         std::int64_t ring_seconds, std::uint32_t segment_seconds) {
    const auto candidates = finished(segments, now, segment_seconds);
    // The bound keeps the subtraction in range: 4e9 seconds are 4e18 nanoseconds, below the 9.2e18
    // a signed 64-bit count holds.
    const std::int64_t window = std::clamp(ring_seconds, -kMaxRingSeconds, kMaxRingSeconds);
    const UtcTime cutoff = now - std::chrono::seconds{window};
    std::vector<std::string> plan;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const SegmentFile* next = i + 1 < candidates.size() ? candidates[i + 1] : nullptr;
        // With now at 1000 s and a ring of 600 s the cutoff is 400 s. A segment from 340 to 400
        // goes, one from 400 to 460 stays.
        if (infer_end(*candidates[i], next, segment_seconds) <= cutoff)
            plan.push_back(candidates[i]->name);
    }
    return plan;
}

void prune_ring(const std::filesystem::path& ring_dir, UtcTime now, std::int64_t ring_seconds,
                std::uint32_t segment_seconds) {
    for (const auto& name :
         ring_prune_plan(scan_segments(ring_dir), now, ring_seconds, segment_seconds)) {
        std::error_code ec;
        std::filesystem::remove(ring_dir / name, ec);
        if (ec)
            spdlog::warn("vision ingest: 环修剪删除 {} 失败（下轮再试）：{}", name, ec.message());
    }
}

std::vector<SegmentFile> freeze_candidates(const std::vector<SegmentFile>& segments,
                                           UtcTime window_start, UtcTime window_end,
                                           std::uint32_t segment_seconds, UtcTime now) {
    // Stubs go first, so a stub at the end of the list cannot be taken for the open segment.
    const auto live = live_segments(segments, now, segment_seconds);
    const auto candidates = finished(live, now, segment_seconds);
    std::vector<SegmentFile> out;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const SegmentFile* next = i + 1 < candidates.size() ? candidates[i + 1] : nullptr;
        const UtcTime end = infer_end(*candidates[i], next, segment_seconds);
        if (candidates[i]->start < window_end && end > window_start) out.push_back(*candidates[i]);
    }
    return out;
}

}  // namespace plenwarth

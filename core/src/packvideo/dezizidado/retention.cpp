/*
 * Decides which recorded segments to delete, first by age and then by total size, and only returns
 * the plan without touching a file. One scan sums the sizes and marks the candidates; both passes
 * then draw from those marks and share one running byte count. The size pass walks the list from
 * the front, so segments must come sorted oldest first.
 */
#include "packvideo/dezizidado/retention.hpp"

#include <algorithm>
#include <limits>

namespace plenwarth {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Stops at 0 because a total that saturated can be smaller than the sizes taken off it.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

CleanupPlan cleanup_plan(const std::vector<SegmentFile>& segments, const ProtectedSet& protect,
                         const std::vector<bool>& still_written, UtcTime now,
                         std::int64_t ring_hours, std::uint64_t cap_bytes) {
    CleanupPlan plan;
    std::vector<bool> is_protected(segments.size(), false);
    std::vector<bool> candidate(segments.size(), false);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& s = segments[i];
        plan.total_bytes = saturating_add(plan.total_bytes, s.size);
        is_protected[i] = !protect.empty() && protect.contains(s.name);
        if (is_protected[i]) plan.protected_bytes = saturating_add(plan.protected_bytes, s.size);
        // Matched by index; segments beyond the end of a shorter still_written count as finished.
        const bool open = i < still_written.size() && still_written[i];
        candidate[i] = !is_protected[i] && !open;
    }
    auto choose = [&](std::size_t i, std::uint64_t& remaining) {
        plan.to_delete.push_back(segments[i].name);
        plan.delete_at.push_back(i);
        // Keeps the size pass from choosing the same segment twice.
        candidate[i] = false;
        remaining = saturating_sub(remaining, segments[i].size);
    };

    // Protected and open segments count here but cannot be chosen, so the result may stay above
    // the cap. With a cap of 100 and sizes 60, 50, 40, deleting the first leaves 90 and the pass
    // stops.
    std::uint64_t remaining = plan.total_bytes;
    // Age pass. The cutoff in nanoseconds since the epoch, when representable.
    const __int128 hours = std::max<std::int64_t>(ring_hours, 1);
    // 128 bits, since a huge ring_hours would overflow 64-bit nanoseconds. An unrepresentable
    // cutoff skips the age pass, as no start can lie before it.
    const __int128 cutoff_ns =
        static_cast<__int128>(now.time_since_epoch().count()) - hours * 3'600'000'000'000;
    if (cutoff_ns >= std::numeric_limits<UtcTime::rep>::min()) {
        const UtcTime cutoff{UtcTime::duration{static_cast<UtcTime::rep>(cutoff_ns)}};
        for (std::size_t i = 0; i < segments.size(); ++i)
            if (candidate[i] && segments[i].start < cutoff) choose(i, remaining);
    }
    // Cap pass: the oldest candidates left.
    for (std::size_t i = 0; i < segments.size() && remaining > cap_bytes; ++i)
        if (candidate[i]) choose(i, remaining);
    plan.protected_over_cap = plan.protected_bytes > cap_bytes;
    return plan;
}

}  // namespace plenwarth

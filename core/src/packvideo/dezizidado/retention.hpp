#pragma once
// The retention plan of a segments root: which segment files to delete, by
// age and then by the disk cap, never a protected one and never one still
// being written (segment_still_written, packvideo/dezizidado/segments.hpp).
// The cloud tick (packvideo/cloud/segment_sync.hpp) plans with the names the
// cloud protects, the standalone supervisor (packvideo/pv_standalone/
// supervisor.hpp) with the names its own records hold.
//
// Pure: no state, no lock, no log, no file touched; the caller removes the
// planned files by the paths its scan found.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/clock.hpp"
#include "packvideo/dezizidado/segments.hpp"

namespace plenwarth {

// Segment names retention must keep.
using ProtectedSet = std::unordered_set<std::string>;

struct CleanupPlan {
    std::vector<std::string> to_delete;  // names, in deletion order
    std::vector<std::size_t> delete_at;  // their indices in the planned list
    std::uint64_t total_bytes = 0;       // of every planned segment
    std::uint64_t protected_bytes = 0;   // of the protected ones
    bool protected_over_cap = false;     // protected_bytes > cap
};

// The retention plan over `segments` (sorted by start). Candidates are the
// segments neither protected nor flagged in `still_written` (one flag per
// segment; an empty vector flags none). Age pass: every candidate whose start
// is strictly before now − ring hours, in order, `ring_hours` below 1 counting
// as 1; a cutoff before the earliest representable time means no age pass.
// Cap pass: while the remaining total (all segments, protected and still
// written included, less what is chosen) exceeds `cap_bytes`, the oldest
// candidate not chosen yet. Sizes and sums saturate; nothing overflows.
CleanupPlan cleanup_plan(const std::vector<SegmentFile>& segments, const ProtectedSet& protect,
                         const std::vector<bool>& still_written, UtcTime now,
                         std::int64_t ring_hours, std::uint64_t cap_bytes);

}  // namespace plenwarth

#pragma once
// Retention of a camera's recording ring, and the ring segments an evidence
// window needs. The segment records come from the segment scanner of the
// packing-video recorder (same names, same rules for stubs and ends).
//
// The open segment: the newest one of a list is still written while it was
// modified at most `segment_seconds` before now (to the nanosecond); it is
// never deleted and never a freeze candidate.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "packvideo/segment_files.hpp"

namespace plenwarth {

// The file names (in list order) of the segments whose whole video is older
// than the window: end at or before now - ring_seconds. The end of a
// candidate is the next candidate's start, or for the last one its start plus
// segment_seconds cut back to its modification time. With ring_seconds <= 0
// every finished segment goes. `segments` sorted by start.
std::vector<std::string> ring_prune_plan(const std::vector<SegmentFile>& segments, UtcTime now,
                                         std::int64_t ring_seconds, std::uint32_t segment_seconds);

// Lists `ring_dir`, plans at `now` and deletes; a failed deletion logs
// "vision ingest: 环修剪删除 {} 失败（下轮再试）：{}" and the others go on.
void prune_ring(const std::filesystem::path& ring_dir, UtcTime now, std::int64_t ring_seconds,
                std::uint32_t segment_seconds);

// Copies of the segments overlapping the window (start < window_end and end >
// window_start, both strict), stubs and the open segment left out.
std::vector<SegmentFile> freeze_candidates(const std::vector<SegmentFile>& segments,
                                           UtcTime window_start, UtcTime window_end,
                                           std::uint32_t segment_seconds, UtcTime now);

}  // namespace plenwarth

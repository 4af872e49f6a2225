#pragma once
// The stall watchdog: finds recorders that say `Recording` while no new
// segment file appears, by the age of the newest segment.
//
// It is a step of the supervisor's round, not a task: the supervisor calls
// `watchdog_primary_round` in its primary open path (after the primary
// recorder was kept or started) and `watchdog_extra_round` for every open
// extra camera that has both a recorder and a child handle. For the primary
// camera a stall is declared once per recorder generation: the stalled flag
// is set, the status shows the error and the recorder task is asked to stop
// (no stop protocol), so the next round starts a new generation. For an extra
// camera the watchdog only sets the child handle's stalled flag and logs.
//
// The threshold is `stall_limit_secs` of the section's own `segment_seconds`
// (300 s up to 75 s segments, else four segment lengths), never a camera's
// overlay. Durations are whole seconds (truncated toward zero) and every
// comparison with it is strict: exactly the threshold is not a stall.
//
// Usage in a round (the run state is the supervisor's):
//
//   if (watchdog_primary_round(*handle, section.segment_seconds, generation, marks,
//                              spawned_at, primary ? &primary->task : nullptr, clock))
//       primary.reset();  // the stopped task is let go
//
// Not thread-safe on the run-state arguments: one supervisor calls it.
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"

namespace plenwarth {

class DeziZidadoHandle;
class StoppableTask;

// The primary's error detail for threshold `threshold_secs`, naming whole
// minutes (rounded down): "录像已停摆：超过 5 分钟没有新片段产生，……".
std::string stall_detail(std::uint32_t threshold_secs);

// The supervisor's memory of the primary's declared stall.
struct StallMarks {
    // The recorder generation a stall was declared for; blocks a second
    // declaration for it.
    std::optional<std::uint64_t> stalled_generation;
    // The newest-segment time seen when it was declared; a later segment
    // clears the stall.
    std::optional<UtcTime> stall_segment_time;

    void clear() {
        stalled_generation.reset();
        stall_segment_time.reset();
    }
    bool operator==(const StallMarks&) const = default;
};

// The primary camera's watchdog step: clearing, then detection.
//
// Clearing (when the handle's stalled flag is set): a status of `NoCamera` or
// `FfmpegMissing` clears the flag and `marks` (the hard fault is now the
// cause); else a `last_segment_at` later than the stall segment time (or any,
// when none was kept) clears them as segments flow again; else they stay.
//
// Detection runs only when `spawned_at` is set and `task` points at a running
// (not finished) primary recorder task. When `current_generation_stalled`
// holds for `generation` (with the effective baseline of the status's
// `last_segment_at` and the handle's segment baseline, now from `clock`):
// `marks` take the status's `last_segment_at` and `generation`, the handle's
// stalled flag is set, the status becomes `Error` with `stall_detail`, the
// error line is logged, `task` is asked to stop and `spawned_at` is cleared;
// then it returns true and the caller drops the task from its run state.
bool watchdog_primary_round(DeziZidadoHandle& handle, std::uint32_t segment_seconds,
                            std::uint64_t generation, StallMarks& marks,
                            std::optional<UtcTime>& spawned_at, StoppableTask* task,
                            const Clock& clock);

// One open extra camera's watchdog step, on its child handle. Nothing happens
// unless the child's status is `Recording`. With a kept `stall_segment_time`
// (the camera's run-state entry): a later `last_segment_at` clears the child's
// stalled flag and the kept time. Without one: when more than the threshold
// lies between the child's `last_segment_at` (or `spawned_at` when it has
// none) and `round_time`, the stalled flag is set, `stall_segment_time` takes
// the child's `last_segment_at` (which may be absent, so a camera that never
// wrote a segment is flagged and logged again every round) and the error line
// naming `local_key` is logged. The recorder is never stopped and the status
// never changed here; the segment baseline plays no part.
void watchdog_extra_round(DeziZidadoHandle& child, std::uint32_t segment_seconds,
                          const std::string& local_key, UtcTime spawned_at,
                          std::optional<UtcTime>& stall_segment_time, UtcTime round_time);

}  // namespace plenwarth

#pragma once
// The two cloud tick bodies of the packing-video side, each run as a task of
// its own by the supervisor's tick scheduler (packvideo/dezizidado/ticks.hpp)
// with a fresh context (packvideo/cloud/context.hpp): the full tick while the
// cloud gate is open, the retrieval tick while it is not.
//
// What the full tick does: the segment scan, the stub sweep, the disk
// refresh, the catalogue (moving the sync watermark when every batch was
// accepted), the protected lookup and retention, the recorder status row, the
// camera status rows, the fetch sessions, the event keyframes, the check
// plans, the remote-session step, the reconcile flush and the chain line.
//
// No step fails its caller: each one reports its own problems in the log.
// Every request a step sends carries the step's stop token, so a stopped tick
// ends its request in flight (within about a second) and sends no more.
// The current time of every step is the handle's clock's.
#include <cstdint>
#include <memory>
#include <stop_token>

#include "packvideo/cloud/context.hpp"

namespace plenwarth {

class DeziZidadoHandle;
struct DeziZidadoSection;

// One full cloud tick for `section`, in order: scan the segments root;
// sweep its stubs; take the live segments and load the reconcile outbox;
// refresh the recorder status from the handle's own segments folder;
// catalogue the live segments (the sync watermark set to now when every
// batch was accepted); look up the protected ones and apply retention
// (refreshing again after deletions); write the recorder status row (gate from
// the handle's cloud wish, binding ready; a failure logged as
// "dezizidado: 录像机状态同步失败（下轮重试）：{error}"); the camera status
// rows; the fetch sessions; the event keyframes; the check plans; the
// remote sessions; the reconcile flush; then the chain line
// "pv-chain step=tick org_id= hub_row_id= registered= pending=
// status_write= result= reason_code=", written when one of its values
// changed or 300 s or more have passed since the last one (process-wide).
// A stop request skips the steps not yet begun.
void tick(const PvCloudContext& ctx, const DeziZidadoSection& section,
          const std::shared_ptr<DeziZidadoHandle>& handle, std::stop_token stop);

// The retrieval tick's body: the segments root of `section`, then the
// retrieval chain line (only when the number of the handle's camera statuses
// differs from the one the last line reported, process-wide), then, one after
// another, the camera status rows, the fetch sessions and the remote sessions.
// Each step reports its own failures; a stop request skips the steps not yet
// begun.
void tick_retrieval(const PvCloudContext& ctx, const DeziZidadoSection& section,
                    const std::shared_ptr<DeziZidadoHandle>& handle, std::stop_token stop);

// Forgets the camera status count of the last retrieval chain line, so the
// next retrieval tick writes the line again. For tests.
void reset_retrieval_line_for_testing();

// The values of the tick's chain line.
struct TickLine {
    std::uint64_t registered = 0;  // catalogue rows accepted in the tick
    std::uint64_t pending = 0;     // live segments after the sync watermark
    bool status_written = false;   // the recorder status row was written
    bool operator==(const TickLine&) const = default;
};
// Whether the tick's chain line with `line` is due at `now_secs` (whole Unix
// seconds): when there was none yet, a value differs from the last due line,
// or 300 s or more have passed since it. A due line is recorded (with the
// time) whether or not it is written; process-wide, under its own lock.
bool tick_line_due(const TickLine& line, std::int64_t now_secs);
// Forgets the last due line. For tests.
void reset_tick_line_for_testing();

}  // namespace plenwarth

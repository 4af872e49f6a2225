/*
 * Turns the age of the newest segment into a stall verdict, one supervisor round at a time. The
 * primary step first tries to lift an earlier stall and then looks for a new one, also right after
 * a clearing. Its verdict lives on between rounds in the handle's flag and in `marks`, set and
 * cleared together here; the extra step keeps the flag and a segment time. The caller must pass
 * the same memory each round.
 */
#include "packvideo/dezizidado/watchdog.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>

#include "base/debug_quote.hpp"
#include "base/enum_text.hpp"
#include "base/log_field.hpp"
#include "base/stoppable_task.hpp"
#include "base/time.hpp"
#include "base/time_units.hpp"
#include "packvideo/dezizidado/capture_records.hpp"
#include "packvideo/dezizidado/handle.hpp"

namespace plenwarth {

// The division drops the rest: 400 s is shown as 6 minutes.
std::string stall_detail(std::uint32_t threshold_secs) {
    return fmt::format(
        "录像已停摆：超过 {} 分钟没有新片段产生，已自动重启录像；请检查摄像头与网络，若反复出现请"
        "发送诊断报告",
        threshold_secs / 60);
}

namespace {

// "Some(<time>)" or "None", as the stall line shows the newest segment.
std::string debug_time(const std::optional<UtcTime>& t) { return some_or_none(t, format_rfc3339); }

}  // namespace

bool watchdog_primary_round(DeziZidadoHandle& handle, std::uint32_t segment_seconds,
                            std::uint64_t generation, StallMarks& marks,
                            std::optional<UtcTime>& spawned_at, StoppableTask* task,
                            const Clock& clock) {
    // Clearing.
    if (handle.is_stalled()) {
        // For a stall declared at a segment of 10:00, a status still showing 10:00 keeps the flag
        // and one of 10:01 lifts it.
        const auto status = handle.status();
        if (status.state == RecorderState::NoCamera ||
            status.state == RecorderState::FfmpegMissing) {
            handle.set_stalled(false);
            marks.clear();
            spdlog::info("dezizidado: 本地状态已转为 {}，停摆标记已清除（以本地硬故障为当前根因）",
                         recorder_state_name(status.state));
        } else if (status.last_segment_at &&
                   (!marks.stall_segment_time ||
                    *status.last_segment_at > *marks.stall_segment_time)) {
            handle.set_stalled(false);
            marks.clear();
            spdlog::info("dezizidado: 录像片段恢复流动，停摆标记已清除");
        }
    }

    // Detection.
    if (!spawned_at || task == nullptr || !task->valid() || task->finished()) return false;
    const auto threshold = stall_limit_secs(segment_seconds);
    // One snapshot feeds the verdict, the marks and the log, so the kept segment time is the one
    // that was judged.
    const auto status = handle.status();
    const auto baseline =
        effective_segment_baseline(status.last_segment_at, handle.segment_baseline());
    if (!current_generation_stalled(generation, marks.stalled_generation, *spawned_at, status.state,
                                    baseline, clock.now(), threshold))
        return false;
    marks.stall_segment_time = status.last_segment_at;
    marks.stalled_generation = generation;
    handle.set_stalled(true);
    handle.set_status(RecorderState::Error, stall_detail(threshold));
    spdlog::error(
        "dezizidado: 看门狗检出录像停摆（第 {} 代，阈值 {}s，最近片段 {}），abort 录像任务待重拉",
        generation, threshold, debug_time(status.last_segment_at));
    task->request_stop();
    // Without a start time, detection stays off until the caller sets one again.
    spawned_at.reset();
    return true;
}

void watchdog_extra_round(DeziZidadoHandle& child, std::uint32_t segment_seconds,
                          const std::string& local_key, UtcTime spawned_at,
                          std::optional<UtcTime>& stall_segment_time, UtcTime round_time) {
    const auto status = child.status();
    if (status.state != RecorderState::Recording) return;
    const auto threshold = stall_limit_secs(segment_seconds);
    // A kept time means the stall is already declared, so the step ends here either way; a cleared
    // camera is judged again from the next round.
    if (stall_segment_time) {
        if (status.last_segment_at && *status.last_segment_at > *stall_segment_time) {
            child.set_stalled(false);
            stall_segment_time.reset();
        }
        return;
    }
    const auto reference = status.last_segment_at.value_or(spawned_at);
    const auto age = whole_secs(round_time - reference);
    // The sign is tested before the cast, since an age of -1 would become a huge unsigned number
    // and count as a stall. With a threshold of 300, an age of 300.9 s truncates to 300 and
    // passes; 301 s is a stall.
    if (age <= 0 || static_cast<std::uint64_t>(age) <= threshold) return;
    child.set_stalled(true);
    stall_segment_time = status.last_segment_at;
    spdlog::error("dezizidado: 子相机 {} 录像停摆（阈值 {}s 无新片段），已标记 recorder_stalled",
                  log_field(local_key), threshold);
}

}  // namespace plenwarth

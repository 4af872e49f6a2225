/*
 * Runs claimed downloads one after another on a single worker coroutine, with the queue, slots,
 * progress stamp and generation number all held in the shared handle. A hand-over queues a session
 * and starts a worker if none is up; the worker takes a slot for each session and awaits its
 * download. When progress stops, the watchdog changes the generation, releases the stuck session
 * and may start a successor. The old worker compares generations after its waits and leaves
 * without touching the lane.
 */
#include "packvideo/cloud/b3_lane.hpp"

#include <spdlog/spdlog.h>

#include "base/async_wait.hpp"
#include "base/fmt_format.hpp"
#include "base/log_field.hpp"

namespace plenwarth {

namespace {

std::string optional_text(const std::optional<std::string>& v) {
    return v ? log_field(*v) : std::string("无");
}
std::string optional_age(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : std::string("无");
}

}  // namespace

void b3_spawn_download_worker(const std::shared_ptr<DeziZidadoHandle>& handle,
                              const B3LaneWork& work) {
    // The generation is read at spawn time, so a later bump marks this worker as replaced.
    work.spawn(b3_download_worker(handle, work, handle->b3_lane_generation()));
}

void b3_hand_over_download(const std::shared_ptr<DeziZidadoHandle>& handle, ClaimedSession session,
                           const B3LaneWork& work) {
    handle->b3_queue_mark(session.session_id);
    handle->b3_push_download(std::move(session));
    // Raised only after the push, so a worker started here finds the session already queued.
    if (handle->b3_download_raise_worker()) b3_spawn_download_worker(handle, work);
}

bool b3_download_lane_busy(const DeziZidadoHandle& handle) {
    return handle.b3_download_worker_flag() || handle.b3_download_queue_len() > 0;
}

boost::asio::awaitable<void> b3_download_worker(std::shared_ptr<DeziZidadoHandle> handle,
                                                B3LaneWork work, std::uint64_t generation) {
    auto moved = [&] { return handle->b3_lane_generation() != generation; };
    for (;;) {
        // Wait for a slot; the stamp stays fresh, so waiting is no stall.
        for (;;) {
            handle->b3_download_stamp();
            // An empty queue ends the wait even with all slots taken, letting the worker reach its
            // exit check.
            if (handle->b3_active_count() < kB3SlotLimit || handle->b3_download_queue_len() == 0)
                break;
            co_await async_sleep(*handle->clock(), kB3SlotWait);
            if (moved()) co_return;
        }
        for (;;) {
            // Checked again before each pop, since other sessions may have taken slots during the
            // last download; the record then stays queued.
            if (handle->b3_active_count() >= kB3SlotLimit) break;
            auto record = handle->b3_pop_download();
            if (!record) break;
            const std::string id = record->session_id;
            handle->b3_queue_unmark(id);
            // A session whose id cannot be marked is dropped here without a report.
            if (!handle->b3_try_mark(id)) continue;
            handle->b3_download_set_current(id);
            handle->b3_download_stamp();
            bool threw = false;
            try {
                co_await work.download_one(std::move(*record));
            } catch (...) {
                // Only a flag is set, because C++ forbids co_await inside a handler.
                threw = true;
            }
            // Replaced by the watchdog meanwhile: the session was reported
            // and released there, and the lane is another worker's now.
            if (moved()) co_return;
            if (threw) {
                spdlog::error(
                    "dezizidado: download 组包任务 panic 已隔离（session {}），按失败收口、worker "
                    "继续",
                    log_field(id));
                co_await work.report_failed(id, std::string(kB3LaneGaveUp));
                handle->b3_unmark(id);
                // The report suspends, so the watchdog may have stepped in; clearing the current
                // session would then hit the successor's.
                if (moved()) co_return;
            }
            handle->b3_download_clear_current();
            handle->b3_download_stamp();
        }
        handle->b3_download_take_restart();
        if (!handle->b3_download_maybe_restart()) co_return;
    }
}

boost::asio::awaitable<bool> b3_download_watchdog(std::shared_ptr<DeziZidadoHandle> handle,
                                                  B3LaneWork work, std::stop_token stop) {
    const auto snap = handle->b3_download_watch_snapshot();
    // A missing stamp counts as stalled.
    const bool stalled = !snap.stamp_age_secs || *snap.stamp_age_secs >= kB3StallSecs;
    if (!snap.worker || !(snap.queue_not_empty || snap.current) || !stalled) co_return false;
    spdlog::error(
        "dezizidado: download 组包通道假死看门狗命中（在飞 {}、队列非空 {}、进展戳龄 "
        "{}s），强制恢复",
        optional_text(snap.current), snap.queue_not_empty, optional_age(snap.stamp_age_secs));
    // Must precede the awaited report and the spawn: the old worker may wake meanwhile, and the
    // new one needs the new number.
    handle->b3_lane_bump_generation();
    if (snap.current) {
        // A stop suppresses only the report; the slot is still released.
        if (!stop.stop_requested())
            co_await work.report_failed(*snap.current, std::string(kB3LaneGaveUp));
        handle->b3_unmark(*snap.current);
        handle->b3_download_clear_current();
    }
    handle->b3_download_take_restart();
    if (snap.queue_not_empty && handle->b3_download_maybe_restart())
        b3_spawn_download_worker(handle, work);
    handle->b3_download_stamp();
    co_return true;
}

}  // namespace plenwarth

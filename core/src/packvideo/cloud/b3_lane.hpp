#pragma once
// The evidence download lane: claimed downloads run one at a time, in the
// order they were handed over, in a single worker task that starts when work
// arrives and ends when the lane is empty. It shares the limit of 6 active
// remote sessions with the stream sessions, isolates a download that throws,
// and is guarded by a stall watchdog that the claim round runs before each
// round's claims.
//
// State lives in the shared handle (download queue, queued and active sets,
// worker flag, progress stamp, current download, lane generation). The
// worker flag is changed only by atomic swaps, so of any number of parties
// that find it clear exactly one starts a worker. When the watchdog replaces
// a stalled worker it moves the lane generation first: the stalled worker, if
// it ever resumes, ends after the call it was in without touching the flag,
// the queue or the current download, so two downloads never run at once.
//
// Waits follow the handle's clock. Nothing here holds a lock across a wait.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "packvideo/cloud/b3_claim.hpp"
#include "packvideo/dezizidado/handle.hpp"

namespace plenwarth {

// Sessions active at once at most: kB3SlotLimit (b3_claim), shared with the
// stream sessions.
// Between looks while every slot is taken and a download waits.
inline constexpr std::chrono::seconds kB3SlotWait{3};
// The watchdog fires at this stamp age in whole seconds (more than 900 s).
inline constexpr std::int64_t kB3StallSecs = 901;
// The failure report of a download that the lane gives up.
inline constexpr std::string_view kB3LaneGaveUp =
    "组包过程异常中断，这次下载没能完成，请重新发起。";

// What a worker does with the world outside the handle.
struct B3LaneWork {
    // Starts a task that nobody awaits (b3_spawn: the remote sessions'
    // runtime).
    std::function<void(boost::asio::awaitable<void>)> spawn;
    // Serves one claimed download: makes its status reports, stamps progress
    // after its "active" reports and removes its id from the active set on
    // every path of its own. May throw; the lane isolates that.
    std::function<boost::asio::awaitable<void>(ClaimedSession)> download_one;
    // Sends one "failed" status report with `error` and no byte counts; its
    // outcome is not looked at.
    std::function<boost::asio::awaitable<void>(std::string session_id, std::string error)>
        report_failed;
};

// Hands a claimed download to the lane: marks it queued, appends it to the
// download queue and, when the worker flag was clear, starts a worker on
// `work.spawn` (nobody awaits it).
void b3_hand_over_download(const std::shared_ptr<DeziZidadoHandle>& handle, ClaimedSession session,
                           const B3LaneWork& work);

// Busy when the worker flag is raised, else when the download queue is not empty.
bool b3_download_lane_busy(const DeziZidadoHandle& handle);

// The worker task of generation `generation`: stamps, waits for a slot in
// kB3SlotWait steps, runs the queued downloads in order (a record whose id is
// already active is dropped), reports a download that throws as failed with
// kB3LaneGaveUp and goes on; leaves when the queue is empty (lowering the
// flag, then starting over itself when work arrived in between).
boost::asio::awaitable<void> b3_download_worker(std::shared_ptr<DeziZidadoHandle> handle,
                                                B3LaneWork work, std::uint64_t generation);

// Starts a worker of the current generation through `work.spawn`.
void b3_spawn_download_worker(const std::shared_ptr<DeziZidadoHandle>& handle,
                              const B3LaneWork& work);

// The stall watchdog: fires when the worker flag is raised, the queue is not
// empty or a download is current, and the progress stamp is missing or at
// least kB3StallSecs old. Firing logs one error line, moves the generation,
// reports the current download failed (kB3LaneGaveUp) and releases it,
// lowers the flag, starts a new worker when the queue held work, and stamps.
// Once `stop` is requested the report is left out (the rest still runs).
// True when it fired.
boost::asio::awaitable<bool> b3_download_watchdog(std::shared_ptr<DeziZidadoHandle> handle,
                                                  B3LaneWork work, std::stop_token stop = {});

}  // namespace plenwarth

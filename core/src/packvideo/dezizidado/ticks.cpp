/*
 * Runs the cloud work in the background while the supervisor's rounds go on. A step first reaps
 * finished tasks with `collect`, then checks readiness and the period, and stores what `spawn`
 * returns in `full_` or `retrieval_`; a valid task there marks that kind as busy. No lock guards
 * these slots or the stamps, so the steps need one calling thread.
 */
#include "packvideo/dezizidado/ticks.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "base/panic.hpp"
#include "packvideo/dezizidado/handle.hpp"

namespace plenwarth {

TickScheduler::TickScheduler(std::shared_ptr<const Clock> clock, TickBodies bodies,
                             TickContextMaker make_context)
    : clock_(std::move(clock)),
      bodies_(std::move(bodies)),
      make_context_(std::move(make_context)) {}

TickScheduler::~TickScheduler() = default;

bool TickScheduler::due(const std::optional<MonoTime>& last) const {
    // The bound is inclusive: after an attempt at 100 s the kind is due again at 130 s.
    return !last || clock_->mono() - *last >= kPeriod;
}

void TickScheduler::collect(Task& t, const char* what) {
    if (!t.task.valid() || !t.task.finished()) return;
    auto done = std::exchange(t, Task{});
    if (done.failure && *done.failure)
        spdlog::error("dezizidado: {} tick 任务 panic/被取消（{}），下一轮照常调度", what,
                      **done.failure);
}

TickScheduler::Task TickScheduler::spawn(const TickBody& body, const TickRound& round) {
    // Shared by the worker and the slot, so a worker that `full_tick_end` has let go can still
    // write its text after the slot is gone.
    auto failure = std::make_shared<std::optional<std::string>>();
    // The task owns its worker, its section copy and its handle reference.
    StoppableTask task(
        [body, failure, ctx = make_context_(round.cloud, round.brand), section = round.section,
         handle = round.handle](std::stop_token stop) {
            try {
                body(*ctx, section, handle, std::move(stop));
            } catch (...) {
                *failure = "panic: " + current_panic_message();
            }
        },
        threads_);
    return Task{std::move(task), std::move(failure)};
}

void TickScheduler::full_tick_step(const TickRound& round) {
    collect(full_, "云同步");
    collect(retrieval_, "取回");
    if (!round.ready || !due(full_last_attempt_)) return;
    // Stamped also when nothing starts: a skipped tick is tried again a
    // period later, not in the next round.
    full_last_attempt_ = clock_->mono();
    if (full_.task.valid()) {
        spdlog::debug("dezizidado: 上一轮云同步 tick 尚未完成，本轮跳过（不堆积）");
        return;
    }
    if (retrieval_.task.valid()) {
        spdlog::debug("dezizidado: 取回 tick 尚未完成，本轮全量 tick 跳过（防双领取）");
        return;
    }
    full_ = spawn(bodies_.full, round);
}

void TickScheduler::retrieval_tick_step(const TickRound& round) {
    collect(retrieval_, "取回");
    // The busy test comes before the stamp: after a tick that ran from 0 s to 40 s, the next ready
    // round starts another at once.
    if (!round.ready || retrieval_.task.valid() || !due(retrieval_last_attempt_)) return;
    retrieval_last_attempt_ = clock_->mono();
    retrieval_ = spawn(bodies_.retrieval, round);
}

void TickScheduler::full_tick_end() {
    // `full_last_attempt_` stays as it is, so a gate reopened 10 s after the last attempt waits 20
    // s more.
    auto t = std::exchange(full_, Task{});
    if (!t.task.valid() || t.task.finished()) return;
    t.task.request_stop();
    if (t.task.wait_finished(*clock_, kAbortWait)) return;
    spdlog::warn("dezizidado: 停机时云同步 tick 3 秒内未退出，已先行置停机状态（后续每拍自纠）");
    // `t` goes out of scope: the stop request stands and the thread is let go.
}

}  // namespace plenwarth

#include "packvideo/dezizidado/ticks.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "base/log_field.hpp"
#include "base/panic.hpp"
#include "logging/last_logged.hpp"
#include "packvideo/dezizidado.hpp"
#include "packvideo/pv_cloud_sync.hpp"

namespace plenwarth {

namespace {

// The number of camera statuses the last retrieval chain line reported,
// shared by every retrieval tick of the process.
LastLogged& last_retrieval_n() {
    static LastLogged last;
    return last;
}

}  // namespace

void reset_retrieval_line_for_testing() { last_retrieval_n().reset(); }

void tick_retrieval(const CloudSync& sync, const DeziZidadoSection& section,
                    const std::shared_ptr<DeziZidadoHandle>& handle, std::stop_token stop) {
    const auto segments_root = section.resolved_segments_dir();
    const auto n = handle->camera_statuses().size();
    // Says that a retrieval tick began, not how its steps went.
    if (last_retrieval_n().changed(std::to_string(n)))
        spdlog::info(
            "pv-chain step=retrieval_tick org_id={} hub_row_id={} camera_statuses={} result=ok "
            "reason_code=ok",
            log_field(sync.org_id()), log_field(sync.hub_id()), n);
    if (stop.stop_requested()) return;
    sync.upsert_camera_statuses(handle, stop);
    if (stop.stop_requested()) return;
    sync.process_fetch_sessions(handle, stop);
    if (stop.stop_requested()) return;
    sync.process_b3_sessions(section, handle, segments_root, stop);
}

TickBodies default_tick_bodies() {
    return TickBodies{
        .full = [](const CloudSync& sync, const DeziZidadoSection& section,
                   const std::shared_ptr<DeziZidadoHandle>& handle,
                   std::stop_token stop) { sync.tick(section, handle, std::move(stop)); },
        .retrieval = tick_retrieval,
    };
}

TickScheduler::TickScheduler(std::shared_ptr<const Clock> clock, TickBodies bodies)
    : clock_(std::move(clock)), bodies_(std::move(bodies)) {}

TickScheduler::~TickScheduler() = default;

bool TickScheduler::due(const std::optional<MonoTime>& last) const {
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
    auto failure = std::make_shared<std::optional<std::string>>();
    // The task owns its worker, its section copy and its handle reference.
    StoppableTask task(
        [body, failure, sync = CloudSync::create(round.cloud, round.brand), section = round.section,
         handle = round.handle](std::stop_token stop) {
            try {
                body(sync, section, handle, std::move(stop));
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
    if (!round.ready || retrieval_.task.valid() || !due(retrieval_last_attempt_)) return;
    retrieval_last_attempt_ = clock_->mono();
    retrieval_ = spawn(bodies_.retrieval, round);
}

void TickScheduler::full_tick_end() {
    auto t = std::exchange(full_, Task{});
    if (!t.task.valid() || t.task.finished()) return;
    t.task.request_stop();
    if (t.task.wait_finished(*clock_, kAbortWait)) return;
    spdlog::warn("dezizidado: 停机时云同步 tick 3 秒内未退出，已先行置停机状态（后续每拍自纠）");
    // `t` goes out of scope: the stop request stands and the thread is let go.
}

}  // namespace plenwarth

/*
 * Turns a discovery job's progress and end state into store writes, and keeps progress writes
 * going while long work runs on another thread. As execute_lan_scan shows, a job first lands a
 * checkpoint, then waits in heartbeat_while for its work, and last writes a terminal body; a
 * rejected checkpoint leads to abandon_at_checkpoint instead. The functions here keep no job state
 * between calls, so ownership shows only in the store's answers. The waiting job and its worker
 * share a Rendezvous held by shared_ptr, so either may finish first.
 */
#include "camera/vision_discovery/job_store.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log_field.hpp"
#include "base/stop_wait.hpp"
#include "base/task_group.hpp"
#include "base/time.hpp"

namespace plenwarth::vision_discovery {

std::string ProgressWriteOutcome::debug_text() const {
    switch (kind) {
        case Kind::Accepted: return fmt::format("Accepted({})", cancel_requested);
        case Kind::FenceSuspect: return "FenceSuspect";
        case Kind::Transient: return fmt::format("Transient({})", transient_class);
    }
    // Reached only if kind holds a value outside the enumerators; the switch has no default, so a
    // compiler can warn when a new kind is added.
    return {};
}

nlohmann::json to_json(const FailureDetail& detail) {
    nlohmann::json j{{"stage", detail.stage}};
    // Unset fields are left out rather than sent as null: a scan that runs out of time yields an
    // object with just "stage" and "code".
    if (!detail.tried_ports.empty()) j["tried_ports"] = detail.tried_ports;
    if (detail.code) j["code"] = *detail.code;
    if (detail.http_status) j["http_status"] = *detail.http_status;
    return j;
}

std::string job_time(const Clock& clock) { return format_rfc3339_nanos_offset(clock.now()); }

nlohmann::json terminal_failed_body(JobFailure reason, FailureDetail detail, const Clock& clock) {
    nlohmann::json body;
    body["status"] = "failed";
    // The top-level stage is cleared because the job is no longer in one; the step that failed
    // survives in failure_detail.
    body["stage"] = nullptr;
    body["failure_reason"] = std::string(to_string(reason));
    body["failure_detail"] = to_json(detail);
    body["finished_at"] = job_time(clock);
    body["heartbeat_at"] = job_time(clock);
    return body;
}

DiscoveryOutcome fail_job(DiscoveryStore& store, const ClaimedJob& job, JobFailure reason,
                          FailureDetail detail, const JobRun& run) {
    const nlohmann::json body = terminal_failed_body(reason, std::move(detail), run.clock);
    if (run.stop.stop_requested()) return DiscoveryOutcome::Fenced;
    const auto answer = store.write_terminal(job.job_id, job.attempt_token, body);
    // An undelivered write and a refused one both end as Fenced, since in neither case is the
    // failed state known to be recorded.
    return answer && *answer ? DiscoveryOutcome::Failed : DiscoveryOutcome::Fenced;
}

Result<bool> write_terminal_retried(DiscoveryStore& store, const ClaimedJob& job,
                                    const nlohmann::json& terminal, std::uint32_t attempts,
                                    std::chrono::nanoseconds backoff, const JobRun& run) {
    const std::uint32_t n = attempts == 0 ? 1 : attempts;
    // A placeholder: n is at least 1, so the loop either returns or overwrites it before the final
    // return.
    Result<bool> answer = fail("stopped");
    for (std::uint32_t i = 1; i <= n; ++i) {
        // The pause comes before a retry and not after a failure, so three attempts have two
        // pauses and the last error is returned without delay.
        if (i > 1 && !sleep_for(run.clock, backoff, run.stop)) return fail("stopped");
        if (run.stop.stop_requested()) return fail("stopped");
        answer = store.write_terminal(job.job_id, job.attempt_token, terminal);
        // Tests for an answer, not for true: a refusal (false) is returned at once, because
        // repeating the write would not make this attempt the owner. Just errors go round again.
        if (answer) return answer;
        spdlog::warn("vision discovery: 终局回写未达云端，进入有界重试 job_id={} attempt={}: {}",
                     log_field(job.job_id), i, log_field(answer.error()));
    }
    return answer;
}

CheckpointResult write_checkpoint(DiscoveryStore& store, const ClaimedJob& job,
                                  const std::string& stage, const nlohmann::json& progress,
                                  std::uint32_t attempts, std::chrono::nanoseconds backoff,
                                  const JobRun& run) {
    const std::uint32_t n = attempts == 0 ? 1 : attempts;
    // Remembers the latest refusal alone: FenceSuspect then Transient gives true, Transient then
    // FenceSuspect gives false. It stays false when a stop comes before the first write.
    bool last_transient = false;
    for (std::uint32_t i = 1; i <= n; ++i) {
        if (i > 1 && !sleep_for(run.clock, backoff, run.stop)) break;
        if (run.stop.stop_requested()) break;
        const ProgressWriteOutcome answer =
            store.write_progress(job.job_id, job.attempt_token, stage, progress);
        // Any other answer is tried again, a fence suspicion included, because one such refusal
        // may be a false alarm.
        if (answer.kind == ProgressWriteOutcome::Kind::Accepted) {
            if (i > 1)
                spdlog::info(
                    "vision discovery: 检查点回写重试后落行（前次拒绝为瞬时/误报），续跑 job_id={} "
                    "stage={} attempt={}",
                    log_field(job.job_id), stage, i);
            return CheckpointResult::written(answer.cancel_requested);
        }
        spdlog::warn(
            "vision discovery: 检查点回写被拒，进入有界重试复核 job_id={} stage={} attempt={} "
            "outcome={}",
            log_field(job.job_id), stage, i, log_field(answer.debug_text()));
        last_transient = answer.kind == ProgressWriteOutcome::Kind::Transient;
    }
    return CheckpointResult::rejected(last_transient);
}

DiscoveryOutcome abandon_at_checkpoint(DiscoveryStore& store, const ClaimedJob& job,
                                       const std::string& stage, bool write_unreachable,
                                       const JobRun& run) {
    // Settled before the terminal write, so neither a stop nor the store's answer can change what
    // the caller is told.
    const DiscoveryOutcome result =
        write_unreachable ? DiscoveryOutcome::WriteUnreachable : DiscoveryOutcome::Fenced;
    const std::string code = write_unreachable ? "write_unreachable" : "fence_attested";
    const nlohmann::json body = terminal_failed_body(
        JobFailure::AttemptFenced, FailureDetail{stage, {}, code, std::nullopt}, run.clock);
    if (run.stop.stop_requested()) return result;
    // Sent once with no retry. If the row is already final or has a new owner, the store answers
    // false and leaves it as it is.
    const auto answer = store.write_terminal(job.job_id, job.attempt_token, body);
    const std::string id = log_field(job.job_id);
    if (!answer)
        spdlog::warn(
            "vision discovery: 对账终局未达云端（best-effort，写路未恢复）: {} job_id={} code={}",
            log_field(answer.error()), id, code);
    else if (*answer)
        spdlog::info("vision discovery: 检查点停手，已落 attempt_fenced 对账终局 job_id={} code={}",
                     id, code);
    else
        spdlog::info(
            "vision discovery: 对账终局被云端条件拒（行已终局/已被接管），真栅栏形态、不再写 "
            "job_id={} code={}",
            id, code);
    return result;
}

TaskGroup& discovery_tasks() {
    // Created by the first call and shared by every later one; initialisation of a function-local
    // static is thread-safe.
    static TaskGroup* group = new TaskGroup;  // work left behind may outlive static teardown
    return *group;
}

namespace detail {

namespace {

// What the waiting job and its work share.
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;  // guarded by mutex

    // Setting the flag under the mutex prevents a lost wake-up between the waiter's check and its
    // sleep. It also makes what the work wrote before, such as the result slot of
    // await_with_heartbeat, visible to the waiter.
    void signal_done() {
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_all();
    }
};

// Ticks later than this past their time count as missed: the next period
// starts from when they were taken.
constexpr std::chrono::milliseconds kLateTick{5};

}  // namespace

std::optional<HeartbeatStop> heartbeat_while(DiscoveryStore& store, const ClaimedJob& job,
                                             const std::string& stage,
                                             const nlohmann::json& progress,
                                             std::function<void(std::stop_token)> work,
                                             std::chrono::nanoseconds budget,
                                             std::chrono::nanoseconds period, const JobRun& run) {
    const Clock& clock = run.clock;
    // Shared ownership, because after a give-up this function returns while the worker still has
    // to signal.
    auto meet = std::make_shared<Rendezvous>();
    // Separate from the job's own stop token: the work is asked to stop through give_up, whether
    // the cause is the deadline, the fence or a stopped job.
    std::stop_source work_stop;
    discovery_tasks().spawn(
        [meet, token = work_stop.get_token(), work = std::move(work)]() mutable {
            work(token);
            work = nullptr;  // what the work owns is gone before the waiter hears of it
            meet->signal_done();
        });
    const auto give_up = [&](HeartbeatStop why) {
        work_stop.request_stop();
        return std::optional<HeartbeatStop>(why);
    };

    const MonoTime deadline = clock.mono() + budget;
    MonoTime next_tick = clock.mono() + period;  // the first tick, due at once, is taken now
    int fence_streak = 0;
    for (;;) {
        {
            const MonoTime wake_at = std::min(deadline, next_tick);
            // The lock lives in this inner block, so it is released before the store write below;
            // a slow write then cannot hold up signal_done.
            std::unique_lock lock(meet->mutex);
            if (wait_until(lock, meet->cv, clock, wake_at, run.stop, [&] { return meet->done; }))
                return std::nullopt;
        }
        // Checked after the done flag, so work that has finished is reported as finished even if a
        // stop or the deadline arrives at the same moment.
        if (run.stop.stop_requested()) return give_up(HeartbeatStop::Stopped);
        const MonoTime now = clock.mono();
        // Comes before the tick check: when deadline and heartbeat fall due together, no further
        // heartbeat is written.
        if (now >= deadline) return give_up(HeartbeatStop::Deadline);
        if (now < next_tick) continue;
        // With a 10 s period and a tick due at 10.000 s, taking it at 10.003 s keeps the rhythm
        // and the next is due at 20.000 s; taking it at 10.050 s moves the next to 20.050 s. If
        // the write then lasts until 35 s, the check at the loop's end makes one tick due at 35 s,
        // not one for every period missed.
        next_tick = (now - next_tick > kLateTick ? now : next_tick) + period;

        const ProgressWriteOutcome answer =
            store.write_progress(job.job_id, job.attempt_token, stage, progress);
        switch (answer.kind) {
            case ProgressWriteOutcome::Kind::Accepted: fence_streak = 0; break;
            case ProgressWriteOutcome::Kind::FenceSuspect:
                // A Transient answer in between does not clear the streak: FenceSuspect,
                // Transient, FenceSuspect stops the wait, while FenceSuspect, Accepted,
                // FenceSuspect leaves it at one.
                if (++fence_streak >= 2) return give_up(HeartbeatStop::Fenced);
                spdlog::warn(
                    "vision discovery: 心跳回写遇栅栏嫌疑（未达确认拍数，续等复核） job_id={} "
                    "stage={} streak={}",
                    log_field(job.job_id), stage, fence_streak);
                break;
            case ProgressWriteOutcome::Kind::Transient:
                spdlog::warn(
                    "vision discovery: 心跳回写瞬时拒绝（续等，相位预算兜底） job_id={} stage={} "
                    "class={}",
                    log_field(job.job_id), stage, log_field(answer.transient_class));
                break;
        }
        // A late write leaves the tick overdue: it is taken at once when the wait resumes.
        if (clock.mono() >= next_tick) next_tick = clock.mono();
    }
}

}  // namespace detail

}  // namespace plenwarth::vision_discovery

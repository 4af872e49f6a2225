#pragma once
// What a discovery job says to the cloud, and the steps every job takes
// around it: checkpoints, heartbeats while it works, and the terminal record.
//
// Every claim of a job carries an attempt token; the cloud takes writes only
// from the attempt that owns the job. An attempt that learns it no longer
// owns the job stops and writes nothing further except one reconciling
// terminal record (abandon_at_checkpoint).
//
// Jobs run on a worker thread of their own and call the store synchronously.
// Each step here takes the job's JobRun: its clock (time stamps, back-offs)
// and its stop token. Once the token is asked to stop (the job's watchdog),
// no store call starts any more; a call already in flight may still land.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.hpp"
#include "base/enum_text.hpp"
#include "base/result.hpp"
#include "camera/vision_discovery/records.hpp"

namespace plenwarth {
class TaskGroup;
}

namespace plenwarth::vision_discovery {

// A job as claimed from the cloud. Read only by the jobs.
struct ClaimedJob {
    std::string job_id;         // first argument of every store call
    std::string attempt_token;  // second argument of every store call
    std::string nvr_host;       // the recorder's address as the cloud has it; empty for a LAN scan
    std::string adapter_code;   // the vision adapter to speak to the recorder with
};

// The answer to one progress write.
struct ProgressWriteOutcome {
    enum class Kind : std::uint8_t {
        Accepted,      // landed; `cancel_requested` tells whether the cloud asks the job to stop
        FenceSuspect,  // this attempt may no longer own the job
        Transient,     // did not land for a passing reason, named by `transient_class`
    };
    Kind kind = Kind::Accepted;
    bool cancel_requested = false;
    std::string transient_class;

    static ProgressWriteOutcome accepted(bool cancel) { return {Kind::Accepted, cancel, {}}; }
    static ProgressWriteOutcome fence_suspect() { return {Kind::FenceSuspect, false, {}}; }
    static ProgressWriteOutcome transient(std::string cls) {
        return {Kind::Transient, false, std::move(cls)};
    }
    // "Accepted(true)", "FenceSuspect", "Transient(timeout)".
    std::string debug_text() const;

    bool operator==(const ProgressWriteOutcome&) const = default;
};

// How a job ended, for its caller to log.
enum class DiscoveryOutcome : std::uint8_t {
    Succeeded,         // its success terminal was recorded
    Failed,            // its failed terminal was recorded
    Cancelled,         // the cloud asked it to stop; its cancelled terminal was recorded
    Fenced,            // it no longer owns the job, or a terminal it wrote was refused or lost
    WriteUnreachable,  // a checkpoint never landed, the last refusal a passing one
};

// The reason of a failed terminal.
enum class JobFailure : std::uint8_t {
    CredentialMissing,
    AuthFailed,
    NvrUnreachable,
    EnumUnsupported,
    HostOutOfScope,
    AttemptFenced,
};

}  // namespace plenwarth::vision_discovery

template <>
struct plenwarth::rec::EnumTexts<plenwarth::vision_discovery::DiscoveryOutcome> {
    using E = plenwarth::vision_discovery::DiscoveryOutcome;
    static constexpr std::string_view name = "DiscoveryOutcome";
    static constexpr TextTable<E, 5> values{{{E::Succeeded, "Succeeded"},
                                             {E::Failed, "Failed"},
                                             {E::Cancelled, "Cancelled"},
                                             {E::Fenced, "Fenced"},
                                             {E::WriteUnreachable, "WriteUnreachable"}}};
};
static_assert(plenwarth::rec::enum_texts_complete(
    plenwarth::vision_discovery::DiscoveryOutcome::WriteUnreachable));

template <>
struct plenwarth::rec::EnumTexts<plenwarth::vision_discovery::JobFailure> {
    using E = plenwarth::vision_discovery::JobFailure;
    static constexpr std::string_view name = "JobFailure";
    static constexpr TextTable<E, 6> values{{{E::CredentialMissing, "credential_missing"},
                                             {E::AuthFailed, "auth_failed"},
                                             {E::NvrUnreachable, "nvr_unreachable"},
                                             {E::EnumUnsupported, "enum_unsupported"},
                                             {E::HostOutOfScope, "host_out_of_scope"},
                                             {E::AttemptFenced, "attempt_fenced"}}};
};
static_assert(
    plenwarth::rec::enum_texts_complete(plenwarth::vision_discovery::JobFailure::AttemptFenced));

namespace plenwarth::vision_discovery {

// What a failure adds to its reason.
struct FailureDetail {
    std::string stage;                       // the step that failed
    std::vector<std::uint16_t> tried_ports;  // in the order tried
    std::optional<std::string> code;         // a finer failure code
    std::optional<std::uint16_t> http_status;

    bool operator==(const FailureDetail&) const = default;
};

// {"stage"} plus "tried_ports" when not empty, "code" and "http_status" when set.
nlohmann::json to_json(const FailureDetail& detail);

// The store the jobs report through. Implementations are thread-safe (the
// rest of the station's cloud work uses the same store) and bound each call
// in time; none throws.
class DiscoveryStore {
public:
    virtual ~DiscoveryStore() = default;
    // One progress write; it fails in no other way than the outcomes say.
    // `progress` is sent unchanged.
    virtual ProgressWriteOutcome write_progress(const std::string& job_id,
                                                const std::string& attempt_token,
                                                const std::string& stage,
                                                const nlohmann::json& progress) = 0;
    // True: the final state was recorded; false: refused by condition (the
    // row is final already, or another attempt owns it); an error: not delivered.
    virtual Result<bool> write_terminal(const std::string& job_id, const std::string& attempt_token,
                                        const nlohmann::json& body) = 0;
    // The devices a LAN scan found.
    virtual Status report_discovered(const std::vector<DiscoveredNvr>& devices) = 0;
};

// What every step of a job shares.
struct JobRun {
    const Clock& clock;    // time stamps and back-offs
    std::stop_token stop;  // once asked, no store call starts
};

// The current time as the terminal and progress bodies carry it
// ("…T…​.nnnnnnnnn+00:00").
std::string job_time(const Clock& clock);

// {"status": "failed", "stage": null, "failure_reason", "failure_detail",
//  "finished_at", "heartbeat_at"} (the two times read one after the other).
nlohmann::json terminal_failed_body(JobFailure reason, FailureDetail detail, const Clock& clock);

// Writes the failed terminal: Failed when recorded, Fenced when refused, not
// delivered, or not sent because the job was stopped. Logs nothing.
DiscoveryOutcome fail_job(DiscoveryStore& store, const ClaimedJob& job, JobFailure reason,
                          FailureDetail detail, const JobRun& run);

// Up to `attempts` terminal writes (0 counts as 1), `backoff` apart, while
// they fail without an answer that settles them: the first true (recorded)
// or false (refused for this attempt) is the result, else the last error. A
// stop before an attempt ends it with the error "stopped".
Result<bool> write_terminal_retried(DiscoveryStore& store, const ClaimedJob& job,
                                    const nlohmann::json& terminal, std::uint32_t attempts,
                                    std::chrono::nanoseconds backoff, const JobRun& run);

// The result of write_checkpoint.
struct CheckpointResult {
    enum class Kind : std::uint8_t { Written, Rejected };
    Kind kind = Kind::Written;
    bool cancel_requested = false;   // Written: the accepted answer's cancel request
    bool write_unreachable = false;  // Rejected: the last refusal was a passing one

    static CheckpointResult written(bool cancel) { return {Kind::Written, cancel, false}; }
    static CheckpointResult rejected(bool unreachable) {
        return {Kind::Rejected, false, unreachable};
    }
    bool operator==(const CheckpointResult&) const = default;
};

// Up to `attempts` progress writes (0 counts as 1), `backoff` apart, until one
// is accepted. A stop before an attempt ends it as Rejected (not unreachable).
CheckpointResult write_checkpoint(DiscoveryStore& store, const ClaimedJob& job,
                                  const std::string& stage, const nlohmann::json& progress,
                                  std::uint32_t attempts, std::chrono::nanoseconds backoff,
                                  const JobRun& run);

// Writes the reconciling attempt_fenced terminal (code "write_unreachable" or
// "fence_attested") and logs how it went; WriteUnreachable or Fenced as
// `write_unreachable` says, whatever the answer. The job writes nothing after.
DiscoveryOutcome abandon_at_checkpoint(DiscoveryStore& store, const ClaimedJob& job,
                                       const std::string& stage, bool write_unreachable,
                                       const JobRun& run);

// Why await_with_heartbeat gave up on its work.
enum class HeartbeatStop : std::uint8_t {
    Deadline,  // the budget ran out
    Fenced,    // two fence-suspect heartbeats with no acceptance between them
    Stopped,   // the job itself was asked to stop
};

// The worker threads that run the jobs' work; a test waits on it to see that
// nothing is left running.
TaskGroup& discovery_tasks();

namespace detail {
// Runs `work` on a discovery task and heartbeats as await_with_heartbeat
// says; nothing when the work finished.
std::optional<HeartbeatStop> heartbeat_while(DiscoveryStore& store, const ClaimedJob& job,
                                             const std::string& stage,
                                             const nlohmann::json& progress,
                                             std::function<void(std::stop_token)> work,
                                             std::chrono::nanoseconds budget,
                                             std::chrono::nanoseconds period, const JobRun& run);
}  // namespace detail

// Runs `work(stop_token)` on a worker thread and waits for it, at most
// `budget`, writing the progress snapshot as a heartbeat every `period` (the
// first one period after the start; a late tick counts the next period from
// when it was taken, no catch-up). Heartbeat answers: Accepted resets the
// fence streak (its cancel request is not acted on), FenceSuspect adds one
// and the second in a row stops the wait, Transient is logged and changes
// nothing. When the wait stops the work is asked to stop and is not waited
// for: it must own what it uses and end by its own limits.
template <class F, class T = std::invoke_result_t<F&, std::stop_token>>
std::expected<T, HeartbeatStop> await_with_heartbeat(DiscoveryStore& store, const ClaimedJob& job,
                                                     const std::string& stage,
                                                     const nlohmann::json& progress, F work,
                                                     std::chrono::nanoseconds budget,
                                                     std::chrono::nanoseconds period,
                                                     const JobRun& run) {
    auto slot = std::make_shared<std::optional<T>>();
    auto stop = detail::heartbeat_while(
        store, job, stage, progress,
        [slot, work = std::move(work)](std::stop_token token) mutable {
            slot->emplace(work(token));
        },
        budget, period, run);
    if (stop) return std::unexpected(*stop);
    return std::move(**slot);
}

}  // namespace plenwarth::vision_discovery

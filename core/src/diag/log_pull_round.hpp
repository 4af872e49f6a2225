#pragma once
// The remote log pull: the back end lists pending pulls of a hub row; for
// each, the station collects the window's log lines, redacts them, puts a
// header line in front, gzips and fingerprints the text, asks for an upload
// grant, PUTs the segment to the granted address and confirms completion, or
// closes the pull with a failure receipt. Every outcome leaves a diagnostic
// event of the pull (step "hub_log_pull", the pull id as job id).
//
// The wake-up handle of the poll task lives in diag/log_pull.hpp (the
// station state holds it).
//
// The functions take narrow values (a PullEnv, a client, a target); the
// station's task adapter (cloudsync/log_pull_task.hpp) builds them from the
// shared state. Blocking: run on a task thread. Every wait honours the stop
// token handed in: requests are aborted, sleeps and the collection wait end.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/record.hpp"
#include "base/result.hpp"
#include "diag/diag_report.hpp"
#include "diag/log_pull.hpp"
#include "upgrade/machine_channel.hpp"

namespace plenwarth {

// One pending pull; windows are read with any offset and kept in UTC.
struct PendingPull {
    std::string id;
    UtcTime window_start{};
    UtcTime window_end{};
    std::uint64_t max_segment_bytes = 0;
    bool operator==(const PendingPull&) const = default;
    static const rec::Schema<PendingPull>& schema();
};

// The pending-pulls reply: `pulls` may be absent (none), never null; one
// unreadable pull or a repeated key spoils the whole reply.
struct PendingResp {
    std::vector<PendingPull> pulls;
    static const rec::Schema<PendingResp>& schema();
};

// The upload grant.
struct GrantResp {
    std::string upload_url;
    std::string object_key;
    std::optional<std::uint64_t> max_gz_bytes;  // absent or null: no limit
    static const rec::Schema<GrantResp>& schema();
};

namespace log_pull {

inline constexpr std::string_view kStep = "hub_log_pull";
inline constexpr std::chrono::seconds kPollPeriod{30};
inline constexpr std::chrono::seconds kRoundRequestTimeout{120};
inline constexpr std::uint64_t kHeaderReserve = 320;

// The replies through the record reader; the error is the reader's text.
Result<PendingResp> parse_pending(std::string_view body);
Result<GrantResp> parse_grant(std::string_view body);

// True when the receipt request was answered with a status in 200..299.
bool receipt_delivered(bool answered, std::uint16_t status);

// "# trevolan-hub-log-segment v1 range=<start>..<end> actual=<a>..<b>|none
// truncated=<bool> partial=<bool> redaction=v1", times in whole UTC seconds.
std::string segment_marker(UtcTime window_start, UtcTime window_end,
                           std::optional<UtcTime> actual_start, std::optional<UtcTime> actual_end,
                           bool truncated, bool partial);

// One gzip member at level 6, modification time 0, no name; or the
// compressor's error. The pieces are compressed as one text, in order.
Result<std::string> gzip_bytes(std::initializer_list<std::string_view> pieces);
inline Result<std::string> gzip_bytes(std::string_view data) { return gzip_bytes({data}); }

// The station's UTC offset "+08:00" and local time with it ("Z" at offset 0).
std::string hub_tz(UtcTime now);
std::string hub_now(UtcTime now);

// The round's client: 120 s per request.
upgrade::TimedClient http_client();

// pick_diag_api_base(target base, fallback, brand unless blank).
std::optional<std::string> log_pull_machine_base(std::string_view api_base,
                                                 const std::optional<std::string>& fallback,
                                                 std::string_view brand);

// "<base>/api/plenwarths/<hub row id, percent-encoded>/log-pulls/<action>".
std::string pull_url(std::string_view base, std::string_view hub_row_id, std::string_view action);

// What the pull needs of the station.
struct PullEnv {
    std::shared_ptr<Clock> clock = system_clock();
    std::filesystem::path log_dir;
    // Queues a diagnostic event (never fails the caller).
    std::function<void(DiagEventInput)> record = [](DiagEventInput) {};
};

void record_pull_event(const PullEnv& env, std::string_view pull_id, std::string_view level,
                       std::string_view code, std::string detail);

// Sends the failure receipt once; true when it was delivered.
bool post_fail(const nlohmann::json& fail_detail, const upgrade::TimedClient& client,
               const UpgradeTarget& target, std::string_view base, std::string_view pull_id,
               std::string_view fail_code, std::stop_token stop = {});

// post_fail, then "LOG_PULL_STAGE_FAILED" or "LOG_PULL_RECEIPT_FAILED".
void fail_pull(const PullEnv& env, const upgrade::TimedClient& client, const UpgradeTarget& target,
               std::string_view base, std::string_view pull_id, std::string_view stage,
               std::string_view fail_code, const nlohmann::json& fail_detail,
               std::stop_token stop = {});

// Processes one pull to its end (completion, final rejection, exhausted
// completion, or a stage failure with its receipt). Stops at its next wait
// once `stop` is requested, sending nothing more.
void process_pull(const PullEnv& env, const upgrade::TimedClient& client,
                  const UpgradeTarget& target, std::string_view base, const PendingPull& pull,
                  std::stop_token stop);

// Reports a failed poll of `target` once until it polls successfully again.
void note_poll_failure(const PullEnv& env, const UpgradeTarget& target, std::string_view stage,
                       std::string_view detail);
void note_poll_success(const UpgradeTarget& target);
// Forgets every reported target (tests only).
void reset_poll_failures_for_tests();

// One poll round over `targets` (non-empty) with the configuration's
// fallback base and the processing time-out of each pull, measured on
// env.clock.
void poll_targets(const PullEnv& env, const std::vector<UpgradeTarget>& targets,
                  const std::optional<std::string>& fallback_base,
                  std::chrono::seconds process_timeout, std::stop_token stop);

}  // namespace log_pull
}  // namespace plenwarth

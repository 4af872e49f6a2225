#pragma once
// Claiming of warehouse-execution device jobs: the environment switch, the
// automation pause of warehouses, and one claim round. The station has no
// device executor yet, so every job it claims is handed back at once as a
// "failed" event through the outbox, which the round then flushes.
//
// Blocking (table REST requests, outbox file work): run on the channel's
// worker thread. Failures are logged, never reported to the caller.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "cloud/sb_client.hpp"
#include "jobs/wes_flush.hpp"
#include "ledger/device_rows.hpp"

namespace plenwarth::wes {

inline constexpr std::string_view kClaimSwitch = "PLENWARTH_WES_CLAIM_ENABLED";
inline constexpr std::string_view kJobTable = "wes_device_jobs";
inline constexpr std::string_view kPauseTable = "wes_automation_pauses";
inline constexpr std::size_t kClaimBatch = 20;
inline constexpr std::string_view kHandBackMessage =
    "这台 Hub 还没有能执行该指令的设备执行器（将在设备适配就绪后开放），任务已退回，请改派其他设备"
    "或人工处理。";

// Whether claiming is on: the switch is exactly "1", or "true" in any ASCII
// letter case (not trimmed). Read afresh on every call.
bool wes_claim_enabled();

// A job row as the round reads it.
struct WesJob {
    std::string id;
    std::string device_id;
    std::string instruction;
    std::optional<std::string> warehouse_id;
    std::int64_t attempts = 0;

    bool operator==(const WesJob&) const = default;
    // Strings of another type read as empty; attempts outside the signed
    // 64-bit range, fractional or of another type read as 0.
    static WesJob from_row(const nlohmann::json& row);
};

// The job read of one round: the organisation's queued jobs of `device_ids`
// not held back by not_before (bound `now_iso`), by priority then age, at most 20.
std::string job_query(std::string_view organization_id, const std::vector<std::string>& device_ids,
                      std::string_view now_iso);

// The claim PATCH body: six keys in ascending order.
nlohmann::json claim_body(const WesJob& job, std::string_view hub_row_id,
                          std::string_view claimed_at, std::string_view updated_at);

// Whether the pause rows hold back `warehouse_id`: a row counts when its
// `paused` is JSON true and its `warehouse_id` is not a string (the whole
// organisation) or equals the given one.
bool wes_paused_from_rows(const nlohmann::json& rows,
                          const std::optional<std::string>& warehouse_id);

// Reads the organisation's pause rows; a failed read counts as not paused.
bool wes_automation_paused_for(const cloud::SbClient& client,
                               const std::optional<std::string>& warehouse_id);

// Hand-back events that could not be enqueued, kept to try again at the next
// round so a claimed job never stays without its event. Process-wide.
struct PendingHandBack {
    std::string organization_id;
    std::string device_id;
    std::string job_id;
    nlohmann::ordered_json payload;
    std::string occurred_at;
};
std::vector<PendingHandBack> pending_hand_backs();
// Appends `event` to `kept`; past `cap` the oldest are dropped, each with an
// error line naming its job.
void keep_hand_back(std::vector<PendingHandBack>& kept, PendingHandBack event,
                    std::size_t cap = kOutboxCap);
// Enqueues the kept hand-backs again (each failure logged and kept again).
void retry_pending_hand_backs();
void clear_pending_hand_backs_for_tests();

// Claims are written down before they are sent (jobs/wes_claim_intent): a
// job whose intent is left over (the claim's answer was lost, the hand-back
// could not be queued, the station stopped in between) is looked up in the
// cloud and handed back when it is still claimed by this station; an intent
// whose job is not (never claimed, taken by another, moved on) is dropped.
// Hand-backs waiting in memory are left to retry_pending_hand_backs, and a
// job whose hand-back is already in the outbox needs nothing more. A failed
// look-up ends the pass; the intents wait for the next one.
void wes_settle_claim_intents(const cloud::SbClient& client, const Clock& clock = *system_clock());

// One claim round over the device mapping's cloud device rows, ending with a
// flush of the outbox when the job list was read.
void wes_claim_once(const cloud::SbClient& client, const cloud::DeviceMap& mapping,
                    std::string_view hub_row_id, const std::optional<IngestTarget>& target,
                    const IngestOptions& opts = {}, const Clock& clock = *system_clock());

}  // namespace plenwarth::wes

/*
 * Takes queued device jobs from the cloud table and gives each one it wins straight back as a
 * "failed" event in the outbox. A job passes a pause check, gets an intent on disk, is claimed by
 * a conditional PATCH and goes to hand_back, which drops the intent once the event is queued. If
 * queueing fails, the event waits in a process-wide list guarded by one mutex and the intent
 * stays. retry_pending_hand_backs works off that list and wes_settle_claim_intents the intents;
 * wes_claim_once calls neither, so they have to be run separately.
 */
#include "jobs/wes_claim.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>

#include "base/text.hpp"
#include "bindings/reconcile.hpp"
#include "cloud/cloud_timing.hpp"
#include "jobs/wes_channel.hpp"
#include "jobs/wes_claim_intent.hpp"
#include "logging/logging.hpp"

namespace plenwarth::wes {

using nlohmann::json;
using nlohmann::ordered_json;

bool wes_claim_enabled() {
    // getenv needs a terminated string, which a string_view does not promise. The temporary string
    // lives until the call has returned.
    const char* value = std::getenv(std::string(kClaimSwitch).c_str());
    if (!value) return false;
    const std::string_view v(value);
    return v == "1" || (v.size() == 4 && to_lower_ascii(v) == "true");
}

WesJob WesJob::from_row(const json& row) {
    WesJob job;
    if (!row.is_object()) return job;
    // Gives nothing for a missing key or a value that is not a string, so a malformed column
    // cannot throw here. An id or device_id left empty this way makes wes_claim_once skip the row.
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto it = row.find(key);
        if (it == row.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    job.id = text("id").value_or("");
    job.device_id = text("device_id").value_or("");
    job.instruction = text("instruction").value_or("");
    job.warehouse_id = text("warehouse_id");
    if (const auto it = row.find("attempts"); it != row.end()) {
        // is_number_integer is also true for unsigned values, so this branch has to exclude them.
        // The parser stores 3 as unsigned and -1 as signed, and both are kept;
        // 9223372036854775808, one past the signed maximum, fits neither branch and leaves 0.
        if (it->is_number_integer() && !it->is_number_unsigned())
            job.attempts = it->get<std::int64_t>();
        else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            job.attempts = static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
    return job;
}

// Each id is encoded on its own so that the commas between them stay separators of the in.(...)
// list. An empty id list is not handled here; wes_claim_once returns before it could pass one.
std::string job_query(std::string_view organization_id, const std::vector<std::string>& device_ids,
                      std::string_view now_iso) {
    std::string devices;
    for (const auto& id : device_ids) {
        if (!devices.empty()) devices += ',';
        devices += url_encode(id);
    }
    // The time's own encoding: ":" first, then "+" (the "%" it adds is kept).
    std::string bound;
    // A raw "+" in a query can be read as a space, so it must not stay. 10:00+00:00 becomes
    // 10%3A00+00%3A00 here and 10%3A00%2B00%3A00 in the next pass.
    for (char c : now_iso) bound += c == ':' ? std::string("%3A") : std::string(1, c);
    std::string encoded;
    for (char c : bound) encoded += c == '+' ? std::string("%2B") : std::string(1, c);
    return fmt::format(
        "?organization_id=eq.{}&status=eq.queued&device_id=in.({})&or=(not_before.is.null,not_"
        "before.lte.{})&order=priority.desc,created_at.asc&limit={}&select=id,device_id,"
        "instruction,warehouse_id,attempts",
        url_encode(organization_id), devices, encoded, kClaimBatch);
}

json claim_body(const WesJob& job, std::string_view hub_row_id, std::string_view claimed_at,
                std::string_view updated_at) {
    // The counter goes up by one; at the top of the range it stays there.
    const std::int64_t attempts =
        job.attempts == std::numeric_limits<std::int64_t>::max() ? job.attempts : job.attempts + 1;
    // json sorts its object keys, so the order written here does not matter.
    // wes_settle_claim_intents compares claimed_by with the same "hub:" form, so the two must
    // change together. A job read with 2 attempts is sent with 3.
    return json{{"status", "claimed"},
                {"claimed_by", fmt::format("hub:{}", hub_row_id)},
                {"hub_id", std::string(hub_row_id)},
                {"claimed_at", std::string(claimed_at)},
                {"attempts", attempts},
                {"updated_at", std::string(updated_at)}};
}

// One matching row is enough. With rows (A, paused) and (B, not paused), jobs of A are held back
// and jobs of B are not. A job without a warehouse is held back only by a row for the whole
// organisation.
bool wes_paused_from_rows(const json& rows, const std::optional<std::string>& warehouse_id) {
    if (!rows.is_array()) return false;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        const auto paused = row.find("paused");
        if (paused == row.end() || !paused->is_boolean() || !paused->get<bool>()) continue;
        const auto wh = row.find("warehouse_id");
        if (wh == row.end() || !wh->is_string()) return true;
        if (warehouse_id && wh->get<std::string>() == *warehouse_id) return true;
    }
    return false;
}

bool wes_automation_paused_for(const cloud::SbClient& client,
                               const std::optional<std::string>& warehouse_id) {
    auto rows = client.rest("GET", kPauseTable,
                            fmt::format("?organization_id=eq.{}&select=warehouse_id,paused",
                                        url_encode(client.org_id())));
    // wes_claim_once caches this answer, so after a failed read the warehouse counts as not paused
    // for the whole round and is not asked about again.
    if (!rows) {
        spdlog::warn("查询 WES 人工降级总开关失败（fail-open 按未暂停放行）: {}", rows.error());
        return false;
    }
    return wes_paused_from_rows(*rows, warehouse_id);
}

// Takes no lock; hand_back holds pending_mutex around the call. With cap 2 and [a, b] kept, adding
// c makes over 1, logs a and leaves [b, c]. The log loop has to run before the erase, which
// destroys the job ids.
void keep_hand_back(std::vector<PendingHandBack>& kept, PendingHandBack event, std::size_t cap) {
    kept.push_back(std::move(event));
    if (kept.size() <= cap) return;
    const auto over = static_cast<std::ptrdiff_t>(kept.size() - cap);
    for (auto it = kept.begin(); it != kept.begin() + over; ++it)
        spdlog::error("WES 任务 {} 的失败回执被丢弃（待补回执超过 {} 条）", it->job_id, cap);
    kept.erase(kept.begin(), kept.begin() + over);
}

namespace {

// Guards pending_list. It is not recursive and hand_back locks it on failure, so it must not be
// held while calling hand_back.
std::mutex& pending_mutex() {
    static std::mutex m;
    return m;
}
std::vector<PendingHandBack>& pending_list() {
    static std::vector<PendingHandBack> list;
    return list;
}

// The claim of the job needs nothing more: its intent goes. A failure only
// makes the next tick look at the job again.
void settled(std::string_view job_id) {
    if (auto dropped = drop_claim_intent(job_id); !dropped)
        spdlog::warn("WES 任务 {} 领取记录清除失败（下轮复核）: {}", job_id, dropped.error());
}

// The hand-back of a claimed job.
PendingHandBack hand_back_event(std::string organization_id, std::string device_id,
                                std::string job_id, std::string instruction, const Clock& clock) {
    // The time is stamped once, when the event is built, so a later retry from the pending list
    // still carries the original occurred_at.
    ordered_json payload = ordered_json::object();
    payload["instruction"] = std::move(instruction);
    payload["message"] = kHandBackMessage;
    payload["reason_code"] = "unknown";
    return PendingHandBack{std::move(organization_id), std::move(device_id), std::move(job_id),
                           std::move(payload), cloud::now_iso(clock)};
}

// Enqueues a hand-back; on failure logs the line and keeps it for later.
void hand_back(PendingHandBack event) {
    // Nothing is moved out of the event here, because on failure it must go whole into the pending
    // list.
    auto seq = enqueue_event(event.organization_id, event.device_id, event.job_id, "failed",
                             event.payload, event.occurred_at);
    if (seq) {
        // The intent may go only after the event is in the outbox. In the opposite order, a stop
        // between the two steps would leave a claimed job with no trace on this station.
        settled(event.job_id);
        return;
    }
    spdlog::error("WES 任务 {} 失败回执入 outbox 失败: {}", event.job_id, seq.error());
    std::lock_guard lock(pending_mutex());
    keep_hand_back(pending_list(), std::move(event));
}

}  // namespace

std::vector<PendingHandBack> pending_hand_backs() {
    // Gives a copy taken under the lock, so the caller can walk it while other threads change the
    // list.
    std::lock_guard lock(pending_mutex());
    return pending_list();
}

void clear_pending_hand_backs_for_tests() {
    std::lock_guard lock(pending_mutex());
    pending_list().clear();
}

void retry_pending_hand_backs() {
    std::vector<PendingHandBack> waiting;
    {
        std::lock_guard lock(pending_mutex());
        // The list is emptied in one step and the lock released before the loop, since hand_back
        // locks the same mutex. Events that fail again land in the now empty list, not in the one
        // being walked.
        waiting.swap(pending_list());
    }
    for (auto& event : waiting) hand_back(std::move(event));
}

void wes_claim_once(const cloud::SbClient& client, const cloud::DeviceMap& mapping,
                    std::string_view hub_row_id, const std::optional<IngestTarget>& target,
                    const IngestOptions& opts, const Clock& clock) {
    if (mapping.empty()) return;
    std::vector<std::string> devices;
    devices.reserve(mapping.size());
    for (const auto& [row_id, local] : mapping) devices.push_back(row_id);

    auto reply =
        client.rest("GET", kJobTable, job_query(client.org_id(), devices, cloud::now_iso(clock)));
    if (!reply) {
        spdlog::warn("拉取 WES 设备任务失败（通道未就绪时可忽略）: {}", reply.error());
        return;
    }
    // Pause flags of this round by warehouse; absence is a key of its own.
    std::map<std::optional<std::string>, bool> paused_cache;
    // A reply that is not an array counts as no jobs, and the round still goes on to the flush.
    const json jobs = reply->is_array() ? *reply : json::array();
    for (const auto& row : jobs) {
        const WesJob job = WesJob::from_row(row);
        if (job.id.empty() || job.device_id.empty()) continue;

        auto cached = paused_cache.find(job.warehouse_id);
        // The pause request is sent only on a miss: 20 jobs of one warehouse cost one request.
        if (cached == paused_cache.end())
            cached =
                paused_cache
                    .emplace(job.warehouse_id, wes_automation_paused_for(client, job.warehouse_id))
                    .first;
        if (cached->second) {
            spdlog::info("WES 任务 {} 所属仓已暂停自动化编排，本轮不领取", job.id);
            continue;
        }

        // Written down first: whatever happens to the claim's answer or to
        // this process, a job the cloud gives this station is handed back.
        if (auto noted = note_claim_intent(WesClaimIntent{
                client.org_id(), job.device_id, job.id, job.instruction, std::string(hub_row_id)});
            !noted) {
            // Without its intent on disk, a claim whose answer gets lost could not be found again,
            // so the job is left queued.
            spdlog::error("WES 任务 {} 领取记录写入失败，本轮不领取: {}", job.id, noted.error());
            continue;
        }
        const std::string claimed_at = cloud::now_iso(clock);
        const std::string updated_at = cloud::now_iso(clock);
        // The status filter makes the claim conditional. If the job was cancelled or taken since
        // the list was read, no row matches and nothing is overwritten.
        auto claimed =
            client.patch(kJobTable, fmt::format("?id=eq.{}&status=eq.queued", url_encode(job.id)),
                         claim_body(job, hub_row_id, claimed_at, updated_at));
        if (!claimed) {
            // An error does not tell whether the cloud applied the claim, so the intent stays for
            // wes_settle_claim_intents to check.
            spdlog::error("领取 WES 任务 {} 失败: {}", job.id, claimed.error());
            continue;
        }
        if (!claimed->is_array() || claimed->empty()) {
            // The intent stays: a claim resent after a lost answer matches
            // nothing although the first one took the job, so the next tick
            // looks at the row itself.
            spdlog::warn("WES 任务 {} 已被取消或抢走，跳过", job.id);
            continue;
        }
        spdlog::info("领取 WES 任务 {} 成功（指令 {}）", job.id, job.instruction);

        hand_back(hand_back_event(client.org_id(), job.device_id, job.id, job.instruction, clock));
    }
    // Runs even when no job was claimed, so events left from earlier rounds get another try.
    wes_flush_outbox(client, target, opts);
}

void wes_settle_claim_intents(const cloud::SbClient& client, const Clock& clock) {
    const auto kept = claim_intents();
    if (kept.empty()) return;
    std::set<std::string> waiting;  // hand-backs kept in memory: retried by their own path
    for (const auto& e : pending_hand_backs()) waiting.insert(e.job_id);
    std::set<std::string> queued;  // jobs whose hand-back is already in the outbox
    for (const auto& e : read_outbox_in(log_dir()))
        if (e.job_id && e.event_code == "failed") queued.insert(*e.job_id);
    for (const auto& intent : kept) {
        if (waiting.contains(intent.job_id)) continue;
        // Checked before asking the cloud: until the queued event is delivered the row can still
        // read as claimed by this station, and the job would be handed back a second time.
        if (queued.contains(intent.job_id)) {
            settled(intent.job_id);
            continue;
        }
        // Selects by id alone, because the row is needed whatever its status is now.
        auto rows = client.rest(
            "GET", kJobTable,
            fmt::format("?id=eq.{}&select=id,status,claimed_by", url_encode(intent.job_id)));
        if (!rows) {
            spdlog::warn("核对未完成的 WES 领取失败（下轮再试）: {}", rows.error());
            return;
        }
        const bool ours =
            rows->is_array() && std::any_of(rows->begin(), rows->end(), [&](const json& row) {
                // The json default makes value() return any type without a conversion, so a null
                // or numeric field simply compares unequal instead of throwing.
                return row.is_object() && row.value("status", json()) == "claimed" &&
                       row.value("claimed_by", json()) == fmt::format("hub:{}", intent.hub_row_id);
            });
        // Also the case when the job's row is gone: any_of over an empty array is false.
        if (!ours) {
            settled(intent.job_id);  // never claimed, or the job has moved on
            continue;
        }
        spdlog::warn("WES 任务 {} 已由本机领取但未退回（领取中断），现退回", intent.job_id);
        // Built from the intent's own fields, with the present time as occurred_at rather than
        // that of the claim.
        hand_back(hand_back_event(intent.organization_id, intent.device_id, intent.job_id,
                                  intent.instruction, clock));
    }
}

}  // namespace plenwarth::wes

#pragma once
// Claims of warehouse-execution jobs on their way, kept on disk so that a job
// the cloud let this station claim is always handed back: also when the claim's
// answer was lost, when the hand-back could not be queued, or when the station
// stopped between the claim and its outbox line.
//
// File "wes-claim-intents.jsonl" in the data folder (config_dir), one
// WesClaimIntent per line, owner-only, rewritten whole and flushed to disk
// (base/jsonl_queue). A line is written before the claim is sent and removed
// once the job's hand-back is in the outbox, or once the job's row shows it
// is not this station's. Lines left over are settled by the claim module
// (wes_settle_claim_intents) at every tick of the loop.
//
// Blocking file work; any thread. Each read-change-write holds the file's lock.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth {

// One claim on its way: what its hand-back needs.
struct WesClaimIntent {
    std::string organization_id;
    std::string device_id;
    std::string job_id;
    std::string instruction;
    std::string hub_row_id;  // the claimer: "hub:<hub_row_id>" in the row's claimed_by

    bool operator==(const WesClaimIntent&) const = default;
    static const rec::Schema<WesClaimIntent>& schema();
};

namespace wes {

inline constexpr std::string_view kClaimIntentFile = "wes-claim-intents.jsonl";
// A round claims at most 20 jobs; intents beyond this many are the oldest
// of a folder that could not be settled for a long time.
inline constexpr std::size_t kClaimIntentCap = 200;

// Adds the intent (replacing one of the same job). Errors: "<step>失败: <cause>"
// for "创建 WES 领取记录目录", "序列化 WES 领取记录", "写 WES 领取记录", "落盘 WES 领取记录".
Status note_claim_intent_in(const std::filesystem::path& dir, const WesClaimIntent& intent);
// Removes the job's intent; nothing is written when there is none.
Status drop_claim_intent_in(const std::filesystem::path& dir, std::string_view job_id);
// The intents in file order.
std::vector<WesClaimIntent> claim_intents_in(const std::filesystem::path& dir);

// The same in the data folder.
Status note_claim_intent(const WesClaimIntent& intent);
Status drop_claim_intent(std::string_view job_id);
std::vector<WesClaimIntent> claim_intents();

}  // namespace wes
}  // namespace plenwarth

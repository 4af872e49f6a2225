/*
 * Keeps the list of claims on their way as a capped line queue on disk. Each operation builds a
 * queue object for the folder; the two changing ones hold the file's lock from the read to the
 * write, so concurrent changes do not overwrite each other. The functions without a folder
 * argument use config_dir, not the log directory of the outbox.
 */
#include "jobs/wes_claim_intent.hpp"

#include <algorithm>
#include <mutex>

#include "base/jsonl_queue.hpp"
#include "config/paths.hpp"

namespace plenwarth {
namespace fs = std::filesystem;

const rec::Schema<WesClaimIntent>& WesClaimIntent::schema() {
    using S = WesClaimIntent;
    // Here instruction is the one field not declared as required.
    static const rec::Schema<S> s{"WesClaimIntent",
                                  {
                                      rec::required("organization_id", &S::organization_id),
                                      rec::required("device_id", &S::device_id),
                                      rec::required("job_id", &S::job_id),
                                      rec::field("instruction", &S::instruction),
                                      rec::required("hub_row_id", &S::hub_row_id),
                                  }};
    return s;
}

namespace wes {
namespace {

jsonl::Queue<WesClaimIntent> intents(const fs::path& dir) {
    // The specification is built once and shared; only the folder differs between calls. The texts
    // follow the order of the steps: create folder, serialise, write, flush to disk.
    static const jsonl::QueueSpec spec{
        .file_name = kClaimIntentFile,
        .cap = kClaimIntentCap,
        .texts = {"创建 WES 领取记录目录失败", "序列化 WES 领取记录失败", "写 WES 领取记录失败",
                  "落盘 WES 领取记录失败"},
        .over_cap = "WES 领取记录超上限 {} 条，已丢弃最旧 {} 条",
        .replace_bad_utf8 = true,
    };
    return {dir, spec};
}

}  // namespace

Status note_claim_intent_in(const fs::path& dir, const WesClaimIntent& intent) {
    const auto queue = intents(dir);
    std::lock_guard lock(queue.lock());
    auto kept = queue.read();
    // Keeps one intent per job. Noting a again in [a, b] gives [b, a], so a repeated claim counts
    // as the newest when the cap drops the oldest.
    std::erase_if(kept, [&](const WesClaimIntent& i) { return i.job_id == intent.job_id; });
    kept.push_back(intent);
    queue.apply_cap(kept);
    return queue.write(kept);
}

Status drop_claim_intent_in(const fs::path& dir, std::string_view job_id) {
    const auto queue = intents(dir);
    std::lock_guard lock(queue.lock());
    auto kept = queue.read();
    // A job without an intent is a success, so dropping twice does no harm.
    if (std::erase_if(kept, [&](const WesClaimIntent& i) { return i.job_id == job_id; }) == 0)
        return {};
    return queue.write(kept);
}

// Reads without taking the lock, so the result is a snapshot that another thread may already have
// changed.
std::vector<WesClaimIntent> claim_intents_in(const fs::path& dir) { return intents(dir).read(); }

Status note_claim_intent(const WesClaimIntent& intent) {
    return note_claim_intent_in(config_dir(), intent);
}
Status drop_claim_intent(std::string_view job_id) {
    return drop_claim_intent_in(config_dir(), job_id);
}
std::vector<WesClaimIntent> claim_intents() { return claim_intents_in(config_dir()); }

}  // namespace wes
}  // namespace plenwarth

#include "dimensioning/dim_commands/flush.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "dimensioning/desk_commands.hpp"
#include "dimensioning/dim_commands/calibration_writeback.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/evidence.hpp"
#include "dimensioning/sync_state.hpp"

namespace plenwarth::dim_commands {
namespace fs = std::filesystem;
using namespace dimensioning;
using nlohmann::json;

namespace {

std::mutex& flush_gate() {
    static std::mutex gate;
    return gate;
}

// The Base64 text as bytes (trimmed, standard, padded), or nothing.
std::optional<std::string> decode_item(const std::string& b64) {
    auto bytes = base64_decode(trim(b64));
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

json FlushOutcome::to_json() const {
    json out = json::object();
    out["sent"] = sent;
    out["dead_letter"] = dead_letter;
    out["remaining"] = remaining;
    out["first_error"] = first_error ? json(*first_error) : json(nullptr);
    return out;
}

EvidenceFlushOutcome flush_evidence_queue(const HubConfig& config, const fs::path& evidence_queue,
                                          const FlushOptions& options, EvidencePass* pass) {
    EvidencePass own(options.upload);
    if (!pass) pass = &own;
    const std::int64_t now = unix_seconds(options.clock->now());
    EvidenceFlushOutcome out;
    // One entry in memory at a time, read as the file stood when the pass
    // began (entries appended meanwhile wait for the next pass). An entry
    // that leaves the queue has its line blanked; one that changed goes to
    // the end anew; an entry that did not change is not written at all.
    std::uint64_t taken = 0;  // bytes of the lines blanked by this pass
    auto take = [&](const QueuedLineAt& at) {
        if (auto t = evidence_queue_take_line(evidence_queue, at); !t)
            spdlog::error("证据队列写回失败：{}", t.error());
        else
            taken += at.length + 1;
    };
    StreamedSpan span;
    auto streamed = evidence_queue_stream(
        evidence_queue,
        [&](QueuedEvidence&& queued) {
            if (queued.entry.expires_at_unix > 0 && now >= queued.entry.expires_at_unix) {
                ++out.expired;
                evidence_deadletter_append(evidence_queue, queued.entry,
                                           "evidence_upload_url_expired");
                take(queued.at);
                return true;
            }
            // Pictures the cloud gave no slot (a file written before they
            // went to the dead letters at once) would otherwise wait for ever.
            const std::size_t items = queued.entry.items.size();
            auto addressed = drop_unaddressed_evidence(evidence_queue, std::move(queued.entry));
            const bool changed = !addressed || addressed->items.size() != items;
            if (changed) ++out.unaddressed;
            if (!addressed) {
                take(queued.at);
                return true;
            }
            auto& entry = *addressed;
            bool progress = false;
            for (auto& item : entry.items) {
                if (item.uploaded || item.upload_url.empty()) continue;
                auto bytes = decode_item(item.jpeg_b64);
                if (!bytes) continue;
                const auto put = pass->put(item.upload_url, *bytes);
                if (put.uploaded) {
                    item.uploaded = true;
                    progress = true;
                } else if (put.news) {
                    // Once per outage of that storage, not per picture.
                    spdlog::warn("证据补传失败（{}，client_ref={}，下轮再传）：{}", item.kind,
                                 entry.client_ref, *put.news);
                }
            }
            const bool done = std::all_of(entry.items.begin(), entry.items.end(),
                                          [](const EvidenceQueueItem& i) { return i.uploaded; });
            if (done) {
                auto confirmed = confirm_evidence(config, entry.client_ref, options.upload);
                if (confirmed) {
                    ++out.settled;
                    take(queued.at);
                    return true;
                }
                spdlog::warn("证据补传确认失败（client_ref={}，下轮再传）：{}", entry.client_ref,
                             confirmed.error().message);
            } else if (progress) {
                spdlog::info("证据补传部分完成（client_ref={}），未完类留下轮", entry.client_ref);
            }
            if (changed || progress) {
                if (auto replaced = evidence_queue_replace_line(evidence_queue, queued.at, entry);
                    !replaced)
                    spdlog::error("证据队列写回失败：{}", replaced.error());
            }
            return true;
        },
        &span);
    if (!streamed) spdlog::error("证据队列读取失败：{}", streamed.error());
    // Blank lines go once they make up half of the file, so the copy's cost
    // is spread over the lines that made them.
    const std::uint64_t blank = span.blank + taken;
    if (blank > 0 && blank * 2 >= span.end) {
        if (auto compacted = evidence_queue_compact(evidence_queue); !compacted)
            spdlog::error("证据队列写回失败：{}", compacted.error());
    }
    out.remaining = evidence_queue_count(evidence_queue);
    return out;
}

FlushOutcome flush_queue(const HubConfig& config, const fs::path& queue,
                         const FlushOptions& options) {
    const fs::path evidence_queue = sibling_path(queue, "dimensioning-evidence-queue.jsonl");
    FlushOutcome out;
    std::optional<std::string> last_success;
    // One pass of picture uploads for the deliveries and the evidence queue.
    EvidencePass pictures(options.upload);

    // One entry in memory at a time (two after a refusal); each delivered
    // line is blanked in place as soon as the cloud has it, and the pass
    // compacts the queue once its blank lines are worth it. No step holds
    // the queue's lock longer than a line or two. After a retryable failure
    // the next record is tried once: when the cloud answers it, the failure
    // was the refused record's own, which moves behind the others (one more
    // attempt); when it fails too, the cloud is out: the pass ends, nothing
    // moves and nothing is written, so an outage keeps the queue's order.
    std::uint64_t blanked = 0;  // bytes of the lines this pass blanked
    std::optional<QueuedEntry> refused;
    QueueStreamSeen seen;
    auto streamed = queue_stream(
        queue,
        [&](QueuedEntry&& queued) {
            const QueueEntry& entry = queued.entry;
            nlohmann::ordered_json payload = entry.payload;
            if (payload.is_object()) payload["delayed"] = true;
            auto answer = upload_measurement(config, payload, options.upload);
            if (!answer && !answer.error().permanent) {
                if (!out.first_error) out.first_error = answer.error().message;
                if (refused) return false;
                refused = std::move(queued);
                return true;
            }
            if (refused) {
                if (auto bumped = queue_bump_line(queue, *refused); !bumped)
                    spdlog::error("量方队列 attempts 写回失败：{}", bumped.error());
                else
                    blanked += refused->at.length + 1;
                refused.reset();
            }
            if (!answer) {
                ++out.dead_letter;
                deadletter_append(queue, entry, answer.error().message);
                if (auto removed = queue_take_line(queue, queued); !removed)
                    spdlog::error("量方死信隔离后队列写回失败：{}", removed.error());
                else
                    blanked += queued.at.length + 1;
                return true;
            }
            ++out.sent;
            const UtcTime accepted = options.clock->now();
            last_success = format_rfc3339_offset(accepted);
            if (entry.evidence) {
                const EvidenceJpegs jpegs = EvidenceJpegs::from_b64(*entry.evidence);
                if (!jpegs.kinds().empty()) {
                    const auto slots = parse_evidence_slots(*answer);
                    const auto delivery = deliver_evidence(config, entry.client_ref, jpegs, slots,
                                                           options.upload, &pictures);
                    if (!delivery.failed.empty()) {
                        if (auto appended = queue_undelivered_evidence(
                                evidence_queue, entry.client_ref, jpegs.subset(delivery.failed),
                                slots, format_rfc3339_offset(accepted), unix_seconds(accepted));
                            !appended)
                            spdlog::error("证据入队失败（图暂随死信留痕）：{}", appended.error());
                    }
                }
            }
            if (auto removed = queue_take_line(queue, queued); !removed)
                spdlog::error("量方补传后队列写回失败：{}", removed.error());
            else
                blanked += queued.at.length + 1;
            return true;
        },
        seen);
    if (!streamed) spdlog::error("量方队列读取失败：{}", streamed.error());
    if (auto compacted = queue_compact_if_sparse(queue, seen.blank_bytes + blanked); !compacted)
        spdlog::error("量方补传后队列写回失败：{}", compacted.error());

    const auto evidence = flush_evidence_queue(config, evidence_queue, options, &pictures);
    if (evidence.settled != 0 || evidence.expired != 0)
        spdlog::info("证据补传：销账 {} 条、过期转死信 {} 条、剩余 {} 条", evidence.settled,
                     evidence.expired, evidence.remaining);
    if (last_success) {
        const fs::path sync = sibling_path(queue, "dimensioning-sync-state.json");
        if (auto marked = record_upload_success_at(sync, *last_success, true); !marked)
            spdlog::error("量方同步状态打点失败：{}", marked.error());
    }
    out.remaining = queue_count(queue);
    return out;
}

namespace {

FlushOutcome pass_body(const HubConfig& config, const fs::path& queue,
                       const FlushOptions& options) {
    FlushOutcome out = flush_queue(config, queue, options);
    if (auto done = flush_calibration_writeback(
            config, sibling_path(queue, "dimensioning-sync-state.json"), options.upload);
        !done)
        spdlog::warn("标定事实回存失败（将下轮重试）：{}", done.error());
    return out;
}

}  // namespace

FlushOutcome flush_pass(const HubConfig& config, const fs::path& queue,
                        const FlushOptions& options) {
    std::lock_guard gate(flush_gate());
    return pass_body(config, queue, options);
}

std::unique_lock<std::mutex> hold_flush_gate() { return std::unique_lock(flush_gate()); }

std::optional<FlushOutcome> flush_pass_unless_running(const HubConfig& config,
                                                      const fs::path& queue,
                                                      const FlushOptions& options) {
    std::unique_lock gate(flush_gate(), std::try_to_lock);
    if (!gate.owns_lock()) return std::nullopt;
    return pass_body(config, queue, options);
}

}  // namespace plenwarth::dim_commands

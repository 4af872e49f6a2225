#pragma once
// Receipts of remote upgrade commands: short reports to the machine API of the
// stage a command has reached. A receipt is never sent directly: it is
// appended to upgrade-receipt-queue.json in the data directory and the queue
// is flushed to the cloud targets; what is not delivered waits for the next
// flush, across restarts.
//
// Every change of the queue is a read-change-write of the whole file under
// receipt_queue_lock(). A flush holds the lock only while it reads and while
// it removes what was delivered, never across a request, so a receipt queued
// meanwhile stays in the file.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_nullable.hpp"
#include "base/result.hpp"
#include "upgrade/machine_channel.hpp"
#include "upgrade/upgrade_handle.hpp"

namespace plenwarth::upgrade {

inline constexpr std::string_view kReceiptQueueFileName = "upgrade-receipt-queue.json";
// Receipts the queue keeps; the oldest go first.
inline constexpr std::size_t kReceiptQueueCapacity = 200;

// One queued receipt. Keys written in this order.
struct QueuedReceipt {
    std::string command_id;
    std::string stage;                      // "acked", "installing", "succeeded", ...
    nlohmann::json detail;                  // what qualifies the stage (object keys sorted)
    std::optional<std::string> hub_row_id;  // the target that must receive it; none: any
    std::string queued_at;                  // UTC, RFC 3339 with "+00:00"

    bool operator==(const QueuedReceipt&) const = default;
    static const rec::Schema<QueuedReceipt>& schema();
};

// The one lock of every queue change in the process.
std::mutex& receipt_queue_lock();

// `data_dir`/upgrade-receipt-queue.json.
std::filesystem::path receipt_queue_path(const std::filesystem::path& data_dir);

// The queue, oldest first. A missing, unreadable or malformed file (a receipt
// without "command_id", "stage" or "queued_at", a repeated key) is empty.
std::vector<QueuedReceipt> load_receipt_queue(const std::filesystem::path& path);

// Writes the queue pretty-printed through the sibling ".json.new" and a
// rename. Errors: "回执队列目录创建失败: {}", "回执队列序列化失败: {}",
// "回执队列写入失败: {}", "回执队列替换失败: {}".
Status save_receipt_queue(const std::filesystem::path& path,
                          const std::vector<QueuedReceipt>& queue);

// The one routine that adds a receipt. A receipt of the same command id and
// stage already queued keeps its place and the new one is dropped; past the
// capacity the oldest receipts are removed with a warning.
Status enqueue_receipt_to(const std::filesystem::path& path, const std::string& command_id,
                          const std::string& stage, nlohmann::json detail,
                          std::optional<std::string> hub_row_id);

// enqueue_receipt_to() for any target, in the queue of `data_dir`; no flush.
Status enqueue_receipt_file(const std::filesystem::path& data_dir, const std::string& command_id,
                            const std::string& stage, nlohmann::json detail);

// Hands `request` over; when accepted queues "acked" with {"kind",
// "target_version"} for `hub_row_id`. A failed queueing is logged and the
// submission stands. False (nothing queued) when the hand-over refused it.
bool submit_and_enqueue_ack(UpgradeHandle& handle, const std::filesystem::path& queue_path,
                            const UpgradeExecutionRequest& request,
                            std::optional<std::string> hub_row_id);

// Sends the receipts of the queue at `queue_path` due to `target`, oldest
// first, one request at a time, stopping at the first one not accepted (any
// 2xx accepts); the accepted ones leave the queue.
void flush_receipts_for(const std::filesystem::path& queue_path, const UpgradeTarget& target,
                        std::stop_token stop = {});

}  // namespace plenwarth::upgrade

/*
 * Keeps upgrade receipts in a JSON file until the cloud has accepted them. One process-wide mutex
 * guards each load, change and save of that file; a flush copies the queue under it, sends without
 * it, then takes it again to remove what was accepted. Command id and stage together identify a
 * receipt, both for skipping duplicates and for removal. Receipts go out in queue order and a
 * flush stops at the first failure, so a later stage does not overtake an earlier one.
 */
#include "upgrade/receipts.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/json_access.hpp"
#include "base/json_io.hpp"
#include "base/log_field.hpp"
#include "base/time.hpp"

namespace plenwarth::upgrade {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

const rec::Schema<QueuedReceipt>& QueuedReceipt::schema() {
    using Q = QueuedReceipt;
    static const rec::Schema<Q> s{
        "QueuedReceipt",
        {rec::required("command_id", &Q::command_id), rec::required("stage", &Q::stage),
         rec::field("detail", &Q::detail), rec::nullable("hub_row_id", &Q::hub_row_id),
         rec::required("queued_at", &Q::queued_at)},
        /*positional=*/false};
    return s;
}

// One mutex serves all queue paths. It is not recursive: code that already holds it must call
// enqueue_receipt_locked(), as enqueue_receipt_to() would lock it a second time.
std::mutex& receipt_queue_lock() {
    static std::mutex lock;
    return lock;
}

fs::path receipt_queue_path(const fs::path& data_dir) {
    return data_dir / std::string(kReceiptQueueFileName);
}

// A file that cannot be read, is no JSON array or does not decode gives an empty queue, which
// callers cannot tell from one with nothing in it.
std::vector<QueuedReceipt> load_receipt_queue(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return {};
    auto node = rec::parse_json(*text);
    if (!node || !node->is_array()) return {};
    std::vector<QueuedReceipt> queue;
    if (rec::Codec<std::vector<QueuedReceipt>>::read(*node, queue,
                                                     rec::DecodeCtx{.strict_length = true}))
        return {};
    return queue;
}

Status save_receipt_queue(const fs::path& path, const std::vector<QueuedReceipt>& queue) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("回执队列目录创建失败: {}", ec.message()));
    std::string text;
    // dump() throws on a string that is not valid UTF-8; callers get that as an error Status
    // instead of an exception.
    try {
        ordered_json list = ordered_json::array();
        for (const auto& r : queue) list.push_back(rec::to_json(r));
        text = list.dump(2);
    } catch (const std::exception& e) {
        return fail(fmt::format("回执队列序列化失败: {}", e.what()));
    }
    fs::path tmp = path;
    // A path ending in "queue.json" gets "queue.json.new" in the same directory, so the rename
    // into place stays within one file system.
    tmp.replace_extension("json.new");
    auto written = write_file_via(path, tmp, text);
    if (!written) {
        const char* step = written.error().step == WriteStep::Rename ? "回执队列替换失败: {}"
                                                                     : "回执队列写入失败: {}";
        return fail(fmt::format(fmt::runtime(step), written.error().text));
    }
    return {};
}

namespace {

// Queues one receipt; the caller holds receipt_queue_lock().
Status enqueue_receipt_locked(const fs::path& path, const std::string& command_id,
                              const std::string& stage, json detail,
                              std::optional<std::string> hub_row_id) {
    auto queue = load_receipt_queue(path);
    // Queuing the same command and stage again succeeds without touching the file; the first
    // receipt keeps its detail and time. The row id is not compared.
    const bool queued = std::any_of(queue.begin(), queue.end(), [&](const QueuedReceipt& r) {
        return r.command_id == command_id && r.stage == stage;
    });
    if (queued) return {};
    queue.push_back({command_id, stage, std::move(detail), std::move(hub_row_id),
                     format_rfc3339_offset(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now()))});
    // The queue is in order of arrival, so the oldest are at the front. The excess can be more
    // than one if the loaded file was already too long: with a capacity of 3, 5 loaded receipts
    // become 6 and the first 3 go.
    if (queue.size() > kReceiptQueueCapacity) {
        const std::size_t dropped = queue.size() - kReceiptQueueCapacity;
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(dropped));
        spdlog::warn("远程升级回执队列超上限，丢弃最旧 {} 条", dropped);
    }
    return save_receipt_queue(path, queue);
}

}  // namespace

Status enqueue_receipt_to(const fs::path& path, const std::string& command_id,
                          const std::string& stage, json detail,
                          std::optional<std::string> hub_row_id) {
    std::lock_guard lock(receipt_queue_lock());
    return enqueue_receipt_locked(path, command_id, stage, std::move(detail),
                                  std::move(hub_row_id));
}

Status enqueue_receipt_file(const fs::path& data_dir, const std::string& command_id,
                            const std::string& stage, json detail) {
    // Without a row id the receipt is tied to no target, and flush_receipts_for() offers it to
    // whichever one it is called for.
    return enqueue_receipt_to(receipt_queue_path(data_dir), command_id, stage, std::move(detail),
                              std::nullopt);
}

bool submit_and_enqueue_ack(UpgradeHandle& handle, const fs::path& queue_path,
                            const UpgradeExecutionRequest& request,
                            std::optional<std::string> hub_row_id) {
    // The queue stays locked from the hand-over until "acked" is queued: the
    // executor may take the request at once, and its own receipts
    // ("installing", "failed") must queue behind the acknowledgement.
    std::lock_guard lock(receipt_queue_lock());
    // A refused request queues nothing, so no "acked" is sent for work that was not taken on. The
    // call runs under the queue lock and must not itself wait for a receipt to be queued.
    if (!handle.submit_execution(request)) return false;
    json detail = {{"kind", request.kind}, {"target_version", request.target_version}};
    if (auto queued = enqueue_receipt_locked(queue_path, request.command_id, "acked",
                                             std::move(detail), std::move(hub_row_id));
        !queued)
        spdlog::error("远程升级 acked 回执入队失败（执行已提交）: {}", queued.error());
    // Stays true even when "acked" could not be queued: the request has been handed over, and
    // false would tell the caller that it was not.
    return true;
}

namespace {

// Sends one receipt to `target`; the reason when it was not accepted.
std::optional<std::string> send_receipt(const TimedClient& client, const UpgradeTarget& target,
                                        const QueuedReceipt& receipt, std::stop_token stop) {
    // Bad header values are reported like a failed send, so the receipt stays queued.
    auto headers = machine_headers(target.anon_key, target.hub_row_id, target.device_token_hash);
    if (!headers) return headers.error();
    ordered_json body;
    body["command_id"] = receipt.command_id;
    body["detail"] = receipt.detail;
    body["stage"] = receipt.stage;
    HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("{}/api/plenwarths/{}/upgrade-receipt", upgrade_api_base(target),
                          url_encode(target.hub_row_id));
    req.headers = std::move(*headers);
    req.body = json_access::compact_text(body);
    req.stop = std::move(stop);
    auto resp = client.send(std::move(req));
    long status = 0;
    std::string answer;
    if (resp) {
        status = resp->status;
        answer = std::move(resp->body);
    } else if (resp.error().status != 0) {
        status = resp.error().status;  // the head came, the body did not
    } else {
        return fmt::format("upgrade-receipt 请求失败: {}", resp.error().message);
    }
    // The status alone decides. A 200 whose body was lost still counts as accepted, so that
    // receipt is not sent again.
    if (status >= 200 && status <= 299) return std::nullopt;
    return fmt::format("upgrade-receipt 被拒 {}: {}", status, log_field(answer, 200));
}

}  // namespace

void flush_receipts_for(const fs::path& queue_path, const UpgradeTarget& target,
                        std::stop_token stop) {
    std::vector<QueuedReceipt> queue;
    {
        // The lock covers only the copy; holding it during the requests would make every enqueue
        // wait for the network.
        std::lock_guard lock(receipt_queue_lock());
        queue = load_receipt_queue(queue_path);
    }
    if (queue.empty()) return;
    const TimedClient client = http_client();
    // Points into the local copy, which must not change before the removal at the end.
    std::vector<const QueuedReceipt*> accepted;
    for (const auto& r : queue) {
        if (r.hub_row_id && *r.hub_row_id != target.hub_row_id) continue;
        if (auto refused = send_receipt(client, target, r, stop)) {
            spdlog::warn("远程升级回执发送失败（保留待发）: {}", *refused);
            // Later receipts wait for the next flush, even if they could be sent now. Those
            // already accepted in this run are still removed below.
            break;
        }
        spdlog::info("远程升级回执已补发：command={} stage={}", log_field(r.command_id),
                     log_field(r.stage));
        accepted.push_back(&r);
    }
    if (accepted.empty()) return;
    std::lock_guard lock(receipt_queue_lock());
    // The file is read again because receipts may have been queued during the sending; saving the
    // old copy would lose them. If "acked" was sent while "installing" arrived, only "acked" is
    // removed.
    auto now = load_receipt_queue(queue_path);
    std::erase_if(now, [&](const QueuedReceipt& r) {
        return std::any_of(accepted.begin(), accepted.end(), [&](const QueuedReceipt* a) {
            return a->command_id == r.command_id && a->stage == r.stage;
        });
    });
    (void)save_receipt_queue(queue_path, now);  // on failure they are sent again later
}

}  // namespace plenwarth::upgrade

/*
 * Delivers waiting outbox events to the ingest endpoint one at a time and removes those that are
 * settled. wes_flush_outbox takes the key from the client's headers, and wes_flush_outbox_in reads
 * a batch, posts each event and acknowledges the successes together at the end. Success in
 * wes_post_ingest_event means "needs no further sending", which includes a permanent refusal.
 * Events not acknowledged stay on disk for the next flush.
 */
#include "jobs/wes_flush.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/http_client.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bindings/reconcile.hpp"
#include "logging/logging.hpp"

namespace plenwarth::wes {

using nlohmann::ordered_json;

// One flag for the whole process, so the warning about a missing target appears once and not at
// every flush.
std::atomic<bool>& no_ingest_target_logged() {
    static std::atomic<bool> flag{false};
    return flag;
}

ordered_json ingest_body(const StoredWesEvent& e) {
    ordered_json body = ordered_json::object();
    body["device_id"] = e.device_id;
    body["device_seq"] = e.device_seq;
    body["event_code"] = e.event_code;
    // Sent as an explicit null when absent, unlike the stored line, which leaves the key out.
    body["job_id"] = e.job_id ? ordered_json(*e.job_id) : ordered_json(nullptr);
    body["occurred_at"] = e.occurred_at;
    body["organization_id"] = e.organization_id;
    body["payload"] = e.payload;
    return body;
}

// Strips every trailing slash, so a base ending in "//" joins the path just like one ending in
// none.
std::string ingest_url(std::string_view api_base) {
    while (api_base.ends_with('/')) api_base.remove_suffix(1);
    return fmt::format("{}{}", api_base, kIngestPath);
}

namespace {

// The receipt of a 2xx answer: data.results[0], or null.
nlohmann::json receipt_of(std::string_view body) {
    // A body that does not parse becomes null and ends as a missing receipt, which the caller
    // treats as not confirmed.
    const auto parsed = rec::parse_json_value(body).value_or(nullptr);
    if (!parsed.is_object()) return nullptr;
    const auto data = parsed.find("data");
    if (data == parsed.end() || !data->is_object()) return nullptr;
    const auto results = data->find("results");
    if (results == data->end() || !results->is_array() || results->empty()) return nullptr;
    return results->front();
}

// A boolean field of the receipt; absent when missing or of another type.
std::optional<bool> flag_of(const nlohmann::json& receipt, std::string_view key) {
    if (!receipt.is_object()) return std::nullopt;
    const auto it = receipt.find(key);
    if (it == receipt.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

}  // namespace

Status wes_post_ingest_event(const IngestTarget& target, std::string_view client_key,
                             const ordered_json& body, const IngestOptions& opts) {
    HttpRequest req;
    req.method = "POST";
    req.url = ingest_url(target.api_base);
    req.timeout = opts.timeout;
    // Keeps the connect limit from exceeding the limit of the whole request.
    req.connect_timeout = std::min<std::chrono::milliseconds>(req.connect_timeout, opts.timeout);
    req.stop = opts.stop;
    const std::string bearer = fmt::format("Bearer {}", client_key);
    // Both header values are checked before anything is sent; a bad one fails the delivery, so the
    // event stays queued.
    if (!header_value_ok(bearer)) return fail("通道凭证头非法");
    req.headers.emplace_back("Authorization", bearer);
    req.headers.emplace_back("Content-Type", "application/json");
    if (!header_value_ok(target.hub_row_id)) return fail("Hub 身份头非法");
    req.headers.emplace_back("x-hub-id", target.hub_row_id);
    req.body = body.dump();

    // A fresh client per delivery: each request keeps its own overall limit.
    const HttpClient http;
    auto resp = http.send(req);
    if (!resp) {
        // A failure after the head arrived is one of reading the body.
        if (resp.error().status != 0)
            return fail(fmt::format("摄入单点响应读取失败: {}", resp.error().message));
        return fail(fmt::format("摄入单点请求失败: {}", resp.error().message));
    }
    const std::string text = lossy_utf8(resp->body);
    if (!resp->ok())
        return fail(fmt::format("摄入单点被拒 {}: {}", status_text(resp->status),
                                utf8::first_chars(text, 300)));

    // A 2xx status alone does not count as delivered; the receipt has to say so.
    const auto receipt = receipt_of(text);
    if (flag_of(receipt, "ok") == true) return {};
    // An absent flag equals neither true nor false. {"ok":false,"permanent":true} ends here as
    // settled, while {"ok":false} or an empty receipt falls through to the failure and is sent
    // again. Reaching this branch also proves the receipt is an object, which the find below
    // relies on.
    if (flag_of(receipt, "ok") == false && flag_of(receipt, "permanent") == true) {
        const auto message = receipt.find("message");
        const std::string why = message != receipt.end() && message->is_string()
                                    ? message->get<std::string>()
                                    : std::string();
        spdlog::warn("WES 事件被摄入单点永久拒绝（按已处理清行）: {}", why);
        return {};
    }
    return fail(fmt::format("摄入单点回执未确认已达: {}", utf8::first_chars(text, 200)));
}

void wes_flush_outbox_in(const std::filesystem::path& dir, std::string_view client_key,
                         const std::optional<IngestTarget>& target, const IngestOptions& opts) {
    const auto events = pending_events_in(dir, kFlushBatch);
    if (events.empty()) return;
    // Tested after the empty check, so the single warning is not used up while nothing is waiting.
    if (!target) {
        if (!no_ingest_target_logged().exchange(true))
            spdlog::warn(
                "WES outbox 待发 {} 条：摄入单点未配置（cloud.api_base "
                "未下发/未校验通过），保留待发、不直写旁路",
                events.size());
        return;
    }
    std::vector<WesAck> acks;
    for (const auto& e : events) {
        auto sent = wes_post_ingest_event(*target, client_key, ingest_body(e), opts);
        if (!sent) {
            spdlog::warn("WES 事件补传失败（保留 outbox 下轮再传）: {}", sent.error());
            // Stops at the first failure so that later events do not overtake it. If the third of
            // five fails, the first two are acknowledged and the other three stay in order.
            break;
        }
        acks.emplace_back(e.device_id, e.device_seq);
    }
    if (acks.empty()) return;
    // If this fails, events already delivered remain in the file and are sent again with the same
    // device id and number.
    if (auto done = ack_events_in(dir, acks); !done)
        spdlog::warn("WES outbox ack 清行失败: {}", done.error());
}

void wes_flush_outbox(const cloud::SbClient& client, const std::optional<IngestTarget>& target,
                      const IngestOptions& opts) {
    std::string key;
    // The name must match exactly. Without such a header the key stays empty.
    for (const auto& [name, value] : client.headers())
        if (name == "apikey") key = value;
    wes_flush_outbox_in(log_dir(), key, target, opts);
}

}  // namespace plenwarth::wes

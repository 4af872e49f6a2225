#pragma once
// Delivery of the warehouse-execution outbox to the machine API's ingest
// endpoint: the oldest events (at most 100 per flush), one POST each, in
// outbox order; the first failure stops the flush, and the events taken (or
// refused for good) are acknowledged to the outbox in one call afterwards.
// Delivery is at least once: an event whose acknowledgement is lost is sent
// again by a later flush.
//
// Blocking: each request waits up to its time-out (20 s); run it on the
// channel's worker thread. Nothing is reported to the caller; everything met
// is logged.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cloud/sb_client.hpp"
#include "jobs/wes_channel.hpp"

namespace plenwarth::wes {

inline constexpr std::size_t kFlushBatch = 100;
inline constexpr std::chrono::seconds kIngestTimeout{20};
inline constexpr std::string_view kIngestPath = "/api/wms/wes/hub-device-events";

// Where events go: the validated machine-API base and the hub row id.
struct IngestTarget {
    std::string api_base;
    std::string hub_row_id;

    bool operator==(const IngestTarget&) const = default;
};

// Settings of the deliveries (tests shorten the time-out).
struct IngestOptions {
    std::chrono::milliseconds timeout = kIngestTimeout;  // per request, overall
    std::stop_token stop;                                // aborts a request under way
};

// Set once the missing-target warning has been due (logged or filtered out).
std::atomic<bool>& no_ingest_target_logged();

// The ingest body of an event: seven keys in ascending order, `job_id` null
// when the event has none.
nlohmann::ordered_json ingest_body(const StoredWesEvent& event);

// "<base without trailing slashes>/api/wms/wes/hub-device-events".
std::string ingest_url(std::string_view api_base);

// One delivery. Errors: "HTTP 客户端构建失败: …", "通道凭证头非法", "Hub 身份头非法",
// "摄入单点请求失败: …", "摄入单点响应读取失败: …", "摄入单点被拒 <status>: <first 300
// characters>", "摄入单点回执未确认已达: <first 200 characters>". A permanent
// refusal in the receipt is logged and counts as delivered.
Status wes_post_ingest_event(const IngestTarget& target, std::string_view client_key,
                             const nlohmann::ordered_json& body, const IngestOptions& opts = {});

// One flush of the outbox in the log directory with the client's key.
void wes_flush_outbox(const cloud::SbClient& client, const std::optional<IngestTarget>& target,
                      const IngestOptions& opts = {});

// The same on the outbox in `dir` with the bearer `client_key`.
void wes_flush_outbox_in(const std::filesystem::path& dir, std::string_view client_key,
                         const std::optional<IngestTarget>& target, const IngestOptions& opts = {});

}  // namespace plenwarth::wes

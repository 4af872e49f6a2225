#pragma once
// The station's client of the maker's machine API: JSON requests to paths
// under one base address, with the cloud section's client key as bearer token,
// the hub row id as "x-hub-id" and, on the calls that ask for it, a device
// proof as "x-hub-device-proof". The proof is an opaque text of the caller's.
// Every reply must be a 2xx JSON receipt whose "ok" is the boolean true.
//
// Failure texts of the requests (full-width colons):
//   "机器通道请求失败：{}"     not sent or no answer: a token, hub row id or proof
//                              that a header may not hold (sent nothing), no
//                              connection, TLS, time-out before the head, stop;
//   "机器通道响应读取失败：{}" the body failed after the head;
//   "机器通道被拒 {}：{}"       status outside 2xx ("403 Forbidden"), first 200
//                              characters of the body;
//   "机器通道响应解析失败：{}" the body is not JSON (an empty body included);
//   "机器通道回执异常：{}"     JSON that is not an object with "ok": true; first
//                              200 characters of the body.
// Nothing retries or logs, except from_cloud's choice of base.
//
// Presigned storage addresses (get_presigned_bytes, put_bytes) get no station
// header at all, never follow a redirect, and must be https, or http to a
// loopback host (is_loopback_host), without user information; another address
// fails as if no answer came.
//
// Blocking: each call waits at most the client's time-out (30 s unless made
// with another) or until `stop` is requested; from a coroutine call through
// run_blocking. A client is an immutable value: copies share one connection
// pool and may be used from any number of threads at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"
#include "base/result.hpp"
#include "cloud/machine_records.hpp"
#include "config/cloud_section.hpp"

namespace plenwarth::cloud {

// Per-request time-out of a MachineApi (the whole exchange).
inline constexpr std::chrono::milliseconds kMachineApiTimeout{std::chrono::seconds{30}};
// Cap of a presigned download's body (one keyframe picture).
inline constexpr std::size_t kPresignedMaxBody = 16u << 20;

// Endpoint paths.
inline constexpr std::string_view kLiveStatusPath = "/api/wms/dezi-zidado/sessions/live/status";
inline constexpr std::string_view kLiveSignalPath = "/api/wms/dezi-zidado/sessions/live/signal";
inline constexpr std::string_view kSessionStatusPath = "/api/wms/dezi-zidado/sessions/status";
inline constexpr std::string_view kSessionClaimPath = "/api/wms/dezi-zidado/sessions/claim";
inline constexpr std::string_view kVisionLiveListPath = "/api/wms/vision/live-sessions/hub/list";
inline constexpr std::string_view kVisionLiveStatusPath =
    "/api/wms/vision/live-sessions/hub/status";
inline constexpr std::string_view kSignKeyframeDownloadsPath =
    "/api/wms/dezi-zidado/keyframes/sign-download";
inline constexpr std::string_view kSegmentsReconcilePath =
    "/api/wms/dezi-zidado/segments/reconcile";
inline constexpr std::string_view kKeyframesSignPath = "/api/wms/dezi-zidado/keyframes/sign";
inline constexpr std::string_view kKeyframesCompletePath =
    "/api/wms/dezi-zidado/keyframes/complete";

// The failure of a presigned download: its message and the reply's status
// (absent when no reply came).
struct PresignedGetFailure {
    std::string message;
    std::optional<long> status;
    bool operator==(const PresignedGetFailure&) const = default;
};

class MachineApi {
public:
    // The client for the cloud section, or none when `hub_row_id` is absent or
    // blank, or `supabase_anon_key` is empty. Base: the section's `api_base`
    // when validate_diag_api_base normalises it and it passes
    // diag_api_base_brand_ok for `brand`; otherwise the default machine-API
    // base, with one line saying why ("dezizidado: 云端未下发 api_base，…" at info,
    // "dezizidado: 存量 api_base 未过校验（host {}），…" or "… 品牌与本 Hub 不一致 …"
    // at warning), written only when the choice differs from the previous
    // call's in this process. No client when even the default fails the check.
    static std::optional<MachineApi> from_cloud(
        const CloudSection& cloud, const std::optional<std::string>& brand,
        std::chrono::milliseconds timeout = kMachineApiTimeout);

    // A copy (same connection pool) whose device proof is `proof` (kept
    // untrimmed) when that is present and not blank, else none.
    MachineApi with_device_proof(std::optional<std::string> proof) const;

    const std::string& base() const { return base_; }
    // The bearer token (the client key). Never log it.
    const std::string& token() const { return token_; }
    // The hub row id as stored (not trimmed).
    const std::string& hub_id() const { return hub_id_; }
    const std::optional<std::string>& device_proof() const { return device_proof_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    // ---- transport primitives: the whole receipt, or a text above ----------
    // POST `base``path` with Authorization, Content-Type, x-hub-id and, when
    // `with_proof` is set and a proof is held, x-hub-device-proof; the body's
    // keys sorted.
    Result<nlohmann::json> post_json_inner(std::string_view path, const nlohmann::json& body,
                                           bool with_proof, std::stop_token stop = {}) const;
    // Never sends the proof.
    Result<nlohmann::json> post_json(std::string_view path, const nlohmann::json& body,
                                     std::stop_token stop = {}) const;
    // Sends the proof when one is held.
    Result<nlohmann::json> post_json_device_proved(std::string_view path,
                                                   const nlohmann::json& body,
                                                   std::stop_token stop = {}) const;
    // GET with Authorization and x-hub-id only.
    Result<nlohmann::json> get_json(std::string_view path, std::stop_token stop = {}) const;

    // ---- endpoints ---------------------------------------------------------------
    // {"sessionId", "status", "error"?, "bytesSent"?, "icePath"?} (given ones only).
    Result<nlohmann::json> live_status(std::string_view session_id, std::string_view status,
                                       const std::optional<std::string>& error,
                                       std::optional<std::uint64_t> bytes_sent,
                                       const std::optional<std::string>& ice_path,
                                       std::stop_token stop = {}) const;
    // The viewer's signals after `after`: GET kLiveSignalPath with the query
    // "sessionId" and "after" (values percent-encoded), Authorization and
    // x-hub-id only; the whole receipt.
    Result<nlohmann::json> live_signal(std::string_view session_id, std::uint64_t after,
                                       std::stop_token stop = {}) const;
    // The station's SDP answer: {"kind": "answer", "payload": {"sdp"},
    // "sessionId"} to kLiveSignalPath, without the proof.
    Result<nlohmann::json> live_answer(std::string_view session_id, std::string_view sdp,
                                       std::stop_token stop = {}) const;
    // A remote session's status report: {"error"?, "sessionId", "status",
    // "totalBytes"?, "transferredBytes"?} (given ones only; empty texts and 0
    // still sent).
    Result<nlohmann::json> session_status(std::string_view session_id, std::string_view status,
                                          const std::optional<std::string>& error,
                                          std::optional<std::uint64_t> total_bytes,
                                          std::optional<std::uint64_t> transferred_bytes,
                                          std::stop_token stop = {}) const;
    // {"ids": [...]} with the proof; the receipt's "sessions" elements, or an
    // empty list when "sessions" is not an array.
    Result<std::vector<nlohmann::json>> vision_live_list(const std::vector<std::string>& ids,
                                                         std::stop_token stop = {}) const;
    // {"session_id", "outcome", "fail_code" (text or null), "end_reason" (text
    // or null), "fail_detail"? (only when given)} with the proof.
    Result<nlohmann::json> vision_live_status(std::string_view session_id, std::string_view outcome,
                                              const std::optional<std::string>& fail_code,
                                              const std::optional<std::string>& end_reason,
                                              const std::optional<nlohmann::json>& fail_detail,
                                              std::stop_token stop = {}) const;
    // {"windowId"}; the receipt's "items" read as KeyframeDownloadItem list.
    // A missing or bad "items": "快照图下载签发响应解析失败：{reader's text}".
    Result<std::vector<KeyframeDownloadItem>> sign_keyframe_downloads(
        std::string_view window_id, std::stop_token stop = {}) const;

    // ---- presigned storage addresses ------------------------------------------
    // GET with no header. Failures: "快照图拉取请求失败（网络异常）" (no reply, or
    // a refused address; no status), "快照图拉取被拒（HTTP {status}）" (with the
    // status), "快照图拉取响应读取失败" (with the status). Body capped at
    // kPresignedMaxBody.
    std::expected<std::string, PresignedGetFailure> get_presigned_bytes(
        std::string_view url, std::stop_token stop = {}) const;
    // PUT `bytes` with only "Content-Type: `content_type`". Failures:
    // "快照直传失败：{}" (no reply, a refused address or content type),
    // "快照直传被拒 {status}：{first 200 characters of the body}".
    Status put_bytes(std::string_view url, std::string_view bytes, std::string_view content_type,
                     std::stop_token stop = {}) const;

private:
    MachineApi() = default;
    std::string base_;
    std::string token_;
    std::string hub_id_;
    std::optional<std::string> device_proof_;
    HttpClient http_ = HttpClient::process_wide();
    std::chrono::milliseconds timeout_ = kMachineApiTimeout;
};

// The lower-case host of an address for a log line: the part after the first
// "://" (up to a second one), cut at "/", "?" or "#", after the last "@", cut
// at ":", trimmed; "(无法解析)" when nothing is left.
std::string api_base_host_for_log(std::string_view address);

// The check of a presigned storage address: https to any host, or http to a
// loopback host (is_loopback_host) with at most a port of digits; never an
// authority with user information ("@").
bool presigned_url_allowed(std::string_view url);

// A machine API reply judged as a receipt (the text table above, without the
// request failure's): what the transport gave back, from the head on.
Result<nlohmann::json> machine_receipt(const std::expected<HttpResponse, HttpError>& reply);

// The identity headers of a machine-API request: "authorization" ("Bearer " +
// credential; left out when the credential is empty), "x-hub-id" (the hub row
// id) and, when given, "x-hub-device-proof". A value a header may not hold
// (a control character other than tab, or DEL) gives "通道凭证头非法",
// "Hub 行 id 头非法" or "设备自证头非法", checked in that order.
Result<HttpHeaders> machine_identity_headers(std::string_view credential,
                                             std::string_view hub_row_id,
                                             std::optional<std::string_view> device_proof);

}  // namespace plenwarth::cloud

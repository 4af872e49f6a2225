#pragma once
// The diagnostic event service, cloud side: the upload context with the
// back end's reporting latch, the upload round (queued events and finished
// days' counters to the machine API), the bundle-request poll and the
// diagnostic bundles the operator sends.
//
// These functions take narrow values (a context, a directory, a client); the
// station's adapters in cloudsync/diag_task.hpp read them out of the shared
// state. Blocking: the HTTP calls and the file work block the calling thread.
// Thread safety: every function may be called from any thread; the latch,
// the warned flag and the shared client are process-wide behind their own
// lock or atomic, never held across a request.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/http_client.hpp"
#include "base/result.hpp"
#include "bindings/bindings.hpp"
#include "cloud/cloud_cfg.hpp"
#include "config/config.hpp"
#include "diag/diag_report.hpp"
#include "diag/log_pull.hpp"

namespace plenwarth::diag_report {

// Addressing of one diagnostic call to the machine API.
struct FlushCtx {
    std::string api_base;  // request paths are appended directly
    std::string token;     // bearer token: the data service's anon key, unchanged
    std::string org_id;
    std::string hub_id;  // the station's local hub id
    std::string brand;   // kDefaultBrand when the configuration names none
    std::optional<std::string> hub_row_id;
    bool operator==(const FlushCtx&) const = default;
};

inline constexpr std::string_view kEventsPath = "/api/devices/diag-events";
inline constexpr std::string_view kBundlePollQuery = "?pending=bundle_requests";
inline constexpr std::size_t kUploadBatch = 100;
// The back end's pause lasts this long before the switch is asked again.
inline constexpr std::chrono::seconds kLatchSpan{1800};
inline constexpr std::chrono::seconds kDiagRequestTimeout{10};
inline constexpr std::size_t kRejectExcerptChars = 200;

// ---- reporting latch (process-wide) -------------------------------------------
// Reporting is off while the latch is set and fewer than 1800 whole seconds of
// `clock`'s monotonic time have passed since it was set.
bool reporting_disabled(const Clock& clock = *system_clock());
std::optional<MonoTime> latch_since();
// Sets the latch to now and tells the health book.
void set_reporting_disabled(const Clock& clock = *system_clock());
// Empties the latch and tells the health book.
void clear_reporting_disabled();
// Empties the latch and re-arms the unresolved warning (tests only).
void reset_context_for_tests();

// Writes the unresolved-identity warning unless it was written since the
// last successful resolution.
void warn_diag_identity_unresolved_once();
// Re-arms that warning (after a successful resolution).
void note_diag_identity_resolved();

// The packing-video cloud identity as cloud::resolve_pv_cloud_snap gives it:
// the snapshot and whether it came from the roster.
using PvSnap = std::optional<std::pair<cloud::CloudCfg, bool>>;

// The identity step on copies: the roster path (when `snap` came from the
// roster) through pick_diag_api_base with the matching active binding, else
// the legacy slot of `cfg`. None when neither gives a context. Pure.
std::optional<FlushCtx> identity_from(const HubConfig& cfg, const PvSnap& snap,
                                      const std::vector<BindingEntry>& roster);

// "Authorization: Bearer <token>", "Content-Type: application/json" and
// "x-hub-id" (the hub row id when present and not empty, else the hub id;
// left out when it cannot be a header value). A token that cannot be a
// header value gives "通道凭证头非法": nothing is sent then.
Result<HttpHeaders> diag_headers(const FlushCtx& ctx);

// The shared client of every diagnostic call (10 s per request).
const HttpClient& diag_http();

// ---- upload round -----------------------------------------------------------------
// The upload body; keys sorted at every level.
nlohmann::json build_upload_body(std::string_view org_id,
                                 const std::optional<std::string>& hub_row_id,
                                 std::string_view hub_local_id, std::string_view hub_version,
                                 std::string_view brand, std::string_view platform,
                                 const std::vector<StoredDiagEvent>& events,
                                 const std::vector<DiagDailyCounts>& rollups);

// One upload: "empty", "disabled" or "flushed N events, M rollups", or the
// error text of the round. Reads and rewrites the queue and state in `dir`.
Result<std::string> flush_with_ctx(const FlushCtx& ctx, const std::filesystem::path& dir,
                                   const Clock& clock = *system_clock());

// What the round's end reports; applied by the station's adapter.
struct FlushReport {
    std::uint64_t depth = 0;  // queue depth after the round
    // A "DIAG_CHANNEL_RECOVERED" warning to queue (after three or more failures).
    std::optional<DiagEventInput> recovered;
};
// Reports the outcome of a round to the log and the health book; `streak` is
// the failure streak read before the round.
FlushReport report_flush(const Result<std::string>& outcome, std::uint64_t streak,
                         const std::filesystem::path& dir, const Clock& clock = *system_clock());

// The requests of a poll reply, in reply order.
std::vector<BundleRequest> parse_bundle_requests(const nlohmann::json& reply);

// The poll request: the new pending list, or nothing when it stays as it is
// (transport failure logged; a bad status or a non-JSON body silently).
std::optional<std::vector<BundleRequest>> fetch_bundle_requests(const FlushCtx& ctx);

// ---- bundles --------------------------------------------------------------------------
inline constexpr std::size_t kBundleLines = 2000;
inline constexpr std::size_t kBundleCap = 921600;

// The diagnostic segment of the log files in `dir`: a header naming `hours`,
// then the newest 2000 lines holding "diag" (any case), "ERROR" or "WARN".
std::string extract_diag_segment_in(const std::filesystem::path& dir, std::uint32_t hours);
// The same for the log directory.
std::string extract_diag_segment(std::uint32_t hours);
// Every line sanitised; above 921600 bytes cut on a character boundary with
// "\n[truncated]" appended.
std::string sanitize_and_truncate(std::string text);

// Sends {"bundle_upload": {"content_text", "request_id"}}: success, or
// "诊断包上传失败: …" / "诊断包上传被拒 <status>".
Status upload_bundle(const FlushCtx& ctx, std::string_view request_id, std::string content_text);
// Sends {"bundle_decline": {"request_id"}}; the outcome is not examined.
void decline_bundle(const FlushCtx& ctx, std::string_view request_id);

// "self-" and 32 lower-case hexadecimal digits of a new random UUID.
std::string self_request_id();

inline constexpr std::string_view kNoCloudForBundle =
    "这台电脑还没连上云端，诊断发不出去。先确认 Plenwarth 已配对联网再试。";

}  // namespace plenwarth::diag_report

/*
 * Turns the records kept in the camera handle into what readers outside need: a fork URL, JSON
 * status rows, an operator message for an unconfirmed release, a log chain context and the preview
 * reply. It also holds the schemas by which claimed remote sessions are read. The functions work
 * on their arguments alone and take no lock, so the request book must be guarded by its caller.
 * The schemas are the only lasting state, each built on first use and then shared.
 */
#include "packvideo/dezizidado/records.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "logging/logging.hpp"

namespace plenwarth {

// The order of the checks is the priority: suppression beats everything, and a live request beats
// the armed fork, so a key that is both requested and armed yields the request's own URL. The key
// is copied into a string because these containers have no lookup by view.
std::optional<std::string> LiveRequestBook::effective_fork_url(std::string_view key) const {
    if (suppressed) return std::nullopt;
    const std::string k(key);
    if (auto it = requests.find(k); it != requests.end()) return it->second.target_url;
    if (armed.contains(k))
        return fmt::format("rtsp://127.0.0.1:{}/{}", kArmedForkPort, fmt::format("cam/{}", key));
    return std::nullopt;
}

void LiveRequestBook::bump(const std::string& key) { ++generations[key]; }

nlohmann::ordered_json to_json(const CameraRuntimeStatus& s) {
    // The ordered object keeps insertion order, so the sequence of the assignments below fixes the
    // key order readers see.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    auto opt = [&](const char* k, const std::optional<std::string>& v) {
        if (v) j[k] = *v;
    };
    j["local_key"] = s.local_key;
    opt("camera_id", s.camera_id);
    j["state"] = s.state;
    opt("reason", s.reason);
    opt("detail", s.detail);
    opt("station_id", s.station_id);
    opt("last_snapshot_at", s.last_snapshot_at);
    opt("snapshot_degraded_reason", s.snapshot_degraded_reason);
    opt("snapshot_reason", s.snapshot_reason);
    return j;
}

nlohmann::ordered_json to_json(const std::vector<CameraRuntimeStatus>& statuses) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& s : statuses) arr.push_back(to_json(s));
    return arr;
}

// Whole seconds are compared strictly: with 60 s segments, 80.9 s truncates to 80 and is still
// fresh, while 81 s is stale. A last_ok later than now gives a negative or zero age and so is
// never stale.
bool preview_stale(std::optional<UtcTime> last_ok, UtcTime now, std::uint32_t segment_seconds) {
    if (!last_ok) return false;
    const std::int64_t elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_ok).count();
    // Widened before adding, since a segment length near the 32-bit maximum would wrap to a small
    // limit.
    return static_cast<std::int64_t>(segment_seconds) + 20 < elapsed;
}

ModuleReport release_failed_report(const ReleaseDebt& debt) {
    static constexpr std::string_view kSentence =
        "云端已关闭这台摄像头，但 Hub 上的采集程序还没确认完全退出（摄像头指示灯可能仍亮）；"
        "Hub 会持续重试释放，若长时间不恢复请重启 Hub 或发送诊断报告";
    const std::string pid = debt.pid ? fmt::format("pid {}", *debt.pid) : std::string("pid 未知");
    return ModuleReport{"error", "camera_release_failed",
                        fmt::format("{}（子因：{}，采集进程 {} 自 {} 起未确认退出）", kSentence,
                                    debt.reason, pid, format_rfc3339_offset(debt.since))};
}

// An empty organization or row id is not copied, so the context keeps what fresh() gave it instead
// of a blank id.
ChainCtx recorder_chain_ctx(const HubConfig& config) {
    ChainCtx ctx = ChainCtx::fresh();
    if (!config.cloud.organization_id.empty()) ctx.org = config.cloud.organization_id;
    if (config.cloud.hub_row_id && !config.cloud.hub_row_id->empty())
        ctx.hub = *config.cloud.hub_row_id;
    return ctx;
}

std::optional<SnapshotPicture> pick_fresher_snapshot(std::optional<SnapshotPicture> first,
                                                     std::optional<SnapshotPicture> second) {
    // With both missing, this returns the empty second, so the comparison below can dereference
    // both.
    if (!first) return second;
    if (!second) return first;
    return second->captured_at > first->captured_at ? second : first;
}

// Both forms carry captured_at and image_base64, so a reader tests for null, not for a missing
// key; detail appears only without a picture. The JPEG is raw bytes, which a JSON string cannot
// hold, hence Base64.
nlohmann::json snapshot_data(const std::optional<SnapshotPicture>& picture) {
    nlohmann::json out = nlohmann::json::object();
    if (!picture) {
        out["captured_at"] = nullptr;
        out["detail"] = "暂无可用画面（录像未启动或刚启动还没生成快照）";
        out["image_base64"] = nullptr;
        return out;
    }
    out["captured_at"] = format_rfc3339_offset(picture->captured_at);
    out["image_base64"] = base64_encode(picture->jpeg);
    return out;
}

}  // namespace plenwarth

namespace plenwarth {

// A function-local static is initialized once even under concurrent first calls, and the returned
// reference stays valid afterwards.
const rec::Schema<B3Watermark>& B3Watermark::schema() {
    static const rec::Schema<B3Watermark> s{"B3Watermark",
                                            {rec::required("text", &B3Watermark::text)}};
    return s;
}

const rec::Schema<RelayInfo>& RelayInfo::schema() {
    static const rec::Schema<RelayInfo> s{
        "RelayInfo",
        {rec::required("url", &RelayInfo::url), rec::required("hub_token", &RelayInfo::hub_token),
         rec::required("expires_at", &RelayInfo::expires_at)}};
    return s;
}

const rec::Schema<ClaimedSession>& ClaimedSession::schema() {
    using S = ClaimedSession;
    // Entries marked required are the plain members and the others the std::optional ones; keep
    // both in step when adding a member, or absence could not be represented.
    static const rec::Schema<S> s{
        "ClaimedSession",
        {rec::required("session_id", &S::session_id), rec::field("mode", &S::mode),
         rec::field("download_kind", &S::download_kind), rec::required("window_id", &S::window_id),
         rec::field("window_opened_at", &S::window_opened_at),
         rec::field("window_closed_at", &S::window_closed_at),
         rec::field("range_start_at", &S::range_start_at),
         rec::field("range_end_at", &S::range_end_at), rec::field("event_id", &S::event_id),
         rec::field("event_type", &S::event_type), rec::field("event_at", &S::event_at),
         rec::field("shipment_no", &S::shipment_no), rec::required("watermark", &S::watermark),
         rec::field("relay", &S::relay), rec::required("expires_at", &S::expires_at)}};
    return s;
}

}  // namespace plenwarth

/*
 * Starts the live sessions claimed from the cloud and brings each camera's picture to the relay.
 * Rows run in groups, with several groups side by side. Each row is checked for its token, source,
 * running drive and gate before the media server is brought up, the session is reported active and
 * the stream is started. The steps fill in one ClaimedLiveRow that later steps read, so their
 * order matters. A row that cannot go on ends at that step, and a start that fails takes back what
 * it had registered.
 */
#include "cloudsync/live_relay/claimed_live.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <thread>

#include "base/debug_quote.hpp"
#include "base/log_field.hpp"
#include "base/text.hpp"
#include "camera/camera_access.hpp"
#include "camera/video_source.hpp"
#include "cloud/machine_api.hpp"
#include "cloudsync/live_relay/live_receipts.hpp"
#include "config/dezizidado_section.hpp"
#include "live/capture_outputs.hpp"
#include "live/live_report.hpp"
#include "live/relay_gateway.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/hub_state.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth::cloud::live_relay {

namespace lg = live_gateway;
using nlohmann::json;

namespace {

// The return after the switch covers a value outside the enumerators; with no default label,
// compilers can still warn about a new enumerator that is not handled.
std::string_view permission_text(CameraAccess access) {
    switch (access) {
        case CameraAccess::Granted: return "authorized";
        case CameraAccess::Denied: return "denied";
        case CameraAccess::NotDetermined: return "not_determined";
        case CameraAccess::Unknown: return "unknown";
    }
    return "unknown";
}

// A string_view does not convert to std::string implicitly, so the optional text arguments of a
// receipt are wrapped here.
std::optional<std::string> opt(std::string_view s) { return std::string(s); }

// A failed receipt of the stream start: posted directly, once, outcome ignored.
void post_start_failed(const ClaimedRowsContext& ctx, const std::string& session_id,
                       std::string_view code) {
    (void)ctx.api->vision_live_status(session_id, "failed", opt(code), opt("start_failed"),
                                      std::nullopt);
    // A start that failed is no verdict to wait for.
    live_report::watch_note_verdicted(session_id);
}

// What the source check found beyond the row's fields.
struct SourceCheck {
    bool fork_id_refused = false;  // a pack camera the media server takes no fork of
};

// Step 4: can the camera's picture be forked into the media server?
SourceCheck check_source(const HubState& state, ClaimedLiveRow& row) {
    SourceCheck out;
    if (row.camera_source == "vision") {
        // For a vision camera that is not on USB, has_fork stays as the row's parsing set it.
        if (!row.usb_hub) return out;
        row.has_fork = false;
        const auto& vision = state.vision_runtime;
        if (!vision || !vision->is_enabled()) return out;
        // The fork counts as reachable only if the ingest knows this camera, has not disabled it
        // and carries no refusal note for it. An unknown id leaves has_fork false.
        for (const auto& r : vision->rows())
            if (r.id == row.camera_id && r.status != "disabled" && !r.refusal_note) {
                row.has_fork = true;
                break;
            }
        return out;
    }
    if (row.camera_source != "pack") return out;
    const auto& handle = state.dezizidado_handle;
    if (handle)
        for (const auto& s : handle->camera_statuses())
            if (s.camera_id && *s.camera_id == row.camera_id) {
                // Recorded before the id check below, so that a refusal can still report the
                // camera's state and reason.
                row.recorder_status = RecorderStatus{s.state, s.reason};
                break;
            }
    // The recorder forks only cameras whose id the media server takes: any
    // other fork would fail the camera's whole capture, so none is ever
    // asked for.
    if (!media_server_takes_id(row.camera_id)) {
        row.has_fork = false;
        out.fork_id_refused = true;
        spdlog::info(
            "live: pack 相机 {} 的 id 不是媒体服务接受的 36 位小写 UUID，分流不可达，闸落 "
            "LIVE_SOURCE_NO_FORK",
            log_field(row.camera_id));
        return out;
    }
    if (row.recorder_status && row.recorder_status->state == "recording") {
        row.has_fork = true;
        return out;
    }
    // A camera that is not in state "recording" still passes when a live request already stands
    // for it. Whether that request belongs to another session is settled later by the busy check.
    if (handle && handle->live_request(row.camera_id)) {
        row.has_fork = true;
        return out;
    }
    row.has_fork = false;
    spdlog::info(
        "live: pack 相机 {} 未在录（recorder_state={}），分流不可达，闸落 LIVE_SOURCE_NO_FORK",
        log_field(row.camera_id),
        debug_optional(row.recorder_status
                           ? std::optional<std::string_view>(row.recorder_status->state)
                           : std::nullopt));
    return out;
}

std::optional<LiveRequest> pack_request(const HubState& state, std::string_view camera) {
    return state.dezizidado_handle ? state.dezizidado_handle->live_request(camera) : std::nullopt;
}
std::optional<LiveRequest> ingest_request(const HubState& state, std::string_view camera) {
    return state.vision_runtime ? state.vision_runtime->live_request(camera) : std::nullopt;
}

// Steps 5 and 6: the camera's always-on drive, else whether it is busy.
void check_drive_and_busy(const HubState& state, ClaimedLiveRow& row) {
    // A drive of the row's own session is passed over, since a session cannot fan out from itself.
    // Pulled drives are not adopted here either.
    if (auto drive = lg::always_on_drive(row.camera_id);
        drive && drive->session_id != row.session_id && drive->kind != lg::AlwaysOnDrive::Pulled) {
        const auto req = drive->kind == lg::AlwaysOnDrive::UsbPublish
                             ? ingest_request(state, row.camera_id)
                             : pack_request(state, row.camera_id);
        // The remembered drive is adopted only while its camera's standing request still names the
        // same session; otherwise the entry is out of date and the busy check decides.
        if (req && req->session_id == drive->session_id) {
            row.adopted_drive = std::move(drive);
            return;
        }
    }
    std::optional<LiveRequest> req;
    if (row.camera_source == "pack")
        req = pack_request(state, row.camera_id);
    else if (row.camera_source == "vision" && row.usb_hub)
        req = ingest_request(state, row.camera_id);
    // A request of the row's own session is not a conflict: with s1 standing, a row for s1 goes on
    // and a row for s2 is busy. An adopted drive returned above, so its viewers do not get here.
    // Sources that are pulled have no request and so are not busy.
    row.busy = req && req->session_id != row.session_id;
}

// The order decides which reason the cloud sees: a camera with no fork while the switch is off is
// reported as disabled, and one with neither a fork nor a free slot as having no fork.
LiveGate gate_of(const ClaimedLiveRow& row, std::optional<bool> live_switch) {
    // An unset switch refuses just like one set to false.
    if (live_switch != true) return LiveGate::LiveDisabled;
    if (!row.has_fork) return LiveGate::SourceNoFork;
    if (row.busy) return LiveGate::BoxBusy;
    return LiveGate::Pass;
}

json source_no_fork_detail(const ClaimedLiveRow& row, const SourceCheck& check) {
    std::string sub_reason;
    // A refused id outranks whatever the recorder says. After that a known recorder status gives
    // its own reason, or "recorder_not_running" when it has none. With no status at all, a pack
    // camera gives "recorder_not_running" and a vision camera "fork_unavailable".
    if (check.fork_id_refused)
        sub_reason = "fork_unavailable";
    else if (row.recorder_status)
        sub_reason = row.recorder_status->reason.value_or("recorder_not_running");
    else
        sub_reason = row.camera_source == "pack" ? "recorder_not_running" : "fork_unavailable";
    const auto& rs = row.recorder_status;
    return json{{"stage", "gate"},
                {"sub_reason", sub_reason},
                {"source", row.camera_source},
                {"camera_state", rs ? json(rs->state) : json(nullptr)},
                {"camera_reason", rs && rs->reason ? json(*rs->reason) : json(nullptr)},
                {"camera_permission", permission_text(camera_access_status())}};
}

// Shared by a vision row that brings no address and by an NVR channel whose resolved address has a
// scheme the media server does not pull. Both end with the same sub-reason.
void fail_source_ref_missing(const ClaimedRowsContext& ctx, const ClaimedLiveRow& row) {
    fail_live_session_detailed(*ctx.api, ctx.hub_row_id, row.session_id, "LIVE_SOURCE_NO_FORK",
                               "start_failed",
                               json{{"stage", "gate"},
                                    {"sub_reason", "source_ref_missing"},
                                    {"source", row.camera_source}});
}

// Step 8 for an NVR channel; false when the row has ended.
bool resolve_nvr(const ClaimedRowsContext& ctx, ClaimedLiveRow& row) {
    const auto& vision = ctx.state->vision_runtime;
    // A missing vision runtime is turned into an ordinary resolve failure, so it takes the same
    // path of log line and receipt as a camera that is not registered.
    std::expected<LiveStreamPick, LiveResolveFailure> pick =
        vision ? vision->resolve_live_stream(row.camera_id)
               : std::unexpected(
                     LiveResolveFailure{LiveResolveKind::NotRegisteredLocally, "视觉运行时未就绪"});
    if (!pick) {
        const auto kind = live_resolve_subreason(pick.error().kind);
        spdlog::warn("live: 会话 {} NVR 解析失败（相机 {}，subreason={}）：{}",
                     log_field(row.session_id), log_field(row.camera_id), kind,
                     log_field(pick.error().text));
        fail_live_session_detailed(*ctx.api, ctx.hub_row_id, row.session_id,
                                   "LIVE_NVR_RESOLVE_FAILED", "start_failed",
                                   json{{"subreason", kind}, {"camera_id", row.camera_id}});
        return false;
    }
    // The address is logged only through mask_rtsp_url, here and in the warning below.
    spdlog::info("live: 会话 {} NVR 解析成功（相机 {}，role={}，codec={}，cache_hit={}，url={}）",
                 log_field(row.session_id), log_field(row.camera_id), pick->main ? "main" : "sub",
                 log_field(pick->codec.value_or("unknown")), pick->cache_hit,
                 log_field(mask_rtsp_url(pick->url)));
    // The media server pulls only RTSP: another scheme is not a source.
    if (!pull_source_allowed(pick->url)) {
        spdlog::warn(
            "live: 会话 {} NVR 解析所得地址不是 rtsp/rtsps（相机 {}，url={}），回执 start_failed",
            log_field(row.session_id), log_field(row.camera_id),
            log_field(mask_rtsp_url(pick->url)));
        fail_source_ref_missing(ctx, row);
        return false;
    }
    row.source_ref = std::move(pick->url);
    // Remembered so that a later failure to add the path can drop the cached resolution.
    row.nvr_resolved = true;
    return true;
}

void run_row(const ClaimedRowsContext& ctx, const json& raw) {
    // 1-2. The row's own fields.
    auto parsed = ClaimedLiveRow::from_row(raw, ctx.relay_base_cfg);
    // A row that does not parse is dropped without a receipt.
    if (!parsed) return;
    ClaimedLiveRow& row = *parsed;
    const HubState& state = *ctx.state;
    // 3. Relay and token.
    if (row.relay_base.empty() || row.hub_token.empty()) {
        const bool relay_empty = row.relay_base.empty();
        const bool token_empty = row.hub_token.empty();
        spdlog::warn(
            "live: 中继地址或会话令牌缺失（relay 配置/行令牌），本轮跳过起流，会话留 starting "
            "待云端收口");
        report_live_skip(ctx.state,
                         fmt::format("Vision 直播会话 {} 跳过起流：relay_empty={} "
                                     "token_empty={}（会话留 starting 待云端收口）",
                                     row.session_id, relay_empty, token_empty),
                         fmt::format("LIVE_RELAY_OR_TOKEN_MISSING:{}", row.session_id),
                         "LIVE_RELAY_OR_TOKEN_MISSING");
        // Only a missing token with the relay present is also reported as failed. When the relay
        // address is empty, with or without a token, the row ends with the skip report alone.
        if (token_empty && !relay_empty)
            fail_live_session_detailed(*ctx.api, ctx.hub_row_id, row.session_id,
                                       "LIVE_RELAY_OR_TOKEN_MISSING", "start_failed",
                                       json{{"token_empty", true}, {"relay_empty", false}});
        return;
    }
    // 4-6. Source, drive, busy.
    const SourceCheck check = check_source(state, row);
    check_drive_and_busy(state, row);
    // 7. Gate.
    row.gate = gate_of(row, ctx.live_switch);
    // Nothing has been started yet, so a refusing gate has only its receipt to send and nothing to
    // undo.
    switch (row.gate) {
        case LiveGate::Pass: break;
        case LiveGate::SourceNoFork:
            fail_live_session_detailed(*ctx.api, ctx.hub_row_id, row.session_id,
                                       "LIVE_SOURCE_NO_FORK", "source_no_fork",
                                       source_no_fork_detail(row, check));
            return;
        case LiveGate::LiveDisabled:
            fail_live_session_detailed(*ctx.api, ctx.hub_row_id, row.session_id, "LIVE_DISABLED",
                                       "live_disabled", std::nullopt);
            return;
        case LiveGate::BoxBusy:
            fail_live_session_detailed(*ctx.api, ctx.hub_row_id, row.session_id, "LIVE_BOX_BUSY",
                                       "box_busy", std::nullopt);
            return;
    }
    // 8. A vision source's address.
    if (row.camera_source == "vision") {
        if (!row.usb_hub && !row.source_ref && !row.nvr_channel) {
            spdlog::warn(
                "live: vision 相机 {} 缺 source_ref 且非 nvr_channel 解析路，回执 start_failed",
                log_field(row.camera_id));
            fail_source_ref_missing(ctx, row);
            return;
        }
        // resolve_nvr has already sent the failure receipt when it returns false, so the row
        // simply ends. On success it has set source_ref, which the pull branch of the stream start
        // needs.
        if (row.nvr_channel && !resolve_nvr(ctx, row)) return;
    }
    // 9. The media server.
    if (auto up = lg::ensure_mediamtx(); !up) {
        spdlog::warn("live: mediamtx 拉起失败（{}），回执 {} 带子因: {}",
                     lg::kind_text(up.error().kind), "LIVE_MEDIAMTX_UNAVAILABLE",
                     up.error().message);
        fail_live_session_detailed(*ctx.api, ctx.hub_row_id, row.session_id,
                                   "LIVE_MEDIAMTX_UNAVAILABLE", "start_failed",
                                   up.error().fail_detail());
        return;
    }
    // 10. "active".
    if (auto posted = ctx.api->vision_live_status(row.session_id, "active", std::nullopt,
                                                  std::nullopt, std::nullopt);
        !posted) {
        spdlog::warn("live: 会话 {} 推进 active 失败，跳过起流: {}", log_field(row.session_id),
                     log_field(posted.error()));
        // No path, request or push exists yet at this point, so skipping the start leaves nothing
        // behind to clean up.
        report_live_skip(ctx.state,
                         fmt::format("直播会话 {} 推进 active "
                                     "的回执发送失败，本轮跳过起流（子因类别见本机日志）",
                                     row.session_id),
                         fmt::format("LIVE_STATUS_POST_FAILED:{}", row.session_id),
                         "LIVE_STATUS_POST_FAILED");
        return;
    }
    // 11. Watched for push evidence, tracked as active.
    live_report::watch_note_relay_pending(ctx.hub_row_id, row.session_id, *lg::gateway_clock());
    lg::tracker_note_started(row.session_id);
    // 12. The picture.
    start_claimed_live_stream(ctx, row);
}

}  // namespace

bool media_server_takes_id(std::string_view id) {
    // Length first, then the alphabet: 36 characters out of 0-9, a-f and '-'. An id with a capital
    // 'A' is refused.
    if (id.size() != 36) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
    return true;
}

std::vector<std::string> local_camera_ids(const std::vector<LocalCameraEntry>& entries) {
    std::vector<std::string> out;
    // Entries without an id or with an empty one are left out; order and duplicates are kept.
    for (const auto& e : entries)
        if (e.camera_id && !e.camera_id->empty()) out.push_back(*e.camera_id);
    return out;
}

// ---- starting rows ----------------------------------------------------------------

void process_claimed_live_row(const ClaimedRowsContext& ctx, const json& row) {
    // Keeps one row's exception from ending the rows after it. Rows may run on worker threads,
    // where an exception that escapes would terminate the process.
    try {
        run_row(ctx, row);
    } catch (const std::exception& e) {
        spdlog::warn("live: 领取行起流内部出错，本行放弃：{}", log_field(e.what()));
    }
}

// Runs the indices of one group in order on one worker, while different groups may run at the same
// time. `run` must therefore bear concurrent calls, and must not throw.
void run_claim_groups(const std::vector<std::vector<std::size_t>>& groups, std::size_t max_at_once,
                      const std::function<void(std::size_t)>& run) {
    if (groups.empty()) return;
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        // fetch_add hands each group number to exactly one worker. With three groups and two
        // workers, the one that finishes first takes group 2, and both stop once they draw a
        // number of 3 or more.
        for (std::size_t g = next.fetch_add(1); g < groups.size(); g = next.fetch_add(1))
            for (std::size_t i : groups[g]) run(i);
    };
    // At least one worker and no more than there are groups: a limit of 0 gives 1, and a limit of
    // 8 with 3 groups gives 3. The early return for no groups matters here, as clamp needs its
    // lower bound not to exceed the upper.
    const std::size_t workers = std::clamp<std::size_t>(max_at_once, 1, groups.size());
    if (workers == 1) {
        worker();
        return;
    }
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    // The jthreads join when the vector is destroyed, which happens before the counter and the
    // worker go away. The call therefore returns only after all groups are done, and the captured
    // references stay valid.
    for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(worker);
}

void process_claimed_live_rows(const ClaimedRowsContext& ctx, const std::vector<json>& rows) {
    // The context and the rows are borrowed by all workers at once, so neither may change until
    // this returns.
    run_claim_groups(claim_row_groups(rows), kMaxCameraGroupsAtOnce,
                     [&](std::size_t i) { process_claimed_live_row(ctx, rows[i]); });
}

void start_claimed_live_stream(const ClaimedRowsContext& ctx, const ClaimedLiveRow& row) {
    const HubState& state = *ctx.state;
    const auto source_ref = row.source_ref;
    const std::string& sid = row.session_id;
    const std::string& cam = row.camera_id;
    // Checked before the source type, because a camera that is already being driven needs no
    // second request to its recorder or ingest.
    if (row.adopted_drive) {
        // A. Fan out from the drive: its own live path, or the camera fork.
        const auto& drive = *row.adopted_drive;
        const json body =
            drive.kind != lg::AlwaysOnDrive::PackFork
                ? lg::fanout_path_body(sid, drive.session_id, row.relay_base, row.hub_token)
                : lg::fanout_path_body_src(sid, lg::camera_fork_rtsp_url(cam), row.relay_base,
                                           row.hub_token);
        if (auto added = lg::post_fanout_path(sid, body); !added) {
            spdlog::warn("live: 常开扇出 path 添加失败，收口观看会话: {}",
                         log_field(added.error()));
            post_start_failed(ctx, sid, "LIVE_FANOUT_PATH_FAILED");
            lg::tracker_note_stopped(sid);
        }
        return;  // a fan-out is never itself a drive
    }
    if (row.camera_source == "pack") {
        // B. The recorder forks the camera; a supervised push reads the fork.
        const auto& handle = state.dezizidado_handle;
        // The fork is asked for before the push starts, since the push reads from it. Without a
        // handle the push is still tried.
        if (handle) handle->set_live_request(cam, LiveRequest{sid, lg::camera_fork_rtsp_url(cam)});
        if (auto started = lg::relay_push_start(sid, cam, row.relay_base, row.hub_token); started) {
            // A claim time that is not before now counts as 0 ms instead of a negative span; the
            // cast cuts off fractions, so 1999 µs is logged as 1 ms.
            const auto since = lg::gateway_now() - ctx.claimed_at;
            const auto ms =
                since.count() > 0
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(since).count()
                    : 0;
            spdlog::info(
                "live: 会话 {} 起流分段 claim_to_push_ms={}（领取→监督式直推启动，相机 {}）",
                log_field(sid), ms, log_field(cam));
            lg::fork_probe_note_started(sid, cam);
        } else {
            spdlog::warn("live: pack 监督式直推启动失败，收口会话: {}", log_field(started.error()));
            // Takes back the push and the fork request set above. The request is cleared by
            // session, and if it stayed, later rows for this camera would find it busy.
            lg::relay_push_stop(sid);
            if (handle) handle->clear_live_request_by_session(sid);
            post_start_failed(ctx, sid, "LIVE_START_TIMEOUT");
            lg::tracker_note_stopped(sid);
        }
    } else if (row.camera_source == "vision" && row.usb_hub) {
        // C. The ingest publishes into the session's path.
        const auto& vision = state.vision_runtime;
        // Set before the path is added, so the failure branch below has to clear it again; a
        // request left behind would make the camera look busy to the next session.
        if (vision) vision->set_live_request(cam, LiveRequest{sid, lg::live_publish_url(sid)});
        if (auto added = lg::mediamtx_add_publish_path(sid, row.relay_base, row.hub_token);
            !added) {
            spdlog::warn("live: vision usb 发布 path 添加失败，收口会话: {}",
                         log_field(added.error()));
            if (vision) vision->clear_live_request_by_session(sid);
            post_start_failed(ctx, sid, "LIVE_START_TIMEOUT");
            lg::tracker_note_stopped(sid);
        }
    } else if (row.camera_source == "vision" && row.source_ref) {
        // D. The media server pulls the camera.
        if (auto added =
                lg::mediamtx_add_vision_path(sid, *row.source_ref, row.relay_base, row.hub_token);
            !added) {
            spdlog::warn("live: vision 拉源 path 添加失败，收口会话: {}", log_field(added.error()));
            // An address that came from NVR resolution may be cached and out of date, so the cache
            // entry is dropped and the next claim resolves the channel afresh. An address given by
            // the row itself has no such entry.
            if (row.nvr_resolved && state.vision_runtime && state.vision_runtime->onvif()) {
                state.vision_runtime->onvif()->invalidate_resolved(cam);
                spdlog::info("live: 会话 {} NVR 解析缓存已失效（相机 {}，path 添加失败触发）",
                             log_field(sid), log_field(cam));
            }
            post_start_failed(ctx, sid, "LIVE_START_TIMEOUT");
            lg::tracker_note_stopped(sid);
        }
    }
    // E. Any other source: nothing starts; the session stays "active".
    // F. An always-on camera keeps this session as its drive.
    const std::uint8_t kind = row.camera_source == "pack" ? lg::AlwaysOnDrive::PackFork
                              : row.usb_hub               ? lg::AlwaysOnDrive::UsbPublish
                                                          : lg::AlwaysOnDrive::Pulled;
    // A failed start has already left the tracker, so it cannot become the camera's drive. A
    // pulled source is kept only with its address, which leaves out the rows for which nothing was
    // started because they had none.
    if (lg::tracker_is_active(sid) && lg::always_on_contains(cam) &&
        (kind != lg::AlwaysOnDrive::Pulled || source_ref)) {
        lg::cache_always_on_drive(
            cam, lg::AlwaysOnDrive{sid, row.relay_base, row.hub_token, source_ref, kind});
        spdlog::info("live: 常开驱动已登记（相机 {}，会话 {}）", log_field(cam), log_field(sid));
    }
}

}  // namespace plenwarth::cloud::live_relay

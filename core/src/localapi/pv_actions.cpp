/*
 * Answers local API requests for packing-video playback and status, and for the stored camera and
 * NVR logins. Handlers read parameters from the request, work on the parts held by the shared
 * HubState and return a Response carrying the request's id. Each set/clear pair of login actions
 * ends in one shared routine that changes, saves and logs inside a single configuration write
 * call. Playback is tied to the connection: a start records the session id there once playing has
 * begun, and a stop removes it only if it is still the one held.
 */
#include "localapi/pv_actions.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "base/log_field.hpp"
#include "base/text.hpp"
#include "detect/inference.hpp"
#include "localapi/params.hpp"
#include "packvideo/desk.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/hub_state.hpp"
#include "vision/vision_detect_runtime.hpp"

namespace plenwarth {

using nlohmann::json;

namespace {

// These texts tell the user that nothing was saved or cleared. That holds because the checks that
// answer with them return before the configuration is touched; keep that order when adding a step.
constexpr std::string_view kNoPassword = "还没有填写摄像头密码，凭证未保存";
constexpr std::string_view kSetNoCamera =
    "还没有指定摄像头（camera_id），请先在打包录像设置里登记摄像头";
constexpr std::string_view kSetMismatch =
    "这台电脑当前登记的摄像头与这台对不上，凭证没有保存；请先在 Plenwarth "
    "里对齐摄像头登记，或改登记到本台电脑当前使用的摄像头";
constexpr std::string_view kClearNoCamera = "还没有指定摄像头（camera_id），无法清除凭证";
constexpr std::string_view kClearMismatch =
    "这台电脑当前登记的摄像头与这台对不上，凭证没有清除；请先在 Plenwarth "
    "里对齐摄像头登记，或改登记到本台电脑当前使用的摄像头";
constexpr std::string_view kNvrSetNoHost = "还没有填写 NVR 地址（nvr_host），凭证未保存";
constexpr std::string_view kNvrNoPassword = "还没有填写 NVR 密码，凭证未保存";
constexpr std::string_view kNvrClearNoHost = "还没有填写 NVR 地址（nvr_host），无法清除凭证";

// An integer >= 0 (a fraction, even a whole one, does not count).
std::optional<std::uint64_t> unsigned_value(const json* v) {
    // A null pointer counts as an absent value, so a lookup result can be passed in unchecked.
    if (!v || !v->is_number_integer()) return std::nullopt;
    // The JSON library keeps large positive integers as unsigned. Reading them directly keeps
    // values above the signed 64-bit maximum, such as 9223372036854775808, intact.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A signed value can still be valid, so the sign decides: 7 gives 7, while -1 gives nothing
    // instead of wrapping to 18446744073709551615.
    const auto s = v->get<std::int64_t>();
    if (s < 0) return std::nullopt;
    return static_cast<std::uint64_t>(s);
}

// What a packing-camera credential action does to the configuration once
// the camera is settled.
enum class SecretChange { Set, Clear };

// The wording in which setting and clearing differ. The views do not own their text, so it must
// outlive the call; the callers pass literals and constants. The last two are format strings
// resolved at run time with one argument each, so a text asking for a second argument would
// compile and fail only when used.
struct CameraTexts {
    std::string_view no_camera;
    std::string_view mismatch;
    std::string_view save_failed;  // "{}" for the cause
    std::string_view saved_line;   // "{}" for the camera id
};

// Checks the camera under the configuration's write lock, adopts it when
// none is registered, changes the login and saves.
Response change_camera_secret(const std::shared_ptr<HubState>& state, const Request& req,
                              SecretChange change, const CameraTexts& texts) {
    // Read before the write call to keep work under the lock short. A Clear reads both as well but
    // does not use them.
    const std::string username = params::raw(req, "username");
    const std::string password = params::raw(req, "password");
    // Check, change and save share one write call, so no other writer can register a different
    // camera between the comparison and the change.
    return state->config.write([&](HubConfig& c) {
        const auto target = dezizidado_target_camera_id(c.dezizidado, req);
        if (!target)
            return Response::err(req.id, ErrorCode::BadRequest, std::string(texts.no_camera));
        // When the request names no camera, the target is the registered id itself and the result
        // is Same. Only an id given by the page can lead to Adopt or Mismatch.
        const auto link = resolve_rtsp_camera_link(c.dezizidado.camera_id, *target);
        if (link == RtspCameraLink::Mismatch)
            return Response::err(req.id, ErrorCode::BadRequest, std::string(texts.mismatch));
        // This applies to Clear too: clearing the login of a named camera while none is registered
        // also registers that camera. The result of the clear below is ignored, so the answer is
        // the same whether or not a login was stored.
        if (link == RtspCameraLink::Adopt) c.dezizidado.camera_id = *target;
        if (change == SecretChange::Set)
            c.set_rtsp_secret(*target, username, password);
        else
            (void)c.clear_rtsp_secret(*target);
        // The save comes before the log line and the success answer, so neither reports a change
        // that failed to be written.
        if (auto saved = c.save(); !saved)
            return Response::err(req.id, ErrorCode::Internal,
                                 fmt::format(fmt::runtime(texts.save_failed), saved.error()));
        spdlog::info(fmt::runtime(texts.saved_line), log_field(*target));
        return Response::success(
            req.id, json{{"camera_id", *target}, {"rtsp_secret_set", change == SecretChange::Set}});
    });
}

// Expects a host that is not empty; both callers check that first. Unlike the camera routine it
// compares the host with no registered one.
Response change_nvr_secret(const std::shared_ptr<HubState>& state, const Request& req,
                           const std::string& host, SecretChange change) {
    const std::string username = params::raw(req, "username");
    const std::string password = params::raw(req, "password");
    return state->config.write([&](HubConfig& c) {
        if (change == SecretChange::Set)
            c.set_vision_nvr_rtsp_secret(host, username, password);
        else
            (void)c.clear_vision_nvr_rtsp_secret(host);
        if (auto saved = c.save(); !saved)
            return Response::err(
                req.id, ErrorCode::Internal,
                (change == SecretChange::Set ? "保存 NVR 凭证失败：" : "清除 NVR 凭证失败：") +
                    saved.error());
        // The configuration calls above get the host as passed in. The normalized form serves the
        // log and the answer, so the page may get back a spelling other than the one it sent.
        const std::string h = normalize_nvr_host(host);
        if (change == SecretChange::Set)
            spdlog::info("vision: 已更新 NVR 分组凭证（host {}）", log_field(h));
        else
            spdlog::info("vision: 已清除 NVR 分组凭证（host {}）", log_field(h));
        return Response::success(
            req.id, json{{"nvr_host", h}, {"nvr_rtsp_secret_set", change == SecretChange::Set}});
    });
}

}  // namespace

// An unusable value falls through to the next name: offsetBytes -5 with rangeStart 4096 gives
// 4096. A valid 0 is a result and ends the search, so offsetBytes 0 with rangeStart 4096 gives 0.
std::uint64_t play_start_offset(const Request& req) {
    if (auto v = unsigned_value(params::member(req, "offsetBytes"))) return *v;
    if (auto v = unsigned_value(params::member(req, "rangeStart"))) return *v;
    // A range that is not an object, such as the string "0-99", is ignored, and an unusable start
    // inside an object gives 0.
    const json* range = params::member(req, "range");
    if (range && range->is_object()) {
        auto it = range->find("start");
        if (it != range->end()) return unsigned_value(&*it).value_or(0);
    }
    return 0;
}

std::optional<std::string> dezizidado_target_camera_id(const DeziZidadoSection& section,
                                                       const Request& req) {
    if (auto given = params::opt_trimmed(req, "camera_id")) return given;
    // The stored id is returned untrimmed, which is why the comparison with the registered camera
    // trims both sides.
    if (section.camera_id && !trim(*section.camera_id).empty()) return section.camera_id;
    return std::nullopt;
}

RtspCameraLink resolve_rtsp_camera_link(const std::optional<std::string>& registered,
                                        std::string_view target) {
    // The blank test must come first; otherwise a registered id of only spaces would be a Mismatch
    // for every real camera and block its login.
    if (!registered || trim(*registered).empty()) return RtspCameraLink::Adopt;
    return trim(*registered) == trim(target) ? RtspCameraLink::Same : RtspCameraLink::Mismatch;
}

std::optional<std::string> vision_nvr_host_param(const Request& req) {
    return params::opt_trimmed(req, "nvr_host");
}

Response handle_dezizidado_status(const std::shared_ptr<HubState>& state, const Request& req,
                                  const RequestCtx&) {
    const auto& handle = state->dezizidado_handle;
    const bool enabled = handle->cloud_desired() == true;
    // Holds values, not references into the configuration, so the read can end before the device
    // listing, which may block. Of the login, only whether one exists is taken along.
    struct Copied {
        bool rtsp_secret_set;
        std::string mode;
        bool endpoint_configured;
        std::vector<CameraIdentityEntry> identity;
    };
    auto copied = state->config.read([](const HubConfig& c) {
        const auto& s = c.dezizidado;
        return Copied{s.camera_id.has_value() && c.has_rtsp_secret(*s.camera_id), s.inference_mode,
                      !trim(s.inference_endpoint).empty(), c.camera_identity_map};
    });
    // Refreshes the handle's cached listing when it is stale.
    (void)handle->discovered_devices();
    // Built after the listing call above, so the status is put together once the refresh is done.
    return Response::success(
        req.id,
        handle->status_json(enabled, copied.rtsp_secret_set, copied.endpoint_configured,
                            inference::normalize_inference_mode(copied.mode), copied.identity));
}

Response handle_dezizidado_play_start(const std::shared_ptr<HubState>& state, const Request& req,
                                      const RequestCtx& ctx) {
    const std::string session_id = params::raw(req, "sessionId");
    const std::string file_name = params::raw(req, "fileName");
    if (session_id.empty() || file_name.empty())
        return Response::err(req.id, ErrorCode::BadRequest, "缺少 sessionId 或 fileName");
    // A copy of the configuration: the start works on one consistent state without holding the
    // lock, and later changes do not reach it.
    const HubConfig config = state->config.snapshot();
    auto started = play_start(state->dezizidado_handle, config, session_id, file_name,
                              play_start_offset(req), ctx.connection.outbound, state->tasks);
    if (!started) return Response::err_code(req.id, started.error().code, started.error().message);
    // Reached only after a successful start, so a failed one leaves the session id already held by
    // the connection as it was.
    ctx.connection.play_session_id->set(session_id);
    // "startBytes" and "startByte" both: pages read either.
    return Response::success(req.id, json{{"streamId", started->stream_id},
                                          {"fileName", started->file_name},
                                          {"totalBytes", started->total_bytes},
                                          {"startBytes", started->start_byte},
                                          {"startByte", started->start_byte},
                                          {"mime", "video/mp4"}});
}

Response handle_dezizidado_play_stop(const std::shared_ptr<HubState>& state, const Request& req,
                                     const RequestCtx& ctx) {
    const std::string session_id = params::raw(req, "sessionId");
    if (session_id.empty()) return Response::err(req.id, ErrorCode::BadRequest, "缺少 sessionId");
    const bool stopped = state->dezizidado_handle->play_cancel_session(session_id);
    ctx.connection.play_session_id->with([&](std::optional<std::string>& held) {
        // The page may have started another session since. If the connection holds B and the
        // request stops A, B stays recorded.
        if (held == session_id) held.reset();
    });
    // Finding nothing to stop is still a success; the page tells the cases apart by "stopped".
    return Response::success(req.id, json{{"stopped", stopped}});
}

Response handle_dezizidado_snapshot(const std::shared_ptr<HubState>& state, const Request& req,
                                    const RequestCtx&) {
    return Response::success(req.id, snapshot_data(state->dezizidado_handle->snapshot()));
}

Response handle_dezizidado_set_rtsp_secret(const std::shared_ptr<HubState>& state,
                                           const Request& req, const RequestCtx&) {
    // The shared routine does not check the password, so an empty one must be refused here. An
    // empty username is let through.
    if (params::raw(req, "password").empty())
        return Response::err(req.id, ErrorCode::BadRequest, std::string(kNoPassword));
    return change_camera_secret(state, req, SecretChange::Set,
                                {kSetNoCamera, kSetMismatch, "保存摄像头凭证失败：{}",
                                 "dezizidado: 已更新网络摄像头凭证（camera {}）"});
}

Response handle_dezizidado_clear_rtsp_secret(const std::shared_ptr<HubState>& state,
                                             const Request& req, const RequestCtx&) {
    return change_camera_secret(state, req, SecretChange::Clear,
                                {kClearNoCamera, kClearMismatch, "清除摄像头凭证失败：{}",
                                 "dezizidado: 已清除网络摄像头凭证（camera {}）"});
}

Response handle_vision_set_nvr_rtsp_secret(const std::shared_ptr<HubState>& state,
                                           const Request& req, const RequestCtx&) {
    // The host is checked before the password, so a request lacking both is told about the host.
    const auto host = vision_nvr_host_param(req);
    if (!host) return Response::err(req.id, ErrorCode::BadRequest, std::string(kNvrSetNoHost));
    if (params::raw(req, "password").empty())
        return Response::err(req.id, ErrorCode::BadRequest, std::string(kNvrNoPassword));
    return change_nvr_secret(state, req, *host, SecretChange::Set);
}

Response handle_vision_clear_nvr_rtsp_secret(const std::shared_ptr<HubState>& state,
                                             const Request& req, const RequestCtx&) {
    const auto host = vision_nvr_host_param(req);
    if (!host) return Response::err(req.id, ErrorCode::BadRequest, std::string(kNvrClearNoHost));
    // Clearing needs only the host, so no password is asked for.
    return change_nvr_secret(state, req, *host, SecretChange::Clear);
}

Response handle_vision_detect_status(const std::shared_ptr<HubState>& state, const Request& req,
                                     const RequestCtx&) {
    return Response::success(req.id, state->detect_runtime->status_snapshot());
}

}  // namespace plenwarth

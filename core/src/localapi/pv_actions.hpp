#pragma once
// The packing-video and status actions of the local API:
//   "dezizidado.status"             the recorder, its cameras, the camera
//                                   permission, the listed devices and the
//                                   cloud reporting state in one object;
//   "dezizidado.play.start"/".stop" a local play of one recorded segment into
//                                   the page's own connection (packvideo/local_play.hpp);
//   "dezizidado.snapshot"           the recorder's latest still picture;
//   "dezizidado.set_rtsp_secret", "dezizidado.clear_rtsp_secret"
//                                   the packing camera's login, keyed by camera id;
//   "vision.set_nvr_rtsp_secret", "vision.clear_nvr_rtsp_secret"
//                                   a network recorder's login, keyed by its host;
//   "vision_detect.status"          the detection runtime's status.
//
// Every handler may block (a device listing, cloud reads, a configuration
// save, file reads): the dispatcher runs them on its blocking pool. The
// credential actions hold the configuration's write lock while they check,
// change and save, and never put a password into an answer or a log line.
// Texts a page sends (camera ids, hosts, session ids) reach the log only
// through log_field.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "localapi/handler.hpp"

namespace plenwarth {

struct DeziZidadoSection;

Response handle_dezizidado_status(const std::shared_ptr<HubState>& state, const Request& req,
                                  const RequestCtx& ctx);
Response handle_dezizidado_play_start(const std::shared_ptr<HubState>& state, const Request& req,
                                      const RequestCtx& ctx);
Response handle_dezizidado_play_stop(const std::shared_ptr<HubState>& state, const Request& req,
                                     const RequestCtx& ctx);
Response handle_dezizidado_snapshot(const std::shared_ptr<HubState>& state, const Request& req,
                                    const RequestCtx& ctx);
Response handle_dezizidado_set_rtsp_secret(const std::shared_ptr<HubState>& state,
                                           const Request& req, const RequestCtx& ctx);
Response handle_dezizidado_clear_rtsp_secret(const std::shared_ptr<HubState>& state,
                                             const Request& req, const RequestCtx& ctx);
Response handle_vision_set_nvr_rtsp_secret(const std::shared_ptr<HubState>& state,
                                           const Request& req, const RequestCtx& ctx);
Response handle_vision_clear_nvr_rtsp_secret(const std::shared_ptr<HubState>& state,
                                             const Request& req, const RequestCtx& ctx);
Response handle_vision_detect_status(const std::shared_ptr<HubState>& state, const Request& req,
                                     const RequestCtx& ctx);

// The start position of "dezizidado.play.start": "offsetBytes", else
// "rangeStart", else "start" of the object "range", each taken only when it
// is a JSON integer >= 0 (another value counts as absent); 0 without any.
std::uint64_t play_start_offset(const Request& req);

// The camera a packing-camera credential action means: the "camera_id"
// parameter (a string, trimmed, not empty) when given; else the registered
// `camera_id` as stored, when it is not blank; else nothing.
std::optional<std::string> dezizidado_target_camera_id(const DeziZidadoSection& section,
                                                       const Request& req);

// How the camera a page means stands to the one registered here.
enum class RtspCameraLink : std::uint8_t {
    Same = 0,      // the same camera (both compared trimmed)
    Adopt = 1,     // none registered (or a blank id): the page's camera is adopted
    Mismatch = 2,  // another camera is registered
};
RtspCameraLink resolve_rtsp_camera_link(const std::optional<std::string>& registered,
                                        std::string_view target);

// The "nvr_host" parameter: a string, trimmed, not empty; else nothing.
std::optional<std::string> vision_nvr_host_param(const Request& req);

}  // namespace plenwarth

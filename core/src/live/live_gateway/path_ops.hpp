#pragma once
// Session paths on the local media server through its control API
// (127.0.0.1:9997, /v3): adding a path whose ready hook runs the relay push,
// reading one path's state and the list of paths, and removing a path.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth::live_gateway {

// "rtsp://127.0.0.1:8554/live/<id>": where a publisher writes a session's
// picture, and where a fan-out path reads another session's.
std::string fanout_source_url(std::string_view path_id);
inline std::string live_publish_url(std::string_view path_id) { return fanout_source_url(path_id); }

// The control API's address for `route` followed by the path name, "/" in it
// written "%2F" and the rest of each part percent-encoded as a path segment.
std::string mediamtx_api_url(std::string_view route, std::string_view path_name);

// POSTs `body` to config/paths/add/live%2F<session id>. Failure texts:
// "<what>失败：<error>" when no answer came, "<what>被拒：<status>" for a
// status outside 2xx. On success the session's push is noted armed.
std::expected<void, std::string> post_session_path(std::string_view what,
                                                   const std::string& session_id,
                                                   const nlohmann::json& body);

// A publish path (the vision ingest publishes into it) whose hook pushes to the relay.
std::expected<void, std::string> mediamtx_add_publish_path(const std::string& session_id,
                                                           std::string_view relay_base,
                                                           std::string_view token);
// A path pulling `source_url` over TCP whose hook pushes to the relay.
std::expected<void, std::string> mediamtx_add_vision_path(const std::string& session_id,
                                                          std::string_view source_url,
                                                          std::string_view relay_base,
                                                          std::string_view token);

// One path's state as paths/get gives it.
struct MediaPathInfo {
    bool ready = false;
    std::optional<std::uint64_t> bytes_received;
    std::uint32_t readers = 0;
    bool operator==(const MediaPathInfo&) const = default;
};
// What the server answered about a path.
struct PathAnswer {
    enum class Kind { Found, Missing, NoAnswer } kind = Kind::NoAnswer;
    MediaPathInfo info;
};
// Reads a paths/get body; none when it is not an object.
std::optional<MediaPathInfo> parse_path_info(std::string_view body);
// The names of a paths/list body ("items"[].name); none when unreadable.
std::optional<std::vector<std::string>> parse_paths_list(std::string_view body);

PathAnswer mediamtx_path_get(std::string_view path_name);
std::optional<std::vector<std::string>> mediamtx_paths_list();
// Whether paths/get of live/<session id> answers 2xx within
// `mediamtx_probe_timeout_ms`.
bool mediamtx_path_registered(std::string_view session_id);
// Removes a path added through the API; true on a 2xx.
bool mediamtx_path_delete(std::string_view path_name);

}  // namespace plenwarth::live_gateway

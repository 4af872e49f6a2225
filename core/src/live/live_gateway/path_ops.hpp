#pragma once
// Session paths on the local media server through its control API
// (127.0.0.1:9997, /v3): adding a path whose ready hook runs the relay push,
// reading one path's state and the list of paths, and removing a path.
//
// Inner to the live area: other areas include live/relay_gateway.hpp, which
// declares the part of this that the relay loop uses.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/live_types.hpp"

namespace plenwarth::live_gateway {

// POSTs `body` to config/paths/add/live%2F<session id>. Failure texts:
// "<what>失败：<error>" when no answer came, "<what>被拒：<status>" for a
// status outside 2xx. On success the session's push is noted armed.
std::expected<void, std::string> post_session_path(std::string_view what,
                                                   const std::string& session_id,
                                                   const nlohmann::json& body);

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

}  // namespace plenwarth::live_gateway

#pragma once
// The paths of the stand-in and its RTSP listener. A path is declared in the
// configuration file (a name, or a "~regex" pattern whose paths exist while
// their publisher is connected) or added through the control API. A path is
// ready while its publisher records into it or its pulled source delivers;
// readers are served only then. GStreamer stays inside media.cpp.
#include <optional>
#include <string>

#include "config.hpp"

namespace mtx {

struct Faults {
    bool hooks_off = false;  // runOnReady commands are never started
};

// Starts the RTSP listener on the configuration's address. False (with the
// reason logged) when it cannot listen.
bool media_start(const Config& config, const Faults& faults);
// Runs the RTSP server until a SIGINT or SIGTERM, then stops every path.
void media_run();

// The control API's view. JSON texts of the API's shapes.
std::string media_global_json();
std::string media_paths_list_json();
std::optional<std::string> media_path_json(const std::string& name);

enum class AddResult { Added, Exists, Invalid };
AddResult media_add_path(const std::string& name, const PathConf& conf);
bool media_delete_path(const std::string& name);

}  // namespace mtx

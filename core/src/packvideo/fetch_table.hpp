#pragma once
// The cloud table of fetch sessions, "pack_video_fetch_requests": a viewer's
// request to see this station's recordings. The local play path
// (packvideo/local_play.hpp) serves its play rows, the cloud tick closes the
// rows nobody serves (packvideo/cloud/fetch_sessions.hpp), and the standalone
// intake takes its clip fetches (packvideo/pv_standalone/intake.hpp). This
// header includes no header of its area, so each of them can include it
// without including the others.
#include <string_view>

namespace plenwarth {

inline constexpr std::string_view kFetchRequestsTable = "pack_video_fetch_requests";

}  // namespace plenwarth

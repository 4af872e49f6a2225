#pragma once
// The cloud table of packing windows, "pack_video_windows": one row per
// packing of an order at this station. The local play path
// (packvideo/local_play.hpp) checks a play against its window, and the
// standalone intake and the window write-backs read and patch its rows
// (packvideo/pv_standalone/intake.hpp, split_merge.hpp). This header includes
// no header of its area, so each of them can include it without including
// the others.
#include <string_view>

namespace plenwarth {

inline constexpr std::string_view kPackWindowsTable = "pack_video_windows";

}  // namespace plenwarth

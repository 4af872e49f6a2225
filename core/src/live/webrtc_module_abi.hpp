#pragma once
// The entry table of the WebRTC peer's module, libplenwarth_webrtc.so
// (live/webrtc_module.cpp, the one source that includes GStreamer's headers,
// and the one file that links its libraries). The engine
// (live/webrtc_peer.cpp) loads the module when the first peer starts and runs
// every peer through this table; a station without a live viewer never maps
// GStreamer.
//
// Unlike the inference engine's table, the station's own C++ types cross
// here (the channels, the frame source, the sink, the settings), as they do
// for the desktop module: the module is only ever loaded by the program it
// was built with, from the same headers in the same build. It takes the few
// engine functions it calls from that program (the one-file build exports
// them, app/CMakeLists.txt) or from the engine library of the test build.
//
// A change of this table, or of a type that crosses it, raises kAbiVersion;
// the engine takes a table of its own version only.
#include <cstdint>
#include <memory>

#include "live/webrtc_peer.hpp"

namespace plenwarth::webrtc_module {

inline constexpr std::uint32_t kAbiVersion = 1;
inline constexpr const char* kModuleFile = "libplenwarth_webrtc.so";
// extern "C" const Api* plenwarth_webrtc_module(std::uint32_t version): the
// table of `version`, or null when the module has none of that version.
inline constexpr const char* kEntrySymbol = "plenwarth_webrtc_module";

struct Api {
    std::uint32_t version;  // kAbiVersion
    std::uint32_t size;     // sizeof(Api)
    // The peer's whole life on the calling thread, as live::peer_main
    // describes it, except that it leaves `events` open: it returns once the
    // stack is gone, and the caller then closes `events`.
    void (*peer_main)(live::PeerCmdChannel& commands, std::uint32_t fps,
                      std::shared_ptr<const live::FrameSource> frames,
                      const live::PeerEventSink& events, const live::PeerSettings& settings);
};

using EntryFn = const Api* (*)(std::uint32_t version);

}  // namespace plenwarth::webrtc_module

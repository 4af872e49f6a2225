#pragma once
// The GStreamer plugin registry of a stand-in program of the tests (the
// media server, the push tool). Left to itself GStreamer keeps the registry
// under $HOME/.cache, and the tests give the station, and so the stand-ins it
// starts, a fresh HOME each: every start scanned every plugin again, about
// half a second of CPU against some 25 ms with a registry to read, which on a
// busy machine passed the station's 3 s wait for its media server. A registry
// beside the program is built once per build and read by every later start
// (GStreamer writes it whole under another name and renames it, so stand-ins
// started side by side never read half of one).
#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace standin {

// Points GST_REGISTRY_1_0 at "gstreamer-registry.bin" in this program's
// folder, unless the variable is set already. Call it before gst_init and
// before any thread starts.
inline void keep_gst_registry_beside_program() {
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    ::setenv("GST_REGISTRY_1_0", (program.parent_path() / "gstreamer-registry.bin").c_str(), 0);
}

}  // namespace standin

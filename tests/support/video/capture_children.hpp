#pragma once
// Capture-like child processes for the tests of stopping and ending captures:
// a real video-tool capture writing segments, and one deaf to SIGINT.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/process.hpp"
#include "config/dezizidado_section.hpp"

namespace plenwarth::test {

// A test-pattern camera: the "lavfi" source at `width`x`height`@`fps` with
// 2-second segments; every other setting is the default section's.
DeziZidadoSection lavfi_section(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// A real capture: the video tool started with the recorder's own command line
// (build_ffmpeg_args_with_ctx) for a 160x90@10 test pattern, writing 2-second
// segments into `folder` under the station's segment names, so its command
// line passes the ownership check. Throws when it cannot start.
Child spawn_lavfi_capture(const std::filesystem::path& folder);

// Waits (at most `seconds`, bounded) until `folder` holds a segment larger
// than 4095 bytes; true when it does.
bool wait_for_segment_bytes(const std::filesystem::path& folder, int seconds = 30);

// A process that ignores SIGINT (a shell with `trap '' INT` and its sleep)
// and whose command line names `seg_path` (pass a "<folder>/seg-…" path to
// make it look like a capture of that folder). Returns once the trap is set.
Child spawn_sigint_deaf(const std::string& seg_path = "none");

// Whether the process ignores SIGINT (its /proc status).
bool ignores_sigint(pid_t pid);

// The newest "seg-*.mp4" file of `folder` (by name), or an empty path.
std::filesystem::path newest_segment(const std::filesystem::path& folder);

// Whether ffprobe reads the file as a video with a positive duration (an MP4
// cut off by SIGKILL has no index: "moov atom not found").
bool segment_plays(const std::filesystem::path& file);

}  // namespace plenwarth::test

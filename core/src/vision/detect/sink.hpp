#pragma once
// The detection sink: the last step of a camera worker's tick. Every output
// of the event engine for one key becomes its durable effects, in order: a
// still-frame request when an event starts, the cloud row, an evidence clip
// when an intrusion or an open dock door recovers, the outbox entry with its
// key frames, and the hand-off to the edge automation when an event starts
// or starts again. An auto-pause is recorded in the pause keys and reported
// as a meta row. The sink never fails its caller; it logs and goes on.
//
// Evidence clips live in the runtime's clips folder, which is kept within a
// number of files and of bytes, the oldest clips going first.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vision/detect/event_rows.hpp"
#include "vision/vision_event.hpp"

namespace plenwarth {

inline constexpr std::size_t kClipsMaxFiles = 500;
inline constexpr std::uintmax_t kClipsMaxBytes = std::uintmax_t{2} << 30;

// Removes the oldest regular files of `dir` (by modification time, then
// name) until it holds at most `max_files` files of at most `max_bytes` in
// all; `keep` (a file just made) is never removed. Returns how many went.
// Errors (an unreadable folder, a file that cannot be removed) are skipped.
std::size_t prune_clips(const std::filesystem::path& dir,
                        const std::optional<std::filesystem::path>& keep = std::nullopt,
                        std::size_t max_files = kClipsMaxFiles,
                        std::uintmax_t max_bytes = kClipsMaxBytes);

class DetectRuntime;

// (role, JPEG bytes) of an extra key frame: "before", "onset", "recovered".
using SinkFrame = std::pair<std::string, std::string>;

// Handles `outputs` (the engine's outputs for `key`, in order). `extra` and
// `keyframe` go with a Started, `recovery` with a Recovered.
void sink_outputs(const std::vector<MachineOutput>& outputs, const std::vector<SinkFrame>& extra,
                  const std::optional<std::string>& keyframe,
                  const std::optional<std::string>& recovery, DetectRuntime& runtime,
                  const SinkContext& context, const EventKey& key);

}  // namespace plenwarth

#pragma once
// The recorder's state, as the status, the supervisor and the stall watchdog
// see it, with its two spellings: the wire word of the status views and rows
// ("no_camera") and the state's own name in log lines ("NoCamera").
#include <string_view>

namespace plenwarth {

enum class RecorderState { Recording, Stopped, NoCamera, FfmpegMissing, Error };

// The wire word: "recording", "stopped", "no_camera", "ffmpeg_missing", "error".
constexpr std::string_view recorder_state_word(RecorderState s) {
    switch (s) {
        case RecorderState::Recording: return "recording";
        case RecorderState::Stopped: return "stopped";
        case RecorderState::NoCamera: return "no_camera";
        case RecorderState::FfmpegMissing: return "ffmpeg_missing";
        case RecorderState::Error: return "error";
    }
    return "error";
}

// The state's own name, as log lines show it.
constexpr std::string_view recorder_state_name(RecorderState s) {
    switch (s) {
        case RecorderState::Recording: return "Recording";
        case RecorderState::Stopped: return "Stopped";
        case RecorderState::NoCamera: return "NoCamera";
        case RecorderState::FfmpegMissing: return "FfmpegMissing";
        case RecorderState::Error: return "Error";
    }
    return "Error";
}

}  // namespace plenwarth

#pragma once
// The recorder's state, as the status, the supervisor and the stall watchdog
// see it.

namespace plenwarth {

enum class RecorderState { Recording, Stopped, NoCamera, FfmpegMissing, Error };

}  // namespace plenwarth

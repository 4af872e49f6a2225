#pragma once
// The analysis frame pump of one camera worker: runs the video tool on the
// camera's analysis (sub) stream, cuts its MJPEG output into images, decodes
// them and keeps only the newest frame, with the moment it arrived, in a
// slot the worker samples on its own tick. The pump never waits for the
// worker.
//
// The tool is restarted with a growing delay when the input cannot be built,
// the tool cannot start, its output ends, or it stays silent for 60 s (a
// living but silent tool is killed: the video tool hangs on a silent RTSP
// peer). While the station exits no tool starts: each attempt waits its
// delay and counts as a failure, and the pump starts the tool again once the
// exit is called off (a restart whose exec failed). Every wait follows the
// vision runtime's clock; the output is polled
// in 250 ms slices so that a stop is seen quickly, and a stop kills the tool.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "detect/vision_detect.hpp"
#include "vision/detect/jpeg_cut.hpp"

namespace plenwarth {

class VisionRuntime;

// How long a read waits before it asks whether the tool still lives.
inline constexpr std::chrono::seconds kPumpExitCheck{10};
// A tool silent this long is killed and the run counts as failed.
inline constexpr std::chrono::seconds kPumpSilenceKill{60};
inline constexpr std::chrono::seconds kPumpNoToolWait{30};
// A run at least this long resets the failure count to 1.
inline constexpr std::chrono::seconds kPumpHealthyRun{120};
// Real-time slice of the output poll (the stop is looked at between slices).
inline constexpr std::chrono::milliseconds kPumpSlice{250};

// "-an" "-vf" "fps=8" "-f" "image2pipe" "-vcodec" "mjpeg" "-q:v" "4" "pipe:1",
// appended to the input arguments.
std::vector<std::string> pump_output_args();

// What the pump shares with its worker: the newest frame with the monotonic
// instant it was stored, the image it was decoded from, and the count of
// reads that published a frame. The frame is shared, never copied: a decoded
// frame is megabytes, and the worker looks at it several times a second.
//
// A camera holds one decoded frame: the pump decodes each new image into the
// slot's own frame, unless a copy handed out earlier is still held (a
// detector looking at it), in which case the image goes into a spare frame
// of a pool shared by every slot, and the held frame stays as it was until
// its last holder lets go. A frame handed out is never written again.
class FrameSlot {
public:
    struct Latest {
        std::shared_ptr<const vision::FrameImage> frame;  // never null
        std::shared_ptr<const std::string> jpeg;          // what `frame` was decoded from
        MonoTime stored_at;
    };
    // Decodes `jpeg`; when it decodes, adds 1 to the counter, then makes it the
    // newest frame, stored at `clock`'s instant after the decode. An image that
    // does not decode changes nothing.
    bool store(std::string jpeg, vision::UtcTime captured_at, const Clock& clock);
    std::optional<Latest> copy() const;
    std::uint64_t frames() const { return frames_.load(); }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<vision::FrameImage> frame_;  // guarded by mutex_, as the two below
    std::shared_ptr<const std::string> jpeg_;
    MonoTime stored_at_{};
    std::atomic<std::uint64_t> frames_{0};
};

// The pump body; returns when `stop` is requested (a running tool is killed
// and reaped first).
void run_frame_pump(std::shared_ptr<FrameSlot> slot, std::shared_ptr<VisionRuntime> vision,
                    std::string camera_id, std::stop_token stop);

}  // namespace plenwarth

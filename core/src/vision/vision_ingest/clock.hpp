#pragma once
// The clock monitor of an ONVIF camera: GetSystemDateAndTime (no login) right
// away and then an hour after the end of each reading; a reading goes to
// VisionRuntime::report_clock, a failure only to a warning line.
#include <chrono>
#include <memory>
#include <stop_token>

#include "vision/vision_ingest.hpp"

namespace plenwarth {

inline constexpr std::chrono::seconds kClockReadEvery{3600};

// One reading: nothing when the camera has no ONVIF address (silently), a
// warning "vision ingest: 源 {} 对时读取失败（下轮再试）：{}" on a failure.
void read_camera_clock(const VisionSourceSpec& spec, VisionRuntime& runtime);

// Readings until `stop`, waiting on the runtime's clock.
void run_clock_monitor(VisionSourceSpec spec, std::shared_ptr<VisionRuntime> runtime,
                       std::stop_token stop);

}  // namespace plenwarth

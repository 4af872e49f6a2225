#pragma once
// One camera's ingest task: keeps one video tool recording the camera into
// its ring folder, restarts it with a back-off, keeps the camera's status
// current, prunes the ring, carries the live fork of a USB camera, and runs
// the clock monitor of an ONVIF camera beside it.
//
// Every wait is a stop-aware wait on the runtime's clock: a stop request ends
// it at once, and the running tool is killed (its group) and reaped before
// the task writes "已停止" and ends.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "base/locked.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {

using SharedSourceStatus = std::shared_ptr<Guarded<VisionSourceStatus>>;

// The monitor's period, how often the ring is pruned at most, and a run long
// enough to reset the failure count to 1.
inline constexpr std::chrono::seconds kIngestTick{2};
inline constexpr std::chrono::seconds kRingPruneEvery{15};
inline constexpr std::chrono::seconds kHealthyRun{120};
inline constexpr std::chrono::seconds kNoDeviceWait{10};
inline constexpr std::chrono::seconds kNoToolWait{30};
// How long the exit handling waits for the error output's end.
inline constexpr std::chrono::milliseconds kTailDrain{500};

// Seconds to wait after `failures` consecutive failures: 1 below 2, else
// 2^min(failures - 1, 6) capped at 60 (1, 1, 2, 4, 8, 16, 32, 60, 60, …).
std::uint32_t backoff_secs(std::uint32_t failures);

// The task body; returns when `stop` is requested or a start-up check fails.
void run_source_ingest(VisionSourceSpec spec, IngestSettings settings,
                       std::shared_ptr<VisionRuntime> runtime, SharedSourceStatus status,
                       std::stop_token stop);

}  // namespace plenwarth

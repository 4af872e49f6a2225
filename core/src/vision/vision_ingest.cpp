/*
 * Replaces and copies out the list of camera rows under one mutex, so callers keep independent
 * snapshots.
 */
#include "vision/vision_ingest.hpp"

namespace plenwarth {

void VisionRuntime::set_rows(std::vector<VisionCameraRow> rows) {
    std::lock_guard lock(mutex_);
    rows_ = std::move(rows);
}

std::vector<VisionCameraRow> VisionRuntime::rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

}  // namespace plenwarth

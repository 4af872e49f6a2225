/*
 * Reads an ONVIF camera's clock in a loop until stopped and reports its offset from the station's
 * clock to the runtime. A failed reading is logged and waits the same hour as a good one.
 */
#include "vision/vision_ingest/clock.hpp"

#include <spdlog/spdlog.h>

#include "base/log_field.hpp"
#include "base/stop_wait.hpp"
#include "camera/onvif.hpp"

namespace plenwarth {

void read_camera_clock(const VisionSourceSpec& spec, VisionRuntime& runtime) {
    const auto base = OnvifAdapter::service_base(spec);
    if (!base) return;
    auto device = get_system_date_and_time(*base);
    if (!device) {
        spdlog::warn("vision ingest: 源 {} 对时读取失败（下轮再试）：{}", log_field(spec.camera_id),
                     device.error());
        return;
    }
    // Taken after the reply, so a reply 200 ms on its way makes the camera seem 200 ms further
    // behind.
    const UtcTime measured = runtime.clock().now();
    runtime.report_clock(
        ClockReport{spec.camera_id, clock_offset_ms(*device, measured), *device, measured});
}

void run_clock_monitor(VisionSourceSpec spec, std::shared_ptr<VisionRuntime> runtime,
                       std::stop_token stop) {
    while (!stop.stop_requested()) {
        read_camera_clock(spec, *runtime);
        // A stop during the wait ends the monitor without another reading.
        if (!sleep_for(runtime->clock(), kClockReadEvery, stop)) return;
    }
}

}  // namespace plenwarth

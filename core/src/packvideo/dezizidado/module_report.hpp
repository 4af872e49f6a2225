#pragma once
// How the packing-video recorder explains itself, to the operator and to the
// cloud, in one vocabulary: a state, a stable reason code and a detail
// sentence. build_module_report makes that triple for the station from the
// cloud's wish, the recorder's state and its flags; aggregate_module_report
// lifts it to "recording" when any camera records; compose_camera_statuses
// makes one status per configured camera for the supervisor's round.
//
// All pure except compose_camera_statuses, which reads the handles (one lock
// at a time, each released before the next). None fails.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_camera_row.hpp"
#include "config/dezizidado_section.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado/records.hpp"

namespace plenwarth {

// The cloud's recording wish for this station.
enum class CloudGate {
    Open,      // the cloud wants this station to record
    CloudOff,  // it does not
    Unknown,   // it has not answered yet
};

// The gate of DeziZidadoHandle::cloud_desired: true Open, false CloudOff,
// nothing Unknown.
CloudGate cloud_gate(std::optional<bool> cloud_desired);

// The report of the recorder. The base detail is `detail` as given when it
// holds anything but white space, else the state's own sentence ("正在录像",
// ...). The first rule that holds decides, in this order: the gate (CloudOff,
// then Unknown, each with its own sentence), the blocked latch, a missing
// camera or video tool (with a note when the binding is not ready), the
// honesty verdict, the stall watchdog ("recorder_stalled"), then the state
// itself: "ok", "recorder_not_running" or "recorder_error" when the binding is
// ready, else "binding_not_ready". Never gives "camera_release_failed": that
// replaces the report where a release debt is outstanding.
ModuleReport build_module_report(CloudGate gate, RecorderState state, std::string_view detail,
                                 bool blocked, bool stalled, bool binding_ready,
                                 HonestyVerdict honesty);

// The report unchanged when it is "recording" or no camera records; else
// "recording" / "ok" with the first recording camera's non-empty detail, or
// "正在录像".
ModuleReport aggregate_module_report(const ModuleReport& report,
                                     const std::vector<CameraRuntimeStatus>& cameras);

// The supervisor's handle of each camera after the first, by local key.
using CameraHandles = std::map<std::string, std::shared_ptr<DeziZidadoHandle>, std::less<>>;

// One status per effective camera of the section, in order. A camera without
// camera id is "not_bound"; otherwise its cloud row (the first with its id)
// gives its gate: a row without station is "station_not_bound"; a closed row
// is "cloud_disabled", or "camera_release_failed" while its handle owes a
// release; an open row takes the report of its handle (the main handle for
// the first camera, `children` by local key for the others; without a handle
// "cloud_disabled"), always counting the binding as ready, with the preview's
// last success and failure and "preview_stale" for a recording camera whose
// preview is older than `segment_seconds` + 20 s by the main handle's clock.
std::vector<CameraRuntimeStatus> compose_camera_statuses(const DeziZidadoSection& section,
                                                         const DeziZidadoHandle& main,
                                                         const std::vector<CloudCameraRow>& rows,
                                                         const CameraHandles& children);

}  // namespace plenwarth

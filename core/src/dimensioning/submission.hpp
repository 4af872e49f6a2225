#pragma once
// The submission of one accepted measurement: count it, upload its record,
// write the local outputs, then follow the cloud's answer:
// - accepted: note the success in the sync state and deliver the evidence
//   pictures to the slots the answer names (what fails waits in the
//   evidence queue);
// - rejected for good: nothing is dispatched or queued for a retry; the
//   record is kept as a dead letter with the rejection text as reason, so a
//   fixable refusal (a wrong token, an unassigned device) loses nothing;
// - any other failure: the record and its pictures wait in the offline
//   measurement queue.
// One JSON result object comes back (keys ascending); the only error is a
// queue append that failed on the waiting road.
//
// Blocking: the upload, the evidence delivery and the local outputs run on
// the calling thread (the outputs for at most their own limit).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "dimensioning/calibration_state.hpp"
#include "dimensioning/upload_client.hpp"

namespace plenwarth {
struct HubConfig;
struct DimDispatchSection;
struct DimensioningSection;
}  // namespace plenwarth

namespace plenwarth::dimensioning {

struct SidecarMeasurement;
struct SubjectMeta;

// What the submission hands to its neighbours: the monthly counter and the
// local outputs. An unset member is the station's own: bump_monthly_count on
// stats_file() with the current time, and dispatch_with_timeout (10 s).
struct SubmitHooks {
    // Adds one to the current month's counter of `outcome` ("measured").
    std::function<void(std::string_view outcome)> count;
    // Writes the record to the local outputs and gives the dispatch result
    // object, within the outputs' own time limit.
    std::function<nlohmann::json(const DimDispatchSection& settings,
                                 const nlohmann::ordered_json& record,
                                 const std::filesystem::path& csv_dir)>
        dispatch;
};

struct SubmitOptions {
    UploadOptions upload;          // the record upload, the PUTs and the confirmation
    std::shared_ptr<Clock> clock;  // the sync state's time; null: the system clock
};

struct SubmitInput {
    std::string client_ref;
    std::optional<std::string> station_frame;  // a JPEG of the station, kind "station"
    nlohmann::ordered_json record;             // the measurement record, uploaded as it is
    const HubConfig* config = nullptr;
    const SidecarMeasurement* sidecar = nullptr;
    const SubjectMeta* subject = nullptr;
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // written last
    UtcTime measured_at{};
    CalibrationState calibration = CalibrationState::Valid;
};

// The pallet overhang in whole millimetres (0 when within the pallet), or
// nothing unless the subject is exactly "pallet" with both length and width.
std::optional<std::int64_t> pallet_overhang_mm(const DimensioningSection& section,
                                               const SidecarMeasurement& sidecar,
                                               std::string_view subject_type);

Result<nlohmann::ordered_json> submit_built_payload(const SubmitInput& input,
                                                    const SubmitHooks& hooks = {},
                                                    const SubmitOptions& options = {});

}  // namespace plenwarth::dimensioning

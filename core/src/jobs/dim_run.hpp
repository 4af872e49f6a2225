#pragma once
// One claimed measurement request carried out on a copy of the station's
// configuration: the device's ownership, the station's designations, the
// paired scale's weight, then the measuring flow. Always an outcome; failures
// of the optional steps are logged and leave that part out. No lock is held:
// the configuration is the caller's copy.
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "cloud/sb_client.hpp"
#include "config/config.hpp"
#include "dimensioning/measure_requests.hpp"
#include "dimensioning/station_actions.hpp"

namespace plenwarth {
class ScaleEngine;
}

namespace plenwarth::dimjobs {

inline constexpr std::chrono::seconds kScaleReadTimeout{5};
inline constexpr const char* kNotThisHub =
    "命令目标量方设备不属于本 Hub，已拒绝执行；请在云端核对设备绑定后重新发起";
inline constexpr const char* kNoWeight = "未取得重量（无配对台秤或读数未稳定），本次只测尺寸";
using dimensioning::kCloudPathMissing;

// The measuring flow: the configuration, the subject, the point-cloud path
// and the station frame give the flow's JSON result or its failure text.
using MeasureFlow = std::function<Result<nlohmann::json>(
    const HubConfig&, const dimensioning::SubjectMeta&, const std::string& cloud_path,
    std::optional<std::string> station_frame)>;

inline constexpr std::chrono::seconds kFrameToolTimeout{30};
inline constexpr const char* kNoClosedSegment = "指定相机在该时刻无可抽帧的已收尾片段";
inline constexpr const char* kNoFrameTool = "本机无可用 ffmpeg，无法抽帧";
inline constexpr const char* kNotJpeg = "抽帧产物不是 JPEG";

// One JPEG frame of camera `camera_id` at time `t`, cut from its recorded
// segments: at the offset into the closed segment that holds `t`, else 2 s
// before the end of the newest closed one. The video tool writes into a
// private folder, removed after every grab; it is killed with its group at
// 30 s. A failure text otherwise.
Result<std::string> grab_frame_for_timestamp(const DeziZidadoSection& section,
                                             const std::string& camera_id, UtcTime t,
                                             const Clock& clock = *system_clock());

struct DimRunInput {
    HubConfig config;  // a snapshot, taken by the caller
    ScaleEngine& scales;
    const cloud::SbClient& client;
    std::string hub_row_id;
    MeasureFlow measure;           // empty: the station's measuring flow
    const Clock* clock = nullptr;  // frame times; null: the system clock
};

dimensioning::MeasureOutcome dim_run_measurement(const DimRunInput& in,
                                                 const dimensioning::DimMeasureRequest& req);

}  // namespace plenwarth::dimjobs

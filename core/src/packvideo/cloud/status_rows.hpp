#pragma once
// The status rows the packing-video side keeps in the cloud: one row per
// station in "pack_hub_recorder_status" (write_recorder_status, written by
// the cloud tick and by the supervisor's status beacon) and one row per
// configured camera in "pack_hub_camera_status" (upsert_camera_statuses,
// written by the cloud tick and the retrieval tick): the steps, then the pure
// parts they are made of.
//
// Recorder status row. The report is build_module_report of the gate, the
// recorder status and its flags, lifted by aggregate_module_report when a
// camera records, replaced by release_failed_report while the recorder does
// not record and owes a release; without a machine-API client and with the
// binding ready the detail gets the note "；远程查看暂不可用（Hub 与云端的连接
// 未就绪）" (once). The report overlay (reason code, pending count) is stored
// in the handle before the write. The full row is upserted first (one object,
// on_conflict=hub_id); when it fails for any reason, the warning
// "dezizidado: 状态行全字段写入失败（{error}），降级旧字段集重试（reason/pending
// 暂不上报，migration 891 应用后自动恢复）" is logged and the reduced row (the
// older columns) is upserted; its outcome is the step's. Every call tries
// the full row first again.
//
// Camera status rows. Statuses without a camera id give no row; while the
// cloud roster is loaded, a camera id it does not list is dropped (named
// once per distinct list in "dezizidado: 每相机状态含已不在云端名册的
// camera_id（条目身份陈旧，已剔除防整批外键失败）：{ids}"). Each row is
// upserted alone (an array of one, on_conflict=hub_id,camera_id); a failure
// is logged once per distinct (camera id, error) in a row of failures
// ("dezizidado: 每相机状态单行上行失败（camera_id={}，下轮重试）：{}") and the
// next row is still sent.
//
// Times on the rows are RFC 3339 with "+00:00" (format_rfc3339_offset); the
// bodies are written with their keys in byte order.
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "camera/camera_access.hpp"
#include "config/cloud_section.hpp"
#include "packvideo/dezizidado/cloud_gate.hpp"
#include "packvideo/dezizidado/records.hpp"

namespace plenwarth {

class DeziZidadoHandle;
struct DeziZidadoSection;
struct PvCloudContext;

// ---- the steps -------------------------------------------------------------------

// Writes the station's recorder status row for `gate`; `binding_ready` says
// whether the hub's cloud registry row is known. Before the write it stores
// the reported reason code and the pending segment count as the handle's
// report overlay. Returns the error text of the last write attempt.
std::expected<void, std::string> write_recorder_status(
    const PvCloudContext& ctx, const DeziZidadoSection& section,
    const std::shared_ptr<DeziZidadoHandle>& handle, CloudGate gate, bool binding_ready,
    std::stop_token stop = {});

// Writes one cloud status row per camera from the handle's camera statuses;
// failures are logged.
void upsert_camera_statuses(const PvCloudContext& ctx,
                            const std::shared_ptr<DeziZidadoHandle>& handle,
                            std::stop_token stop = {});

// The out-of-turn status beacon: builds a context from `cloud` and `brand`,
// derives the gate from the handle's `cloud_desired` and writes the recorder
// status row once. A failure is logged at warning level
// ("dezizidado: 状态信标写入失败（下轮重试）：{error}") and otherwise ignored.
// Blocking (up to two requests); the supervisor runs it as a task of its own.
void beacon_status_write(const CloudSection& cloud, const std::optional<std::string>& brand,
                         const DeziZidadoSection& section,
                         const std::shared_ptr<DeziZidadoHandle>& handle, bool binding_ready,
                         std::stop_token stop = {});

// ---- the rows --------------------------------------------------------------------

// The table names.
inline constexpr std::string_view kRecorderStatusTable = "pack_hub_recorder_status";
inline constexpr std::string_view kCameraStatusTable = "pack_hub_camera_status";

// The note a station without a machine channel adds to its detail.
inline constexpr std::string_view kRemoteViewUnavailableNote =
    "；远程查看暂不可用（Hub 与云端的连接未就绪）";

// What the recorder status row is decided from (copies read from the handle).
struct RecorderReportFacts {
    CloudGate gate = CloudGate::Unknown;
    RecorderStatus status;
    bool blocked = false;
    bool stalled = false;
    bool binding_ready = false;
    HonestyVerdict honesty = HonestyVerdict::None;
    std::vector<CameraRuntimeStatus> cameras;
    std::optional<ReleaseDebt> debt;  // read only while the recorder does not record
    bool has_machine_api = false;
};
// The final (state, reason code, detail) of the row. Pure.
ModuleReport recorder_row_report(const RecorderReportFacts& facts);

// The two field sets of the recorder status row.
struct RecorderStatusRows {
    nlohmann::json reduced;  // hub_id ... updated_at: the ten older columns
    nlohmann::json full;     // plus reason_code, pending_segments and, when known,
                             // camera_permission ("authorized", "denied",
                             // "not_determined", "unknown")
};
// The rows for `report`, the recorder `status`, the `pending` count, the
// camera `access` and `now` (updated_at). Pure.
RecorderStatusRows recorder_status_rows(const std::string& hub_id, const std::string& org_id,
                                        const ModuleReport& report, const RecorderStatus& status,
                                        std::uint64_t pending, std::optional<CameraAccess> access,
                                        UtcTime now);

// The camera rows of `statuses` (in order) and the camera ids dropped as
// unknown to the cloud roster `known_ids` (an empty set filters nothing).
struct CameraStatusRows {
    std::vector<nlohmann::json> rows;
    std::vector<std::string> dropped;
};
CameraStatusRows camera_status_rows(const std::vector<CameraRuntimeStatus>& statuses,
                                    const std::string& org_id, const std::string& hub_id,
                                    const std::set<std::string, std::less<>>& known_ids,
                                    UtcTime now);

// Forgets the last logged dropped-id list and row failure. For tests.
void reset_camera_row_warnings_for_testing();

}  // namespace plenwarth

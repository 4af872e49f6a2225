#pragma once
// Check plans: a row of "pack_video_check_plans" asks one packing station to
// check one order window by a picture. Once per cloud tick
// (process_check_plans, below) the station finds the station its camera is
// bound to, polls that station's pending plans (five, oldest first), claims
// each one, takes the check picture, lets the recognition engine judge it
// (detect/inference.hpp), writes the verdict as an "ai" event into
// "pack_video_events" and closes the plan as done, or marks it failed.
//
// One pass, all log lines warnings beginning "dezizidado: ":
//   - no camera id (the section's `camera_id` absent or blank):
//     "本站未登记相机（camera_id 为空），本轮跳过检查计划", no request;
//   - the station of the trimmed camera id: from the handle's binding slot
//     when it holds that camera, else "pack_cameras" (station_lookup_query);
//     a failed read: "查询相机台位绑定失败（本轮跳过检查计划）：{error}"; no
//     station: "相机 {camera} 未绑定打包台，本轮跳过检查计划" (nothing cached);
//     a found station is cached in the slot;
//   - the poll (check_plans_poll_query); a failed read:
//     "拉取检查计划失败（本轮跳过）：{error}"; an answer that is no array has no
//     plans;
//   - per row, in order: a row CheckPlan::from_row refuses is skipped
//     silently. A plan that will take the recorded picture is located first
//     (kf_locate over the live segments of the whole root): while its moment
//     is not cuttable yet (the segment is still written, or not there yet)
//     the plan is left pending, unclaimed, for a later tick. Then the claim
//     (PATCH matching only a pending row); a failed request:
//     "领取检查计划 {id} 失败：{error}"; a claim answered without a row is lost
//     to another station (no log). A won plan is executed; a failure:
//     "检查计划 {id}（{check_kind}）执行失败：{reason}" and the failed mark.
//     A success is written as an event: a failed insert
//     "检查计划 {id} 写结论事件失败：{error}" and the failed mark; an event
//     without an id
//     "检查计划 {id} 写结论事件未返回事件 id，计划保持 claimed（只记本地，不置 failed）"
//     and nothing else; an id: the done PATCH, whose failure is
//     "检查计划 {id} 置 done 失败（事件 {event} 已写）：{error}". A failed mark
//     that fails: "检查计划 {id} 置 failed 失败：{error}".
//
// Execution of a claimed plan: the live preview when trigger_point is exactly
// "before_seal" and the handle has a non-empty one; otherwise the recorded
// frame at created_at, cut with extract_keyframe (tag "plan-{id}"). Failure
// reasons (log only, never sent): "检查计划缺少创建时间，无法定位录像帧",
// "计划时刻的录像片段已不在本机（可能已被清理），没有可用画面",
// "抽取检查画面失败：{error}", "检查画面为空，没有可用画面",
// "推理引擎未给出结论（状态 {status}）：{message}".
//
// Values from the cloud in the log go through log_field. Query values are
// percent-encoded (for the ids the cloud makes, the texts are the plain ones).
// Everything here is blocking and runs inside the tick's task; each request
// carries the tick's stop token.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "detect/inference.hpp"

namespace plenwarth {

struct PvCloudContext;
class DeziZidadoHandle;
struct DeziZidadoSection;

inline constexpr std::string_view kCheckPlansTable = "pack_video_check_plans";
inline constexpr std::string_view kPackCamerasTable = "pack_cameras";
inline constexpr std::string_view kPackVideoEventsTable = "pack_video_events";
// The one trigger point with a meaning here (compared byte for byte).
inline constexpr std::string_view kBeforeSealTrigger = "before_seal";

// One row of "pack_video_check_plans". Texts hold what the cloud sent
// (untrimmed); required ones are non-blank (something left after trimming
// Unicode white space).
struct CheckPlan {
    std::string id;
    std::string window_id;
    std::string organization_id;
    std::optional<std::string> station_id;   // a non-blank string, else absent
    std::optional<std::string> shipment_id;  // a non-blank string, else absent
    std::string check_kind;
    std::string trigger_point;
    nlohmann::json expected = nlohmann::json::object();  // the row's value as it is
    std::optional<UtcTime> created_at;                   // a valid RFC 3339 string
    bool operator==(const CheckPlan&) const = default;

    // Nothing unless `row` is an object whose id, window_id,
    // organization_id, check_kind and trigger_point are non-blank strings.
    static std::optional<CheckPlan> from_row(const nlohmann::json& row);
};

// The engine's conclusion.
struct AiOutcome {
    std::string verdict;    // "pass" or "warn"
    double confidence = 0;  // 0 to 1
    std::string detail;
    bool operator==(const AiOutcome&) const = default;
};
// A successful check: the outcome and whether it is a simulation.
struct CheckResult {
    AiOutcome outcome;
    bool simulation = false;
    bool operator==(const CheckResult&) const = default;
};

// ---- queries and bodies ---------------------------------------------------------

// "?id=eq.{camera}&select=station_id".
std::string station_lookup_query(std::string_view camera_id);
// The first row's `station_id` when `rows` is a non-empty array and that
// member is a non-blank string (untrimmed); else nothing.
std::optional<std::string> station_id_from_rows(const nlohmann::json& rows);
// "?organization_id=eq.{org}&station_id=eq.{station}&status=eq.pending&
// order=created_at.asc&limit=5&select=id,window_id,organization_id,station_id,
// shipment_id,check_kind,trigger_point,expected,created_at".
std::string check_plans_poll_query(std::string_view org_id, std::string_view station_id);
// "?id=eq.{id}&status=eq.pending" (the claim).
std::string check_plan_claim_query(std::string_view plan_id);
// "?id=eq.{id}&status=eq.claimed" (done and failed).
std::string check_plan_claimed_query(std::string_view plan_id);
// {"claimed_by": hub row id, "status": "claimed", "updated_at": now}.
nlohmann::json check_plan_claim_body(std::string_view hub_row_id, UtcTime now);
// {"result_event_id": event id, "status": "done", "updated_at": now}.
nlohmann::json check_plan_done_body(std::string_view event_id, UtcTime now);
// {"status": "failed", "updated_at": now} (no reason is sent).
nlohmann::json check_plan_failed_body(UtcTime now);
// Times: RFC 3339 UTC written "+00:00", a fraction only when not zero.

// The engine's context: the compact JSON text (keys in byte order) of
// {"check": check_kind, "expected": expected, "trigger": trigger_point,
// "window_id": window_id}.
std::string build_check_context(const CheckPlan& plan);

// The "ai" event: {"event_at": now, "event_type": "ai", "organization_id",
// "payload": {"check", "confidence", "detail", "plan_id", "simulation",
// "verdict"}, "window_id"}; no station, camera, shipment or picture.
nlohmann::json build_ai_event_body(const CheckPlan& plan, std::string_view verdict,
                                   std::string_view detail, double confidence, bool simulation,
                                   UtcTime now);

// ---- judging ------------------------------------------------------------------

// One recognition with the engine of the section's inference mode and
// endpoint as they stand (a new engine per call). Never fails.
inference::InferenceObservation infer_once(const DeziZidadoSection& section,
                                           const inference::InferInput& input,
                                           std::stop_token stop = {});
// True when the normalised mode is "local"; else the document's `simulation`
// when it is a JSON boolean; else false.
bool event_simulation_flag(std::string_view inference_mode,
                           const inference::InferenceObservation& observation);
// The outcome of an "ok" observation with a document whose `verdict` is the
// string "pass" or "warn" (exactly): confidence the numeric `confidence`
// (else 0) clamped to 0..1, detail the non-blank string `detail` (untrimmed),
// else the observation's message. Nothing otherwise.
std::optional<AiOutcome> engine_ai_outcome(const inference::InferenceObservation& observation);

// ---- the event write ------------------------------------------------------------

// The first row's `id` when `rows` is a non-empty array and that member is a
// non-blank string.
std::optional<std::string> event_id_from_rows(const nlohmann::json& rows);
// What an event insert came to.
struct EventWrite {
    enum class Kind { Written, NoId, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // Written: the event id; Failed: the error text
    bool operator==(const EventWrite&) const = default;
};
EventWrite after_event_write(const Result<nlohmann::json>& inserted);

// ---- the step ----------------------------------------------------------------------

// Runs this station's pending check plans of `ctx`: claim, picture,
// recognition, "ai" event, done or failed (see the top of this file); failures
// are logged.
void process_check_plans(const PvCloudContext& ctx, const DeziZidadoSection& section,
                         const std::shared_ptr<DeziZidadoHandle>& handle,
                         const std::filesystem::path& segments_root, std::stop_token stop = {});

// ---- its parts ---------------------------------------------------------------------

// The station of the trimmed `camera_id` (see the top of this file): a
// station id, nothing when the camera has none, or the table client's error.
Result<std::optional<std::string>> resolve_station_id(const PvCloudContext& worker,
                                                      DeziZidadoHandle& handle,
                                                      std::string_view camera_id,
                                                      std::stop_token stop = {});
// Where a plan's picture comes from, decided before the plan is claimed.
struct PlanPicture {
    enum class Kind {
        Live,      // the live preview: `jpeg`
        Recorded,  // a frame `offset_secs` into `segment`
        NotYet,    // the recorded moment is not cuttable yet: leave the plan pending
        Failed,    // no picture: `failure` is the reason
    };
    Kind kind = Kind::Failed;
    std::string jpeg;
    std::filesystem::path segment;
    double offset_secs = 0;
    std::string failure;
};
// The live preview for a "before_seal" plan when the handle has a non-empty
// one; otherwise the recorded moment created_at, located with kf_locate in the
// live segments (segment_seconds) of `segments_root` at the handle's now.
// Blocking (reads the preview file and scans the folders).
PlanPicture locate_plan_picture(const DeziZidadoSection& section, DeziZidadoHandle& handle,
                                const std::filesystem::path& segments_root, const CheckPlan& plan);
// Executes one claimed plan with its picture: cuts a recorded frame
// (extract_keyframe on the handle's clock), judges the picture with
// infer_once and reads the outcome: the outcome with its simulation flag, or
// the failure reason. A NotYet picture fails like a missing segment.
Result<CheckResult> execute_check_plan(const DeziZidadoSection& section,
                                       const DeziZidadoHandle& handle, const CheckPlan& plan,
                                       PlanPicture picture, std::stop_token stop = {});
// Sends the failed body (updated_at from `clock`) for a claimed plan; a
// failure is logged.
void mark_check_plan_failed(const PvCloudContext& worker, const Clock& clock,
                            std::string_view plan_id, std::stop_token stop = {});

}  // namespace plenwarth

/*
 * Works through a station's pending picture checks in one pass. A polled row becomes a CheckPlan,
 * its picture source is settled, a conditional PATCH claims it, the engine judges the picture, and
 * the verdict is stored as an event before the plan is closed. The status column is the state
 * shared with other stations: it goes from pending to claimed, then to done or failed, and each
 * update filters on the status it expects to leave. The handle supplies the clock, the live
 * preview and the remembered camera binding. Trouble with one plan is logged and the loop moves on
 * to the next.
 */
#include "packvideo/cloud/check_plans.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "base/base64.hpp"
#include "base/http_client.hpp"
#include "base/log_field.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cloud/sb_client.hpp"
#include "packvideo/cloud/context.hpp"
#include "packvideo/cloud/keyframes.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {

using inference::InferenceObservation;
using nlohmann::json;

namespace {

bool non_blank(std::string_view s) { return !trim(s).empty(); }

// The member `key` of an object when it is a non-blank string.
std::optional<std::string> non_blank_string(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    // Trimming serves only the test. The text is returned as sent, because ids read here go back
    // to the cloud as filter values and must still match.
    if (!non_blank(text)) return std::nullopt;
    return text;
}

// The first row's member `key` when `rows` is a non-empty array of which the
// first is an object holding it as a non-blank string.
std::optional<std::string> first_row_text(const json& rows, const char* key) {
    // The order of the tests matters: front() on an empty array is undefined, so emptiness is
    // ruled out before the first row is touched.
    if (!rows.is_array() || rows.empty() || !rows.front().is_object()) return std::nullopt;
    return non_blank_string(rows.front(), key);
}

constexpr const char* kMissingSegment =
    "计划时刻的录像片段已不在本机（可能已被清理），没有可用画面";

}  // namespace

std::optional<CheckPlan> CheckPlan::from_row(const json& row) {
    if (!row.is_object()) return std::nullopt;
    CheckPlan plan;
    auto id = non_blank_string(row, "id");
    auto window = non_blank_string(row, "window_id");
    auto org = non_blank_string(row, "organization_id");
    auto kind = non_blank_string(row, "check_kind");
    auto trigger = non_blank_string(row, "trigger_point");
    // The required texts are checked together before anything is moved into the plan, so a row
    // with, say, a window_id of two spaces yields no plan instead of a half-filled one.
    if (!id || !window || !org || !kind || !trigger) return std::nullopt;
    plan.id = std::move(*id);
    plan.window_id = std::move(*window);
    plan.organization_id = std::move(*org);
    // The two optional ids never cause a refusal: a missing, blank or non-string value just leaves
    // them absent.
    plan.station_id = non_blank_string(row, "station_id");
    plan.shipment_id = non_blank_string(row, "shipment_id");
    plan.check_kind = std::move(*kind);
    plan.trigger_point = std::move(*trigger);
    // An explicit JSON null is stored as null; the empty-object default stands only when the key
    // is missing.
    if (const auto it = row.find("expected"); it != row.end()) plan.expected = *it;
    // A missing or unreadable time does not refuse the row. It matters only in
    // locate_plan_picture, which needs it to find a recorded frame but not for a live preview.
    if (const auto it = row.find("created_at"); it != row.end())
        plan.created_at = parse_cloud_ts(*it);
    return plan;
}

std::string station_lookup_query(std::string_view camera_id) {
    return cloud::RestQuery().eq("id", camera_id).select("station_id").str();
}

std::optional<std::string> station_id_from_rows(const json& rows) {
    return first_row_text(rows, "station_id");
}

// The selected columns are the ones CheckPlan::from_row reads. Dropping a required one here would
// make it refuse every row without a log line. With seven plans pending, the five oldest come back
// and the other two wait for a later pass.
std::string check_plans_poll_query(std::string_view org_id, std::string_view station_id) {
    return cloud::RestQuery()
        .eq("organization_id", org_id)
        .eq("station_id", station_id)
        .eq("status", "pending")
        .order("created_at")
        .limit(5)
        .select(
            "id,window_id,organization_id,station_id,shipment_id,check_kind,trigger_point,"
            "expected,created_at")
        .str();
}

// The status filter makes the claim a compare-and-set: when two stations try the same plan, the
// first PATCH turns it to claimed and the second matches no row. Filtering by id alone would let
// both run it.
std::string check_plan_claim_query(std::string_view plan_id) {
    return cloud::RestQuery().eq("id", plan_id).eq("status", "pending").str();
}

// Closing filters on claimed, so a plan that has already reached done or failed is not overwritten
// by a late update.
std::string check_plan_claimed_query(std::string_view plan_id) {
    return cloud::RestQuery().eq("id", plan_id).eq("status", "claimed").str();
}

json check_plan_claim_body(std::string_view hub_row_id, UtcTime now) {
    return json{{"claimed_by", hub_row_id},
                {"status", "claimed"},
                {"updated_at", format_rfc3339_offset(now)}};
}

json check_plan_done_body(std::string_view event_id, UtcTime now) {
    return json{{"result_event_id", event_id},
                {"status", "done"},
                {"updated_at", format_rfc3339_offset(now)}};
}

json check_plan_failed_body(UtcTime now) {
    return json{{"status", "failed"}, {"updated_at", format_rfc3339_offset(now)}};
}

// nlohmann::json keeps object keys sorted, so equal plans give identical text. For example:
// {"check":"seal","expected":{},"trigger":"before_seal","window_id":"w1"}.
std::string build_check_context(const CheckPlan& plan) {
    return json{{"check", plan.check_kind},
                {"expected", plan.expected},
                {"trigger", plan.trigger_point},
                {"window_id", plan.window_id}}
        .dump();
}

json build_ai_event_body(const CheckPlan& plan, std::string_view verdict, std::string_view detail,
                         double confidence, bool simulation, UtcTime now) {
    // event_at is the time passed in as now, not the plan's created_at, so it does not tell when a
    // recorded frame was taken.
    return json{{"event_at", format_rfc3339_offset(now)},
                {"event_type", "ai"},
                {"organization_id", plan.organization_id},
                {"payload",
                 {{"check", plan.check_kind},
                  {"confidence", confidence},
                  {"detail", detail},
                  {"plan_id", plan.id},
                  {"simulation", simulation},
                  {"verdict", verdict}}},
                {"window_id", plan.window_id}};
}

InferenceObservation infer_once(const DeziZidadoSection& section,
                                const inference::InferInput& input, std::stop_token stop) {
    auto engine = inference::engine_for_config(section.inference_mode, section.inference_endpoint);
    return engine->infer(input, std::move(stop));
}

bool event_simulation_flag(std::string_view inference_mode, const InferenceObservation& o) {
    // The mode is decided before the document is looked at, so a local result is flagged even when
    // the observation carries no document or says false itself.
    if (inference::normalize_inference_mode(inference_mode) == "local") return true;
    if (!o.raw || !o.raw->is_object()) return false;
    const auto it = o.raw->find("simulation");
    // Only a real boolean counts: the string "true" or the number 1 gives false.
    return it != o.raw->end() && it->is_boolean() && it->get<bool>();
}

std::optional<AiOutcome> engine_ai_outcome(const InferenceObservation& o) {
    // A missing outcome is no verdict at all, and execute_check_plan turns it into a failure.
    // "warn" is a valid verdict and counts as a successful check.
    if (o.status != "ok" || !o.raw || !o.raw->is_object()) return std::nullopt;
    const json& raw = *o.raw;
    const auto verdict = raw.find("verdict");
    if (verdict == raw.end() || !verdict->is_string()) return std::nullopt;
    const auto& v = verdict->get_ref<const std::string&>();
    if (v != "pass" && v != "warn") return std::nullopt;
    AiOutcome out;
    out.verdict = v;
    // A confidence of 1.7 ends as 1 and -0.2 as 0 after the clamp; the string "0.9" is not a
    // number and leaves the default 0.
    if (const auto c = raw.find("confidence"); c != raw.end() && c->is_number())
        out.confidence = c->get<double>();
    // NaN cannot come from JSON; clamping keeps the value in 0..1.
    out.confidence = std::clamp(out.confidence, 0.0, 1.0);
    out.detail = non_blank_string(raw, "detail").value_or(o.message);
    return out;
}

std::optional<std::string> event_id_from_rows(const json& rows) {
    return first_row_text(rows, "id");
}

EventWrite after_event_write(const Result<json>& inserted) {
    if (!inserted) return {EventWrite::Kind::Failed, inserted.error()};
    if (auto id = event_id_from_rows(*inserted)) return {EventWrite::Kind::Written, std::move(*id)};
    // An accepted insert without a usable id is kept apart from a failed one: the event may exist,
    // so the caller must not mark the plan failed.
    return {EventWrite::Kind::NoId, {}};
}

Result<std::optional<std::string>> resolve_station_id(const PvCloudContext& worker,
                                                      DeziZidadoHandle& handle,
                                                      std::string_view camera_id,
                                                      std::stop_token stop) {
    // The slot is compared with the camera asked for, so a changed camera id misses and looks up
    // its own station. A hit is returned without a request.
    if (auto cached = handle.station_binding(); cached && cached->first == camera_id)
        return std::optional<std::string>(cached->second);
    auto rows = worker.client.get(kPackCamerasTable, station_lookup_query(camera_id), stop);
    if (!rows) return fail(rows.error());
    auto station = station_id_from_rows(*rows);
    // Only a found station is remembered. A camera without one is looked up again next time, so a
    // binding made later in the cloud takes effect.
    if (station) handle.set_station_binding(std::pair{std::string(camera_id), *station});
    return station;
}

PlanPicture locate_plan_picture(const DeziZidadoSection& section, DeziZidadoHandle& handle,
                                const std::filesystem::path& segments_root, const CheckPlan& plan) {
    PlanPicture out;
    if (plan.trigger_point == kBeforeSealTrigger) {
        // No snapshot, or one without bytes, is not a failure: the plan falls through to the
        // recorded frame.
        if (auto live = handle.snapshot(); live && !live->jpeg.empty()) {
            out.kind = PlanPicture::Kind::Live;
            out.jpeg = std::move(live->jpeg);
            return out;
        }
    }
    // Checked after the live branch because a preview needs no time. `out` starts as Failed, so
    // setting the reason is enough here and in the Missing case below.
    if (!plan.created_at) {
        out.failure = "检查计划缺少创建时间，无法定位录像帧";
        return out;
    }
    // One reading of the clock serves both calls, so the choice of live segments and the verdict
    // on whether the moment is cuttable refer to the same instant.
    const auto now = handle.clock()->now();
    const auto segments = live_segments(scan_segments(segments_root), now, section.segment_seconds);
    const auto where = kf_locate(segments, *plan.created_at, section.segment_seconds, now);
    switch (where.kind) {
        case KfLocation::Kind::Found:
            out.kind = PlanPicture::Kind::Recorded;
            // The index counts within the filtered list given to kf_locate, not within the raw
            // scan.
            out.segment = segments[where.index].path;
            out.offset_secs = where.offset_secs;
            break;
        case KfLocation::Kind::NotYet: out.kind = PlanPicture::Kind::NotYet; break;
        case KfLocation::Kind::Missing: out.failure = kMissingSegment; break;
    }
    return out;
}

Result<CheckResult> execute_check_plan(const DeziZidadoSection& section,
                                       const DeziZidadoHandle& handle, const CheckPlan& plan,
                                       PlanPicture picture, std::stop_token stop) {
    std::string jpeg;
    switch (picture.kind) {
        case PlanPicture::Kind::Live: jpeg = std::move(picture.jpeg); break;
        case PlanPicture::Kind::Recorded: {
            auto cut = extract_keyframe(picture.segment, picture.offset_secs, "plan-" + plan.id,
                                        *handle.clock(), stop);
            if (!cut) return fail("抽取检查画面失败：" + cut.error());
            jpeg = std::move(*cut);
            break;
        }
        // process_check_plans leaves such plans unclaimed and never gets here with one; the case
        // gives any other caller a defined failure.
        case PlanPicture::Kind::NotYet: return fail(kMissingSegment);
        case PlanPicture::Kind::Failed: return fail(std::move(picture.failure));
    }
    // Covers both sources: an empty picture is refused before the engine is asked to judge
    // nothing.
    if (jpeg.empty()) return fail("检查画面为空，没有可用画面");
    inference::InferInput input{base64_encode(jpeg), build_check_context(plan)};
    jpeg.clear();
    const auto observation = infer_once(section, input, std::move(stop));
    const bool simulation = event_simulation_flag(section.inference_mode, observation);
    auto outcome = engine_ai_outcome(observation);
    // The engine's status and message go into the reason, since the outcome itself carries nothing
    // when it is refused.
    if (!outcome)
        return fail("推理引擎未给出结论（状态 " + observation.status + "）：" +
                    observation.message);
    return CheckResult{std::move(*outcome), simulation};
}

void mark_check_plan_failed(const PvCloudContext& worker, const Clock& clock,
                            std::string_view plan_id, std::stop_token stop) {
    // If this request fails the plan stays claimed, and the poll asks only for pending plans, so
    // it is not picked up again. Hence the warning.
    auto patched = worker.client.patch(kCheckPlansTable, check_plan_claimed_query(plan_id),
                                       check_plan_failed_body(clock.now()), stop);
    if (!patched)
        spdlog::warn("dezizidado: 检查计划 {} 置 failed 失败：{}", log_field(plan_id),
                     patched.error());
}

void process_check_plans(const PvCloudContext& ctx, const DeziZidadoSection& section,
                         const std::shared_ptr<DeziZidadoHandle>& handle,
                         const std::filesystem::path& segments_root, std::stop_token stop) {
    // 1. The camera.
    const std::string camera(trim(section.camera_id ? std::string_view(*section.camera_id) : ""));
    if (camera.empty()) {
        spdlog::warn("dezizidado: 本站未登记相机（camera_id 为空），本轮跳过检查计划");
        return;
    }
    // 2. Its station.
    auto station = resolve_station_id(ctx, *handle, camera, stop);
    // There are two layers: the Result fails when the lookup failed, while the optional inside it
    // is empty when the lookup worked but the camera has no station.
    if (!station) {
        spdlog::warn("dezizidado: 查询相机台位绑定失败（本轮跳过检查计划）：{}", station.error());
        return;
    }
    if (!*station) {
        spdlog::warn("dezizidado: 相机 {} 未绑定打包台，本轮跳过检查计划", log_field(camera));
        return;
    }
    // 3. The pending plans.
    auto rows =
        ctx.client.get(kCheckPlansTable, check_plans_poll_query(ctx.org_id(), **station), stop);
    if (!rows) {
        spdlog::warn("dezizidado: 拉取检查计划失败（本轮跳过）：{}", rows.error());
        return;
    }
    if (!rows->is_array()) return;
    const Clock& clock = *handle->clock();
    // The claim and the event insert are not safe to send twice: they go out
    // on connections of their own (libcurl sends a request again when a kept
    // connection turns out closed, and a claim sent again answers [] after
    // the first one took the plan).
    const cloud::PvClient unrepeatable = ctx.client.with_http(HttpClient::process_wide());
    // 4. Each plan in turn.
    for (const auto& row : *rows) {
        // Stop is looked at between plans, so none is claimed after the request is seen; within a
        // plan, the requests and the engine carry the token themselves.
        if (stop.stop_requested()) return;
        auto plan = CheckPlan::from_row(row);
        if (!plan) continue;
        // The log form is for messages only; requests below use plan->id unchanged so that the
        // filters match.
        const auto id = log_field(plan->id);
        // The recorded moment must be cuttable before the plan is taken:
        // a claimed plan is never polled again.
        auto picture = locate_plan_picture(section, *handle, segments_root, *plan);
        if (picture.kind == PlanPicture::Kind::NotYet) {
            spdlog::debug("dezizidado: 检查计划 {} 的录像还在写入，留到下轮", id);
            continue;
        }
        auto claimed = unrepeatable.patch(kCheckPlansTable, check_plan_claim_query(plan->id),
                                          check_plan_claim_body(ctx.hub_id, clock.now()), stop);
        // After a failed request it is unknown whether the claim took effect, so the plan is not
        // executed without proof of ownership.
        if (!claimed) {
            spdlog::warn("dezizidado: 领取检查计划 {} 失败：{}", id, claimed.error());
            continue;
        }
        // An empty array means that no pending row matched: another station was faster, and
        // running the check would judge the plan twice.
        if (!claimed->is_array() || claimed->empty()) continue;
        auto result = execute_check_plan(section, *handle, *plan, std::move(picture), stop);
        if (!result) {
            spdlog::warn("dezizidado: 检查计划 {}（{}）执行失败：{}", id,
                         log_field(plan->check_kind), result.error());
            // The ordinary client will do here: sent a second time, the same body finds no claimed
            // row and changes nothing.
            mark_check_plan_failed(ctx, clock, plan->id, stop);
            continue;
        }
        const auto& o = result->outcome;
        // The event goes out before the plan is closed because the done body needs the event's id.
        const auto written = after_event_write(
            unrepeatable.insert(kPackVideoEventsTable,
                                build_ai_event_body(*plan, o.verdict, o.detail, o.confidence,
                                                    result->simulation, clock.now()),
                                stop));
        switch (written.kind) {
            case EventWrite::Kind::Failed:
                spdlog::warn("dezizidado: 检查计划 {} 写结论事件失败：{}", id, written.text);
                mark_check_plan_failed(ctx, clock, plan->id, stop);
                break;
            case EventWrite::Kind::NoId:
                spdlog::warn(
                    "dezizidado: 检查计划 {} 写结论事件未返回事件 id，计划保持 "
                    "claimed（只记本地，不置 failed）",
                    id);
                break;
            case EventWrite::Kind::Written: {
                // If this fails the plan is left claimed and not marked failed, because its
                // verdict already exists as an event.
                auto done = ctx.client.patch(kCheckPlansTable, check_plan_claimed_query(plan->id),
                                             check_plan_done_body(written.text, clock.now()), stop);
                if (!done)
                    spdlog::warn("dezizidado: 检查计划 {} 置 done 失败（事件 {} 已写）：{}", id,
                                 log_field(written.text), done.error());
                break;
            }
        }
    }
}

}  // namespace plenwarth

/*
 * Turns one claimed request into an outcome, and cuts still pictures from the station's
 * recordings. The ownership read, the point-cloud path and the measuring flow are required: when
 * one fails, the run ends in a FailedOutcome. Designations, weight and camera frame are optional
 * and merely go missing. The designations are read first because the choice of scale and of camera
 * depends on them.
 */
#include "jobs/dim_run.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <vector>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "camera/video_source.hpp"
#include "devices/job_file.hpp"
#include "devices/scale_engine.hpp"
#include "devices/scale_protocols.hpp"
#include "dimensioning/station_actions.hpp"
#include "packvideo/segment_files.hpp"

namespace plenwarth::dimjobs {

using dimensioning::DimMeasureRequest;
using dimensioning::FailedOutcome;
using nlohmann::json;

namespace {

dimensioning::StationDesignations designations(const DimRunInput& in,
                                               const DimMeasureRequest& req) {
    // An empty result means no designation. A request without a station, a failed read and a reply
    // that is not an array all end that way, and the run goes on.
    if (!req.station_id) return {};
    const auto q = cloud::RestQuery()
                       .eq("organization_id", in.client.org_id())
                       .eq("station_target_id", *req.station_id)
                       .eq("hub_id", in.hub_row_id)
                       .select("kind,ref_source,ref_match_key,ref_id")
                       .str();
    auto r = in.client.rest("GET", "dim_station_accessories", q);
    if (!r) {
        spdlog::warn("量方命令 {} 拉取工位指定失败（按无指定执行）: {}", req.id, r.error());
        return {};
    }
    if (!r->is_array()) return {};
    const std::vector<json> rows(r->begin(), r->end());
    return dimensioning::parse_designations(rows);
}

// weigh sets both fields together or leaves both empty.
struct Weight {
    std::optional<std::int64_t> grams;
    std::optional<std::string> scale_name;
};

Weight weigh(const DimRunInput& in, const DimMeasureRequest& req,
             const dimensioning::StationDesignations& d) {
    Weight w;
    auto scale = dimensioning::resolve_scale_with_hint(in.config.scales, req.scale_hint, d.scale);
    if (scale) {
        auto reading = in.scales.read_once(scale_settings_from(*scale), kScaleReadTimeout);
        if (!reading) {
            spdlog::warn("量方命令 {} 配对台秤读数失败（只测尺寸）: {}", req.id,
                         reading.error().message());
        } else if (reading->stable) {
            // Only a stable reading above zero after rounding counts; an empty scale at 0 g leaves
            // both fields empty instead of reporting a weight of 0.
            const auto g = dimensioning::round_whole(reading->weight_g);
            if (g > 0) w = {g, scale->name};
        }
    }
    if (!w.grams) spdlog::info("量方命令 {}：{}", req.id, kNoWeight);
    return w;
}

// The last line of the tool's error output, cleaned, at most 160 characters.
std::string error_tail(const std::string& err) {
    // One line end is stripped first, or the search for the last line would find an empty one:
    // cleaned text of lines A and B, each ending in CR LF, gives B.
    std::string text = sanitize_ffmpeg_output(lossy_utf8(err));
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
    const auto nl = text.rfind('\n');
    std::string_view last =
        nl == std::string::npos ? std::string_view(text) : std::string_view(text).substr(nl + 1);
    if (last.ends_with('\r')) last.remove_suffix(1);
    return std::string(utf8::first_chars(last, 160));
}

std::string exit_text(const ProcessResult& r) {
    // No exit code is read as an end by signal; 0 stands in when the signal number is absent too.
    if (r.exit_code) return fmt::format("exit status: {}", *r.exit_code);
    return fmt::format("signal: {}", r.signal.value_or(0));
}

}  // namespace

Result<std::string> grab_frame_for_timestamp(const DeziZidadoSection& section,
                                             const std::string& camera_id, UtcTime t,
                                             const Clock& clock) {
    const UtcTime now = clock.now();
    const auto secs = section.segment_seconds;
    std::vector<SegmentFile> mine;
    // Segments of other cameras must be left out here, because the pick below is not told the
    // camera.
    for (auto& seg : live_segments(scan_segments(section.resolved_segments_dir()), now, secs))
        if (segment_camera_id(section, seg.name) == camera_id) mine.push_back(std::move(seg));
    const auto pick = pick_frame_segment(mine, t, now, secs);
    if (pick.kind == FramePick::Kind::None) return std::unexpected(kNoClosedSegment);
    const auto tool = resolve_ffmpeg_program_verified();
    if (!tool) return std::unexpected(kNoFrameTool);

    // Created before the run to have an output path, then closed, since the tool writes to it by
    // path.
    auto out = JobFile::create("dim-evidence-frame.jpg");
    if (!out) return std::unexpected(fmt::format("抽帧进程启动失败：{}", out.error()));
    (void)out->close();
    ProcessOptions opts;
    opts.argv.push_back(tool->string());
    // Only an exact pick passes its offset; for the fallback segment none is given, which leaves
    // the place of the cut to frame_ffmpeg_args.
    const std::optional<double> offset =
        pick.kind == FramePick::Kind::Exact ? std::optional(pick.offset_secs) : std::nullopt;
    for (auto& a : frame_ffmpeg_args(pick.path, out->path(), offset))
        opts.argv.push_back(std::move(a));
    opts.timeout = kFrameToolTimeout;
    auto run = run_process(opts);
    if (!run) return std::unexpected(fmt::format("抽帧进程启动失败：{}", run.error()));
    // Tested before the exit state, so a killed tool is reported as a time-out and not as a
    // signal.
    if (run->timed_out) return std::unexpected("抽帧超时（30s）");
    if (!run->success())
        return std::unexpected(
            fmt::format("抽帧失败（{}）：{}", exit_text(*run), error_tail(run->err)));
    // The bytes are in memory before the file goes, and the removal precedes the error check, so
    // both results pass it.
    auto bytes = read_file(out->path());
    out->remove();
    if (!bytes)
        return std::unexpected(fmt::format("抽帧产物读取失败：{}", bytes.error().message()));
    // A successful exit does not prove that a picture was written. A JPEG begins with FF D8, and
    // the size is tested first so that the indexing stays in bounds.
    if (bytes->size() < 3 || static_cast<unsigned char>((*bytes)[0]) != 0xFF ||
        static_cast<unsigned char>((*bytes)[1]) != 0xD8)
        return std::unexpected(kNotJpeg);
    return std::move(*bytes);
}

dimensioning::MeasureOutcome dim_run_measurement(const DimRunInput& in,
                                                 const DimMeasureRequest& req) {
    const auto owner = cloud::RestQuery()
                           .eq("organization_id", in.client.org_id())
                           .eq("id", req.iot_device_id)
                           .eq("hub_id", in.hub_row_id)
                           .select("id")
                           .str();
    auto r = in.client.rest("GET", "iot_devices", owner);
    // An unanswered ownership check fails the request instead of measuring on a device that may
    // belong to another station.
    if (!r)
        return FailedOutcome{
            fmt::format("执行前核对设备归属失败（{}），请稍后重新发起测量", r.error())};
    if (!r->is_array() || r->empty()) return FailedOutcome{kNotThisHub};

    const auto d = designations(in, req);
    const auto w = weigh(in, req, d);
    const dimensioning::SubjectMeta subject{req.subject_type, req.subject_ref, req.subject_code,
                                            w.grams};
    const auto cloud_path =
        dimensioning::resolve_cloud_path(std::nullopt, in.config.dimensioning.capture_cloud_path);
    if (!cloud_path) return FailedOutcome{cloud_path.error()};

    std::optional<std::string> frame;
    // The pair holds the camera's id, then its source. With a source other than pack_camera the
    // measurement goes on without a frame.
    if (d.evidence_camera && d.evidence_camera->second == "pack_camera") {
        const Clock& clock = in.clock ? *in.clock : *system_clock();
        auto grabbed = grab_frame_for_timestamp(in.config.dezizidado, d.evidence_camera->first,
                                                clock.now(), clock);
        if (grabbed)
            frame = std::move(*grabbed);
        else
            spdlog::warn("量方命令 {} 证据相机抽帧失败（只记缺失、照常测量）: {}", req.id,
                         grabbed.error());
    } else if (d.evidence_camera) {
        spdlog::info("量方命令 {}：指定证据相机来源为 {}、非本机录制相机，本次无抽帧（只记缺失）",
                     req.id, d.evidence_camera->second);
    }

    auto result = in.measure ? in.measure(in.config, subject, *cloud_path, std::move(frame))
                             : dimensioning::measure_for_request(in.config, subject, *cloud_path,
                                                                 std::move(frame));
    if (!result) return FailedOutcome{result.error()};
    // The flow got the weight inside subject but not the scale's name, so both are joined to its
    // result here.
    return dimensioning::outcome_from_measure_result_detailed(*result, w.grams, w.scale_name);
}

}  // namespace plenwarth::dimjobs

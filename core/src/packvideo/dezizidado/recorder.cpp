/*
 * Keeps one ffmpeg capture running for one settings section until it is stopped, a fuse trips or
 * the set-up fails. Recorder works in rounds: it finds the tool, checks camera and permission,
 * starts the child and watches it, and when the child ends by itself RecorderLadder decides the
 * next capture mode, the delay and whether to give up. What the outside sees goes through
 * RecorderPort, which HandlePort binds to the shared handle. Two helper threads serve the round:
 * StderrReader collects the child's last error lines and wakes the watch when the stream closes,
 * and a snapshot task cuts the preview picture. A replacement recorder may already use the same
 * handle and folder, so the stop token is checked again before and after the slow steps.
 */
#include "packvideo/dezizidado/recorder.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <expected>
#include <future>
#include <thread>
#include <utility>

#include "base/debug_quote.hpp"
#include "base/errno_text.hpp"
#include "base/notify.hpp"
#include "base/process.hpp"
#include "base/stop_wait.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "logging/procutil.hpp"
#include "packvideo/dezizidado/capture_records.hpp"
#include "packvideo/dezizidado/cmdline.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado/recorder_stop.hpp"
#include "packvideo/dezizidado/snapshots.hpp"
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first four are pauses before another round, and each can be cut short by a stop.
// kWatchPeriod is the beat of the watch on a running child, so the 10 s snapshot period is kept
// only to the nearest beat.
constexpr auto kToolMissingWait = 30s;
constexpr auto kNoCameraWait = 10s;
constexpr auto kDeniedWait = 10s;
constexpr auto kPendingWait = 5s;
constexpr auto kWatchPeriod = 5s;
constexpr auto kSnapshotPeriod = 10s;
// Rounds come every kPendingWait while permission is undecided, so about twelve of them (12 x 5 s)
// pass before the system is asked again.
constexpr auto kRequestRepeat = 60s;
constexpr auto kTailWait = 500ms;

constexpr std::string_view kDeniedText =
    "摄像头权限没有通过，录像无法启动：请打开「系统设置 → 隐私与安全性 → 相机」——列表里有 "
    "Trevolan Plenwarth，就把它的开关关掉再打开一次（让系统对当前版本重新确认授权）；列表里没有"
    "它，通常是旧授权记录还卡着：请完全退出 Hub 再重新打开，然后点录像区的「请求授权」按钮，在弹"
    "出的系统对话框里允许。处理完回到 Hub 把打包录像关掉再打开一次；仍不行请重启 Hub 后再试";
constexpr std::string_view kPendingText =
    "正在等待系统摄像头授权：请在弹出的系统对话框里允许 Trevolan Plenwarth "
    "使用摄像头，允许后录像会自动开始；如果没有看到对话框，请打开「系统设置 → 隐私与安全性 → "
    "相机」，确认 Trevolan Plenwarth 的开关是打开的";
constexpr std::string_view kToolMissingText =
    "录像组件异常（ffmpeg 不可用），录像无法启动；已自动记录，请发送诊断报告或联系支持，Hub "
    "会持续自动重试";
// Chosen when the access check said Granted; kNoFramesText below serves the other cases, network
// sources included, whose access stays Unknown.
constexpr std::string_view kNoFramesGrantedText =
    "摄像头权限显示已授予，但录像一直没有收到任何画面（授权多半没有对上当前这个 Hub "
    "版本）：请打开「系统设置 → 隐私与安全性 → 相机」，把 Trevolan Plenwarth "
    "的开关关掉再打开一次，然后回到 Hub 把打包录像关掉再打开一次；仍不行请重启 Hub 后再试";
constexpr std::string_view kNoFramesText =
    "录像进程已启动，但一直没有收到任何画面：请检查摄像头是否连接正常，并确认「系统设置 → 隐私与"
    "安全性 → 相机」里 Trevolan Plenwarth 已获授权；处理好后把打包录像关掉再打开一次";
// Takes the place of the classified message when a run of healthy length came earlier, because the
// settings have then already proved to work.
constexpr std::string_view kHealthyRetryText =
    "录像进程意外退出：这个画质刚才还在正常录像，多半是摄像头还没释放干净，Hub "
    "正在自动换方式重试；若反复出现请把打包录像关掉再打开一次";

std::string_view access_debug(CameraAccess a) {
    switch (a) {
        case CameraAccess::Granted: return "Granted";
        case CameraAccess::Denied: return "Denied";
        case CameraAccess::NotDetermined: return "NotDetermined";
        case CameraAccess::Unknown: return "Unknown";
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // about an enumerator added later.
    return "Unknown";
}

// Gives an empty text without a detail, so callers can append it without asking first.
std::string ffmpeg_detail_suffix(const std::optional<std::string>& detail) {
    return detail ? "（ffmpeg 报错：" + *detail + "）" : std::string();
}

// Creates `dir` with its missing parents; the folders made here get mode
// 0700 (camera pictures are nobody else's), existing ones keep theirs.
Status create_camera_folder(const fs::path& dir) {
    // The missing folders must be noted before create_directories runs; afterwards the new ones
    // could not be told from those that were there. For /a/b/c with only /a present the list is
    // /a/b/c, then /a/b.
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        if (fs::exists(p, ec)) break;
        missing.push_back(p);
        // The root is its own parent, so without this the walk would not end there.
        if (p == p.parent_path()) break;
    }
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    // The path may exist as something other than a folder, and recording into it would fail later
    // with a less clear message.
    if (!fs::is_directory(dir, ec)) return fail(errno_text(ENOTDIR));
    for (const auto& p : missing) {
        // create_directories applies the process umask to its default mode, so 0700 has to be set
        // afterwards. A failed chmod fails the whole call, although the folder exists by then.
        if (::chmod(p.c_str(), 0700) != 0) return fail(errno_text(errno));
    }
    return {};
}

// ---- one preview cut that may outlive its wait -----------------------------

struct SnapshotRun {
    // The task's lambda holds its own copies of these three pointers, so the thread can still
    // store its answer and notify after the recorder has stopped waiting for it.
    std::shared_ptr<Notify> done = std::make_shared<Notify>();
    std::shared_ptr<std::optional<Status>> result = std::make_shared<std::optional<Status>>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    StoppableTask task;
    // The cut's answer has been taken: the run is over for the recorder even
    // while its thread is still winding down.
    bool delivered = false;

    // The exchange empties the slot, so an answer is handed out once. Nothing comes back while the
    // cut has not answered, and `delivered` then stays false.
    std::optional<Status> take() {
        std::lock_guard lock(*mutex);
        auto out = std::exchange(*result, std::nullopt);
        if (out) delivered = true;
        return out;
    }

    bool still_cutting() const { return !delivered && !task.finished(); }
};

// Which closed segment a preview is cut from; equal when the file is unchanged.
struct CutSource {
    // Size and time stand beside the path because a file can be rewritten under its old name, and
    // such a file needs a new cut.
    fs::path path;
    std::uint64_t size = 0;
    UtcTime modified;
    bool operator==(const CutSource&) const = default;
};

// Scans the folder afresh and takes the last closed entry as the newest. The result is a copy,
// since the entry refers to data that lives only as long as the lists in this function.
std::optional<CutSource> newest_closed_segment(const fs::path& dir, std::uint32_t segment_secs,
                                               UtcTime now) {
    auto live = live_segments(scan_segments(dir), now, segment_secs);
    auto closed = closed_segments(live, now, segment_secs);
    if (closed.empty()) return std::nullopt;
    const SegmentFile& s = *closed.back();
    return CutSource{s.path, s.size, s.modified};
}

// ---- the recorder task -----------------------------------------------------

class Recorder {
public:
    // Options left empty get the platform's own functions here, so the rest of the class calls
    // them without testing for an empty std::function.
    Recorder(DeziZidadoSection section, std::optional<RtspCredentials> credentials,
             std::shared_ptr<RecorderPort> port, RecorderOptions options, std::stop_token stop)
        : section_(std::move(section)),
          credentials_(std::move(credentials)),
          port_(std::move(port)),
          opt_(std::move(options)),
          stop_(std::move(stop)) {
        if (!opt_.clock) opt_.clock = system_clock();
        if (!opt_.resolve_tool)
            opt_.resolve_tool = [] { return resolve_ffmpeg_program_verified(); };
        if (!opt_.source_for)
            opt_.source_for = [](std::string_view t) { return source_by_type(t); };
        // The lambda takes its own copy of dev_dir and so does not depend on opt_, the object it
        // is stored in.
        if (!opt_.camera_access_raw)
            opt_.camera_access_raw = [dev = opt_.dev_dir] {
                return camera_access_status_raw_in(dev);
            };
        if (!opt_.request_camera_access)
            opt_.request_camera_access = [dev = opt_.dev_dir] { request_camera_access_in(dev); };
        if (!opt_.camera_request_outcome)
            opt_.camera_request_outcome = [] { return camera_request_outcome(); };
        // Falls back to the system clock even when opt_.clock is another one. This time is
        // compared with the names and times of files, which ffmpeg writes by the system clock.
        if (!opt_.tool_now) opt_.tool_now = [] { return system_clock()->now(); };
    }

    void run();

private:
    const Clock& clock() const { return *opt_.clock; }
    // Callers return the answer as round()'s own, so one call both pauses and decides whether
    // another round follows. run() tests stopping() before the next round in any case.
    bool wait(std::chrono::nanoseconds d) { return sleep_for(clock(), d, stop_); }
    bool stopping() const { return stop_.stop_requested(); }

    // One attempt: false when the task ends.
    bool round();
    // Only Ended goes through the ladder. Restart and Stopped are ends the recorder itself brings
    // about, so they count neither as failures nor towards a fuse.
    enum class WatchEnd { Ended, Restart, Stopped };

    // What a round works out before it starts the tool.
    struct Attempt {
        bool uvc = false;                        // a local camera
        std::vector<DiscoveredDevice> listed;    // looked up when no device is named
        std::optional<DiscoveredDevice> picked;  // the default camera among them
        SourceInputCtx ctx;                      // at the reopen stage's mode
        CaptureSetting configured;
        CaptureSetting used;  // the lower mode at stage 2, else the configured one
        // 0 captures as configured, 1 lets the driver choose, 2 asks for a lower mode when one is
        // known.
        std::uint8_t stage = 0;
    };
    // How a child ended by itself.
    struct ChildEnd {
        // Whole seconds by the monotonic clock; RecorderLadder::on_end compares them with
        // kHealthyRunSecs.
        std::uint64_t run_secs = 0;
        FfmpegFailureKind kind = FfmpegFailureKind::Unknown;
        std::string text;                   // the state's detail
        // Kept apart from `text` because the healthy-retry and network-fuse messages replace the
        // text but still quote this.
        std::optional<std::string> detail;  // the tool's own words
    };
    // The steps of a round. Those that can end it give round()'s answer when
    // they do, nothing to go on.
    std::optional<bool> find_tool();
    Attempt plan_attempt();
    std::optional<bool> check_presence(const Attempt& at);
    std::optional<bool> check_access(bool uvc);
    // The error value is round()'s answer, not a reason: true after a failed spawn whose pause ran
    // out, false when the task has to end.
    std::expected<Child, bool> start_capture(const Attempt& at);
    std::optional<std::uint32_t> register_capture(const Child& child);
    void announce_recording(const Attempt& at);
    bool leave_capture(Child& child, StderrReader& reader, std::optional<std::uint32_t> pid,
                       WatchEnd how);
    ChildEnd read_child_end(const std::optional<ExitStatus>& status, StderrReader& reader,
                            std::optional<std::uint32_t> pid);
    bool after_child_end(const std::optional<ExitStatus>& status, StderrReader& reader,
                         std::optional<std::uint32_t> pid);
    void trip_fuse(RecorderFuse fuse, const ChildEnd& child_end);

    // Watches the running child until it ends (Ended: `status` is set when
    // it could be read), a name clash asks for a new start (Restart) or the
    // task stops (Stopped).
    WatchEnd watch(Child& child, std::optional<ExitStatus>& status);
    void snapshot_step();
    void end_child_registration(std::optional<std::uint32_t> pid);
    void stop_child_gracefully(Child& child);

    DeziZidadoSection section_;
    std::optional<RtspCredentials> credentials_;
    std::shared_ptr<RecorderPort> port_;
    RecorderOptions opt_;
    std::stop_token stop_;

    fs::path folder_;
    std::string fingerprint_;
    std::shared_ptr<const VideoSource> source_;
    bool is_rtsp_ = false;
    // Lives across rounds and is reset only in run(), so a new recorder starts with no failures
    // and at the configured mode.
    RecorderLadder ladder_;
    bool tool_missing_logged_ = false;

    // Camera permission across rounds.
    CameraAccess access_ = CameraAccess::Unknown;
    // Two levels: the outer one is empty until something was logged, the inner one is empty when
    // there was no code. With a single level a first result without a code would pass for already
    // logged.
    std::optional<std::optional<int>> raw_logged_;
    bool request_issued_ = false;
    std::optional<MonoTime> last_request_;

    // The running child.
    fs::path tool_;
    // The monotonic time measures how long the child ran, which a clock change must not distort.
    // The wall time beside it is compared with segment files, which carry wall time.
    MonoTime spawned_mono_{};
    UtcTime spawned_at_{};
    std::string recording_text_;
    // Once true it stays true for this child, and the frame gate can no longer fire. gate_fired_
    // marks that the gate put up the error, so that late frames can take it back.
    bool frames_seen_ = false;
    bool gate_fired_ = false;
    MonoTime last_snapshot_{};
    // The preview error reported last; the same text is not logged or reported again while it
    // lasts.
    std::optional<std::string> degraded_;
    std::optional<unsigned> name_suffix_;
    // Made anew for each child, so that a late notification from the last child's reader cannot
    // wake the watch of the next one.
    std::shared_ptr<Notify> child_ended_;

    // Preview cuts across children.
    std::optional<SnapshotRun> snapshot_;
    // Where the picture in place was cut from; empty after a failed cut, which makes the next step
    // try again.
    std::optional<CutSource> last_cut_;
};

// Does the set-up that holds for all rounds, then loops. A folder that cannot be made or an
// unknown source type sets Error and ends the task without a retry; such a recorder has to be
// started again.
void Recorder::run() {
    folder_ = section_.resolved_segments_dir();
    port_->set_segments_dir(folder_);
    // The key trip_fuse latches. The credentials take part beside the settings, so the latch
    // stands for this pair and not for the settings alone.
    fingerprint_ =
        recorder_fingerprint(section_) + "|secret:" + rtsp_secret_fingerprint(credentials_);
    port_->set_honesty(HonestyVerdict::None);
    if (auto made = create_camera_folder(folder_); !made) {
        port_->set_status(RecorderState::Error, "片段目录创建失败：" + made.error());
        return;
    }
    {
        std::error_code ec;
        const auto snap = folder_ / kSnapshotFile;
        // A picture left by an earlier run is still shown, so its own file time is reported as the
        // last good preview. Errors are passed over here: without a readable time the preview just
        // has no time yet.
        if (fs::exists(snap, ec)) {
            auto mtime = fs::last_write_time(snap, ec);
            if (!ec) {
                // The file clock may count from another epoch than the system clock, so the time
                // is converted before it is cut to UtcTime's precision.
                auto sys = std::chrono::file_clock::to_sys(mtime);
                port_->note_snapshot_ok(std::chrono::time_point_cast<UtcTime::duration>(sys));
            }
        }
    }
    source_ = opt_.source_for(section_.source_type);
    if (!source_) {
        std::string names;
        for (auto n : registered_source_types()) {
            if (!names.empty()) names += "、";
            names += n;
        }
        port_->set_status(
            RecorderState::Error,
            fmt::format("不认识的视频源类型「{}」，已支持的源：{}", section_.source_type, names));
        return;
    }
    ladder_ = {};
    tool_missing_logged_ = false;
    is_rtsp_ = is_rtsp_source(section_.source_type);
    // The body is empty because round() does its own waiting; a stop is looked for before each
    // round.
    while (!stopping() && round()) {
    }
}

// One round is the steps below, in this order; a step that ends the round
// gives round()'s answer (true: another round follows), nothing to go on.

bool Recorder::round() {
    if (auto end = find_tool()) return *end;
    // Taken after the tool check and fixed for the whole round, so the presence check, the
    // arguments and the label shown to the operator all speak of the same camera and mode.
    const Attempt at = plan_attempt();
    if (auto end = check_presence(at)) return *end;
    if (auto end = check_access(at.uvc)) return *end;
    auto spawned = start_capture(at);
    if (!spawned) return spawned.error();
    Child child = std::move(*spawned);
    const auto pid = register_capture(child);
    // The standard-error tail.
    child_ended_ = std::make_shared<Notify>();
    // Declared after `child`, whose descriptor its thread reads, so on each way out of the round
    // the thread is joined before the child object goes.
    auto reader = std::make_unique<StderrReader>(child.stderr_fd(), child_ended_);
    // Has to come before watch(): it resets the frame gate and the snapshot time, which would
    // otherwise still hold the last child's values.
    announce_recording(at);
    std::optional<ExitStatus> status;
    const WatchEnd how = watch(child, status);
    if (how != WatchEnd::Ended) return leave_capture(child, *reader, pid, how);
    return after_child_end(status, *reader, pid);
}

// The video tool, looked up afresh.
std::optional<bool> Recorder::find_tool() {
    // Looked up in each round, so a tool that disappears or comes back is noticed without a new
    // recorder. The error is logged once per outage, while the state is set again in each round.
    auto tool = opt_.resolve_tool();
    if (!tool) {
        if (!tool_missing_logged_) {
            spdlog::error("dezizidado: ffmpeg 全部候选不可用（{}）", ffmpeg_resolution_summary());
            tool_missing_logged_ = true;
        }
        port_->set_status(RecorderState::FfmpegMissing, std::string(kToolMissingText));
        port_->set_honesty(HonestyVerdict::None);
        // A missing tool is not a capture failure, so the delay starts small again once it is
        // back. The reopen stage and the fuse counters are left as they are.
        ladder_.failures = 0;
        return wait(kToolMissingWait);
    }
    tool_missing_logged_ = false;
    tool_ = *tool;
    // The tool check can take long: a stop that came meanwhile ends the task
    // here (a replacement may already record into the same handle).
    if (stopping()) return false;
    return std::nullopt;
}

// The local camera list, the default camera, the source context and the
// reopen stage.
Recorder::Attempt Recorder::plan_attempt() {
    Attempt at;
    at.uvc = trim(section_.source_type) == "uvc";
    // The list is needed only to choose a default camera. With a named device or a network source
    // it stays empty, and so does `picked`.
    if (at.uvc && trim(section_.device).empty()) at.listed = port_->discovered_devices();
    at.picked = pick_default_uvc_device(at.listed);

    at.ctx = source_ctx(section_, credentials_,
                        at.picked ? std::optional<std::string>(at.picked->id) : std::nullopt);
    at.configured = CaptureSetting{section_.width, section_.height, section_.fps};
    at.used = at.configured;
    at.stage = ladder_.stage;
    if (at.stage == 0) {
        at.ctx.capture_auto = section_.capture_auto;
    } else if (at.stage == 1) {
        // Stage 1 drops the operator's size and rate and takes what the driver offers, even when
        // capture_auto is off in the settings.
        at.ctx.capture_auto = true;
    } else {
        // A definite mode is asked for at stage 2. If no lower one is found, or the source is not
        // a local camera, the configured mode stays in `used` and quality_label then reports no
        // reduction.
        at.ctx.capture_auto = false;
        if (at.uvc) {
            std::vector<VideoMode> modes;
            if (auto dev = at.ctx.effective_uvc_device()) modes = port_->cached_video_modes(*dev);
            if (auto lower = lower_mode_below(modes, at.configured.width, at.configured.height,
                                              at.configured.fps)) {
                // ctx feeds the ffmpeg arguments and `used` the label, so both must get the same
                // numbers.
                at.used = *lower;
                at.ctx.width = at.used.width;
                at.ctx.height = at.used.height;
                at.ctx.fps = at.used.fps;
            }
        }
    }
    return at;
}

// The camera is there.
std::optional<bool> Recorder::check_presence(const Attempt& at) {
    // An absent camera ends the round but leaves the ladder alone: unplugging it neither lengthens
    // the next delay nor counts towards a fuse.
    if (source_->device_present(at.ctx)) return std::nullopt;
    std::string text;
    // A device to use is named first. Without one the two other texts tell a list with no usable
    // default from a list with nothing in it.
    if (auto dev = at.ctx.effective_uvc_device()) {
        text = "没有找到摄像头设备「" + *dev + "」，请检查摄像头是否已插好";
    } else if (!at.listed.empty()) {
        std::string labels;
        for (const auto& d : at.listed) {
            if (!labels.empty()) labels += "、";
            labels += d.label;
        }
        text = "只发现了屏幕录制设备（" + labels + "），没有可用的摄像头——请插好摄像头后自动恢复";
    } else {
        text = "没有发现可用的 USB 摄像头，请检查摄像头是否已插好";
    }
    port_->set_status(RecorderState::NoCamera, text);
    port_->set_honesty(HonestyVerdict::None);
    return wait(kNoCameraWait);
}

// The station may use the camera: a denied one waits for the operator, an
// undecided one asks (again after kRequestRepeat while no answer came).
std::optional<bool> Recorder::check_access(bool uvc) {
    // Only a local camera has a permission to ask for. For other sources the code stays empty and
    // the access Unknown, which passes all the tests below.
    std::optional<int> raw;
    if (uvc) raw = opt_.camera_access_raw();
    access_ = uvc ? camera_access_from_raw(raw) : CameraAccess::Unknown;
    port_->set_camera_access(access_);
    // Rounds can come every few seconds while permission is open, so the code is logged only when
    // it differs from the one logged last.
    if (!raw_logged_ || *raw_logged_ != raw) {
        spdlog::info("dezizidado: 相机授权自检原始码 {} → {}", some_or_none(raw),
                     access_debug(access_));
        raw_logged_ = raw;
    }
    // Once a decision is known the earlier request is forgotten. Should the permission return to
    // undecided, the next round asks at once instead of waiting out the 60 s.
    if (access_ != CameraAccess::NotDetermined) {
        request_issued_ = false;
        last_request_.reset();
    }
    const std::string raw_text = raw ? std::to_string(*raw) : std::string("—");
    auto diagnostics = [&](std::uint32_t outcome) {
        return fmt::format(
            "（诊断：授权状态码 {}，请求回执码 {}——0 未回/1 已授予/2 被拒，回报问题时请带上）",
            raw_text, outcome);
    };
    const std::uint32_t outcome = opt_.camera_request_outcome();
    if (access_ == CameraAccess::Denied) {
        port_->set_honesty(HonestyVerdict::PermissionDenied);
        port_->set_status(RecorderState::Error, std::string(kDeniedText) + diagnostics(outcome));
        spdlog::warn(
            "dezizidado: 相机授权自检未通过（系统相机权限被拒，原始码 "
            "{}），已拦截启录并明示指引，10s "
            "后复检",
            raw_text);
        return wait(kDeniedWait);
    }
    if (access_ == CameraAccess::NotDetermined) {
        const bool recent = last_request_ && clock().mono() - *last_request_ < kRequestRepeat;
        // The request is held back only when one was issued, it has no outcome yet and it is less
        // than 60 s old. Asked at second 100, it is not repeated in the rounds before second 160;
        // an outcome other than 0 with the access still undecided asks again in the next round.
        if (!(request_issued_ && outcome == 0 && recent)) {
            opt_.request_camera_access();
            request_issued_ = true;
            last_request_ = clock().mono();
        }
        port_->set_honesty(HonestyVerdict::None);
        // Waiting for the dialog is shown as Stopped and not as Error, since nothing has failed
        // yet.
        port_->set_status(RecorderState::Stopped, std::string(kPendingText) + diagnostics(outcome));
        return wait(kPendingWait);
    }
    // Granted and Unknown both go on to the capture. If Unknown hides a refusal, the missing
    // frames or the way ffmpeg ends will show it.
    return std::nullopt;
}

// The live fork, the arguments and the spawn. The name suffix keeps the tool
// off every existing file.
std::expected<Child, bool> Recorder::start_capture(const Attempt& at) {
    std::optional<LiveRequest> fork;
    if (section_.camera_id && !trim(*section_.camera_id).empty())
        fork = port_->live_fork(*section_.camera_id);

    // Chosen from the names in the folder right before the start and kept, because watch() later
    // tests the names of this same suffix against the moving clock.
    name_suffix_ = pick_name_suffix(folder_names(folder_), opt_.tool_now());
    auto args = build_ffmpeg_args_with_live(section_, folder_, at.ctx, fork, name_suffix_);
    // Arguments that cannot be built come from the settings, which do not change within this task,
    // so it ends instead of trying again.
    if (!args) {
        port_->set_status(RecorderState::Error, args.error());
        return std::unexpected(false);
    }

    // Never after a stop: a recorder let go by its supervisor must not start
    // a capture beside its replacement; nor once the station exits.
    if (stopping() || station_exiting()) return std::unexpected(false);
    // Both times are taken before the spawn, so a segment written at the very start is not older
    // than spawned_at_ and can count as a sign of frames.
    spawned_mono_ = clock().mono();
    spawned_at_ = clock().now();
    SpawnOptions spawn;
    spawn.argv.push_back(tool_.string());
    spawn.argv.insert(spawn.argv.end(), args->begin(), args->end());
    // The pipe feeds StderrReader. It has to be drained while the child runs, or ffmpeg would
    // block on its error output once the pipe is full.
    spawn.err = Stdio::Pipe;
    auto spawned = Child::spawn(spawn);
    if (!spawned) {
        // The ladder counts the failure first, so the delay and the state below already include
        // it.
        ladder_.on_spawn_failure();
        const auto delay = restart_delay_secs(ladder_.failures);
        port_->set_status(ladder_.failure_state(),
                          "录像进程启动失败：" + spawned.error() + "，将自动重试");
        return std::unexpected(wait(std::chrono::seconds(delay)));
    }
    if (stopping()) {
        // Stopped during the spawn: the capture ends unregistered, so the
        // handle and the folder's pid record keep what a replacement wrote.
        stop_child_gracefully(*spawned);
        return std::unexpected(false);
    }
    return std::move(*spawned);
}

// The capture's pid in the handle, the exit list and the folder's record.
std::optional<std::uint32_t> Recorder::register_capture(const Child& child) {
    // A pid of 0 or less names no single process, and the cast below would turn a negative one
    // into a large number. Such a child stays unregistered, and end_child_registration does
    // nothing for it.
    if (child.pid() <= 0) return std::nullopt;
    const auto pid = static_cast<std::uint32_t>(child.pid());
    port_->set_capture_pid(pid);
    register_capture_pid(pid);
    save_capture_pid_record(folder_, CapturePidRecord{pid, folder_.string(), clock().now()});
    return pid;
}

// Recording: the operator's text and a fresh start for the watch.
void Recorder::announce_recording(const Attempt& at) {
    const std::string label =
        quality_label(is_rtsp_, at.stage, at.used, at.configured, at.ctx.capture_auto);
    // The camera's label is shown only when the recorder picked the camera itself; a device named
    // in the settings is already known to the operator.
    if (at.uvc && trim(section_.device).empty() && at.picked)
        recording_text_ = "正在录像（" + at.picked->label + " · " + label + "）";
    else
        recording_text_ = "正在录像（" + label + "）";
    port_->set_status(RecorderState::Recording, recording_text_);
    spdlog::info("dezizidado: ffmpeg 录像已启动（源 {}）", section_.source_type);
    frames_seen_ = false;
    gate_fired_ = false;
    // Put back by one full period so that the first pass of watch() cuts a preview at once instead
    // of after 10 s.
    last_snapshot_ = clock().mono() - kSnapshotPeriod;
    degraded_.reset();
}

// Stopped, or a restart to leave an existing name alone: the capture closes
// its segment first.
bool Recorder::leave_capture(Child& child, StderrReader& reader, std::optional<std::uint32_t> pid,
                             WatchEnd how) {
    // The child is stopped before the reader is finished: its end closes the pipe, so the reader
    // normally comes to the end of the stream well within kTailWait.
    stop_child_gracefully(child);
    reader.finish(kTailWait);
    end_child_registration(pid);
    port_->set_honesty(HonestyVerdict::None);
    // A restart for a name clash goes straight into the next round, with no delay and no step on
    // the ladder.
    return how == WatchEnd::Restart;
}

// The child ended by itself: its end classified from its status and its
// standard error's tail.
Recorder::ChildEnd Recorder::read_child_end(const std::optional<ExitStatus>& status,
                                            StderrReader& reader,
                                            std::optional<std::uint32_t> pid) {
    // A frame verdict belongs to the child that just ended; left in place it would hide the reason
    // of this end.
    port_->set_honesty(HonestyVerdict::None);
    end_child_registration(pid);
    ChildEnd end;
    const auto ran =
        std::chrono::duration_cast<std::chrono::seconds>(clock().mono() - spawned_mono_);
    end.run_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ran.count()));
    // The last words can still be in the pipe when the child is gone, so the reader gets up to 500
    // ms to take them in before the end is classified.
    auto lines = reader.finish(kTailWait);
    std::string tail;
    for (const auto& l : lines) {
        if (!tail.empty()) tail += '\n';
        tail += l;
    }
    if (!tail.empty())
        spdlog::warn("ffmpeg stderr 尾部（已脱敏）：{}", sanitize_ffmpeg_output(tail));

    // Without a status the tail alone is not classified and `kind` stays Unknown, which leaves
    // both fuse counters of the ladder as they are.
    if (status) {
        const std::string st = exit_status_text(*status);
        auto f = classify_ffmpeg_exit(st, tail);
        end.text = "录像进程意外退出（" + st + "）：" + f.message + "，将自动重启" +
                   ffmpeg_detail_suffix(f.detail);
        end.kind = f.kind;
        end.detail = f.detail;
    } else {
        end.text = "录像进程状态未知，将自动重启";
    }
    return end;
}

// The ladder moves; a tripped fuse ends the task, else the next round comes
// after the ladder's delay.
bool Recorder::after_child_end(const std::optional<ExitStatus>& status, StderrReader& reader,
                               std::optional<std::uint32_t> pid) {
    // The order matters: the ladder needs the run length and kind from here, and the state, log
    // and delay below need the ladder's new counts.
    ChildEnd child_end = read_child_end(status, reader, pid);
    const auto end =
        ladder_.on_end(child_end.run_secs, child_end.kind, is_rtsp_, section_.capture_auto);
    if (end.stage_from) {
        spdlog::warn("dezizidado: 录像重开失败（{}），重开梯递进 stage {} → {}（下一轮换方式重试）",
                     to_string(child_end.kind), *end.stage_from, ladder_.stage);
    }
    // Replaces only the message; the ladder's stage, delay and fuse take effect as for any other
    // end.
    if (end.healthy_retry)
        child_end.text = std::string(kHealthyRetryText) + ffmpeg_detail_suffix(child_end.detail);

    if (end.fuse != RecorderFuse::None) {
        trip_fuse(end.fuse, child_end);
        return false;
    }
    const auto delay = restart_delay_secs(ladder_.failures);
    port_->set_status(ladder_.failure_state(), child_end.text);
    spdlog::warn("dezizidado: ffmpeg 退出（连续失败 {}），{}s 后重启", ladder_.failures, delay);
    return wait(std::chrono::seconds(delay));
}

// A fuse tripped: the fingerprint is latched and the state says why.
void Recorder::trip_fuse(RecorderFuse fuse, const ChildEnd& child_end) {
    // The latch is set before the state is published, so whoever reacts to the Error state already
    // finds this fingerprint blocked.
    port_->block_recorder(fingerprint_);
    std::string fuse_detail;
    std::string line;
    if (fuse == RecorderFuse::Permission) {
        fuse_detail = fmt::format(
            "{}（已连续 {} "
            "次同类失败，先停下不再自动重试，避免系统反复弹授权窗——处理好后把打包录像"
            "关掉再打开即可恢复）",
            child_end.text, ladder_.permission_fuse);
        line = fmt::format("dezizidado: 权限/输入结束类失败连续 {} 次，熔断停拉（指纹闩已置）",
                           ladder_.permission_fuse);
    } else {
        // This text is written afresh and so has to add ffmpeg's own words itself; the permission
        // text above builds on child_end.text, which already holds them.
        fuse_detail = fmt::format(
                          "网络摄像头连接中断：已连续 {} "
                          "次没能连上视频流，先停下不再自动重试——请检查摄像头"
                          "/NVR 的网络连接、设备是否在线，以及录像配置里的 RTSP "
                          "地址是否正确；处理好后把打包录像关掉再打开即可恢复",
                          ladder_.rtsp_fuse) +
                      ffmpeg_detail_suffix(child_end.detail);
        line = fmt::format(
            "dezizidado: RTSP 输入结束（网络/对端类）失败连续 {} 次，熔断停拉（指纹闩已置）",
            ladder_.rtsp_fuse);
    }
    port_->set_status(RecorderState::Error, fuse_detail);
    spdlog::warn("{}", line);
}

// Each pass looks for the child's end, cuts a preview when due, refreshes the status from disk,
// judges the frame evidence and checks the names ahead, then waits up to 5 s. The end comes first
// so that the later steps do not report on a child that is gone.
Recorder::WatchEnd Recorder::watch(Child& child, std::optional<ExitStatus>& status) {
    for (;;) {
        if (auto st = child.try_wait()) {
            status = *st;
            return WatchEnd::Ended;
        }
        // Not running and yet without a status: its exit can no longer be read. `status` stays
        // empty and the end is treated as unknown.
        if (!child.running()) {
            spdlog::warn("dezizidado: 监控 ffmpeg 状态失败：{}", "no child process");
            return WatchEnd::Ended;
        }
        if (clock().mono() - last_snapshot_ >= kSnapshotPeriod) {
            // Stamped before the cut, so the period runs from start to start and a slow cut does
            // not push the next one back.
            last_snapshot_ = clock().mono();
            snapshot_step();
            // The step can wait for a long cut. A stop in that time must end the watch here,
            // before the lines below write to a handle that a replacement may be using.
            if (stopping()) return WatchEnd::Stopped;
        }
        auto live = port_->refresh_status_from_disk(folder_, section_);
        if (!frames_seen_) {
            const UtcTime now = clock().now();
            // The evidence is weighed against the spawn time, so that segments left by an earlier
            // child do not pass for this child's frames.
            if (frame_evidence_present(live, spawned_at_)) {
                frames_seen_ = true;
                if (gate_fired_) {
                    gate_fired_ = false;
                    port_->set_honesty(HonestyVerdict::None);
                    port_->set_status(RecorderState::Recording, recording_text_);
                    spdlog::info("dezizidado: 帧证据恢复，录像回到 Recording 呈现");
                }
            } else if (!gate_fired_ &&
                       frame_gate_expired(spawned_at_, false, now, section_.segment_seconds)) {
                gate_fired_ = true;
                const auto verdict = access_ == CameraAccess::Granted
                                         ? HonestyVerdict::NoFramesDespitePermission
                                         : HonestyVerdict::NoFrames;
                port_->set_honesty(verdict);
                port_->set_status(
                    RecorderState::Error,
                    std::string(verdict == HonestyVerdict::NoFrames ? kNoFramesText
                                                                    : kNoFramesGrantedText));
                spdlog::error(
                    "dezizidado: 帧证据门命中——spawn 后 {}s 无任何真实片段落盘（自检结论 "
                    "{}），已落 "
                    "error/{}",
                    2ull * section_.segment_seconds, access_debug(access_), to_string(verdict));
            }
        }
        // A name of the suffix in use lies ahead of the tool's clock (the
        // clock was set back, or goes back within the look-ahead): the
        // segment writer would truncate that file when it comes to it.
        if (segment_names_at_risk(folder_names(folder_), name_suffix_, opt_.tool_now(), false)) {
            spdlog::warn(
                "dezizidado: 片段名将与已有文件重名（时钟回拨），换带序号的片段名重启录像");
            return WatchEnd::Restart;
        }
        // Besides the timer and a stop, the closing of the child's error stream ends this wait, so
        // an exit need not wait for the next 5 s beat.
        const auto woke = wait_timer_or_wake(clock(), kWatchPeriod, child_ended_.get(), stop_);
        if (woke == WaitEnd::Stopped) return WatchEnd::Stopped;
        if (woke == WaitEnd::Wake) {
            // The standard error closed: the child is ending. Reap it without
            // waiting on the clock (a child that closed its stream early is
            // watched on as before).
            if (auto st = child.wait_for(2s)) {
                status = *st;
                return WatchEnd::Ended;
            }
        }
    }
}

// Has three ways to a result: the picture is already current, an old cut still runs, or a new cut
// is made and waited for. The part after them reports that result, and only changes reach the log.
// A failed preview leaves the recording state alone.
void Recorder::snapshot_step() {
    const UtcTime file_now = opt_.tool_now();
    std::optional<Status> result;
    // Noted before the cut begins. If another segment closes meanwhile, last_cut_ holds the older
    // one, and the next step sees the difference and cuts again.
    const auto source = newest_closed_segment(folder_, section_.segment_seconds, file_now);
    std::error_code ec;
    // The picture file itself is looked for too; if it was deleted, an unchanged segment must not
    // keep it from being made again.
    if (source && last_cut_ && *source == *last_cut_ && fs::exists(folder_ / kSnapshotFile, ec)) {
        // The picture in place already comes from the newest closed segment.
        result = Status{};
    } else if (snapshot_ && snapshot_->still_cutting()) {
        // The cut that timed out earlier still runs (each tool run ends by its
        // own limit): no second one beside it.
        result = fail(snapshot_degraded_text(kSnapTimeoutCode, kSnapTimeoutMessage));
    } else {
        // Replaces the earlier run, which is delivered or finished by now. An answer that came
        // after its wait had timed out is dropped with it.
        snapshot_.emplace();
        auto done = snapshot_->done;
        auto slot = snapshot_->result;
        auto mutex = snapshot_->mutex;
        // The task captures copies of the tool, folder and length and not the recorder, so a cut
        // that goes on after its wait shares no member with the rounds that follow.
        snapshot_->task =
            StoppableTask([tool = tool_, dir = folder_, secs = section_.segment_seconds, file_now,
                           done, slot, mutex](std::stop_token) {
                auto st = produce_snapshot_blocking(tool, dir, secs, file_now);
                {
                    // The lock ends with this block, before the notification, so that the woken
                    // recorder finds the answer stored and the mutex free.
                    std::lock_guard lock(*mutex);
                    *slot = std::move(st);
                }
                done->notify();
            });
        const auto woke = wait_timer_or_wake(clock(), kSnapshotTimeout, done.get(), stop_);
        // A stop leaves the cut unjudged: nothing is reported, and last_cut_ keeps its value.
        if (woke == WaitEnd::Stopped) return;
        result = snapshot_->take();
        if (!result) result = fail(snapshot_degraded_text(kSnapTimeoutCode, kSnapTimeoutMessage));
        // A failure clears the source, so the next step tries again even if no new segment has
        // closed.
        if (*result)
            last_cut_ = source;
        else
            last_cut_.reset();
    }
    if (*result) {
        // Also reached when nothing was cut: the picture is confirmed as current, so its time
        // moves on.
        port_->note_snapshot_ok(clock().now());
        if (degraded_) {
            degraded_.reset();
            spdlog::info("快照抽帧恢复，预览回到最新");
        }
        return;
    }
    const std::string& text = result->error();
    // A lasting fault is reported once. Another text, or the same one after a recovery or for a
    // new child, is reported again.
    if (degraded_ && *degraded_ == text) return;
    spdlog::warn("快照抽帧降级（预览变旧，录像不受影响）：{}", text);
    port_->set_preview_error(text);
    degraded_ = text;
}

void Recorder::end_child_registration(std::optional<std::uint32_t> pid) {
    if (!pid) return;
    unregister_capture_pid(*pid);
    // Only this capture's own entry is cleared. If a replacement has already written its pid to
    // the handle or the folder's record, the comparison fails and that entry stays.
    if (port_->capture_pid() == pid) port_->set_capture_pid(std::nullopt);
    if (auto rec = load_capture_pid_record(folder_); rec && rec->pid == *pid)
        clear_capture_pid_record(folder_);
}

void Recorder::stop_child_gracefully(Child& child) {
    if (!child.running()) return;
    // ffmpeg takes SIGINT as a request to finish and closes the current segment properly. The
    // signal goes to the process group, and only a child that outlasts kCaptureGrace is killed,
    // which can leave its last segment incomplete.
    child.signal_group(SIGINT);
    if (child.wait_for(kCaptureGrace)) return;
    child.kill_and_wait();
}

}  // namespace

// ---- the ladder ------------------------------------------------------------

std::uint32_t restart_delay_secs(std::uint32_t failures) {
    // The delay doubles from 3 s and is capped at a minute: 1 failure gives 3, then 6, 12, 24 and
    // 48, and from the sixth on 3 << 5 = 96 is cut to 60. The shift is limited as well, since a
    // large count would shift past the width of the type.
    if (failures < 2) return 3;
    const std::uint32_t shift = std::min<std::uint32_t>(failures - 1, 5);
    return std::min<std::uint32_t>(60, 3u << shift);
}

std::uint8_t next_reopen_stage(std::uint8_t stage, bool capture_auto) {
    // Stage 2 is the last. With capture_auto the way is 0 to 2, because stage 1 would repeat the
    // driver's choice that has just failed; without it the way is 0, 1, 2.
    if (stage >= 2) return 2;
    if (capture_auto) return 2;
    return static_cast<std::uint8_t>(stage + 1);
}

RecorderLadder::End RecorderLadder::on_end(std::uint64_t run_secs, FfmpegFailureKind kind,
                                           bool is_rtsp, bool capture_auto) {
    using K = FfmpegFailureKind;
    End end;
    // A long run makes this end the first of a new row: failures becomes 1, not 0, so the next
    // delay is 3 s. healthy_run stays set through later short runs, which is how they are known as
    // retries of a working setup.
    if (run_secs >= kHealthyRunSecs) {
        failures = 1;
        permission_fuse = 0;
        rtsp_fuse = 0;
        healthy_run = true;
    } else {
        ++failures;
    }
    // A busy device moves the stage only after a healthy run; before one, another program may
    // simply hold the camera, and a different mode would not help.
    if (kind == K::FormatUnsupported || (kind == K::DeviceBusy && healthy_run)) {
        const auto next = next_reopen_stage(stage, capture_auto);
        // At stage 2 there is nowhere to go, so stage_from stays empty and no step is logged.
        if (next != stage) {
            end.stage_from = stage;
            stage = next;
        }
    }
    end.healthy_retry = healthy_run && (kind == K::DeviceBusy || kind == K::FormatUnsupported);

    bool test_permission = false;
    bool test_rtsp = false;
    // On a local camera an input that just ends counts as a permission failure; on a network
    // source the same kind counts towards the network fuse. Each of the two clears the other's
    // counter, so a fuse needs a row of its own kind. After a healthy run the counter starts at 0
    // and this end makes it 1.
    if (kind == K::Permission || (kind == K::InputEnded && !is_rtsp)) {
        ++permission_fuse;
        rtsp_fuse = 0;
        test_permission = true;
    } else if (kind == K::InputEnded) {
        ++rtsp_fuse;
        permission_fuse = 0;
        test_rtsp = true;
    } else if (kind == K::Unknown) {
        test_permission = true;
        test_rtsp = true;
    } else {
        // A clearly different cause breaks both rows.
        permission_fuse = 0;
        rtsp_fuse = 0;
    }
    if (test_permission && permission_fuse >= kPermissionFuse)
        end.fuse = RecorderFuse::Permission;
    else if (test_rtsp && rtsp_fuse >= kRtspFuse)
        end.fuse = RecorderFuse::Rtsp;
    return end;
}

std::string quality_label(bool is_rtsp, std::uint8_t stage, const CaptureSetting& used,
                          const CaptureSetting& configured, bool capture_auto) {
    // The order decides: a network camera sets its own quality whatever the stage, and a real
    // reduction is named before the plain modes. At stage 2 with 640x480@15 in place of
    // 1280x720@30 the label gives the lower numbers and the note; with no lower mode found it is
    // just 1280x720@30.
    if (is_rtsp) return "摄像头端画质";
    if (stage == 2 && used != configured)
        return fmt::format("{}x{}@{} · 已自动降档", used.width, used.height, used.fps);
    if (capture_auto) return "驱动默认画质";
    return fmt::format("{}x{}@{}", used.width, used.height, used.fps);
}

// ---- the standard-error tail -------------------------------------------------

void read_stderr_tail(int fd, std::vector<std::string>& tail, const std::stop_token& abandon) {
    std::string line;
    bool cut = false;  // the current line passed the limit: drop up to its line feed
    auto push = [&](std::string_view raw) {
        // Program output can hold bytes that are not UTF-8, and a cut at the byte limit can split
        // a character; the texts later go into logs and the status detail.
        std::string text = lossy_utf8(raw);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                                 text.back() == '\n' || text.back() == '\v' || text.back() == '\f'))
            text.pop_back();
        // Keeps the last kStderrTailLines lines by dropping the oldest; the reason for an exit
        // usually stands at the end.
        if (tail.size() >= kStderrTailLines) tail.erase(tail.begin());
        tail.push_back(std::move(text));
    };
    char buf[8192];
    while (!abandon.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms limit lets the loop look at `abandon` even when the child stays silent. A
        // closed pipe also counts as ready, and the read below then gives 0.
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0) {
            if (errno == EINTR) continue;
            spdlog::warn("读取录像进程 stderr 失败，尾部回收停止：{}", errno_text(errno));
            return;
        }
        if (ready == 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            spdlog::warn("读取录像进程 stderr 失败，尾部回收停止：{}", errno_text(errno));
            return;
        }
        if (n == 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto nl = chunk.find('\n');
            // Without a line feed `nl` is npos and the piece is the rest of the chunk, which stays
            // in `line` for the next read to continue.
            const std::string_view piece = chunk.substr(0, nl);
            if (!cut) {
                // `line` is not longer than the limit at this point, so the subtraction cannot
                // wrap. With a limit of N bytes, a line of exactly N goes out whole at its line
                // feed, while one of N + 1 goes out at once as its first N bytes and the rest is
                // dropped.
                const std::size_t room = kStderrLineMaxBytes - line.size();
                line.append(piece.substr(0, room));
                if (piece.size() > room) {
                    push(line);
                    line.clear();
                    cut = true;
                }
            }
            if (nl == std::string_view::npos) break;
            if (!cut) push(line);
            line.clear();
            // The line feed ends the dropped part too, so one overlong line does not swallow the
            // next.
            cut = false;
            chunk.remove_prefix(nl + 1);
        }
    }
    // A last line without a line feed still counts.
    if (!line.empty() && !cut) push(line);
}

// ---- entry points ----------------------------------------------------------

namespace {

// The recorder's port over the shared handle.
class HandlePort final : public RecorderPort {
public:
    // Shares ownership of the handle, so it stays alive as long as the recorder's port does.
    explicit HandlePort(std::shared_ptr<DeziZidadoHandle> handle) : handle_(std::move(handle)) {}
    void set_segments_dir(const fs::path& dir) override { handle_->set_segments_dir(dir); }
    void set_status(RecorderState state, const std::string& detail) override {
        handle_->set_status(state, detail);
    }
    void set_honesty(HonestyVerdict verdict) override { handle_->set_honesty(verdict); }
    void set_camera_access(CameraAccess access) override { handle_->set_camera_access(access); }
    void set_capture_pid(std::optional<std::uint32_t> pid) override {
        handle_->set_capture_pid(pid);
    }
    std::optional<std::uint32_t> capture_pid() override { return handle_->capture_pid(); }
    void note_snapshot_ok(UtcTime at) override { handle_->note_snapshot_ok(at); }
    void set_preview_error(const std::string& text) override { handle_->set_preview_error(text); }
    void block_recorder(const std::string& fingerprint) override {
        handle_->block_recorder(fingerprint);
    }
    std::vector<DiscoveredDevice> discovered_devices() override {
        return handle_->discovered_devices();
    }
    std::vector<VideoMode> cached_video_modes(const std::string& device) override {
        return handle_->cached_video_modes(device);
    }
    // Under one read of the book: the camera's request, else its always-on
    // fork; nothing while the book is switched off.
    std::optional<LiveRequest> live_fork(const std::string& camera_id) override {
        return handle_->live_book()->read([&](const LiveRequestBook& book)
                                              -> std::optional<LiveRequest> {
            if (book.suppressed) return std::nullopt;
            if (auto it = book.requests.find(camera_id); it != book.requests.end())
                return it->second;
            if (book.armed.contains(camera_id))
                return LiveRequest{"fork-always-on", live_gateway::camera_fork_rtsp_url(camera_id)};
            return std::nullopt;
        });
    }
    std::vector<SegmentFile> refresh_status_from_disk(const fs::path& folder,
                                                      const DeziZidadoSection& section) override {
        // The namespace has to be written out: the member of the same name hides the free
        // function, and a plain call would look only at the member.
        return plenwarth::refresh_status_from_disk(folder, section, handle_);
    }

private:
    std::shared_ptr<DeziZidadoHandle> handle_;
};

}  // namespace

void run_recorder(DeziZidadoSection section, std::optional<RtspCredentials> credentials,
                  std::shared_ptr<DeziZidadoHandle> handle, RecorderOptions options,
                  std::stop_token stop) {
    // Must happen before the handle is moved into the port below; from then on this pointer is
    // empty. Sharing the handle's clock keeps both on the same time.
    if (!options.clock) options.clock = handle->clock();
    run_recorder_on(std::move(section), std::move(credentials),
                    std::make_shared<HandlePort>(std::move(handle)), std::move(options),
                    std::move(stop));
}

StoppableTask start_recorder(DeziZidadoSection section, std::optional<RtspCredentials> credentials,
                             std::shared_ptr<DeziZidadoHandle> handle, RecorderOptions options) {
    if (!options.clock) options.clock = handle->clock();
    return start_recorder_on(std::move(section), std::move(credentials),
                             std::make_shared<HandlePort>(std::move(handle)), std::move(options));
}

void run_recorder_on(DeziZidadoSection section, std::optional<RtspCredentials> credentials,
                     std::shared_ptr<RecorderPort> port, RecorderOptions options,
                     std::stop_token stop) {
    // Runs on the caller's thread and returns only when the recorder has ended.
    Recorder(std::move(section), std::move(credentials), std::move(port), std::move(options),
             std::move(stop))
        .run();
}

StoppableTask start_recorder_on(DeziZidadoSection section,
                                std::optional<RtspCredentials> credentials,
                                std::shared_ptr<RecorderPort> port, RecorderOptions options) {
    // `mutable` lets the lambda move its captured values on; without it they would be const and
    // copied. The task supplies the stop token that ends the recorder.
    return StoppableTask([section = std::move(section), credentials = std::move(credentials),
                          port = std::move(port),
                          options = std::move(options)](std::stop_token stop) mutable {
        run_recorder_on(std::move(section), std::move(credentials), std::move(port),
                        std::move(options), std::move(stop));
    });
}

StderrReader::StderrReader(int fd, std::shared_ptr<Notify> ended) {
    // The promise is shared because the thread's function keeps a copy of its own; the future
    // shows finish() that the stream has been read to its end.
    auto promise = std::make_shared<std::promise<void>>();
    done_ = promise->get_future();
    thread_ = std::jthread([this, fd, ended, promise](std::stop_token abandon) {
        read_stderr_tail(fd, tail_, abandon);
        // Set before the notification, so a watcher that wakes and calls finish() need not wait
        // for the promise.
        promise->set_value();
        if (ended) ended->notify();
    });
}

// Waits for no more output but still joins the thread, which uses tail_ and the descriptor and
// must not outlive them.
StderrReader::~StderrReader() { finish(std::chrono::milliseconds{0}); }

// Waits up to `limit` for the end of the stream, then asks the thread to give up and joins it,
// which can add one poll period of 100 ms. tail_ has no lock: it is read only after the join. A
// later call finds no thread to join and does not wait.
std::vector<std::string> StderrReader::finish(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return std::move(tail_);
    done_.wait_for(limit);
    thread_.request_stop();
    thread_.join();
    return std::move(tail_);
}

}  // namespace plenwarth

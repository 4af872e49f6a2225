/*
 * Keeps one camera recording into its ring folder by running ffmpeg again and again until told to
 * stop. The task checks the spec once, then loops over attempts; each one resolves the source,
 * builds the arguments, starts the tool and watches it. While the tool runs, the monitor loop also
 * prunes the ring, updates the status and looks for reasons to restart. Failures lengthen the
 * pause before the next attempt, planned restarts have none. Status is shared with the runtime,
 * which reads it while the task writes.
 */
#include "vision/vision_ingest/source_ingest.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/log_field.hpp"
#include "base/process.hpp"
#include "base/stop_wait.hpp"
#include "base/stoppable_task.hpp"
#include "base/text.hpp"
#include "camera/video_source.hpp"
#include "packvideo/segment_files.hpp"
#include "vision/vision_ingest/args.hpp"
#include "vision/vision_ingest/clock.hpp"
#include "vision/vision_ingest/ring.hpp"

namespace plenwarth {
namespace {

constexpr std::string_view kToolMissingText =
    "录像组件异常（ffmpeg 不可用），无法拉流；已自动记录，请发送诊断报告或联系支持，Hub "
    "会持续自动重试";

// How the process of one attempt ended.
struct RunEnd {
    std::optional<ExitStatus> status;  // absent when it was killed or could not be had
    bool planned = false;              // a planned restart (live request, segment names)
};

// One object serves one task and run() is called once. Except for the shared status and the
// runtime, its state is used by the task's thread alone, so the counters need no lock.
class IngestTask {
public:
    IngestTask(VisionSourceSpec spec, IngestSettings settings,
               std::shared_ptr<VisionRuntime> runtime, SharedSourceStatus status,
               std::stop_token stop)
        : spec_(std::move(spec)),
          settings_(std::move(settings)),
          runtime_(std::move(runtime)),
          status_(std::move(status)),
          stop_(std::move(stop)),
          clock_(runtime_->clock()),
          ring_(ring_dir_for(settings_.ring_root, spec_.camera_id)) {}

    void run();

private:
    // State and detail change under one hold of the guard, so a reader never sees the text of one
    // state with another.
    void set(IngestState state, std::string detail) {
        status_->with([&](VisionSourceStatus& st) {
            st.state = state;
            st.detail = std::move(detail);
        });
    }
    // Waits the back-off of the current count.
    void back_off() { sleep_for(clock_, std::chrono::seconds{backoff_secs(failures_)}, stop_); }
    bool stopped() const { return stop_.stop_requested(); }
    // One attempt of the loop; false to leave it (stopped).
    bool attempt();
    RunEnd monitor(Child& child, const std::optional<LiveRequest>& spawn_live,
                   std::optional<unsigned> suffix, const std::shared_ptr<Notify>& ended);
    void refresh_ring_status();
    std::string exit_message(const std::optional<ExitStatus>& status,
                             const std::vector<std::string>& tail) const;
    void stop_path() {
        clock_task_.request_stop();
        set(IngestState::Stopped, "已停止");
    }

    VisionSourceSpec spec_;
    IngestSettings settings_;
    std::shared_ptr<VisionRuntime> runtime_;
    SharedSourceStatus status_;
    std::stop_token stop_;
    // Refers to the clock of the runtime, which runtime_ keeps alive. Both this and ring_ are
    // initialised from members declared above them, so the order of declaration matters.
    const Clock& clock_;
    std::filesystem::path ring_;
    std::shared_ptr<const VisionAdapter> adapter_;
    StoppableTask clock_task_;
    // Failures in a row; sets the length of the back-off. Planned restarts and waits for a device
    // or the tool leave it unchanged.
    std::uint32_t failures_ = 0;
    // Set while the tool is missing, so the error is logged once per outage and not at each retry.
    bool tool_missing_ = false;
};

// The errors before the loop are final: the task ends with state Error and is not retried from
// here. The next set_rows finds it finished and starts a new one.
void IngestTask::run() {
    const bool dev = runtime_->dev_sources();
    if (auto ok = spec_.validate(dev); !ok) return set(IngestState::Error, ok.error());
    adapter_ = runtime_->adapter_for(spec_.adapter_code, dev);
    if (!adapter_)
        return set(IngestState::Error, fmt::format("不认识的接入方式「{}」", spec_.adapter_code));
    std::error_code ec;
    std::filesystem::create_directories(ring_, ec);
    if (ec) return set(IngestState::Error, fmt::format("片段环目录创建失败：{}", ec.message()));
    if (spec_.adapter_code == kAdapterGenericOnvifRtsp) {
        // Runs beside the loop for the whole life of the task, so a restart of ffmpeg does not
        // interrupt the clock readings.
        clock_task_ = StoppableTask(
            [spec = spec_, runtime = runtime_, outer = stop_](std::stop_token own) mutable {
                // Ends on the camera's stop as well as on its own.
                std::stop_source both;
                // A stop_callback runs at once if the stop was already requested, so an early stop
                // is not lost. The source is declared before both callbacks because they refer to
                // it and must be destroyed first.
                std::stop_callback on_outer(outer, [&] { both.request_stop(); });
                std::stop_callback on_own(own, [&] { both.request_stop(); });
                run_clock_monitor(std::move(spec), std::move(runtime), both.get_token());
            });
    }
    // Each pass is one attempt; the stop request ends the loop at its waits.
    while (attempt()) {
    }
    stop_path();
}

// True asks for another attempt, with any pause already taken in here; false is for a stop or an
// exiting station.
bool IngestTask::attempt() {
    // An exiting station starts no tool again.
    if (stopped() || station_exiting()) return false;
    const std::string& id = spec_.camera_id;

    if (spec_.adapter_code == kAdapterGenericOnvifRtsp) {
        auto refreshed = runtime_->onvif()->refresh_resolution_typed(spec_);
        if (refreshed) {
            spdlog::info("vision ingest: 源 {} ONVIF 枚举到 {} 条通道", log_field(id),
                         refreshed->size());
        } else {
            const std::string& text = refreshed.error().message;
            // Going on without ONVIF needs a registered address and no channel number above zero.
            // Without a channel, or with channel 0, the registered address is tried; with channel
            // 3, or a source of type nvr_channel, the attempt counts as failed and waits.
            const bool fallback = spec_.source_type != "nvr_channel" &&
                                  !spec_.effective_ref(true).empty() &&
                                  (!spec_.channel_no || *spec_.channel_no <= 0);
            if (fallback) {
                spdlog::warn("vision ingest: 源 {} ONVIF 枚举失败（回落登记地址拉流）：{}",
                             log_field(id), text);
            } else {
                ++failures_;
                set(IngestState::Error, fmt::format("{}，将自动重试", text));
                spdlog::warn(
                    "vision ingest: 源 {} ONVIF 枚举/选流失败（连续失败 {}），{}s 后重试：{}",
                    log_field(id), failures_, backoff_secs(failures_), text);
                back_off();
                return true;
            }
        }
        // Enumeration can take a while; a stop that came in meanwhile must not start the tool any
        // more.
        if (stopped()) return false;
    }

    if (spec_.adapter_code == kAdapterHubUvc && !usb_device_present(spec_)) {
        const std::string_view device = trim(spec_.source_ref);
        set(IngestState::Starting,
            device.empty()
                ? std::string("无设备：没有发现可用的 USB 摄像头，请插好摄像头，将自动恢复")
                : fmt::format(
                      "无设备：没有找到摄像头设备「{}」，请检查摄像头是否已插好，将自动恢复",
                      device));
        // A missing device is waited for at a fixed pace and not counted, so the first real
        // failure later does not begin with a long back-off.
        sleep_for(clock_, kNoDeviceWait, stop_);
        return true;
    }

    const auto program = runtime_->resolve_tool();
    if (!program) {
        if (!tool_missing_) {
            tool_missing_ = true;
            spdlog::error("vision_ingest: ffmpeg 全部候选不可用（{}）",
                          ffmpeg_resolution_summary());
        }
        set(IngestState::Error, std::string(kToolMissingText));
        sleep_for(clock_, kNoToolWait, stop_);
        return true;
    }
    tool_missing_ = false;

    // A name the tool would come to again (the clock set back, a repeated
    // hour) is avoided with a suffix nothing in the ring carries yet.
    const auto suffix = pick_name_suffix(folder_names(ring_), runtime_->tool_now());
    auto args = build_ingest_args(*adapter_, spec_, ring_, settings_.segment_seconds, suffix);
    if (!args) {
        ++failures_;
        set(IngestState::Error, fmt::format("{}，将自动重试", args.error()));
        spdlog::warn("vision ingest: 源 {} 拼拉流参数失败（连续失败 {}），{}s 后重试",
                     log_field(id), failures_, backoff_secs(failures_));
        back_off();
        return true;
    }
    std::optional<LiveRequest> spawn_live;
    // Taken before the start and given to the monitor. If the request changes while the tool is
    // starting, the first pass of the monitor sees the difference and restarts it.
    if (spec_.adapter_code == kAdapterHubUvc) spawn_live = runtime_->live_request(id);
    auto full = build_ingest_args_with_live(std::move(*args), spawn_live);
    full.insert(full.begin(), program->string());

    SpawnOptions opts;
    opts.argv = std::move(full);
    // A piped error output has to be read all the time, or the tool would block once the pipe is
    // full; the reader below does that and keeps the last lines for the exit message.
    opts.err = Stdio::Pipe;
    auto child = Child::spawn(opts);
    if (!child) {
        ++failures_;
        set(IngestState::Starting, fmt::format("拉流进程启动失败：{}，将自动重试", child.error()));
        back_off();
        return true;
    }
    auto ended = std::make_shared<Notify>();
    std::optional<StderrReader> reader;
    if (child->stderr_fd() >= 0) reader.emplace(child->stderr_fd(), ended);
    set(IngestState::Running, spec_.adapter_code == kAdapterGenericRtsp && spec_.is_single_stream()
                                  ? ensure_single_stream_note("正在拉流入环")
                                  : std::string("正在拉流入环"));
    const MonoTime started = clock_.mono();
    const RunEnd end = monitor(*child, spawn_live, suffix, ended);
    // Waits for the rest of the error output for a limited time only, as something else may still
    // hold the pipe open.
    const auto tail = reader ? reader->finish(kTailDrain) : std::vector<std::string>{};

    // Must come before the failure count: a stopped monitor returns an empty RunEnd, which would
    // otherwise look like an unexpected exit.
    if (stopped()) return false;
    if (end.planned) return true;
    // A run that lasted long enough starts the count anew at 1, so the next start follows after 1
    // s. Shorter runs add up: 2, 4, 8 s and so on.
    if (clock_.mono() - started < kHealthyRun)
        ++failures_;
    else
        failures_ = 1;
    set(IngestState::Starting, exit_message(end.status, tail));
    spdlog::warn("vision ingest: 源 {} ffmpeg 退出（连续失败 {}），{}s 后重启", log_field(id),
                 failures_, backoff_secs(failures_));
    back_off();
    return true;
}

// Watches one tool process until it ends, the task is stopped or a planned restart is due. When it
// ends the process itself, it also waits for it, so the next attempt does not start beside the old
// tool.
RunEnd IngestTask::monitor(Child& child, const std::optional<LiveRequest>& spawn_live,
                           std::optional<unsigned> suffix, const std::shared_ptr<Notify>& ended) {
    const std::string& id = spec_.camera_id;
    // The first tick prunes at once.
    MonoTime last_prune = clock_.mono() - kRingPruneEvery - std::chrono::seconds{15};
    for (;;) {
        if (stopped()) {
            child.kill_and_wait();
            return {};
        }
        if (auto st = child.try_wait()) return {st, false};
        // Only for USB cameras is a live request built into the arguments, so for others a change
        // needs no restart.
        if (spec_.adapter_code == kAdapterHubUvc && runtime_->live_request(id) != spawn_live) {
            spdlog::info(
                "vision ingest: 源 {} 直播分流请求变化，计划内重启重拼参数（不计失败、不退避）",
                log_field(id));
            child.kill_and_wait();
            return {std::nullopt, true};
        }
        if (segment_names_at_risk(folder_names(ring_), suffix, runtime_->tool_now(), false)) {
            spdlog::info(
                "vision ingest: 源 {} "
                "片段名将与环内已有文件重名（时钟回拨），换带序号的片段名计划内"
                "重启（不计失败、不退避）",
                log_field(id));
            // The next attempt chooses a new suffix from the names then in the folder, which is
            // what resolves the clash.
            child.kill_and_wait();
            return {std::nullopt, true};
        }
        refresh_ring_status();
        if (clock_.mono() - last_prune >= kRingPruneEvery) {
            // Noted before the work, so files that could not be deleted are tried again one full
            // interval later and not at the next tick.
            last_prune = clock_.mono();
            prune_ring(ring_, runtime_->tool_now(), settings_.ring_seconds,
                       settings_.segment_seconds);
        }
        // Ends on the tick, on the closing of the error output or on a stop; the stop is handled
        // at the top of the loop.
        const auto woke = wait_timer_or_wake(clock_, kIngestTick, ended.get(), stop_);
        if (woke == WaitEnd::Wake) {
            // The error output closed: the tool is ending. Reap it without
            // waiting on the clock; one that closed early is watched on.
            if (auto st = child.wait_for(std::chrono::seconds{2})) return {st, false};
        }
    }
}

void IngestTask::refresh_ring_status() {
    const auto live =
        live_segments(scan_segments(ring_), runtime_->tool_now(), settings_.segment_seconds);
    // An empty ring leaves the last known start in place. The segment still being written counts
    // here, so the value moves on as soon as a new one is more than a stub.
    if (live.empty()) return;
    const UtcTime newest = live.back().start;
    status_->with([&](VisionSourceStatus& st) { st.last_segment_start = newest; });
}

// Classifies the exit from its status and the last error lines. The finished text is cleaned as a
// whole, so the quoted tool output passes through the sanitiser together with the rest.
std::string IngestTask::exit_message(const std::optional<ExitStatus>& status,
                                     const std::vector<std::string>& tail) const {
    if (!status) return "拉流进程状态未知，将自动重启";
    const std::string status_text = exit_status_text(*status);
    std::string joined;
    for (const auto& line : tail) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    const auto failure = classify_ffmpeg_exit(status_text, joined);
    std::string text =
        fmt::format("拉流进程意外退出（{}）：{}，将自动重启", status_text, failure.message);
    if (failure.detail) text += fmt::format("（ffmpeg 报错：{}）", *failure.detail);
    return sanitize_ffmpeg_output(text);
}

}  // namespace

// Seconds to wait after this many failures in a row: 1 gives 1, 2 gives 2, 3 gives 4, 6 gives 32,
// and from 7 on it is 60, since 64 is cut to the limit.
std::uint32_t backoff_secs(std::uint32_t failures) {
    if (failures < 2) return 1;
    // The bound on the shift also keeps it defined for large counts; shifting a 32-bit value by 32
    // or more is not.
    const std::uint32_t shift = std::min<std::uint32_t>(failures - 1, 6);
    return std::min<std::uint32_t>(60, 1u << shift);
}

// Blocks the calling thread until the task is stopped or meets a final error.
void run_source_ingest(VisionSourceSpec spec, IngestSettings settings,
                       std::shared_ptr<VisionRuntime> runtime, SharedSourceStatus status,
                       std::stop_token stop) {
    IngestTask(std::move(spec), std::move(settings), std::move(runtime), std::move(status),
               std::move(stop))
        .run();
}

}  // namespace plenwarth

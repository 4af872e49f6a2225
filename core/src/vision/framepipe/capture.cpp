/*
 * Takes one still picture from a camera and puts it in the frame queue, or records why it could
 * not. `capture_and_offer` drives this: it picks credentials, builds the stream address, takes a
 * limiter slot and calls `capture_frame`, which either reads a snapshot file or runs ffmpeg into a
 * temporary file. A failure is reduced to a short code for the status book and the cloud, while
 * details go to the log. A requested stop discards the result without counting as a failure.
 */
#include "vision/framepipe/capture.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/errno_text.hpp"
#include "base/log_field.hpp"
#include "base/owned_fd.hpp"
#include "base/path_text.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "camera/video_source.hpp"
#include "cloud/machine_api.hpp"
#include "config/config.hpp"
#include "devices/job_file.hpp"

namespace plenwarth {

using cloud::MachineApi;
namespace {

// Bytes other than ASCII letters, digits, "-" and "_" become "_", so an id cannot add a directory
// to the name: "cam/1" at 1000 ms gives "framepipe-cam_1-1000.jpg".
std::string temp_name(std::string_view camera_id, UtcTime now) {
    std::string safe;
    for (unsigned char c : camera_id) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        safe += keep ? static_cast<char>(c) : '_';
    }
    return fmt::format("framepipe-{}-{}.jpg", safe, unix_millis(now));
}

// The snapshot file's bytes and modification time: a regular file of at
// most kSnapshotMaxBytes (a FIFO or device there would hang or flood the
// capture), opened once so both come from the same file.
std::optional<std::pair<std::string, UtcTime>> read_snapshot(const std::filesystem::path& path,
                                                             std::string& error) {
    // O_NONBLOCK keeps the open from waiting for a FIFO's writer before the type check can refuse
    // it; O_CLOEXEC keeps the descriptor out of programs this process executes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = errno_text(errno);
        return std::nullopt;
    }
    const OwnedFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno_text(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "不是普通文件";
        return std::nullopt;
    }
    // Refuses an oversized file before any of it is read into memory; the check inside the loop
    // covers later growth.
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > kSnapshotMaxBytes) {
        error = fmt::format("文件超过 {} 字节", kSnapshotMaxBytes);
        return std::nullopt;
    }
    std::string bytes;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno_text(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > kSnapshotMaxBytes) {  // grew while read
            error = fmt::format("文件超过 {} 字节", kSnapshotMaxBytes);
            return std::nullopt;
        }
    }
    // This time was taken before the bytes were read. It becomes the frame's capture time and the
    // mark by which `capture_and_offer` recognises an unchanged file.
    const UtcTime at{std::chrono::seconds{st.st_mtim.tv_sec} +
                     std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
    return std::pair{std::move(bytes), at};
}

std::expected<CapturedFrame, std::string_view> snapshot_file(const FrameCameraEntry& entry) {
    const std::filesystem::path path(entry.source_ref);
    std::string error;
    auto read = entry.source_ref.empty() ? std::nullopt : read_snapshot(path, error);
    // `read_snapshot` is not called for an empty reference, so the message for the log is supplied
    // here.
    if (entry.source_ref.empty()) error = errno_text(ENOENT);
    if (!read) {
        spdlog::warn("framepipe: usb 快照读取失败（相机 {}，{}）：{}", log_field(entry.camera_id),
                     log_field(path_text(path)), error);
        return std::unexpected(kFrameSourceUnavailable);
    }
    return CapturedFrame{std::move(read->first), read->second};
}

}  // namespace

Result<std::string> frame_capture_url(const FrameCameraEntry& entry,
                                      const std::optional<RtspCredentials>& credentials) {
    return build_rtsp_url(entry.source_ref, credentials);
}

// Options before `-i` govern the input. The scale filter fixes the width and picks an even height
// that keeps the aspect ratio, so 1920x1080 becomes 640x360. `-y` is needed because the output
// file already exists when ffmpeg starts.
std::vector<std::string> ffmpeg_single_frame_args(std::string_view input, std::string_view output) {
    return {"-hide_banner",
            "-loglevel",
            "error",
            "-rtsp_transport",
            "tcp",
            "-protocol_whitelist",
            std::string(kRtspProtocolWhitelist),
            "-i",
            std::string(input),
            "-frames:v",
            "1",
            "-vf",
            "scale=640:-2",
            "-q:v",
            "5",
            "-y",
            std::string(output)};
}

std::expected<CapturedFrame, std::string_view> capture_frame(const FrameCameraEntry& entry,
                                                             const Result<std::string>& address,
                                                             const CaptureEnv& env,
                                                             std::stop_token stop) {
    if (entry.source_kind == FrameSourceKind::UsbSnapshot) return snapshot_file(entry);

    const auto program = env.resolve_tool ? env.resolve_tool() : resolve_ffmpeg_program_verified();
    // A missing tool counts as an unavailable source, not a failed capture. Tested before the
    // address, it decides the code when both are bad.
    if (!program) return std::unexpected(kFrameSourceUnavailable);
    if (!address) {
        // Never hand the tool a refused address (a local file, a web page).
        spdlog::warn("framepipe: ffmpeg 单帧抓取失败（相机 {}）：{}", log_field(entry.camera_id),
                     address.error());
        return std::unexpected(kFrameCaptureFailed);
    }
    // Created and closed before the tool starts, since ffmpeg opens the file itself by its path.
    auto out = JobFile::create(temp_name(entry.camera_id, env.clock->now()));
    if (!out) {
        spdlog::warn("framepipe: ffmpeg 拉起失败（相机 {}）：{}", log_field(entry.camera_id),
                     out.error());
        return std::unexpected(kFrameCaptureFailed);
    }
    (void)out->close();
    ProcessOptions opts;
    opts.argv = ffmpeg_single_frame_args(*address, path_text(out->path()));
    opts.argv.insert(opts.argv.begin(), program->string());
    opts.timeout = env.timeout;
    opts.max_output = 64u << 10;
    // A stop of the pipeline ends the tool at once, not at its time-out.
    opts.stop = std::move(stop);
    auto run = run_process(opts);
    // Stays empty unless ffmpeg succeeded and its file could be read. A stopped run is tested
    // before the time-out and the exit status, so ending the pipeline logs no warning.
    std::optional<std::string> image;
    if (!run) {
        spdlog::warn("framepipe: ffmpeg 拉起失败（相机 {}）：{}", log_field(entry.camera_id),
                     run.error());
    } else if (run->stopped) {
        spdlog::debug("framepipe: ffmpeg 单帧抓取随停止结束（相机 {}）",
                      log_field(entry.camera_id));
    } else if (run->timed_out) {
        spdlog::warn("framepipe: ffmpeg 单帧抓取超时（相机 {}）", log_field(entry.camera_id));
    } else if (!run->success()) {
        // The tool's output may be invalid UTF-8 and may quote the stream address, so it is
        // converted and masked before it is logged.
        const std::string masked = sanitize_ffmpeg_output(lossy_utf8(run->err));
        spdlog::warn("framepipe: ffmpeg 单帧抓取失败（相机 {}）：{}", log_field(entry.camera_id),
                     log_field(masked));
    } else {
        if (auto bytes = read_file(out->path())) image = std::move(*bytes);
    }
    out->remove();
    if (!image) return std::unexpected(kFrameCaptureFailed);
    // An ffmpeg frame is stamped when the tool has finished, whereas a snapshot carries its file's
    // modification time.
    return CapturedFrame{std::move(*image), env.clock->now()};
}

void capture_and_offer(const FrameCameraEntry& entry, const HubConfig& config,
                       Guarded<LatestFrameQueue>& queue, FrameStatusBook& book,
                       const MachineApi* api, CaptureRun& run, const CaptureEnv& env,
                       std::stop_token stop) {
    const std::string key = frame_camera_key(entry.origin, entry.camera_id);
    std::optional<RtspCredentials> creds;
    // Credentials are looked up for "vision" cameras only; other origins build their address
    // without any.
    if (entry.origin == "vision") {
        std::optional<std::string_view> host;
        if (entry.nvr_host) host = *entry.nvr_host;
        creds = config.resolve_vision_credentials(entry.camera_id, host);
    }
    // A refused address does not end the call here: `capture_frame` turns it into an ordinary
    // failure, which is then noted and reported.
    const auto address = frame_capture_url(entry, creds);

    // Each way out below releases this slot by hand, so a new early return needs its own release.
    run.limiter.acquire();
    auto frame = capture_frame(entry, address, env, stop);
    if (stop.stop_requested()) {
        run.limiter.release();
        return;  // stopped: no failure of the camera's
    }
    if (frame && entry.source_kind == FrameSourceKind::UsbSnapshot) {
        // A recorder that has stopped writing leaves the same picture in place. Read twice with
        // the time 10:00:00, it is offered once, so a frame already sent is not queued again.
        auto seen = run.usb_seen.find(key);
        if (seen != run.usb_seen.end() && seen->second == frame->captured_at) {
            run.limiter.release();
            return;  // the file has not changed since it was offered
        }
        run.usb_seen.insert_or_assign(key, frame->captured_at);
    }
    if (frame) {
        queue.with([&](LatestFrameQueue& q) {
            q.offer(
                {entry.origin, entry.camera_id, std::move(frame->jpeg), frame->captured_at, false});
        });
    } else {
        // The failure is noted locally first and reported only when an `api` is given. The
        // report's result is ignored, so the local note stands either way. The limiter slot stays
        // held during the post.
        book.note_err(entry.origin, entry.camera_id, frame.error(), env.clock->now());
        if (api) {
            nlohmann::json item{{"origin", entry.origin},
                                {"cameraId", entry.camera_id},
                                {"errorCode", frame.error()}};
            (void)api->post_json_device_proved(kFramesReportPath,
                                               {{"items", nlohmann::json::array({item})}}, stop);
        }
    }
    run.limiter.release();
}

}  // namespace plenwarth

// The evidence clip of a detection event: the ring segments of a window
// stitched by stream copy.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "base/errno_text.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "camera/video_source.hpp"
#include "packvideo/segment_files.hpp"
#include "vision/vision_ingest.hpp"
#include "vision/vision_ingest/ring.hpp"

namespace plenwarth {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The last line of the tool's error output, masked and cut to 160 characters.
std::string last_line(const std::vector<std::string>& tail) {
    if (tail.empty()) return {};
    // Masking runs before the cut, so the cut cannot split a login and hide it from the masking.
    return std::string(utf8::first_chars(sanitize_ffmpeg_output(tail.back()), 160));
}

}  // namespace

// Checks the window, the segments and the tool before touching the disk, then writes a list, runs
// the tool on it and judges the result. Whole segments are joined, so the clip can reach beyond
// the window: with 60 s segments from 10:00:00 and 10:01:00, a window of 10:00:50 to 10:01:10
// gives about 120 s.
Result<fs::path> VisionRuntime::freeze_clip_for(std::string_view camera_id, const fs::path& clip,
                                                UtcTime start, UtcTime end) const {
    const auto settings = this->settings();
    const fs::path ring = ring_dir_for(settings.ring_root, camera_id);
    // An empty window, with start equal to end, is refused too.
    if (end <= start) return fail("固化时间段不对：结束时间必须晚于开始时间");

    const auto candidates =
        freeze_candidates(scan_segments(ring), start, end, settings.segment_seconds, tool_now());
    if (candidates.empty())
        return fail(
            "这段时间在片段环里没有已收尾的录像（可能还没录到、或已经超出环保留窗口被清掉）");
    const auto program = resolve_tool();
    if (!program)
        return fail(
            "录像组件异常（ffmpeg 不可用），无法固化片段；已自动记录，请稍后重试或联系支持");

    std::error_code ec;
    if (clip.has_parent_path()) fs::create_directories(clip.parent_path(), ec);
    if (ec) return fail(fmt::format("固化目录创建失败：{}", ec.message()));

    // For "a.mp4" the list is "a.concat.txt" in the same folder.
    fs::path list = clip;
    list.replace_extension("concat.txt");
    std::vector<fs::path> paths;
    // The order of the candidates becomes the playing order of the clip.
    for (const auto& c : candidates) paths.push_back(c.path);
    const auto content = concat_list_content(paths);
    if (!content) return fail(fmt::format("固化清单写入失败：{}", content.error()));
    {
        std::ofstream out(list, std::ios::binary | std::ios::trunc);
        out << *content;
        // Closing before the check flushes the buffer, so a late write error is caught as well.
        out.close();
        if (!out) {
            fs::remove(list, ec);
            return fail(fmt::format("固化清单写入失败：{}", errno_text(errno)));
        }
    }

    SpawnOptions opts;
    // "-safe 0" lets the concat input accept absolute paths, and "-y" overwrites an existing clip
    // instead of asking.
    opts.argv = {program->string(),
                 "-hide_banner",
                 "-loglevel",
                 "error",
                 "-y",
                 "-f",
                 "concat",
                 "-safe",
                 "0",
                 "-i",
                 list.string(),
                 "-c",
                 "copy",
                 clip.string()};
    opts.err = Stdio::Pipe;
    auto child = Child::spawn(opts);
    if (!child) {
        fs::remove(list, ec);
        return fail(fmt::format("固化进程启动失败：{}", child.error()));
    }
    // The error output is drained while the tool runs; a full pipe would otherwise block it until
    // the time limit.
    std::optional<StderrReader> reader;
    if (child->stderr_fd() >= 0) reader.emplace(child->stderr_fd(), nullptr);
    auto status = child->wait_until(*clock_, clock_->mono() + kClipCutLimit);
    const bool timed_out = !status;
    // Waiting for the killed tool gives status a value and ensures it has stopped writing before
    // the clip is removed.
    if (timed_out) status = child->kill_and_wait();
    const auto tail = reader ? reader->finish(500ms) : std::vector<std::string>{};
    // The tool reads the list while it runs, so the list goes only after its end, whatever the
    // outcome.
    fs::remove(list, ec);

    if (timed_out || !status->success()) {
        fs::remove(clip, ec);
        return fail(fmt::format("固化失败（{}）：{}",
                                timed_out ? std::string("timeout") : exit_status_text(*status),
                                last_line(tail)));
    }
    const auto size = fs::file_size(clip, ec);
    // A clean exit does not prove a usable clip: a missing file sets ec, 4096 bytes are refused
    // and 4097 are kept.
    if (ec || size <= kClipMinRefusedBytes) {
        fs::remove(clip, ec);
        return fail("固化出的文件太小，不像有效录像，已丢弃——请换一段时间重试");
    }
    return clip;
}

}  // namespace plenwarth

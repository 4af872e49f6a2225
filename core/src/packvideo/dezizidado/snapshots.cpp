/*
 * Makes a camera folder's preview picture by running the video tool on its finished segments. The
 * blocking function scans the folder, drops stubs, keeps the closed segments and hands them to
 * try_segment from the newest back until one succeeds; the awaitable one runs the same work on the
 * blocking pool. Every try uses the same temporary name in the folder, so two runs for one folder
 * must not overlap.
 */
#include "packvideo/dezizidado/snapshots.hpp"

#include <fmt/format.h>

#include <cstring>
#include <system_error>

#include "base/async_wait.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "camera/video_source.hpp"
#include "packvideo/dezizidado/cmdline.hpp"
#include "packvideo/dezizidado/segments.hpp"

namespace plenwarth {
namespace {

constexpr std::size_t kMaxTries = 3;
constexpr std::size_t kTailChars = 160;

// The last line of the tool's error output, masked, at most 160 characters.
std::string error_tail(std::string_view raw) {
    // Masking sees the whole output, before it is cut to one line.
    std::string text = sanitize_ffmpeg_output(lossy_utf8(raw));
    // The final line break goes first, or the search below would find it and return nothing:
    // "a\nb\n" becomes "a\nb", then "b".
    if (text.ends_with("\r\n"))
        text.resize(text.size() - 2);
    else if (text.ends_with('\n'))
        text.pop_back();
    std::string_view view(text);
    if (auto nl = view.rfind('\n'); nl != std::string_view::npos) view.remove_prefix(nl + 1);
    return std::string(utf8::first_chars(view, kTailChars));
}

struct TryFailure {
    std::string_view code;
    std::string message;
};

std::optional<TryFailure> try_segment(const std::filesystem::path& ffmpeg,
                                      const std::filesystem::path& segment,
                                      const std::filesystem::path& dir) {
    std::filesystem::path tmp = dir / kSnapshotTmpFile;
    // A run can end successfully without writing a picture (no frame decoded):
    // a picture left by an earlier, killed try must not pass for its result.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    ProcessOptions opts;
    opts.argv.push_back(ffmpeg.string());
    for (auto& a : snapshot_ffmpeg_args(segment, tmp)) opts.argv.push_back(std::move(a));
    opts.stdin_data = std::string();
    opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSnapshotTimeout);
    auto run = run_process(opts);
    if (!run) return TryFailure{"SNAP_SPAWN_FAILED", "抽帧进程启动失败：" + run.error()};
    if (!run->success()) {
        // A failed run may have left part of a picture under the temporary name.
        std::filesystem::remove(tmp, ignored);
        return TryFailure{"SNAP_SEGMENT_UNREADABLE",
                          fmt::format("抽帧失败（{}）：{}",
                                      exit_status_text(ExitStatus{run->exit_code, run->signal}),
                                      error_tail(run->err))};
    }
    std::error_code ec;
    // Both names lie in one folder, hence normally on one file system, which a rename needs.
    std::filesystem::rename(tmp, dir / kSnapshotFile, ec);
    if (ec) {
        std::filesystem::remove(tmp, ignored);
        return TryFailure{"SNAP_WRITE_FAILED", "快照落盘改名失败：" + ec.message()};
    }
    return std::nullopt;
}

}  // namespace

std::string snapshot_degraded_text(std::string_view code, std::string_view message) {
    return fmt::format("[{}] {}", code, message);
}

Status produce_snapshot_blocking(const std::filesystem::path& ffmpeg,
                                 const std::filesystem::path& segments_dir,
                                 std::uint32_t segment_secs, UtcTime now) {
    auto live = live_segments(scan_segments(segments_dir), now, segment_secs);
    // `closed` points into `live`, which therefore has to outlive the loop.
    auto closed = closed_segments(live, now, segment_secs);
    if (closed.empty())
        return fail(snapshot_degraded_text("SNAP_NO_CLOSED_SEGMENT", "暂无已收尾片段可抽帧"));
    // `closed` is not empty here, so at least one try runs and fills this before it is reported.
    // Any failure, a failed start included, moves on to the next older segment.
    TryFailure last;
    std::size_t tries = 0;
    for (auto it = closed.rbegin(); it != closed.rend() && tries < kMaxTries; ++it, ++tries) {
        auto failure = try_segment(ffmpeg, (*it)->path, segments_dir);
        if (!failure) return {};
        last = std::move(*failure);
    }
    return fail(snapshot_degraded_text(last.code, last.message));
}

boost::asio::awaitable<Status> produce_snapshot_from_segment(std::filesystem::path ffmpeg,
                                                             std::filesystem::path segments_dir,
                                                             std::uint32_t segment_secs) {
    co_return co_await run_blocking(
        [ffmpeg = std::move(ffmpeg), dir = std::move(segments_dir), segment_secs] {
            // The clock is read when the job runs, so time spent waiting for a thread does not
            // make the segment ages stale.
            return produce_snapshot_blocking(ffmpeg, dir, segment_secs, system_clock()->now());
        });
}

}  // namespace plenwarth

/*
 * Keeps two kinds of JSON file in the configuration folder and decides what a restarted station
 * does with them. A capture record is saved under a name hashed from its segment folder; the
 * orphan sweep finds it by the same hash, takes hold of the process, checks its command line and
 * only then ends it. The record is the sweep's sole memory, so it stays on disk while there is
 * doubt that the process is gone. The baseline functions load, save and merge segment times, and
 * the stall check at the end turns such a time into a yes or no.
 */
#include "packvideo/dezizidado/capture_records.hpp"

#include <signal.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/fnv1a.hpp"
#include "base/json_io.hpp"
#include "base/path_text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "config/paths.hpp"
#include "logging/logging.hpp"
#include "logging/procutil.hpp"

namespace plenwarth {
// Only the last extension is replaced, so a name not ending in ".json" loses its own. The result
// lies in the same folder as its target, so the rename stays within one file system.
std::filesystem::path tmp_sibling(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp.replace_extension("json.tmp");
    return tmp;
}

const rec::Schema<CapturePidRecord>& CapturePidRecord::schema() {
    static const rec::Schema<CapturePidRecord> s{
        "CapturePidRecord",
        {rec::required("pid", &CapturePidRecord::pid),
         rec::required("segments_dir", &CapturePidRecord::segments_dir),
         rec::required("spawned_at", &CapturePidRecord::spawned_at)}};
    return s;
}

const rec::Schema<RecorderBaseline>& RecorderBaseline::schema() {
    static const rec::Schema<RecorderBaseline> s{
        "RecorderBaseline",
        {rec::field("last_live_segment_at", &RecorderBaseline::last_live_segment_at)}};
    return s;
}

// The hash is padded to 16 digits, which gives names of one length and keeps the folder's slashes
// out of them. A record is found again only through the same spelling of the path.
std::string capture_pidfile_name(const std::filesystem::path& segments_dir) {
    return fmt::format("pv-capture-{:016x}.json", fnv1a64(path_text(segments_dir)));
}

std::filesystem::path capture_pidfile_path(const std::filesystem::path& segments_dir) {
    return config_dir() / capture_pidfile_name(segments_dir);
}

void save_capture_pid_record(const std::filesystem::path& segments_dir,
                             const CapturePidRecord& record) {
    std::string text;
    try {
        text = rec::to_json(record).dump();
    } catch (const std::exception& e) {
        spdlog::warn("dezizidado: 采集 pid 登记序列化失败（{}），孤儿清道少一条路径", e.what());
        return;
    }
    // The file name comes from the `segments_dir` argument, not from the text inside the record.
    auto path = capture_pidfile_path(segments_dir);
    (void)write_file_via(path, tmp_sibling(path), text);
}

std::optional<CapturePidRecord> load_capture_pid_record(const std::filesystem::path& segments_dir) {
    auto text = read_file(capture_pidfile_path(segments_dir));
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    auto record = rec::from_json_text<CapturePidRecord>(*text);
    if (!record) return std::nullopt;
    return *record;
}

// The error_code overload does not throw on a file system error, and a missing file is no error to
// it.
void clear_capture_pid_record(const std::filesystem::path& segments_dir) {
    std::error_code ec;
    std::filesystem::remove(capture_pidfile_path(segments_dir), ec);
}

bool cmdline_owns_capture(const std::optional<std::string>& cmdline,
                          const std::filesystem::path& segments_dir) {
    if (!cmdline || cmdline->empty()) return false;
    // The capture's output pattern is the folder joined with "seg-…": the
    // joined form never doubles a trailing separator.
    std::string folder = path_text(segments_dir);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // "/data/cam1//" has become "/data/cam1" by now. The root folder kept its one slash in the
    // loop and is emptied here, so that the search is for "/seg-" and not "//seg-".
    if (folder == "/") folder.clear();
    return cmdline->find(folder + "/seg-") != std::string::npos;
}

void sweep_capture_orphan(const std::filesystem::path& segments_dir, const ChainCtx& ctx,
                          const Clock& clock) {
    auto record = load_capture_pid_record(segments_dir);
    if (!record) return;
    std::uint32_t pid = record->pid;
    // To kill(), id 0 means the caller's own process group, so it can never name a capture to end.
    if (pid == 0) {
        clear_capture_pid_record(segments_dir);
        return;
    }
    // Held from here on: whatever the check below reads, a signal through it
    // can only reach this process, never a later one with the same id.
    auto proc = ProcessRef::open(pid);
    if (!proc) {
        // errno has to be read before another call can change it. ESRCH means no process has this
        // id, so the record has nothing left to point to.
        if (errno == ESRCH) clear_capture_pid_record(segments_dir);
        return;  // otherwise the system cannot hold it now; the next sweep tries again
    }
    // Asked before the command line is read: an ended process has none to show and would be
    // reported below as a reused id.
    if (proc->probe() == ProcessRef::State::Gone) {
        clear_capture_pid_record(segments_dir);
        return;
    }
    // An absent or empty command line fails this check as well, so in doubt no signal is sent.
    if (!cmdline_owns_capture(process_cmdline(pid), segments_dir)) {
        spdlog::warn(
            "dezizidado: pidfile 残留 pid {} 存活但归属核验不通过（命令行与本台片段目录不符），"
            "只删登记不杀（防 pid 复用误杀）",
            pid);
        clear_capture_pid_record(segments_dir);
        return;
    }
    // SIGINT first, so the capture closes the segment it writes; SIGKILL
    // after the grace.
    const auto [sent, gone] = end_capture(*proc, clock);
    // Only confirmed death removes the record; a signal that was sent is not enough.
    if (gone) {
        chain_log("camera_release", ctx, std::nullopt, "ok", std::nullopt,
                  fmt::format("孤儿清道：上代残留采集进程 pid {} 已直杀并确证死亡（发出＝{}）", pid,
                              sent));
        spdlog::warn(
            "dezizidado: 清道上代残留采集进程 pid {}（spawn 于 {}，直杀发出＝{}，已确证死亡）", pid,
            format_rfc3339_offset(record->spawned_at), sent);
        clear_capture_pid_record(segments_dir);
        return;
    }
    chain_log("camera_release", ctx, std::nullopt, "fail", "camera_release_failed",
              fmt::format("孤儿清道未确证：上代残留采集进程 pid {} 直杀发出＝{}、2s "
                          "探活仍存活（子因 orphan_reap_unconfirmed），保留 pidfile 待下次清道重试",
                          pid, sent));
    spdlog::error(
        "dezizidado: 孤儿清道未确证（pid {}，直杀发出＝{}、探活仍存活），保留 pidfile "
        "待下次清道重试",
        pid, sent);
}

std::filesystem::path recorder_baseline_path() {
    return config_dir() / "pv-recorder-baseline.json";
}

std::optional<UtcTime> load_recorder_baseline(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    auto baseline = rec::from_json_text<RecorderBaseline>(*text);
    if (!baseline) return std::nullopt;
    return baseline->last_live_segment_at;
}

Status save_recorder_baseline(const std::filesystem::path& path, const RecorderBaseline& baseline) {
    std::string text;
    try {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        // The key is set to null first, so it is written even without a time, and the loader reads
        // null back as no time.
        j["last_live_segment_at"] = nullptr;
        if (baseline.last_live_segment_at)
            j["last_live_segment_at"] = format_rfc3339(*baseline.last_live_segment_at);
        text = j.dump();
    } catch (const std::exception& e) {
        return fail(std::string("录像基线序列化失败：") + e.what());
    }
    auto written = write_file_via(path, tmp_sibling(path), text);
    if (!written) {
        // A failure at any step but Write gets the rename sentence.
        const char* head = written.error().step == WriteStep::Write ? "写录像基线失败："
                                                                    : "录像基线落盘改名失败：";
        return fail(head + written.error().text);
    }
    return {};
}

std::optional<UtcTime> effective_segment_baseline(std::optional<UtcTime> a,
                                                  std::optional<UtcTime> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

bool current_generation_stalled(std::uint64_t generation,
                                std::optional<std::uint64_t> stalled_generation,
                                UtcTime generation_started, RecorderState state,
                                std::optional<UtcTime> baseline, UtcTime now,
                                std::uint32_t limit_secs) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // Signed 64-bit, like the second counts: if the clock steps back, the negative age stays below
    // the limit instead of wrapping to a huge one.
    auto limit = static_cast<std::int64_t>(limit_secs);
    if (generation == 0) return false;
    if (stalled_generation && *stalled_generation == generation) return false;
    // Gives each new capture the full limit. Without it, an old baseline left by an earlier
    // capture would mark a fresh one as stalled at once.
    if (duration_cast<seconds>(now - generation_started).count() <= limit) return false;
    if (state != RecorderState::Recording) return false;
    UtcTime reference = baseline.value_or(generation_started);
    // With a limit of 300, a start at 0 s and a baseline at 250 s, the capture is not stalled at
    // 550 s (age 300) but is at 551 s (age 301).
    return duration_cast<seconds>(now - reference).count() > limit;
}

std::uint32_t stall_limit_secs(std::uint32_t segment_secs) {
    std::uint64_t four = 4ULL * segment_secs;
    // 60 s segments give 240, raised to 300; 600 s give 2400. The product is 64-bit because 4
    // times 1,200,000,000 no longer fits 32 bits and would wrap to a smaller limit; here it is
    // capped at UINT32_MAX.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(four, 300, UINT32_MAX));
}

}  // namespace plenwarth

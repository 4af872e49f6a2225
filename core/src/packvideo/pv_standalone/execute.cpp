/*
 * Runs parsed commands by visiting the command variant: split and merge change the index handed
 * in, some commands just answer with a fixed marker, and a retrieval produces a video file. For a
 * retrieval, control goes from the index lookup to the segment scan, the room check, one ffmpeg
 * run per cut part, an optional joining run, and then hash, flush, rename and record. That last
 * order matters, because a record must not name a file whose bytes are not yet stored. Errors
 * travel back as text, and files left on the way are removed by the destructors of the objects
 * that own them.
 */
#include "packvideo/pv_standalone/execute.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/errno_text.hpp"
#include "base/path_text.hpp"
#include "base/private_dir.hpp"
#include "base/process.hpp"
#include "packvideo/dezizidado/segments.hpp"
#include "packvideo/pv_standalone/heartbeat.hpp"
#include "packvideo/pv_standalone/split_merge.hpp"
#include "packvideo/pv_standalone/state_files.hpp"
#include "packvideo/segment_files.hpp"

namespace plenwarth::pv_standalone {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Cuts toward zero, so 2.9 s gives 2.
std::int64_t whole_seconds(UtcTime::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// CannotStart comes with a reason in `why`; Failed has none, because the tool's output is dropped.
enum class ToolRun { Ok, CannotStart, Failed };

// Runs "ffmpeg" (through PATH) with `args`, output dropped, within the limit;
// a run killed at its limit or by the stop is a failed run. `why` gets the
// start error.
ToolRun run_tool(std::vector<std::string> args, const ExecOptions& options, std::string& why) {
    ProcessOptions opts;
    opts.argv = {"ffmpeg"};
    opts.argv.insert(opts.argv.end(), std::make_move_iterator(args.begin()),
                     std::make_move_iterator(args.end()));
    opts.timeout = options.tool_limit;
    opts.max_output = 0;
    opts.stop = options.stop;
    auto ran = run_process(opts);
    // Called before the result is looked at, so the caller's periodic work gets its turn after a
    // failed run as well.
    if (options.keep_up) options.keep_up();
    if (!ran) {
        why = ran.error();
        return ToolRun::CannotStart;
    }
    return ran->success() ? ToolRun::Ok : ToolRun::Failed;
}

// A file that is removed when it goes, unless kept.
class Unkept {
public:
    explicit Unkept(fs::path path) : path_(std::move(path)) {}
    ~Unkept() {
        std::error_code ec;
        // An empty path means the file was kept. The error code overload keeps a failed removal
        // from throwing out of the destructor.
        if (!path_.empty()) fs::remove(path_, ec);
    }
    Unkept(const Unkept&) = delete;
    Unkept& operator=(const Unkept&) = delete;
    void keep() { path_.clear(); }

private:
    fs::path path_;
};

// Flushes a file's bytes to the disk.
Status flush_file(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. A read-only
    // descriptor is enough for fsync.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(errno_text(errno));
    const bool synced = ::fsync(fd) == 0;
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (!synced) return fail(errno_text(err));
    return {};
}

// Flushing the directory puts a finished rename on the disk, not just the file's bytes. It is best
// effort: a failure is dropped and the caller goes on.
void flush_folder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Rounds down, so the sizes in the refusal texts can be up to one MiB too low.
std::uint64_t mib(std::uint64_t bytes) { return bytes >> 20; }

// Bytes held by the recorded copies other than the job's own (which the new
// copy replaces).
std::uint64_t other_copies_bytes(const fs::path& data_dir, const std::string& job_id) {
    std::uint64_t total = 0;
    for (const auto& c : load_copies(data_dir)) {
        // A recorded name that is not a single path component is skipped, so a record cannot lead
        // the size lookup out of the copy folder.
        if (c.job_id == job_id || !is_single_path_component(c.file_name)) continue;
        std::error_code ec;
        const auto size = fs::file_size(copies_dir(data_dir) / c.file_name, ec);
        // A copy whose size cannot be read, for example because its file is gone, adds nothing to
        // the total.
        if (!ec) total += size;
    }
    return total;
}

// Refuses a retrieval whose segments would not fit: the cut parts and the
// joined copy may stand on the disk together (twice the segments' bytes),
// leaving the reserve free, and all copies together stay within their total.
Status check_room(const fs::path& data_dir, const fs::path& dir, const std::string& job_id,
                  const std::vector<const SegmentFile*>& picked, const ExecOptions& options) {
    // Whole segment sizes are summed even when the range needs just a piece of one, so the
    // estimate leans high.
    std::uint64_t bytes = 0;
    for (const auto* seg : picked) bytes += seg->size;
    std::error_code ec;
    const auto space = fs::space(dir, ec);
    // Unknown free space counts as none, which refuses a retrieval with any bytes to cut.
    const std::uint64_t free = ec ? 0 : space.available;
    // The comparison comes first because the unsigned subtraction would wrap to a huge number when
    // less than the reserve is free.
    const std::uint64_t usable =
        free > options.free_reserve_bytes ? free - options.free_reserve_bytes : 0;
    // Halving the usable space does the doubling without overflow. With 10 GiB free and the
    // default 2 GiB reserve, 8 GiB are usable, so 4 GiB of segments pass and 5 GiB are refused.
    if (bytes > usable / 2)
        return fail(fmt::format(
            "调取范围太大：约需 {} MiB，本机可用空间 {} MiB（需留出 {} MiB 给录像），已拒绝",
            mib(2 * bytes), mib(free), mib(options.free_reserve_bytes)));
    if (options.copies_cap_bytes) {
        const auto others = other_copies_bytes(data_dir, job_id);
        if (others + bytes > *options.copies_cap_bytes)
            return fail(fmt::format(
                "调取副本总量将超过上限：现有 {} MiB，本次约 {} MiB，上限 {} MiB，已拒绝",
                mib(others), mib(bytes), mib(*options.copies_cap_bytes)));
    }
    return {};
}

json retrieval(const cmd::Retrieval& c, const ExecCtx& ctx, LocalIndex& index, UtcTime now,
               const ExecOptions& options, std::string& error) {
    // The lookup only proves that the index knows the segment. What gets cut is decided by the
    // time range, and the id is just carried into the record.
    if (!index.get_mut(c.segment_local_id)) {
        error = "调取的片段在本机索引里找不到";
        return nullptr;
    }
    // Positional initialisation: the values must follow the member order of RetrievalJob, where
    // three strings and three times in a row could be swapped without a compile error.
    const RetrievalJob job{c.job_id,      c.segment_local_id, c.request_token,
                           c.range_start, c.range_end,        c.expires_at};
    auto copy = produce_retrieval_copy(ctx.data_dir, ctx.segments_dir, job, ctx.segment_seconds,
                                       now, options);
    if (!copy) {
        error = copy.error();
        return nullptr;
    }
    return json{{"copy_file", copy->file_name}, {"copy_sha256", copy->sha256}};
}

}  // namespace

Result<RetrievalCopy> produce_retrieval_copy(const fs::path& data_dir, const fs::path& segments_dir,
                                             const RetrievalJob& job, std::uint32_t segment_seconds,
                                             UtcTime now, const ExecOptions& options) {
    // The id becomes part of file names below, so it is checked before a path is built from it.
    if (!is_single_path_component(job.job_id)) return fail("调取任务编号不合法，不能落盘");
    const auto listed = scan_segments(segments_dir);
    // The result holds pointers to segments, so `listed` has to stay alive and unchanged while
    // `picked` is in use.
    const auto picked =
        overlapping_segments(listed, job.range_start, job.range_end, segment_seconds);
    if (picked.empty()) return fail("这个时间范围在本机找不到录像片段（可能已按本机磁盘策略清理）");

    const fs::path dir = copies_dir(data_dir);
    if (auto made = create_dirs(dir); !made) return fail("建副本目录失败：" + made.error());
    if (auto room = check_room(data_dir, dir, job.job_id, picked, options); !room)
        return fail(room.error());
    const std::string file_name = job.job_id + ".mp4";
    const fs::path copy_path = dir / file_name;
    // Parts, the list and the staged copy are made in a private folder of
    // this run, which goes with everything left in it; only the result is
    // renamed into the copy folder, so no name of this job can be another
    // job's copy.
    auto work = PrivateDir::create(kRetrievalRunPrefix, dir);
    if (!work) return fail("建副本目录失败：" + work.error());
    const fs::path run_dir = work->path();

    std::vector<fs::path> parts;
    for (std::size_t n = 0; n < picked.size(); ++n) {
        const SegmentFile& seg = *picked[n];
        // The follower is searched in the full listing, not among the picked segments, because the
        // last picked one may be followed by a segment outside the range. The first hit is the
        // nearest follower as long as the listing is in start order.
        const auto next = std::find_if(listed.begin(), listed.end(),
                                       [&](const SegmentFile& s) { return s.start > seg.start; });
        const UtcTime end =
            infer_end(seg, next == listed.end() ? nullptr : &*next, segment_seconds);
        // Cuts the range down to this segment. For a segment from 10:00 to 10:05 and a range from
        // 10:03 to 10:07, the offset is 180 s and the duration 120 s; the next segment, starting
        // at 10:05, gives offset 0 and again 120 s.
        const UtcTime clip_start = std::max(seg.start, job.range_start);
        const UtcTime clip_end = std::min(end, job.range_end);
        // A segment with no time inside the range is passed over, which can leave gaps in the part
        // numbers.
        if (clip_end <= clip_start) continue;
        const auto offset = std::max<std::int64_t>(whole_seconds(clip_start - seg.start), 0);
        // At least one second: a clip of 400 ms would otherwise be cut to a duration of 0.
        const auto duration = std::max<std::int64_t>(whole_seconds(clip_end - clip_start), 1);
        const fs::path part = run_dir / fmt::format("{}.part{}.mp4", job.job_id, n);
        std::string why;
        // "-ss" stands before "-i", so ffmpeg seeks in the input instead of reading up to the
        // offset. As the streams are copied and not encoded again, a cut can fall on a key frame
        // near the wanted second rather than exactly on it.
        switch (run_tool({"-y", "-ss", std::to_string(offset), "-i", path_text(seg.path), "-t",
                          std::to_string(duration), "-c", "copy", path_text(part)},
                         options, why)) {
            case ToolRun::CannotStart: return fail("调取提取启动 ffmpeg 失败：" + why);
            case ToolRun::Failed: return fail("调取提取失败（ffmpeg 退出异常）");
            case ToolRun::Ok: parts.push_back(part);
        }
    }
    // Reached when segments were picked but each of them was passed over in the loop.
    if (parts.empty()) return fail("这个时间范围在本机找不到可提取的录像");

    fs::path staged;
    if (parts.size() == 1) {
        staged = parts.front();
    } else {
        // The list names the parts in the order they were cut, and the join follows it. "-safe 0"
        // below lets ffmpeg accept paths, such as absolute ones, that its concat reader refuses by
        // default.
        const fs::path list = run_dir / (job.job_id + ".concat.txt");
        auto content = concat_list_content(parts);
        if (!content) return fail("写拼接清单失败：" + content.error());
        if (auto written = write_atomic(list, *content); !written)
            return fail("写拼接清单失败：" + written.error());
        staged = run_dir / (file_name + ".new");
        std::string why;
        // The staged name ends in ".new": the tool is told the container.
        const auto ran = run_tool({"-y", "-f", "concat", "-safe", "0", "-i", path_text(list), "-c",
                                   "copy", "-f", "mp4", path_text(staged)},
                                  options, why);
        if (ran == ToolRun::CannotStart) return fail("调取拼接启动 ffmpeg 失败：" + why);
        if (ran == ToolRun::Failed) return fail("调取拼接失败（ffmpeg 退出异常）");
    }

    // Hashed before the rename, which leaves the bytes as they are, so the value holds for the
    // final copy too. A hashing error still leaves an earlier copy untouched.
    auto sha = sha256_file(staged);
    if (!sha) return fail(sha.error());
    // On the disk before its name and its record are: after a power cut no
    // record names an empty copy.
    if (auto flushed = flush_file(staged); !flushed)
        return fail("副本落盘失败：" + flushed.error());
    // The new copy is renamed over the old one, so a client downloading the
    // old copy keeps its file.
    std::error_code ec;
    // The run folder lies inside `dir`, so this stays on one file system and replaces the old name
    // in a single step.
    fs::rename(staged, copy_path, ec);
    if (ec) return fail("副本落盘失败：" + ec.message());
    flush_folder(dir);
    Unkept unrecorded(copy_path);  // until the save below

    RetrievalCopy record;
    record.job_id = job.job_id;
    record.segment_local_id = job.segment_local_id;
    record.file_name = file_name;
    record.sha256 = std::move(*sha);
    // The record holds a hash of the token, not the token itself.
    record.request_token_hash = sha256_hex(job.request_token);
    record.expires_at = job.expires_at;
    record.created_at = now;
    auto saved = update_copies(data_dir, [&](std::vector<RetrievalCopy>& copies) {
        // Earlier records of the job go first, so the list ends up with exactly one for it.
        std::erase_if(copies, [&](const RetrievalCopy& c) { return c.job_id == job.job_id; });
        copies.push_back(record);
        return true;
    });
    if (!saved) return fail(saved.error());
    // The record is saved, so the guard must no longer remove the file.
    unrecorded.keep();
    return record;
}

Result<json> execute_command(const HubCommand& command, const ExecCtx& ctx, LocalIndex& index,
                             UtcTime now, const ExecOptions& options) {
    std::string error;
    // The visitor has one return type, json, so a failing branch fills `error` and returns null as
    // a placeholder.
    json outcome = std::visit(
        [&](const auto& c) -> json {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::Split>) {
                auto children = apply_split(index, c.segment_local_id, c.at);
                if (!children) {
                    error = children.error();
                    return nullptr;
                }
                return json{{"children", json::array({children->first.hub_local_id,
                                                      children->second.hub_local_id})},
                            {"note", kSplitNote}};
            } else if constexpr (std::is_same_v<T, cmd::Merge>) {
                auto merged = apply_merge(index, c.first_local_id, c.second_local_id);
                if (!merged) {
                    error = merged.error();
                    return nullptr;
                }
                return json{{"merged_local_id", merged->hub_local_id}};
            } else if constexpr (std::is_same_v<T, cmd::IndexResync>) {
                return json{{"resync", kCoveredByRunner}};
            } else if constexpr (std::is_same_v<T, cmd::UpdateCheck>) {
                return json{{"update_check", kCoveredByRunner}};
            } else if constexpr (std::is_same_v<T, cmd::ConfigPull>) {
                // Without a client, or when the pull gives no value, the command still succeeds
                // and answers with the marker below.
                if (ctx.client)
                    if (auto minutes = pull_heartbeat_throttle(*ctx.client, ctx.organization_id))
                        return json{{"config_pull", "refreshed"},
                                    {"heartbeat_db_throttle_minutes", *minutes}};
                return json{{"config_pull", kCoveredByRunner}};
            } else {
                // Takes whatever type is left. A new command type without its own branch would not
                // compile here unless it converts to cmd::Retrieval.
                return retrieval(c, ctx, index, now, options, error);
            }
        },
        command);
    // The error text decides, not the null outcome.
    if (!error.empty()) return fail(std::move(error));
    return outcome;
}

}  // namespace plenwarth::pv_standalone

#include "packvideo/pv_standalone/execute.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/path_text.hpp"
#include "base/process.hpp"
#include "packvideo/dezizidado/b3_bundle.hpp"
#include "packvideo/dezizidado/segments.hpp"
#include "packvideo/pv_standalone/heartbeat.hpp"
#include "packvideo/pv_standalone/split_merge.hpp"
#include "packvideo/pv_standalone/state_files.hpp"

namespace plenwarth::pv_standalone {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A job id names files only when it is one path component.
bool is_single_component(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\") == std::string::npos &&
           id.find('\0') == std::string::npos;
}

std::int64_t whole_seconds(UtcTime::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

enum class ToolRun { Ok, CannotStart, Failed };

// Runs "ffmpeg" (through PATH) with `args`, output dropped, within the limit;
// a run killed at its limit is a failed run. `why` gets the start error.
ToolRun run_tool(std::vector<std::string> args, const ExecOptions& options, std::string& why) {
    ProcessOptions opts;
    opts.argv = {"ffmpeg"};
    opts.argv.insert(opts.argv.end(), std::make_move_iterator(args.begin()),
                     std::make_move_iterator(args.end()));
    opts.timeout = options.tool_limit;
    opts.max_output = 0;
    auto ran = run_process(opts);
    if (!ran) {
        why = ran.error();
        return ToolRun::CannotStart;
    }
    return ran->success() ? ToolRun::Ok : ToolRun::Failed;
}

// The files a retrieval made and has not handed over yet; removed unless
// released (a failed retrieval leaves nothing of its own behind).
class Leftovers {
public:
    ~Leftovers() {
        for (const auto& path : paths_) {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
    void add(fs::path path) { paths_.push_back(std::move(path)); }
    void release(const fs::path& path) { std::erase(paths_, path); }
    void clear_now() {
        for (const auto& path : paths_) {
            std::error_code ec;
            fs::remove(path, ec);
        }
        paths_.clear();
    }

private:
    std::vector<fs::path> paths_;
};

json retrieval(const cmd::Retrieval& c, const ExecCtx& ctx, LocalIndex& index, UtcTime now,
               const ExecOptions& options, std::string& error) {
    if (!index.get_mut(c.segment_local_id)) {
        error = "调取的片段在本机索引里找不到";
        return nullptr;
    }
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
    const auto listed = scan_segments(segments_dir);
    const auto picked =
        overlapping_segments(listed, job.range_start, job.range_end, segment_seconds);
    if (picked.empty()) return fail("这个时间范围在本机找不到录像片段（可能已按本机磁盘策略清理）");

    const fs::path dir = copies_dir(data_dir);
    if (auto made = create_dirs(dir); !made) return fail("建副本目录失败：" + made.error());
    if (!is_single_component(job.job_id)) return fail("调取任务编号不合法，不能落盘");
    const std::string file_name = job.job_id + ".mp4";
    const fs::path copy_path = dir / file_name;

    Leftovers leftovers;
    std::vector<fs::path> parts;
    for (std::size_t n = 0; n < picked.size(); ++n) {
        const SegmentFile& seg = *picked[n];
        const auto next = std::find_if(listed.begin(), listed.end(),
                                       [&](const SegmentFile& s) { return s.start > seg.start; });
        const UtcTime end =
            infer_end(seg, next == listed.end() ? nullptr : &*next, segment_seconds);
        const UtcTime clip_start = std::max(seg.start, job.range_start);
        const UtcTime clip_end = std::min(end, job.range_end);
        if (clip_end <= clip_start) continue;
        const auto offset = std::max<std::int64_t>(whole_seconds(clip_start - seg.start), 0);
        const auto duration = std::max<std::int64_t>(whole_seconds(clip_end - clip_start), 1);
        const fs::path part = dir / fmt::format("{}.part{}.mp4", job.job_id, n);
        leftovers.add(part);
        std::string why;
        switch (run_tool({"-y", "-ss", std::to_string(offset), "-i", path_text(seg.path), "-t",
                          std::to_string(duration), "-c", "copy", path_text(part)},
                         options, why)) {
            case ToolRun::CannotStart: return fail("调取提取启动 ffmpeg 失败：" + why);
            case ToolRun::Failed: return fail("调取提取失败（ffmpeg 退出异常）");
            case ToolRun::Ok: parts.push_back(part);
        }
    }
    if (parts.empty()) return fail("这个时间范围在本机找不到可提取的录像");

    // The new copy is staged beside the old one and renamed over it, so a
    // client downloading the old copy keeps its file.
    fs::path staged;
    if (parts.size() == 1) {
        staged = parts.front();
    } else {
        const fs::path list = dir / (job.job_id + ".concat.txt");
        leftovers.add(list);
        auto content = concat_list_content(parts);
        if (!content) return fail("写拼接清单失败：" + content.error());
        if (auto written = write_atomic(list, *content); !written)
            return fail("写拼接清单失败：" + written.error());
        staged = dir / (file_name + ".new");
        leftovers.add(staged);
        std::string why;
        // The staged name ends in ".new": the tool is told the container.
        const auto ran = run_tool({"-y", "-f", "concat", "-safe", "0", "-i", path_text(list), "-c",
                                   "copy", "-f", "mp4", path_text(staged)},
                                  options, why);
        if (ran == ToolRun::CannotStart) return fail("调取拼接启动 ffmpeg 失败：" + why);
        leftovers.release(staged);
        leftovers.clear_now();  // the list and the parts, whatever the exit
        leftovers.add(staged);
        if (ran == ToolRun::Failed) return fail("调取拼接失败（ffmpeg 退出异常）");
    }

    auto sha = sha256_file(staged);
    if (!sha) return fail(sha.error());
    std::error_code ec;
    fs::rename(staged, copy_path, ec);
    if (ec) return fail("副本落盘失败：" + ec.message());
    leftovers.release(staged);
    leftovers.add(copy_path);  // unrecorded until the save below

    RetrievalCopy record;
    record.job_id = job.job_id;
    record.segment_local_id = job.segment_local_id;
    record.file_name = file_name;
    record.sha256 = std::move(*sha);
    record.request_token_hash = sha256_hex(job.request_token);
    record.expires_at = job.expires_at;
    record.created_at = now;
    auto copies = load_copies(data_dir);
    std::erase_if(copies, [&](const RetrievalCopy& c) { return c.job_id == job.job_id; });
    copies.push_back(record);
    if (auto saved = save_copies(data_dir, copies); !saved) return fail(saved.error());
    leftovers.release(copy_path);
    return record;
}

Result<json> execute_command(const HubCommand& command, const ExecCtx& ctx, LocalIndex& index,
                             UtcTime now, const ExecOptions& options) {
    std::string error;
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
                if (ctx.client)
                    if (auto minutes = pull_heartbeat_throttle(*ctx.client, ctx.organization_id))
                        return json{{"config_pull", "refreshed"},
                                    {"heartbeat_db_throttle_minutes", *minutes}};
                return json{{"config_pull", kCoveredByRunner}};
            } else {
                return retrieval(c, ctx, index, now, options, error);
            }
        },
        command);
    if (!error.empty()) return fail(std::move(error));
    return outcome;
}

}  // namespace plenwarth::pv_standalone

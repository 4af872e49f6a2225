#pragma once
// Carries out one parsed standalone command against the station's own data:
// retrieval copies cut from the recorded segments by stream copy, split and
// merge on the local index, the configuration pull, and the commands whose
// work the supervisor's own rounds already do.
//
// Outcomes (keys ascending): retrieval {"copy_file","copy_sha256"}; split
// {"children":[first,second],"note"}; merge {"merged_local_id"}; index.resync
// {"resync":"covered_by_runner_rhythm"}; update.check {"update_check": the
// same}; config.pull {"config_pull":"refreshed","heartbeat_db_throttle_minutes"}
// when the cloud gives the throttle, else {"config_pull":
// "covered_by_runner_rhythm"}.
//
// A retrieval copy "{job}.mp4" lives in the folder "retrieval" of the data
// directory. Before anything is cut, the picked segments' bytes are summed:
// twice that (parts and joined copy at once) must fit in the free space less
// `free_reserve_bytes`, and with the other copies within `copies_cap_bytes`,
// or the retrieval is refused. The copy is cut segment by segment into
// "{job}.part{n}.mp4" (n: the segment's position among the picked ones) with
// "ffmpeg" found through PATH, then renamed (one part) or concatenated
// through "{job}.concat.txt" into "{job}.mp4.new" (the container named with
// "-f" "mp4" before it); all of these lie in a private folder of the run
// (".run-XXXXXX" in "retrieval", 0700), so only the result, flushed to the
// disk, is renamed over the copy: a client still downloading the old copy
// keeps reading the old file. Each tool run has a time limit and ends at the
// stop; one that overruns is killed with its process group and counts as a
// failed run. A failed retrieval removes its private folder and everything
// in it; an earlier copy and its record stay until the new record replaces
// them.
//
// Blocking (tool runs, file hashing): runs on the supervisor's thread, one
// command at a time, with the index to itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "packvideo/pv_standalone/commands.hpp"
#include "packvideo/pv_standalone/local_index.hpp"
#include "packvideo/pv_standalone/retrieval_copies.hpp"

namespace plenwarth::pv_standalone {

inline constexpr std::string_view kSplitNote = "索引层切分完成，子段指纹在调取提取时按同一口径补算";
inline constexpr std::string_view kCoveredByRunner = "covered_by_runner_rhythm";

struct ExecOptions {
    // Longest run of one video tool call; its process group is killed then.
    std::chrono::milliseconds tool_limit{std::chrono::seconds{300}};
    // A stop request kills a running tool (the station is going).
    std::stop_token stop;
    // Free space a retrieval leaves on the data directory's disk.
    std::uint64_t free_reserve_bytes = 2ull << 30;
    // Most bytes all copies together may hold; nothing: no total.
    std::optional<std::uint64_t> copies_cap_bytes;
    // Called after each tool run and before each row of an intake pass, so
    // the caller's own periodic work goes on during a long pass.
    std::function<void()> keep_up;
};

// One retrieval job's inputs.
struct RetrievalJob {
    std::string job_id;
    std::string segment_local_id;
    std::string request_token;
    UtcTime range_start{};
    UtcTime range_end{};
    UtcTime expires_at{};
};

// Cuts, stores, hashes and records the job's copy (the record replacing any
// earlier one of the job). Errors: "这个时间范围在本机找不到录像片段（可能已按本机磁盘策略清理）",
// "建副本目录失败：{}", "调取任务编号不合法，不能落盘", "调取提取启动 ffmpeg 失败：{}",
// "调取提取失败（ffmpeg 退出异常）", "这个时间范围在本机找不到可提取的录像",
// "副本落盘失败：{}", "写拼接清单失败：{}", "调取拼接启动 ffmpeg 失败：{}",
// "调取范围太大：…", "调取副本总量将超过上限：…",
// "调取拼接失败（ffmpeg 退出异常）", sha256_file's and save_copies'.
Result<RetrievalCopy> produce_retrieval_copy(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& segments_dir,
                                             const RetrievalJob& job, std::uint32_t segment_seconds,
                                             UtcTime now, const ExecOptions& options = {});

// The outcome of `command`, or its error text (a retrieval of a segment the
// index lacks: "调取的片段在本机索引里找不到").
Result<nlohmann::json> execute_command(const HubCommand& command, const ExecCtx& ctx,
                                       LocalIndex& index, UtcTime now,
                                       const ExecOptions& options = {});

}  // namespace plenwarth::pv_standalone

#pragma once
// Event keyframes: a row of "pack_video_keyframes" asks this station for a
// still picture of its recording at one moment (`captured_at`) of an order
// window. The keyframe step of the cloud tick (process_keyframes, below) cuts
// the frame out of the local segments, has the machine API sign an upload
// address, uploads the JPEG there and reports it back; a picture that cannot
// be made or delivered is tried again after growing pauses and finally
// reported as a final error. The station never writes the keyframe rows
// itself.
//
// One pass of the step:
//   - no machine-API client: "dezizidado: 机器通道未配置，本轮跳过事件快照"
//     (warning, in the first such pass only; the handle keeps the mark), nothing
//     else; the first pass with a client after them logs "dezizidado:
//     机器通道已就绪（此前未配置 {secs} 秒），恢复事件快照";
//   - poll the 50 oldest pending rows of this hub with every column the step
//     reads (keyframes_poll_query(hub, true)); when that read fails, log
//     "dezizidado: 快照待办全列集拉取失败（{}），回落存量列集" and read the
//     older column set (no window ids); when that fails too, log
//     "dezizidado: 拉取快照待办失败：{}" and end. An answer that is no array
//     gives no rows;
//   - rows that keyframe_from_row refuses are left out silently, and so is a
//     keyframe whose attempt record pauses it (next_try_at after now);
//   - the rest are grouped (group_keyframes) and each group is located in
//     the live segments of the whole segments root (kf_locate): NotYet waits
//     for a later tick; Missing sends the final error
//     "这个时刻的录像片段已不在本机（可能已被清理），无法生成快照" for every
//     keyframe of the group and forgets its record; Found cuts one frame
//     (shared through a per-pass cache by groups that land on the same segment
//     and second), retrying once 0.2 s before the segment's end when the
//     first cut fails and that point lies at least 0.05 s earlier;
//   - pictured keyframes go in batches of 100 through "keyframes/sign", one
//     upload per granted object key (PUT "image/jpeg") and
//     "keyframes/complete"; every keyframe that fails on the way counts one
//     failure (kf_note_failure), every one acknowledged ok forgets
//     its record.
//
// Failure bookkeeping lives in the handle's keyframe attempt map, in memory:
// failure n pauses the keyframe kf_pause(n); at the 20th failure, or once 24 h
// have passed since the first, the step logs
// "dezizidado: 快照 {id} 多次处理失败放弃，最后原因：{reason}" and sends the
// final error "这张快照多次处理失败，已停止重试；可以到打包台电脑上直接查看这段录像。".
// A final error that cannot be delivered is logged
// ("dezizidado: 快照 {id} 终态回写失败（下轮重试）：{error}") and the record is
// forgotten all the same.
//
// The cut (extract_keyframe) runs the video tool once per group through the
// process module, in a private folder of the temporary directory, and stops
// it after kKeyframeCutLimit of the station clock; the check plans use it too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "packvideo/dezizidado/segments.hpp"

namespace plenwarth {

namespace cloud {
class MachineApi;
}
class DeziZidadoHandle;
struct DeziZidadoSection;
struct KfAttempt;
struct PvCloudContext;

inline constexpr std::string_view kKeyframesTable = "pack_video_keyframes";
// Rows polled per tick, oldest first.
inline constexpr std::size_t kKeyframePollLimit = 50;
// Keyframes per sign and complete call.
inline constexpr std::size_t kKeyframeBatch = 100;
// Failures after which a keyframe is given up, and the age of its first
// failure at which it is given up whatever the count.
inline constexpr std::uint32_t kKeyframeMaxFailures = 20;
inline constexpr std::chrono::seconds kKeyframeGiveUpAge{86'400};
// How long one cut may run on the station clock before the tool is killed
// (its process group) and reaped: a failed cut.
inline constexpr std::chrono::seconds kKeyframeCutLimit{20};

// Failure texts of the step.
inline constexpr std::string_view kKeyframeMissingText =
    "这个时刻的录像片段已不在本机（可能已被清理），无法生成快照";
inline constexpr std::string_view kKeyframeGiveUpText =
    "这张快照多次处理失败，已停止重试；可以到打包台电脑上直接查看这段录像。";
inline constexpr std::string_view kKeyframeNoToolText =
    "录像组件异常（ffmpeg 不可用），关键帧无法生成；已自动记录，请稍后重试或联系支持";
inline constexpr std::string_view kKeyframeCutFailedText = "生成关键帧失败（录像片段可能已损坏）";
inline constexpr std::string_view kKeyframeNotSignedText = "云端没有为这张快照签发上传授权";
inline constexpr std::string_view kKeyframeRefusedText = "云端回写被拒";
inline constexpr std::string_view kKeyframeNoResultText = "云端回执里没有这张快照的结果";

// ---- the step --------------------------------------------------------------------

// The event keyframe step of `ctx` (see the top of this file): pictures the
// pending keyframes of this station from the segments under `segments_root`
// and delivers them through the machine API; failures are logged and counted
// in the handle's attempt map.
void process_keyframes(const PvCloudContext& ctx, const DeziZidadoSection& section,
                       const std::shared_ptr<DeziZidadoHandle>& handle,
                       const std::filesystem::path& segments_root, std::stop_token stop = {});
// The pending keyframe rows of this station (every column, else the older
// column set after a warning), or the second read's error text. An answer
// that is not an array gives no rows.
std::expected<std::vector<nlohmann::json>, std::string> poll_keyframes(const PvCloudContext& ctx,
                                                                       std::stop_token stop = {});
// Counts one failure of a keyframe: pauses it, or gives it up with its final
// error (see the top of this file).
void kf_note_failure(const std::shared_ptr<DeziZidadoHandle>& handle, const cloud::MachineApi& api,
                     const std::string& keyframe_id, std::string_view reason,
                     std::stop_token stop = {});
// Sends a keyframe's final error; a failure is logged
// ("dezizidado: 快照 {} 终态回写失败（下轮重试）：{}").
void kf_complete_error(const cloud::MachineApi& api, std::string_view keyframe_id,
                       std::string_view text, std::stop_token stop = {});

// ---- locating and cutting -----------------------------------------------------

// Where the recording of a moment is.
struct KfLocation {
    enum class Kind {
        Found,    // in segments[index], offset_secs into it, and cuttable now
        NotYet,   // not cuttable yet: not written so far, or its segment is still written
        Missing,  // gone, and it will not come
    };
    Kind kind = Kind::Missing;
    std::size_t index = 0;   // Found: position in the list given
    double offset_secs = 0;  // Found: seconds into that segment (whole milliseconds)
    bool operator==(const KfLocation&) const = default;
};

// Where the moment `t` is in `segments` (sorted by start, as scan_segments
// gives them) at `now`, with segment length `segment_secs`:
//   - the segment holding t (locate_segment) when t is at most
//     2 × segment_secs into it: Found with the position of the first entry
//     of that name, unless the tool may still write that segment (the newest
//     of its folder in the list, modified less than 2 × segment_secs before
//     now: its index is written at close, so nothing can be cut from it
//     yet), which gives NotYet;
//   - else Missing when some segment starts strictly after t (the recording
//     went on past t without holding it);
//   - else NotYet while now - t < 2 × segment_secs (the recording may still
//     come), Missing from then on. A moment in the future is NotYet.
// Pure.
KfLocation kf_locate(const std::vector<SegmentFile>& segments, UtcTime t,
                     std::uint32_t segment_secs, UtcTime now);

// The temporary picture's file name for a tag: "dezizidado-kf-{tag}.jpg",
// every character of the tag other than an ASCII letter, digit or '-'
// replaced by '_'.
std::string keyframe_file_name(std::string_view tag);

// The video tool's arguments after the program, in order: "-hide_banner",
// "-loglevel", "error", "-ss", the offset with exactly three decimals
// ("12.345", "0.000"), "-i", the segment, "-frames:v", "1", "-q:v", "3",
// "-y", the output.
std::vector<std::string> keyframe_ffmpeg_args(const std::filesystem::path& segment,
                                              double offset_secs,
                                              const std::filesystem::path& output);

// One JPEG frame `offset_secs` into `segment`: the bytes, or one of
//   kKeyframeNoToolText           no working video tool
//                                 (resolve_ffmpeg_program_verified);
//   "生成关键帧启动失败：{}"       the tool cannot be started (the system's text);
//   kKeyframeCutFailedText        the tool ended otherwise than with status 0,
//                                 or ran kKeyframeCutLimit of `clock`'s time
//                                 (then its process group is killed and reaped),
//                                 or `stop` was requested while it ran;
//   "读取关键帧失败：{}"           the picture cannot be read back.
// The picture is written as keyframe_file_name(tag) in a fresh private folder
// (0700, unpredictable name) of the temporary directory, removed with its
// folder before returning. The tool's standard input is /dev/null; its output
// and error are the station's. Blocking: up to the tool's "-version" check
// and the cut.
Result<std::string> extract_keyframe(const std::filesystem::path& segment, double offset_secs,
                                     std::string_view tag, const Clock& clock = *system_clock(),
                                     std::stop_token stop = {});

// ---- rows, groups and failures --------------------------------------------------

// The poll of this hub's pending keyframes, oldest created_at first, 50 rows:
// every column the step reads ("id,captured_at,organization_id,event_id,
// frame_role,window_id,object_key") or, for a table of the older column set,
// "id,captured_at,organization_id". Values percent-encoded.
std::string keyframes_poll_query(std::string_view hub_id, bool full_columns);

// A pending keyframe row as the step reads it.
struct KeyframeRow {
    std::string id;
    UtcTime captured_at;
    std::optional<std::string> window_id;  // only a JSON string
    bool operator==(const KeyframeRow&) const = default;
};
// The row read, or nothing unless it is an object with a string `id` and a
// valid RFC 3339 `captured_at` (parse_cloud_ts). Members of another JSON type
// count as absent.
std::optional<KeyframeRow> keyframe_from_row(const nlohmann::json& row);

// The group key of a row: "w|{window_id}|{whole Unix seconds of captured_at,
// fraction dropped}" with a window id, else "r|{id}".
std::string keyframe_group_key(const KeyframeRow& row);

// Rows that get one picture together: the moment and the key of the first.
struct KeyframeGroup {
    std::string key;
    std::vector<KeyframeRow> rows;  // in the order given
    bool operator==(const KeyframeGroup&) const = default;
};
// The groups of `rows` by key, in order of first appearance.
std::vector<KeyframeGroup> group_keyframes(const std::vector<KeyframeRow>& rows);

// The pause after failure `attempts` (counted from 1): 60 s, 300 s, 900 s,
// then 3600 s.
std::chrono::seconds kf_pause(std::uint32_t attempts);
// Whether a keyframe with this record is given up at `now`: more than 19
// failures, or 24 h or more since the first one.
bool kf_give_up(const KfAttempt& attempt, UtcTime now);

}  // namespace plenwarth

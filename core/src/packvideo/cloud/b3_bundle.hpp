#pragma once
// The bundle of an evidence download: the recorded span cut with the video
// tool, a watermark burnt in at the top right and the brand (image and text)
// at the bottom right; for kind "evidence" packed into a stored ZIP with the
// window's event snapshots and a manifest "timeline.json".
//
// Files: every temporary lives in the download's private folder (0700, made
// by the caller and shared with this task, base/private_dir.hpp), created
// with mode 0600. Names inside it: "pv-b3-<session id>" with its extension set
// to "list.txt" (concat list), "wm.txt" (watermark text), "brand.png" (brand
// image) and "mp4" (the cut); the archive "pv-b3-<session id>.zip" by plain
// concatenation. The folder goes when its last holder lets go of it.
//
// Stopping: the stop token ends a running video tool (its whole process
// group) and any cloud request at once; the task then removes its files and
// returns a failure.
//
// Blocking parts (the tool, HTTP, the archive writer) run on the blocking
// pool; nothing is shared with other tasks.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/private_dir.hpp"
#include "base/result.hpp"
#include "cloud/machine_api.hpp"
#include "packvideo/dezizidado/segments.hpp"

namespace plenwarth {

inline constexpr std::string_view kB3TempPrefix = "pv-b3-";
// The size a cut must reach to count as video.
inline constexpr std::uint64_t kB3MinVideoBytes = 1024;
// Backstop of one transcode; the download's own deadline stops it first.
inline constexpr std::chrono::seconds kB3TranscodeLimit{600};

inline constexpr std::string_view kB3TranscodeFailed =
    "组包失败：录像转码（含水印烧录）没有成功，已取消发送，请稍后重试。";
inline constexpr std::string_view kB3TranscodeOddOutput =
    "组包失败：转码产物异常，已取消发送，请稍后重试。";

// The brand image (ui/brand.png, an RGBA PNG compiled into the program).
std::string_view brand_lockup_png();
// The brand text drawn under the image: the build's brand web host.
std::string_view watermark_brand_text();

// The working file names of a session inside `dir`.
struct B3TempPaths {
    std::filesystem::path list;     // concat list
    std::filesystem::path text;     // watermark text
    std::filesystem::path image;    // brand image
    std::filesystem::path video;    // the cut
    std::filesystem::path archive;  // the evidence archive
};
B3TempPaths b3_temp_paths(const std::filesystem::path& dir, std::string_view session_id);

// The concat list of the cut (concat_list_content) is declared in
// packvideo/segment_files.hpp.

// The filter graph of a watermarked cut: the watermark text drawn on input 0
// (watermark_drawtext_filter), the brand image of input 1 at 80 % opacity
// scaled to 20 % of the video's width with its own aspect, laid 16 px from
// the right and 64 px from the bottom, and the brand text drawn last at the
// bottom right (with `font` it names that font file). Output label "[vout]".
std::string export_watermark_filter_complex(const std::optional<std::filesystem::path>& font,
                                            const std::filesystem::path& text_file,
                                            std::string_view brand_text = watermark_brand_text());

// The video tool's 35 arguments of a watermarked cut (after the program):
// concat input `list`, the looped image, "-ss"/"-t" after both inputs with
// three decimals, `graph`, H.264 veryfast CRF 23, AAC, "+faststart", "-y" `video`.
std::vector<std::string> b3_transcode_args(const std::filesystem::path& list,
                                           const std::filesystem::path& image, double axis_start,
                                           double axis_dur, std::string_view graph,
                                           const std::filesystem::path& video);

// "snapshots/" + the part of the key after its last "/" (the whole key
// without one); none when that part is empty, ".", "..", or holds a
// backslash or a control character.
std::optional<std::string> evidence_snapshot_entry_name(std::string_view object_key);

struct EvidenceSnapshot {
    std::string entry_name;
    std::string keyframe_id;
    std::string object_key;
    std::string data;
    bool operator==(const EvidenceSnapshot&) const = default;
};

struct SnapshotFetchResult {
    std::vector<EvidenceSnapshot> snapshots;        // in the order signed
    std::vector<std::string> missing_keyframe_ids;  // in the same order
    std::optional<std::string> note;
    bool operator==(const SnapshotFetchResult&) const = default;
};

// The pictures one bundle holds in memory at most, together: the signing may
// list thousands, each up to the presigned cap.
inline constexpr std::size_t kB3SnapshotTotalBytes = 64u << 20;

// The window's event snapshots: one signing, then each item's picture one
// after the other (a 403 gets one new signing and one retry of that item).
// Never fails: every problem ends as a missing id and the note. A duplicate
// entry name is renamed "snapshots/<keyframe id>-<name>" when the keyframe id
// is one path component, else the item is missing. Pictures are kept while
// their sum stays within `total_bytes`; a picture past it and every later
// item are missing (those are not fetched), with one warning. Blocking.
SnapshotFetchResult b3_fetch_evidence_snapshots(const cloud::MachineApi& api,
                                                std::string_view window_id,
                                                std::stop_token stop = {},
                                                std::size_t total_bytes = kB3SnapshotTotalBytes);

// The values a download hands to its bundle (the task owns them).
struct B3BundleInput {
    std::filesystem::path tool_program;
    std::vector<SegmentFile> segments;  // in playing order
    std::string watermark_text;
    std::string session_id;
    std::string download_kind;             // "evidence" selects the archive
    std::optional<cloud::MachineApi> api;  // the snapshots' client
    std::string window_id;
    std::string shipment_no;  // as claimed, or the default prefix
    std::string hub_id;
    std::string video_entry_name;
    std::optional<std::string> event_id;
    std::optional<std::string> event_type;
    std::optional<std::string> event_at;  // as claimed
    double axis_start = 0;
    double axis_dur = 0;
    UtcTime range_start_at;
    UtcTime range_end_at;
    std::optional<UtcTime> window_opened_at;
    std::optional<UtcTime> window_closed_at;
    std::shared_ptr<PrivateDir> work_dir;  // the download's private folder
};

// "timeline.json": compact, keys ascending, UTF-8 unescaped, times RFC 3339
// with "+00:00".
std::string b3_manifest(const B3BundleInput& input, const SnapshotFetchResult& snapshots,
                        UtcTime generated_at);

// The cut with its watermark: the path of the video file, or
// "组包准备失败：{}", "组包转码启动失败：{}", kB3TranscodeFailed (the tool failed
// or was stopped), kB3TranscodeOddOutput (output under kB3MinVideoBytes).
// The three preparation files never outlive the call; the video file only on
// success. Blocking.
Result<std::filesystem::path> b3_transcode(const B3BundleInput& input, std::stop_token stop = {});

// The whole bundle, blocking: b3_transcode; for kind "evidence" the
// snapshots, the manifest (generated_at from `clock`) and the archive (the
// video file removed after it). The path of the finished file, or the
// failure text of the step that failed (a stop request included).
Result<std::filesystem::path> b3_build_bundle_blocking(const B3BundleInput& input,
                                                       const Clock& clock,
                                                       std::stop_token stop = {});

// The same on the blocking pool; the awaiting coroutine's thread stays free.
boost::asio::awaitable<Result<std::filesystem::path>> b3_build_bundle(B3BundleInput input,
                                                                      std::shared_ptr<Clock> clock,
                                                                      std::stop_token stop);

}  // namespace plenwarth

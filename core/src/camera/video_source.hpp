#pragma once
// The external video tool (ffmpeg): where it is looked for, how a candidate is
// proved usable, the small probes run on its own listings, how an ended run is
// classified, and how credentials are masked out of everything it prints.
// Also the video sources that become its input (a local V4L2 camera, a
// network camera's RTSP stream, the built-in test pattern), the stream address
// builder every network-camera path uses, capture modes, and the listing of
// the local cameras.
//
// Nothing here keeps state or caches a path: every call re-reads the
// environment and re-tests the file system, so a tool installed or removed
// while the station runs is noticed at the next call. Every function may be
// called from any thread. The verified resolutions run child processes and
// block until they end (or their time limit kills them): call them from a
// worker thread.
//
// Resource folders. For a file name N the station looks, in this order, at
//   <exe folder>/../share/plenwarth/resources/N
//   <exe folder>/../share/plenwarth/N
//   <exe folder>/resources/N
//   <exe folder>/N
// (the install prefix's share folder stands where an application bundle keeps
// its resources; the paths are joined textually, ".." is kept).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/enum_text.hpp"
#include "base/result.hpp"
#include "camera/camera_access.hpp"
#include "config/camera_secrets.hpp"

namespace plenwarth {

// ---- location ------------------------------------------------------------

// The folder of the running executable, or nothing when it cannot be had.
std::optional<std::filesystem::path> executable_folder();

// Two paths are the same when they agree component by component; repeated
// separators, "." components and a trailing separator make no difference.
// Nothing is resolved on disk.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `prefix` is a leading part of `path`, component by component.
bool path_has_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix);

// A regular file after following symbolic links (a directory does not count).
bool ffmpeg_path_exists(const std::filesystem::path& p);

// The four resource-folder paths of `file_name` under `folder`, no existence test.
std::vector<std::filesystem::path> bundled_ffmpeg_paths_from(const std::filesystem::path& folder,
                                                             std::string_view file_name);
// The same under the executable's folder; empty when that cannot be had.
std::vector<std::filesystem::path> bundled_ffmpeg_paths();         // "ffmpeg"
std::vector<std::filesystem::path> bundled_stream_ffmpeg_paths();  // "ffmpeg-stream"
std::vector<std::filesystem::path> bundled_ca_bundle_paths();      // "cacert.pem"

// Fixed fallback locations of the main tool, in order, no existence test:
// the package-manager folders, then Debian's /usr/bin/ffmpeg.
std::vector<std::filesystem::path> ffmpeg_candidate_paths();

// Merges the candidate list, skipping paths already in it: each resource path
// that exists; the FIRST existing "ffmpeg" of the PATH folders (an empty entry
// means the working directory); each fixed fallback that exists.
std::vector<std::filesystem::path> ffmpeg_candidates_with(
    std::string_view path_env, const std::vector<std::filesystem::path>& resource_paths,
    const std::function<bool(const std::filesystem::path&)>& exists);

// Candidates of the main tool, existing files only. When TREVOLAN_FFMPEG names
// an existing file it is the only candidate. May be empty.
std::vector<std::filesystem::path> resolve_ffmpeg_candidates();

// First candidate that runs "-version" and exits with status 0, or nothing.
// Each run is bounded by `limit`; a candidate that overruns is killed and skipped.
std::optional<std::filesystem::path> resolve_ffmpeg_program_verified(
    std::chrono::milliseconds limit = std::chrono::seconds{10});

// Candidates of the live-relay build: TREVOLAN_FFMPEG_STREAM (when it names an
// existing file), the existing resource copies of "ffmpeg-stream", then the
// first main-tool candidate.
std::vector<std::filesystem::path> stream_ffmpeg_candidates();

// First live-relay candidate whose "-hide_banner -muxers" run succeeds within
// 3 s and lists the WHIP muxer, or nothing.
std::optional<std::filesystem::path> resolve_stream_ffmpeg_program_verified();

// TREVOLAN_FFMPEG_CA_FILE when it names an existing file, else the first
// existing resource copy of "cacert.pem", else nothing.
std::optional<std::filesystem::path> resolve_ca_bundle_path();

// Runs the live-relay program against the relay's base address (one trailing
// "/") for at most 10 s and classifies its standard error with
// classify_relay_tls_probe. Nothing when it cannot start or overruns.
std::optional<bool> probe_relay_tls(const std::filesystem::path& program,
                                    std::string_view relay_base);

// Whether some line of a "-filters" listing has `name` as its second word.
bool ffmpeg_has_filter(std::string_view listing, std::string_view name);

// Whether some word of a "-muxers" listing is exactly "whip".
bool ffmpeg_muxers_contain_whip(std::string_view listing);

// One log line showing how the tool was searched:
// "bundled[<p>:hit|miss,...] candidates[<p>,...|none]".
std::string ffmpeg_resolution_summary();

// ---- output classification and masking -----------------------------------

enum class FfmpegFailureKind : std::uint8_t {
    OutputFile = 0,
    Permission = 1,
    DeviceBusy = 2,
    DeviceGone = 3,
    FormatUnsupported = 4,
    InputEnded = 5,
    Unknown = 6,
};

// The variant's name, as log lines write it.
template <>
struct rec::EnumTexts<FfmpegFailureKind> {
    static constexpr std::string_view name = "FfmpegFailureKind";
    static constexpr TextTable<FfmpegFailureKind, 7> values{{
        {FfmpegFailureKind::OutputFile, "OutputFile"},
        {FfmpegFailureKind::Permission, "Permission"},
        {FfmpegFailureKind::DeviceBusy, "DeviceBusy"},
        {FfmpegFailureKind::DeviceGone, "DeviceGone"},
        {FfmpegFailureKind::FormatUnsupported, "FormatUnsupported"},
        {FfmpegFailureKind::InputEnded, "InputEnded"},
        {FfmpegFailureKind::Unknown, "Unknown"},
    }};
};
static_assert(rec::enum_texts_complete(FfmpegFailureKind::Unknown));

// The fixed operator message of a class.
std::string_view ffmpeg_failure_message(FfmpegFailureKind kind);

struct FfmpegFailure {
    std::string message;                // fixed operator message of the class
    std::optional<std::string> detail;  // most telling output line, masked, at most 160 characters
    FfmpegFailureKind kind = FfmpegFailureKind::Unknown;
};

// Classifies an ended run from its exit-status text ("exit status: 1", or a
// text naming the signal) and the tail of its standard error (lines joined by
// line feeds).
FfmpegFailure classify_ffmpeg_exit(std::string_view exit_status, std::string_view stderr_tail);

// Masks the user information of every "scheme://user:pass@host" address in
// free text as "scheme://***@host". Errs on the side of hiding more: a
// password holding a raw "/", "?", "#" or "\" is masked too.
std::string sanitize_ffmpeg_output(std::string_view text);

// Masks only the password of one stream address: "rtsp://user:***@host/path".
// A bare user name is kept; an address without "://" or "@" is unchanged.
std::string mask_rtsp_url(std::string_view url);

// The end of a text on one line for a log line: credentials masked first,
// then the last 300 characters, line ends as blanks, trimmed; "<empty>" when
// nothing is left.
std::string output_tail_for_log(std::string_view text);

// Judges the standard error of the relay TLS probe: true when the handshake
// failed on the certificate, false when the server answered over TLS,
// nothing when undetermined.
std::optional<bool> classify_relay_tls_probe(std::string_view stderr_text);

// ---- video sources ---------------------------------------------------------

// What a source needs to build its input, taken from the packing-video
// settings (or one camera's overlay of them).
struct SourceInputCtx {
    std::string device;  // a local camera reference ("uvc") or a stream address ("rtsp")
    std::optional<RtspCredentials> credentials;  // the camera's login from the secrets
    std::optional<std::string> fallback_device;  // the listing's default camera id, if any
    std::uint32_t width = 1280;                  // capture size in pixels
    std::uint32_t height = 720;
    std::uint32_t fps = 30;     // capture frame rate
    bool capture_auto = false;  // open the camera at its own size and rate

    bool operator==(const SourceInputCtx&) const = default;

    // The V4L2 node to open: the trimmed `device`, else the trimmed
    // `fallback_device`; then ASCII digits N stand for "/dev/videoN" (leading
    // zeros dropped), and any other text must be an absolute path under /dev/
    // without ".." parts. Nothing when neither is given or the chosen text is
    // not such a reference (a configured but unusable device does not fall
    // back: the operator named it).
    std::optional<std::string> effective_uvc_device() const;
};

// The interface of a kind of source. Sources are stateless, immutable and
// shared freely between threads.
class VideoSource {
public:
    virtual ~VideoSource() = default;
    // The registry name of the kind.
    virtual std::string_view kind() const = 0;
    // The video tool's input arguments, or the operator's sentence telling
    // what is missing. The list may carry a password inside an address: log it
    // only through args_for_log.
    virtual Result<std::vector<std::string>> ffmpeg_input_args(const SourceInputCtx& ctx) const = 0;
    // Whether the source has something to open.
    virtual bool device_present(const SourceInputCtx& ctx) const = 0;
};

// "uvc": a local camera through V4L2:
//   "-f" "v4l2" ["-framerate" F "-video_size" WxH, unless capture_auto] "-i" node
class UvcSource final : public VideoSource {
public:
    std::string_view kind() const override { return "uvc"; }
    Result<std::vector<std::string>> ffmpeg_input_args(const SourceInputCtx& ctx) const override;
    bool device_present(const SourceInputCtx& ctx) const override;
};

// "rtsp": a network camera's stream over TCP, network protocols limited to
// those an RTSP(S) stream needs, and a read that waits at most 15 s (a camera
// that goes silent without closing would otherwise hang the tool for good):
//   "-rtsp_transport" "tcp" "-protocol_whitelist" "rtsp,rtsps,tcp,tls"
//   "-timeout" "15000000" "-i" address
class RtspSource final : public VideoSource {
public:
    std::string_view kind() const override { return "rtsp"; }
    Result<std::vector<std::string>> ffmpeg_input_args(const SourceInputCtx& ctx) const override;
    bool device_present(const SourceInputCtx&) const override { return true; }
};

// "lavfi": the tool's moving test pattern at the configured size and rate:
//   "-re" "-f" "lavfi" "-i" "testsrc2=size=WxH:rate=F"
class LavfiSource final : public VideoSource {
public:
    std::string_view kind() const override { return "lavfi"; }
    Result<std::vector<std::string>> ffmpeg_input_args(const SourceInputCtx& ctx) const override;
    bool device_present(const SourceInputCtx&) const override { return true; }
};

// The registry names in order: "uvc", "rtsp", "lavfi".
std::vector<std::string_view> registered_source_types();

// The source registered under `type` after trimming white space at both ends
// (exact, case-sensitive), or nothing.
std::shared_ptr<const VideoSource> source_by_type(std::string_view type);

// Sentences of the sources' failures.
inline constexpr std::string_view kNoUvcDeviceText =
    "未配置摄像头设备，且没有发现可用的 USB 摄像头，请插好摄像头或在配置里填写设备";
inline constexpr std::string_view kNoRtspAddressText =
    "未配置网络摄像头地址（device 为空），请在配置里填写摄像头地址";
inline constexpr std::string_view kRtspSchemeOnlyText =
    "摄像头地址只支持 rtsp:// 或 rtsps:// 开头的网络流地址，请检查配置";

// The protocols a network camera's input may use.
inline constexpr std::string_view kRtspProtocolWhitelist = "rtsp,rtsps,tcp,tls";
// How long a network camera's input may stay silent, in microseconds.
inline constexpr std::string_view kRtspIoTimeoutMicros = "15000000";

// The stream address of a network camera:
// - the address is trimmed; empty fails with kNoRtspAddressText;
// - a leading scheme (a letter, then letters, digits, "+", "-" or ".", then
//   "://") must be rtsp or rtsps in any letter case, and is written in lower
//   case; any other fails with kRtspSchemeOnlyText. Without a leading scheme
//   "rtsp://" is put in front (a "://" later in the text is not a scheme);
// - with credentials of which user or password is not empty, and no "@" in
//   the authority (up to the first "/"), "user:password@" goes after "://",
//   both percent-encoded; the ":" is always written. Credentials already in
//   the address win.
// The result carries the password: never log it (mask_rtsp_url).
Result<std::string> build_rtsp_url(std::string_view address,
                                   const std::optional<RtspCredentials>& credentials);

// Byte-wise percent-encoding for the user-information part: ASCII letters,
// digits and "-._~" stay, every other byte becomes "%" and two upper-case hex
// digits.
std::string percent_encode_userinfo(std::string_view text);

// An argument list on one log line: joined by single spaces, every address's
// user information masked (sanitize_ffmpeg_output), control characters dropped.
std::string args_for_log(const std::vector<std::string>& args);

// ---- capture modes ----------------------------------------------------------

// One capture mode a camera offers. JSON keys in field order; an absent
// pixel format is null.
struct VideoMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps_max = 0;  // 0 when the camera reports no rate
    std::optional<std::string> pixel_format;

    bool operator==(const VideoMode&) const = default;
};
nlohmann::ordered_json to_json(const VideoMode& mode);
nlohmann::ordered_json to_json(const std::vector<VideoMode>& modes);

// A capture size and rate.
struct CaptureSetting {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;

    bool operator==(const CaptureSetting&) const = default;
};

// The next smaller capture setting below width x height at `fps`: the mode of
// largest area strictly below the current area (the last of equal areas),
// its rate capped by the mode's fps_max when that is not 0; without such a
// mode the fixed ladder 1280x720, 960x540, 640x480 at the same rate; nothing
// at 640x480 and below.
std::optional<CaptureSetting> lower_mode_below(const std::vector<VideoMode>& modes,
                                               std::uint32_t width, std::uint32_t height,
                                               std::uint32_t fps);

// ---- local camera listing ------------------------------------------------

// One listed local camera. JSON keys in field order; absent optionals are
// left out.
struct DiscoveredDevice {
    std::string id;     // the V4L2 node number N of /dev/videoN ("0", "1", ...)
    std::string label;  // the node's name
    std::string kind = "uvc";
    std::optional<std::string> stable_id;  // "linux-v4l2:" + the USB device's unique id
    std::string local_key;                 // the configured camera it is; empty when listed
    std::optional<std::string> port_path;  // never set by the listing
    std::string capability;                // "depth" or "standard"

    bool operator==(const DiscoveredDevice&) const = default;
};
nlohmann::ordered_json to_json(const DiscoveredDevice& device);
nlohmann::ordered_json to_json(const std::vector<DiscoveredDevice>& devices);

// The listing's record of a camera: kind "uvc", capability by its name.
DiscoveredDevice discovered(std::string_view index, std::string_view name);

// "depth" when the name, lower-cased in the ASCII range, holds "realsense",
// "orbbec", "kinect", "astra", "femto", "gemini" or "depth"; else "standard".
std::string_view detect_capability(std::string_view name);

// Gives a device a stable id ("linux-v4l2:" + unique id) when its label is
// shared by no other listed device and exactly one pair has that name (case
// sensitive). Two cameras of one model never get one.
std::vector<DiscoveredDevice> attach_macos_unique_ids(std::vector<DiscoveredDevice> devices,
                                                      const std::vector<CaptureDevicePair>& pairs);

// A copy of the first device that is not a screen-capture input, or nothing.
std::optional<DiscoveredDevice> pick_default_uvc_device(
    const std::vector<DiscoveredDevice>& devices);

// The name trimmed and lower-cased (full Unicode) begins with "capture
// screen", holds "screen-capture" or is "screen".
bool is_screen_capture_device(std::string_view name);

// The short upper-case tail of a stable id the desktop shows: the text after
// the first ":", then after the last "#", its ASCII letters and digits, the
// last six of them; nothing with fewer than four.
std::optional<std::string> identity_tail(const std::optional<std::string>& id);

// The capture modes of a local camera: none are reported (an empty list).
std::vector<VideoMode> list_video_modes(std::string_view device);

// The local cameras: needs a verified video tool (none: an empty list and
// warn_list_devices_failed_once). The capture nodes of scan_v4l2_nodes in
// ascending N, each `discovered` from N and its name, with stable ids
// attached from video_device_unique_ids. Never fails: a missing class folder
// means no camera; an unreadable one warns with
// warn_list_devices_failed_once; no camera among the nodes warns with
// warn_enum_empty_once("v4l2", one line per node). Blocking (runs the tool's
// version check): call it from a worker thread.
std::vector<DiscoveredDevice> discover_video_devices(const V4l2Roots& roots = {});

// Warnings written at most once per process each (the flag is taken by the
// first call even when warnings are filtered out):
//   "video_source: <context> 设备枚举无产出（解析 0 台，后续同类不再重复打此日志），原始输出尾部:
//   <tail>" "video_source: list_devices 进程起不来（<reason>，回空表，后续同类不再重复打此日志）"
void warn_enum_empty_once(std::string_view context, std::string_view listing);
void warn_list_devices_failed_once(std::string_view reason);
// Lets tests see the warnings again.
void reset_listing_warnings_for_tests();

}  // namespace plenwarth

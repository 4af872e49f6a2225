#pragma once
// The external video tool (ffmpeg): where it is looked for, how a candidate is
// proved usable, the small probes run on its own listings, how an ended run is
// classified, and how credentials are masked out of everything it prints.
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/enum_text.hpp"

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

}  // namespace plenwarth

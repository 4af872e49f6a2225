/*
 * Finds ffmpeg programs that actually run, builds the input arguments for each kind of video
 * source, turns ffmpeg's error output into failure kinds and masked log text, and lists local
 * cameras. Program lookup gathers existing files in order of preference, then runs them in that
 * order until one passes. A source is looked up by type name and given a context, from which it
 * produces arguments or an error text. Camera listing needs a working ffmpeg first, then scans the
 * V4L2 nodes and attaches stable ids. Apart from the shared source objects, the only state kept
 * between calls is two flags that limit listing warnings to one each.
 */
#include "camera/video_source.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/path_text.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/url_parts.hpp"
#include "base/utf8.hpp"

namespace plenwarth {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Separates an unset variable (nullopt) from one set to nothing (an empty string). The value is
// copied, so later changes to the environment do not affect it.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Dropping empty and "." parts makes "/opt/./x/" and "/opt/x" yield the same list. A ".." is kept,
// because removing it without asking the disk could change the meaning when a link is involved.
std::vector<std::string> path_components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        std::string s = part.string();
        if (s.empty() || s == ".") continue;
        out.push_back(std::move(s));
    }
    return out;
}

// The first of two equal paths stays where it is, so the list order remains the order of
// preference.
void push_unique(std::vector<fs::path>& list, const fs::path& p) {
    for (const auto& have : list) {
        if (same_path_components(have, p)) return;
    }
    list.push_back(p);
}

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
    for (auto n : needles) {
        if (contains(hay, n)) return true;
    }
    return false;
}

}  // namespace

// ---- location ------------------------------------------------------------

std::optional<fs::path> executable_folder() {
    // On Linux this link names the running program whatever the working directory or argv[0] is.
    // The error_code overload turns a failed read into nullopt instead of an exception.
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    auto folder = exe.parent_path();
    if (folder.empty()) return std::nullopt;
    return folder;
}

// Purely textual: links are not followed, so two names for one file count as different paths.
bool same_path_components(const fs::path& a, const fs::path& b) {
    return a.is_absolute() == b.is_absolute() && path_components(a) == path_components(b);
}

// Compares whole components, not characters, so "/dev/video1" is not a prefix of "/dev/video10".
// An empty relative prefix matches every relative path.
bool path_has_prefix(const fs::path& path, const fs::path& prefix) {
    if (path.is_absolute() != prefix.is_absolute()) return false;
    auto p = path_components(path);
    auto q = path_components(prefix);
    if (q.size() > p.size()) return false;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (p[i] != q[i]) return false;
    }
    return true;
}

// Links are followed, and any lookup error counts as "not there". The execute permission is not
// looked at; that shows only when the verified lookups run the file.
bool ffmpeg_path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The order is the preference: the installed share folders come before files beside the
// executable. With folder "/usr/bin" the first entry is "/usr/bin/../share/plenwarth/resources/"
// plus the name; the ".." is left for the file system to resolve.
std::vector<fs::path> bundled_ffmpeg_paths_from(const fs::path& folder,
                                                std::string_view file_name) {
    const fs::path name{std::string(file_name)};
    return {
        folder / ".." / "share" / "plenwarth" / "resources" / name,
        folder / ".." / "share" / "plenwarth" / name,
        folder / "resources" / name,
        folder / name,
    };
}

// An unknown executable folder gives an empty list rather than an error, so callers simply move on
// to their other places.
static std::vector<fs::path> bundled_named(std::string_view name) {
    auto folder = executable_folder();
    if (!folder) return {};
    return bundled_ffmpeg_paths_from(*folder, name);
}

std::vector<fs::path> bundled_ffmpeg_paths() { return bundled_named("ffmpeg"); }
std::vector<fs::path> bundled_stream_ffmpeg_paths() { return bundled_named("ffmpeg-stream"); }
std::vector<fs::path> bundled_ca_bundle_paths() { return bundled_named("cacert.pem"); }

std::vector<fs::path> ffmpeg_candidate_paths() {
    return {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/opt/local/bin/ffmpeg",
            "/usr/bin/ffmpeg"};
}

// Builds the list in three tiers: resource paths, the first hit on the search path, then the fixed
// install locations. The existence check is passed in, so the ordering can be exercised without
// touching the disk.
std::vector<fs::path> ffmpeg_candidates_with(std::string_view path_env,
                                             const std::vector<fs::path>& resource_paths,
                                             const std::function<bool(const fs::path&)>& exists) {
    std::vector<fs::path> list;
    for (const auto& p : resource_paths) {
        if (exists(p)) push_unique(list, p);
    }
    std::size_t start = 0;
    while (true) {
        auto colon = path_env.find(':', start);
        std::string_view dir = path_env.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        fs::path candidate = fs::path(std::string(dir)) / "ffmpeg";
        if (exists(candidate)) {
            // Stops at the first hit, as a shell lookup would; later ffmpeg files on the search
            // path are not offered as candidates.
            push_unique(list, candidate);
            break;
        }
        // Tested after the candidate so that the last entry, which has no colon behind it, is
        // tried too. For "/a:/b" the first round takes "/a" and sets start to 3, the second takes
        // "/b" and ends here.
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    for (const auto& p : ffmpeg_candidate_paths()) {
        if (exists(p)) push_unique(list, p);
    }
    return list;
}

std::vector<fs::path> resolve_ffmpeg_candidates() {
    // An override that names an existing file becomes the only candidate, so if it then fails its
    // check there is nothing to fall back on. An override naming a missing file is ignored and the
    // normal search runs.
    if (auto forced = env_value("TREVOLAN_FFMPEG"); forced && ffmpeg_path_exists(*forced)) {
        return {fs::path(*forced)};
    }
    std::string path_env = lossy_utf8(env_value("PATH").value_or(""));
    return ffmpeg_candidates_with(path_env, bundled_ffmpeg_paths(), ffmpeg_path_exists);
}

// Runs each candidate with "-version" and returns the first that exits successfully, since a file
// can exist and still not start. The limit applies to each candidate, so the whole call can take
// the limit times the number of candidates. Nothing is cached; each call starts the processes
// again.
std::optional<fs::path> resolve_ffmpeg_program_verified(std::chrono::milliseconds limit) {
    for (const auto& candidate : resolve_ffmpeg_candidates()) {
        auto r = run_process(
            {.argv = {candidate.string(), "-version"}, .timeout = limit, .max_output = 64u << 10});
        if (r && r->success()) return candidate;
    }
    return std::nullopt;
}

// Unlike the general lookup, an override here only goes to the front and the other candidates
// still follow. Just the first general candidate is added, as the last resort.
std::vector<fs::path> stream_ffmpeg_candidates() {
    std::vector<fs::path> list;
    if (auto forced = env_value("TREVOLAN_FFMPEG_STREAM"); forced && ffmpeg_path_exists(*forced)) {
        push_unique(list, fs::path(*forced));
    }
    for (const auto& p : bundled_stream_ffmpeg_paths()) {
        if (ffmpeg_path_exists(p)) push_unique(list, p);
    }
    auto main = resolve_ffmpeg_candidates();
    if (!main.empty()) push_unique(list, main.front());
    return list;
}

std::optional<fs::path> resolve_stream_ffmpeg_program_verified() {
    for (const auto& candidate : stream_ffmpeg_candidates()) {
        auto r =
            run_process({.argv = {candidate.string(), "-hide_banner", "-muxers"}, .timeout = 3s});
        // A clean exit is not enough: a build without the WHIP muxer also lists its muxers
        // successfully, but cannot publish the stream.
        if (r && r->success() && ffmpeg_muxers_contain_whip(lossy_utf8(r->out))) return candidate;
    }
    return std::nullopt;
}

// Nullopt means no certificate file of our own was found; the probe then leaves the child's
// certificate settings untouched.
std::optional<fs::path> resolve_ca_bundle_path() {
    if (auto forced = env_value("TREVOLAN_FFMPEG_CA_FILE"); forced && ffmpeg_path_exists(*forced)) {
        return fs::path(*forced);
    }
    for (const auto& p : bundled_ca_bundle_paths()) {
        if (ffmpeg_path_exists(p)) return p;
    }
    return std::nullopt;
}

// Opens the relay address as an ffmpeg input and reads the TLS result from the error text. True
// means TLS failed, false means the exchange got past TLS, and nullopt means the probe settled
// nothing.
std::optional<bool> probe_relay_tls(const fs::path& program, std::string_view relay_base) {
    std::string address(relay_base);
    while (!address.empty() && address.back() == '/') address.pop_back();
    address += '/';
    ProcessOptions opts{
        .argv = {program.string(), "-hide_banner", "-loglevel", "error", "-i", address},
        .timeout = 10s};
    if (auto ca = resolve_ca_bundle_path())
        opts.env_set.emplace_back("SSL_CERT_FILE", ca->string());
    auto r = run_process(opts);
    // The exit status is deliberately not tested: a relay's base address need not be playable
    // media, so a failing exit is no verdict by itself. A timeout leaves the question open.
    if (!r || r->timed_out) return std::nullopt;
    return classify_relay_tls_probe(lossy_utf8(r->err));
}

// In the filter listing the flags stand in the first column and the name in the second. Comparing
// that column alone keeps a filter name mentioned in another filter's description from counting.
bool ffmpeg_has_filter(std::string_view listing, std::string_view name) {
    for (auto line : split_lines(listing)) {
        auto words = split_ascii_whitespace(line);
        if (words.size() >= 2 && words[1] == name) return true;
    }
    return false;
}

// Looks for "whip" as a whole word in any column, so a longer word that merely contains it does
// not match.
bool ffmpeg_muxers_contain_whip(std::string_view listing) {
    for (auto line : split_lines(listing)) {
        for (auto w : split_ascii_whitespace(line)) {
            if (w == "whip") return true;
        }
    }
    return false;
}

// Reports which files exist, without running them: a ":hit" does not mean the program starts. With
// nothing found the second part reads "candidates[none]".
std::string ffmpeg_resolution_summary() {
    std::string out = "bundled[";
    bool first = true;
    for (const auto& p : bundled_ffmpeg_paths()) {
        if (!first) out += ',';
        first = false;
        out += path_text(p);
        out += ffmpeg_path_exists(p) ? ":hit" : ":miss";
    }
    out += "] candidates[";
    auto candidates = resolve_ffmpeg_candidates();
    if (candidates.empty()) out += "none";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i) out += ',';
        out += path_text(candidates[i]);
    }
    out += ']';
    return out;
}

// ---- output classification and masking -----------------------------------

namespace {
using FK = FfmpegFailureKind;
// These texts describe the cause and remedy to the user; ffmpeg's own wording travels separately
// in the failure's detail. A new kind needs a row here and a larger table size.
constexpr rec::TextTable<FK, 7> kFailureMessages{{
    {FK::OutputFile,
     "录像文件没能写进磁盘（磁盘空间不足或片段目录不可写）——请检查片段目录所在磁盘的"
     "剩余空间，处理好后录像会自动恢复"},
    {FK::Permission,
     "多半是摄像头权限被系统拒绝或没有被记住——请打开系统设置 → 隐私与安全性 → "
     "相机，确认 Trevolan Plenwarth "
     "在列表里且开关已打开；改好后把打包录像关掉再打开一次"},
    {FK::DeviceBusy,
     "摄像头被其它程序占用了——请关掉正在用摄像头的程序（视频会议、摄像头 App "
     "等），录像会自动恢复"},
    {FK::DeviceGone, "摄像头找不到了（可能被拔掉或换了接口）——请重新插好摄像头，录像会自动恢复"},
    {FK::FormatUnsupported,
     "摄像头不支持当前设置的分辨率或帧率——请把打包录像的分辨率或帧率调低一档"},
    {FK::InputEnded,
     "摄像头画面中途断了（多为摄像头权限被系统收回、或摄像头被其它程序接管）——请确认"
     "摄像头权限与摄像头连接，录像会自动恢复"},
    {FK::Unknown, "录像进程异常退出"},
}};
static_assert(rec::lists_every_enumerator(kFailureMessages, FK::Unknown));
}  // namespace

std::string_view ffmpeg_failure_message(FfmpegFailureKind kind) {
    return rec::text_in(kFailureMessages, kind);
}

// Expects the error text already in lower case and the exit status in its original case. The order
// of the tests decides when several match: "error opening output: permission denied" is an output
// file problem, not a camera permission problem, because the output test comes first.
static FfmpegFailureKind classify_kind(std::string_view t, std::string_view s) {
    using K = FfmpegFailureKind;
    if (contains_any(t, {"error opening output", "not overwriting", "no space left",
                         "read-only file system"}))
        return K::OutputFile;
    // A bare "i/o error" is too general to blame on the camera; it counts as busy only together
    // with a failed input opening.
    if (contains_any(t, {"busy", "in use", "could not run graph"}) ||
        (contains(t, "error opening input") && contains(t, "i/o error")))
        return K::DeviceBusy;
    if (contains_any(t, {"no such device", "not found"})) return K::DeviceGone;
    if (contains_any(t, {"permission", "not authorized", "operation not permitted", "denied"}))
        return K::Permission;
    // "Invalid argument" alone says little, so a word about size, rate or format must also appear.
    // Otherwise the tests go on to the exit status.
    if (contains_any(t, {"not supported", "invalid argument"}) &&
        contains_any(t, {"framerate", "frame rate", "video_size", "resolution", "format"}))
        return K::FormatUnsupported;
    // The exit status is consulted only when no error text matched. An abort is taken as a
    // permission problem, and a clean exit as the input having ended.
    if (contains(s, "SIGABRT")) return K::Permission;
    if (contains(s, "exit status: 0")) return K::InputEnded;
    return K::Unknown;
}

// The kind is judged from the whole tail, while the detail quotes one line of it. The collected
// lines are views into the local copy of the tail, so that copy must stay alive and unchanged
// until the detail is built.
FfmpegFailure classify_ffmpeg_exit(std::string_view exit_status, std::string_view stderr_tail) {
    const std::string tail = lossy_utf8(stderr_tail);
    const std::string lower = to_lower_ascii(tail);
    FfmpegFailure out;
    out.kind = classify_kind(lower, exit_status);
    out.message = std::string(ffmpeg_failure_message(out.kind));

    std::vector<std::string_view> lines;
    for (auto line : split_lines(tail)) {
        auto t = trim(line);
        if (!t.empty()) lines.push_back(t);
    }
    std::optional<std::string_view> chosen;
    static constexpr std::string_view kOutputFiles = "error opening output files:";
    // Searches from the end, as the last error is usually nearest the cause. ffmpeg's closing
    // "Error opening output files:" summary is passed over here, so a more specific earlier error
    // is preferred; the next loop accepts the summary if it is the only error line.
    for (auto it = lines.rbegin(); it != lines.rend() && !chosen; ++it) {
        auto l = to_lower_ascii(*it);
        if (contains(l, "error") && !l.starts_with(kOutputFiles)) chosen = *it;
    }
    for (auto it = lines.rbegin(); it != lines.rend() && !chosen; ++it) {
        if (contains(to_lower_ascii(*it), "error")) chosen = *it;
    }
    // With no error line at all the last non-blank line is used; empty output leaves the detail
    // unset.
    if (!chosen && !lines.empty()) chosen = lines.back();
    // Masking works on the whole line before it is shortened to 160 characters, so the cut cannot
    // split an address that still needs masking.
    if (chosen) out.detail = utf8::first_chars(sanitize_ffmpeg_output(*chosen), 160);
    return out;
}

std::string sanitize_ffmpeg_output(std::string_view text) {
    static constexpr std::string_view kStops = " \"#'/?\\";
    static constexpr std::string_view kBlanks = " \t\r\n\f\v\"'";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        auto k = text.find("://", pos);
        if (k == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        const std::size_t start = k + 3;
        auto stop = text.find_first_of(kStops, start);
        std::string_view part = text.substr(
            start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
        // The last "@" is the one that counts, so a password containing a raw "@" is covered as a
        // whole: "u:p@q@h" becomes "***@h".
        auto at = part.rfind('@');
        if (at == std::string_view::npos && part.find(':') != std::string_view::npos) {
            // A password with a raw "/", "?", "#" or "\" ends the part above
            // early; look on to the end of the word for the real "@".
            auto blank = text.find_first_of(kBlanks, start);
            std::string_view word = text.substr(
                start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
            at = word.rfind('@');
        }
        out.append(text.substr(pos, start - pos));
        // Copying resumes at the "@" itself, which keeps it in the output. In both branches the
        // position moves beyond the "://" just handled, so the loop always advances.
        if (at != std::string_view::npos && at != 0) {
            out += "***";
            pos = start + at;
        } else {
            pos = start;
        }
    }
    return out;
}

std::string mask_rtsp_url(std::string_view url) {
    auto k = url.find("://");
    if (k == std::string_view::npos) return std::string(url);
    std::string_view rest = url.substr(k + 3);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view userinfo, after;  // after: host, port and path
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        // The offset was found in the authority but is valid in the rest too, since both begin at
        // the same character.
        userinfo = rest.substr(0, at);
        after = rest.substr(at + 1);
    } else if (authority.find(':') != std::string_view::npos) {
        // A raw "/" in the password ends the authority early; the "@" that
        // closes the user information then stands further on.
        auto blank = rest.find_first_of(" \t\r\n");
        std::string_view word = rest.substr(0, blank);
        auto at2 = word.rfind('@');
        if (at2 == std::string_view::npos) return std::string(url);
        userinfo = rest.substr(0, at2);
        after = rest.substr(at2 + 1);
    } else {
        return std::string(url);
    }
    auto colon = userinfo.find(':');
    // A user name without a password has nothing to hide, so the address is returned as it came.
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, k + 3));
    out.append(userinfo.substr(0, colon));
    out += ":***@";
    out.append(after);
    return out;
}

std::string output_tail_for_log(std::string_view text) {
    // Mask before cutting: a cut through an address would hide its "://" and
    // leave its password unmasked.
    std::string tail(utf8::last_chars(sanitize_ffmpeg_output(lossy_utf8(text)), 300));
    // Line breaks become spaces so the tail stays on one log line. The trim afterwards lets output
    // made only of blanks be reported as "<empty>".
    for (auto& c : tail) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::string out(trim(tail));
    if (out.empty()) return "<empty>";
    return out;
}

std::optional<bool> classify_relay_tls_probe(std::string_view stderr_text) {
    auto t = to_lower_ascii(stderr_text);
    // TLS errors are tested first, so they win when the output also holds a general error. The
    // texts below imply that the server answered after the handshake, hence false; a failed name
    // lookup, for example, matches neither and stays undecided.
    if (contains_any(t, {"certificate verify failed", "ssl routines"})) return true;
    if (contains_any(t, {"http error", "server returned", "invalid data"})) return false;
    return std::nullopt;
}

// ---- video sources ---------------------------------------------------------

namespace {

bool all_ascii_digits(std::string_view s) {
    // Refusing the empty string matters to the caller below, which would otherwise read an empty
    // reference as camera 0.
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A V4L2 node from a camera reference: "N" is /dev/videoN, else an absolute
// path under /dev/ that does not climb out of it.
std::optional<std::string> v4l2_node(std::string_view ref) {
    if (all_ascii_digits(ref)) {
        // Leading zeros are stripped as text, so "007" gives /dev/video7 and "000" gives
        // /dev/video0. Without a conversion to a number, a very long run of digits cannot
        // overflow.
        auto first = ref.find_first_not_of('0');
        return "/dev/video" +
               std::string(first == std::string_view::npos ? "0" : ref.substr(first));
    }
    static constexpr std::string_view kDev = "/dev/";
    if (!ref.starts_with(kDev) || ref.size() == kDev.size()) return std::nullopt;
    // A NUL would end the path early once it is handed over as a C string, so the checked path and
    // the used path would differ.
    if (ref.find('\0') != std::string_view::npos) return std::nullopt;
    // Compares whole components: "/dev/../etc" is refused, while a name such as "/dev/a..b" is
    // allowed.
    for (const auto& part : fs::path(std::string(ref))) {
        if (part == "..") return std::nullopt;
    }
    return std::string(ref);
}

std::string size_text(std::uint32_t width, std::uint32_t height) {
    return fmt::format("{}x{}", width, height);
}

using SourceMaker = std::shared_ptr<const VideoSource> (*)();
struct RegisteredSource {
    std::string_view name;
    SourceMaker make;
};
// Each source type has one shared instance, made on the first request; C++ guarantees that
// concurrent first calls create it once. Sharing works because the object is const and everything
// that varies arrives through the context.
template <class S>
std::shared_ptr<const VideoSource> make_source() {
    static const auto one = std::make_shared<const S>();
    return one;
}
// The rows drive both the lookup by name and the list of type names, whose order is the order
// here. A new source type needs a row to be found.
constexpr RegisteredSource kRegistry[] = {
    {"uvc", &make_source<UvcSource>},
    {"rtsp", &make_source<RtspSource>},
    {"lavfi", &make_source<LavfiSource>},
};

}  // namespace

// A non-blank configured device decides alone, even if it is unusable: "abc" gives nullopt
// although a fallback "0" is set. The fallback counts only when the configured text is blank.
std::optional<std::string> SourceInputCtx::effective_uvc_device() const {
    auto configured = trim(device);
    if (!configured.empty()) return v4l2_node(configured);
    if (fallback_device) {
        auto fallback = trim(*fallback_device);
        if (!fallback.empty()) return v4l2_node(fallback);
    }
    return std::nullopt;
}

Result<std::vector<std::string>> UvcSource::ffmpeg_input_args(const SourceInputCtx& ctx) const {
    auto node = ctx.effective_uvc_device();
    if (!node) return fail(std::string(kNoUvcDeviceText));
    std::vector<std::string> args{"-f", "v4l2"};
    // In automatic mode size and rate are left out, so the camera's own current mode is used. When
    // given they must come before "-i", because ffmpeg applies input options to the next input
    // named.
    if (!ctx.capture_auto) {
        args.insert(args.end(), {"-framerate", std::to_string(ctx.fps), "-video_size",
                                 size_text(ctx.width, ctx.height)});
    }
    args.insert(args.end(), {"-i", std::move(*node)});
    return args;
}

// Says only that a reference yields a usable node path; the disk is not consulted, so an unplugged
// camera can still count as present.
bool UvcSource::device_present(const SourceInputCtx& ctx) const {
    return ctx.effective_uvc_device().has_value();
}

// Size and rate from the context are not used, as the camera determines its own stream. TCP avoids
// the packet loss of UDP, and slice threading avoids the extra delay of frame threading. The
// address may contain the password, so these arguments should go through args_for_log before being
// logged.
Result<std::vector<std::string>> RtspSource::ffmpeg_input_args(const SourceInputCtx& ctx) const {
    auto url = build_rtsp_url(ctx.device, ctx.credentials);
    if (!url) return fail(std::move(url.error()));
    return std::vector<std::string>{"-rtsp_transport",
                                    "tcp",
                                    "-protocol_whitelist",
                                    std::string(kRtspProtocolWhitelist),
                                    "-thread_type",
                                    "slice",
                                    "-timeout",
                                    std::string(kRtspIoTimeoutMicros),
                                    "-i",
                                    std::move(*url)};
}

// The test picture is generated, so without "-re" ffmpeg would produce frames as fast as it can
// instead of at the requested rate.
Result<std::vector<std::string>> LavfiSource::ffmpeg_input_args(const SourceInputCtx& ctx) const {
    return std::vector<std::string>{
        "-re", "-f", "lavfi", "-i",
        fmt::format("testsrc2=size={}:rate={}", size_text(ctx.width, ctx.height), ctx.fps)};
}

std::vector<std::string_view> registered_source_types() {
    std::vector<std::string_view> names;
    for (const auto& r : kRegistry) names.push_back(r.name);
    return names;
}

// Blanks around the name are ignored but case matters. An unknown type gives a null pointer, which
// the caller has to test.
std::shared_ptr<const VideoSource> source_by_type(std::string_view type) {
    auto name = trim(type);
    for (const auto& r : kRegistry) {
        if (r.name == name) return r.make();
    }
    return nullptr;
}

Result<std::string> build_rtsp_url(std::string_view address,
                                   const std::optional<RtspCredentials>& credentials) {
    auto text = trim(address);
    if (text.empty()) return fail(std::string(kNoRtspAddressText));

    // A scheme only counts at the very front: a "://" further on belongs to
    // the host, path or query of a scheme-less address.
    std::string url;
    std::size_t i = 0;
    if (is_ascii_alpha(text[0])) {
        i = 1;
        while (i < text.size() && (is_ascii_alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') ||
                                   text[i] == '+' || text[i] == '-' || text[i] == '.'))
            ++i;
    }
    // Letters followed by a colon are not yet a scheme: for "cam:554/s" the scan stops at 3, where
    // ":554" follows rather than "://", so "cam" is treated as the host.
    if (i > 0 && text.substr(i).starts_with("://")) {
        std::string scheme = to_lower_ascii(text.substr(0, i));
        if (scheme != "rtsp" && scheme != "rtsps") return fail(std::string(kRtspSchemeOnlyText));
        url = scheme;
        url.append(text.substr(i));
    } else {
        url = "rtsp://";
        url.append(text);
    }

    if (!credentials || (credentials->username.empty() && credentials->password.empty()))
        return url;
    const std::size_t rest_at = url.find("://") + 3;
    std::string_view rest = std::string_view(url).substr(rest_at);
    std::string_view authority = rest.substr(0, rest.find('/'));
    // Credentials already in the address win over the separate ones. Only the part before the
    // first "/" is checked, so an "@" in the path does not count.
    if (authority.find('@') != std::string_view::npos) return url;
    std::string out = url.substr(0, rest_at);
    out += percent_encode_userinfo(credentials->username);
    out += ':';
    out += percent_encode_userinfo(credentials->password);
    out += '@';
    out.append(rest);
    return out;
}

std::string percent_encode_userinfo(std::string_view text) { return url_encode(text); }

std::string args_for_log(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        // Each argument is masked before it is joined, and control characters are dropped so that
        // none can break up the log line. Bytes from 0x80 up are kept, which leaves UTF-8 text
        // whole. Arguments are not quoted, so their boundaries are not marked.
        for (char c : sanitize_ffmpeg_output(args[i])) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f) continue;
            out += c;
        }
    }
    return out;
}

// ---- capture modes ----------------------------------------------------------

nlohmann::ordered_json to_json(const VideoMode& mode) {
    nlohmann::ordered_json j;
    j["width"] = mode.width;
    j["height"] = mode.height;
    j["fps_max"] = mode.fps_max;
    // An unknown pixel format is written as an explicit null, so the key is present in either
    // case.
    j["pixel_format"] = mode.pixel_format ? nlohmann::ordered_json(*mode.pixel_format)
                                          : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json to_json(const std::vector<VideoMode>& modes) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& m : modes) list.push_back(to_json(m));
    return list;
}

// Picks the largest mode with a strictly smaller area, and falls back to a fixed ladder when there
// is none. From 1920x1080 at 30, with 1280x720 up to 25 and 640x480 on offer, the result is
// 1280x720 at 25.
std::optional<CaptureSetting> lower_mode_below(const std::vector<VideoMode>& modes,
                                               std::uint32_t width, std::uint32_t height,
                                               std::uint32_t fps) {
    // Widening before the multiplication keeps large sizes from overflowing 32 bits.
    const std::uint64_t area = std::uint64_t{width} * height;
    const VideoMode* best = nullptr;
    std::uint64_t best_area = 0;
    for (const auto& m : modes) {
        const std::uint64_t a = std::uint64_t{m.width} * m.height;
        // With ">=" the later of two modes of equal area wins.
        if (a < area && (!best || a >= best_area)) {
            best = &m;
            best_area = a;
        }
    }
    if (best) {
        // A maximum rate of 0 means no known limit, so the requested rate is kept.
        const std::uint32_t rate = best->fps_max != 0 ? std::min(fps, best->fps_max) : fps;
        return CaptureSetting{best->width, best->height, rate};
    }
    static constexpr CaptureSetting kLadder[] = {{1280, 720, 0}, {960, 540, 0}, {640, 480, 0}};
    // The zero rates in the ladder are never returned; the caller's rate is used. 1280x720 is not
    // smaller than itself, so it steps down to 960x540. From 640x480 or less there is no step and
    // the result is nullopt.
    for (const auto& step : kLadder) {
        if (area > std::uint64_t{step.width} * step.height)
            return CaptureSetting{step.width, step.height, fps};
    }
    return std::nullopt;
}

// ---- local camera listing ------------------------------------------------

namespace {

constexpr std::string_view kStableIdPrefix = "linux-v4l2:";

// Shared by the whole process and atomic, so that listings on several threads still log each
// warning once. They are separate so that one kind of failure does not silence the other.
std::atomic<bool> g_warned_enum_empty{false};
std::atomic<bool> g_warned_list_failed{false};

// A device text for a log line: control characters dropped.
std::string without_controls(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) out += c;
    }
    return out;
}

bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }

}  // namespace

nlohmann::ordered_json to_json(const DiscoveredDevice& device) {
    nlohmann::ordered_json j;
    j["id"] = device.id;
    j["label"] = device.label;
    j["kind"] = device.kind;
    // Unknown optional fields are left out here rather than written as null, so readers must test
    // whether the key exists.
    if (device.stable_id) j["stable_id"] = *device.stable_id;
    j["local_key"] = device.local_key;
    if (device.port_path) j["port_path"] = *device.port_path;
    j["capability"] = device.capability;
    return j;
}

nlohmann::ordered_json to_json(const std::vector<DiscoveredDevice>& devices) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& d : devices) list.push_back(to_json(d));
    return list;
}

// Fills only what the index and name can tell. The stable id is added later, when the whole list
// is known and labels can be checked for duplicates.
DiscoveredDevice discovered(std::string_view index, std::string_view name) {
    return DiscoveredDevice{.id = std::string(index),
                            .label = std::string(name),
                            .capability = std::string(detect_capability(name))};
}

// Judged from the name alone, by substring and without regard to ASCII case; the device is not
// queried. Both results are string literals, so the returned view stays valid.
std::string_view detect_capability(std::string_view name) {
    const std::string lower = to_lower_ascii(name);
    return contains_any(lower,
                        {"realsense", "orbbec", "kinect", "astra", "femto", "gemini", "depth"})
               ? "depth"
               : "standard";
}

// Matches devices to ids by label, which is reliable only if the label occurs once among the
// devices and once among the pairs. Two cameras both called "USB Camera" therefore get no stable
// id, instead of possibly receiving each other's.
std::vector<DiscoveredDevice> attach_macos_unique_ids(std::vector<DiscoveredDevice> devices,
                                                      const std::vector<CaptureDevicePair>& pairs) {
    std::map<std::string, std::size_t> label_count;
    for (const auto& d : devices) ++label_count[d.label];
    for (auto& d : devices) {
        if (label_count[d.label] != 1) continue;
        const CaptureDevicePair* match = nullptr;
        std::size_t matches = 0;
        for (const auto& pair : pairs) {
            if (pair.first == d.label) {
                match = &pair;
                ++matches;
            }
        }
        if (matches == 1) d.stable_id = std::string(kStableIdPrefix) + match->second;
    }
    return devices;
}

// Takes the first device that is not a screen, so the order of the list decides the default. A
// list holding only screens gives nullopt.
std::optional<DiscoveredDevice> pick_default_uvc_device(
    const std::vector<DiscoveredDevice>& devices) {
    for (const auto& d : devices) {
        if (!is_screen_capture_device(d.label)) return d;
    }
    return std::nullopt;
}

bool is_screen_capture_device(std::string_view name) {
    const std::string lower = to_lower_unicode(trim(name));
    // The bare word "screen" must be the whole name, so a camera whose name merely contains it is
    // not excluded.
    return lower.starts_with("capture screen") || contains(lower, "screen-capture") ||
           lower == "screen";
}

// Makes a short tail for telling devices apart: it takes the text after the first ":" and the last
// "#", keeps letters and digits, and returns up to six of them in upper case.
// "linux-v4l2:ab-12cd34" is reduced to "ab12cd34" and gives "12CD34".
std::optional<std::string> identity_tail(const std::optional<std::string>& id) {
    if (!id || id->empty()) return std::nullopt;
    std::string_view rest = *id;
    if (auto colon = rest.find(':'); colon != std::string_view::npos) rest = rest.substr(colon + 1);
    if (auto hash = rest.rfind('#'); hash != std::string_view::npos) rest = rest.substr(hash + 1);
    std::string kept;
    for (char c : rest) {
        if (is_ascii_alnum(c)) kept += c;
    }
    // Fewer than four characters would distinguish too little, so no tail is given.
    if (kept.size() < 4) return std::nullopt;
    if (kept.size() > 6) kept.erase(0, kept.size() - 6);
    for (auto& c : kept) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return kept;
}

std::vector<VideoMode> list_video_modes(std::string_view) { return {}; }

std::vector<DiscoveredDevice> discover_video_devices(const V4l2Roots& roots) {
    // The scan below does not use ffmpeg, but without a working one no camera could be opened, so
    // none is offered.
    if (!resolve_ffmpeg_program_verified()) {
        warn_list_devices_failed_once("无可用 ffmpeg（解析/校验未过）");
        return {};
    }
    const V4l2Scan scan = scan_v4l2_nodes(roots);
    // A missing folder is treated as having no cameras and gives no warning, unlike a folder that
    // cannot be read.
    if (scan.folder_missing) return {};
    if (scan.unreadable) {
        warn_list_devices_failed_once(*scan.unreadable);
        return {};
    }
    std::vector<DiscoveredDevice> devices;
    std::string listing;
    for (const auto& node : scan.nodes) {
        const std::string number = std::to_string(node.number);
        // Every node goes into the listing, including those rejected below, so that a warning
        // about an empty result shows what was seen and how it was judged. Control characters are
        // removed only here; the device label keeps the name as read.
        listing +=
            fmt::format("video{} [{}] {}\n", number, node.judged_by, without_controls(node.name));
        if (node.capture && !node.name.empty()) devices.push_back(discovered(number, node.name));
    }
    if (devices.empty()) {
        warn_enum_empty_once("v4l2", listing);
        return {};
    }
    return attach_macos_unique_ids(std::move(devices), video_device_unique_ids(roots));
}

void warn_enum_empty_once(std::string_view context, std::string_view listing) {
    // The exchange returns the old value, so of several simultaneous callers only the first goes
    // on to log. The flag stays set until it is reset.
    if (g_warned_enum_empty.exchange(true)) return;
    spdlog::warn(
        "video_source: {} 设备枚举无产出（解析 0 台，后续同类不再重复打此日志），原始输出尾部: {}",
        without_controls(context), output_tail_for_log(listing));
}

void warn_list_devices_failed_once(std::string_view reason) {
    if (g_warned_list_failed.exchange(true)) return;
    spdlog::warn("video_source: list_devices 进程起不来（{}，回空表，后续同类不再重复打此日志）",
                 without_controls(reason));
}

// Lets each test see a first warning again, whatever ran before it in the same process.
void reset_listing_warnings_for_tests() {
    g_warned_enum_empty.store(false);
    g_warned_list_failed.store(false);
}

}  // namespace plenwarth

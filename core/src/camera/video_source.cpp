#include "camera/video_source.hpp"

#include <cstdlib>
#include <system_error>

#include "base/process.hpp"
#include "base/text.hpp"

namespace plenwarth {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::vector<std::string> path_components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        std::string s = part.string();
        if (s.empty() || s == ".") continue;
        out.push_back(std::move(s));
    }
    return out;
}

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

// Byte offsets of the UTF-8 code points of valid UTF-8 text.
std::vector<std::size_t> code_point_starts(std::string_view s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    return starts;
}

std::string first_chars(std::string_view s, std::size_t n) {
    auto starts = code_point_starts(s);
    if (starts.size() <= n) return std::string(s);
    return std::string(s.substr(0, starts[n]));
}

std::string last_chars(std::string_view s, std::size_t n) {
    auto starts = code_point_starts(s);
    if (starts.size() <= n) return std::string(s);
    return std::string(s.substr(starts[starts.size() - n]));
}

}  // namespace

// ---- location ------------------------------------------------------------

std::optional<fs::path> executable_folder() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    auto folder = exe.parent_path();
    if (folder.empty()) return std::nullopt;
    return folder;
}

bool same_path_components(const fs::path& a, const fs::path& b) {
    return a.is_absolute() == b.is_absolute() && path_components(a) == path_components(b);
}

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

bool ffmpeg_path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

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
            push_unique(list, candidate);
            break;
        }
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    for (const auto& p : ffmpeg_candidate_paths()) {
        if (exists(p)) push_unique(list, p);
    }
    return list;
}

std::vector<fs::path> resolve_ffmpeg_candidates() {
    if (auto forced = env_value("TREVOLAN_FFMPEG"); forced && ffmpeg_path_exists(*forced)) {
        return {fs::path(*forced)};
    }
    std::string path_env = lossy_utf8(env_value("PATH").value_or(""));
    return ffmpeg_candidates_with(path_env, bundled_ffmpeg_paths(), ffmpeg_path_exists);
}

std::optional<fs::path> resolve_ffmpeg_program_verified(std::chrono::milliseconds limit) {
    for (const auto& candidate : resolve_ffmpeg_candidates()) {
        auto r = run_process(
            {.argv = {candidate.string(), "-version"}, .timeout = limit, .max_output = 64u << 10});
        if (r && r->success()) return candidate;
    }
    return std::nullopt;
}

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
        if (r && r->success() && ffmpeg_muxers_contain_whip(lossy_utf8(r->out))) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> resolve_ca_bundle_path() {
    if (auto forced = env_value("TREVOLAN_FFMPEG_CA_FILE"); forced && ffmpeg_path_exists(*forced)) {
        return fs::path(*forced);
    }
    for (const auto& p : bundled_ca_bundle_paths()) {
        if (ffmpeg_path_exists(p)) return p;
    }
    return std::nullopt;
}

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
    if (!r || r->timed_out) return std::nullopt;
    return classify_relay_tls_probe(lossy_utf8(r->err));
}

bool ffmpeg_has_filter(std::string_view listing, std::string_view name) {
    for (auto line : split_lines(listing)) {
        auto words = split_ascii_whitespace(line);
        if (words.size() >= 2 && words[1] == name) return true;
    }
    return false;
}

bool ffmpeg_muxers_contain_whip(std::string_view listing) {
    for (auto line : split_lines(listing)) {
        for (auto w : split_ascii_whitespace(line)) {
            if (w == "whip") return true;
        }
    }
    return false;
}

std::string ffmpeg_resolution_summary() {
    std::string out = "bundled[";
    bool first = true;
    for (const auto& p : bundled_ffmpeg_paths()) {
        if (!first) out += ',';
        first = false;
        out += lossy_utf8(p.string());
        out += ffmpeg_path_exists(p) ? ":hit" : ":miss";
    }
    out += "] candidates[";
    auto candidates = resolve_ffmpeg_candidates();
    if (candidates.empty()) out += "none";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i) out += ',';
        out += lossy_utf8(candidates[i].string());
    }
    out += ']';
    return out;
}

// ---- output classification and masking -----------------------------------

namespace {
using FK = FfmpegFailureKind;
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

static FfmpegFailureKind classify_kind(std::string_view t, std::string_view s) {
    using K = FfmpegFailureKind;
    if (contains_any(t, {"error opening output", "not overwriting", "no space left",
                         "read-only file system"}))
        return K::OutputFile;
    if (contains_any(t, {"busy", "in use", "could not run graph"}) ||
        (contains(t, "error opening input") && contains(t, "i/o error")))
        return K::DeviceBusy;
    if (contains_any(t, {"no such device", "not found"})) return K::DeviceGone;
    if (contains_any(t, {"permission", "not authorized", "operation not permitted", "denied"}))
        return K::Permission;
    if (contains_any(t, {"not supported", "invalid argument"}) &&
        contains_any(t, {"framerate", "frame rate", "video_size", "resolution", "format"}))
        return K::FormatUnsupported;
    if (contains(s, "SIGABRT")) return K::Permission;
    if (contains(s, "exit status: 0")) return K::InputEnded;
    return K::Unknown;
}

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
    for (auto it = lines.rbegin(); it != lines.rend() && !chosen; ++it) {
        auto l = to_lower_ascii(*it);
        if (contains(l, "error") && !l.starts_with(kOutputFiles)) chosen = *it;
    }
    for (auto it = lines.rbegin(); it != lines.rend() && !chosen; ++it) {
        if (contains(to_lower_ascii(*it), "error")) chosen = *it;
    }
    if (!chosen && !lines.empty()) chosen = lines.back();
    if (chosen) out.detail = first_chars(sanitize_ffmpeg_output(*chosen), 160);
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
    std::string tail = last_chars(sanitize_ffmpeg_output(lossy_utf8(text)), 300);
    for (auto& c : tail) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::string out(trim(tail));
    if (out.empty()) return "<empty>";
    return out;
}

std::optional<bool> classify_relay_tls_probe(std::string_view stderr_text) {
    auto t = to_lower_ascii(stderr_text);
    if (contains_any(t, {"certificate verify failed", "ssl routines"})) return true;
    if (contains_any(t, {"http error", "server returned", "invalid data"})) return false;
    return std::nullopt;
}

}  // namespace plenwarth

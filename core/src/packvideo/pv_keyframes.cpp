/*
 * Turns pending cloud rows for event keyframes into single JPEG pictures cut out of recorded
 * segments. The poll query asks for rows, which are parsed and grouped so that rows of one window
 * and second fall together. kf_locate says whether the segment for a moment is ready, still to
 * come or missing, and extract_keyframe cuts the picture with ffmpeg. After failures, kf_pause and
 * kf_give_up turn the attempt record into a wait or an end. The functions keep no state between
 * calls, and the current time comes from the caller.
 */
#include "packvideo/pv_keyframes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/log_field.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/time_units.hpp"
#include "camera/video_source.hpp"
#include "cloud/sb_client.hpp"
#include "devices/job_file.hpp"
#include "packvideo/dezizidado.hpp"
#include "packvideo/dezizidado_section.hpp"
#include "packvideo/pv_cloud_sync.hpp"

namespace plenwarth {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFullColumns =
    "id,captured_at,organization_id,event_id,frame_role,window_id,object_key";
// Rows read this way carry no window_id, so each is keyed by its own id and rows of one window are
// no longer grouped.
constexpr std::string_view kOldColumns = "id,captured_at,organization_id";
// The end-of-segment retry: this far before the end, and only when that is
// at least kMinRetryGain earlier than the first try.
constexpr double kRetryBeforeEnd = 0.2;
constexpr double kMinRetryGain = 0.05;

// The segment at `segment` is the newest of its folder (by the stamp and
// suffix of its name) and was modified less than 2 × `segment_seconds` ago:
// the tool may still be writing it.
bool segment_still_written(const std::filesystem::path& segment, int segment_seconds, UtcTime now) {
    struct stat st {};
    if (::lstat(segment.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (now - mtime_of(st) >= std::chrono::seconds{2LL * segment_seconds}) return false;
    const auto own = segment_name_stamp(segment.filename().string());
    if (!own) return false;
    const auto dir = segment.parent_path().empty() ? fs::path(".") : segment.parent_path();
    DIR* d = ::opendir(dir.c_str());
    // An unreadable folder counts as still being written, so kf_locate answers NotYet. The age
    // check above ends that wait once the file has gone unmodified for long enough.
    if (!d) return true;
    bool newest = true;
    while (dirent* e = ::readdir(d)) {
        const auto stamp = segment_name_stamp(e->d_name);
        if (stamp && std::pair{stamp->civil, stamp->suffix} > std::pair{own->civil, own->suffix}) {
            newest = false;
            break;
        }
    }
    ::closedir(d);
    return newest;
}

std::optional<std::string> string_member(const json& row, std::string_view key) {
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::int64_t whole_unix_secs(UtcTime t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The frame time of a cut: the segment's start plus the offset, in whole
// milliseconds truncated toward zero.
UtcTime frame_time(const SegmentFile& segment, double offset_secs) {
    return segment.start +
           std::chrono::milliseconds{static_cast<std::int64_t>(offset_secs * 1000.0)};
}

// A keyframe whose picture is in hand.
struct ReadyKeyframe {
    std::string id;
    std::shared_ptr<const std::string> jpeg;
    UtcTime frame_time;
};

}  // namespace

// ---- locating and cutting -----------------------------------------------------

KfLocation kf_locate(const std::vector<SegmentFile>& segments, UtcTime t,
                     std::uint32_t segment_secs, UtcTime now) {
    const double window = 2.0 * static_cast<double>(segment_secs);
    if (const auto at = locate_segment(segments, t, segment_secs);
        at && at->offset_secs <= window) {
        if (segment_still_written(at->segment->path, static_cast<int>(segment_secs), now))
            return {KfLocation::Kind::NotYet};
        const auto first = std::find_if(segments.begin(), segments.end(),
                                        [&](const auto& s) { return s.name == at->segment->name; });
        return {KfLocation::Kind::Found, static_cast<std::size_t>(first - segments.begin()),
                at->offset_secs};
    }
    // A segment starting after t shows that recording has already moved past it, so waiting would
    // not bring the frame.
    if (std::any_of(segments.begin(), segments.end(), [&](const auto& s) { return s.start > t; }))
        return {KfLocation::Kind::Missing};
    // With 60 s segments, a moment 90 s old may still be covered by a file to come, while one 120
    // s old is Missing.
    if (now - t < std::chrono::seconds{2LL * segment_secs}) return {KfLocation::Kind::NotYet};
    return {KfLocation::Kind::Missing};
}

// Dots, slashes and each byte of a multi-byte character become underscores, so a tag cannot add a
// path component: "a/b.1" gives "dezizidado-kf-a_b_1.jpg". Different tags can therefore share a
// name.
std::string keyframe_file_name(std::string_view tag) {
    std::string safe(tag);
    for (char& c : safe) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!keep) c = '_';
    }
    return fmt::format("dezizidado-kf-{}.jpg", safe);
}

// "-ss" stands before "-i" so that ffmpeg seeks in the input instead of decoding up to the offset.
// "-y" is needed because the job file already exists when the tool starts. An offset of 12.3456 is
// passed rounded as "12.346", while frame_time truncates it to 12345 ms.
std::vector<std::string> keyframe_ffmpeg_args(const std::filesystem::path& segment,
                                              double offset_secs,
                                              const std::filesystem::path& output) {
    return {"-hide_banner",
            "-loglevel",
            "error",
            "-ss",
            fmt::format("{:.3f}", offset_secs),
            "-i",
            segment.string(),
            "-frames:v",
            "1",
            "-q:v",
            "3",
            "-y",
            output.string()};
}

Result<std::string> extract_keyframe(const std::filesystem::path& segment, double offset_secs,
                                     std::string_view tag, const Clock& clock,
                                     std::stop_token stop) {
    const auto program = resolve_ffmpeg_program_verified();
    if (!program) return fail(std::string(kKeyframeNoToolText));
    // A folder of our own: a fixed name in the shared temporary folder could
    // be a planted link that the tool's "-y" would follow.
    auto file = JobFile::create(keyframe_file_name(tag));
    if (!file) return fail("生成关键帧启动失败：" + file.error());
    (void)file->close();

    std::vector<std::string> argv{program->string()};
    for (auto& a : keyframe_ffmpeg_args(segment, offset_secs, file->path()))
        argv.push_back(std::move(a));
    auto child = Child::spawn(
        {.argv = std::move(argv), .in = Stdio::Null, .out = Stdio::Inherit, .err = Stdio::Inherit});
    if (!child) return fail("生成关键帧启动失败：" + child.error());
    auto status = child->wait_until(clock, clock.mono() + kKeyframeCutLimit, stop);
    if (!status) {
        // Without a status the tool may still be running, so it is ended and reaped before the
        // function returns and lets go of the job file.
        child->kill_and_wait();
        return fail(std::string(kKeyframeCutFailedText));
    }
    if (!status->success()) return fail(std::string(kKeyframeCutFailedText));
    auto bytes = read_file(file->path());
    if (!bytes) return fail("读取关键帧失败：" + bytes.error().message());
    return std::move(*bytes);
}

// ---- rows, groups and failures --------------------------------------------------

std::string keyframes_poll_query(std::string_view hub_id, bool full_columns) {
    return cloud::RestQuery()
        .eq("hub_id", hub_id)
        .eq("status", "pending")
        .order("created_at")
        .limit(kKeyframePollLimit)
        .select(full_columns ? kFullColumns : kOldColumns)
        .str();
}

// A row without a text id or a readable captured_at gives nothing, while a window_id that is
// absent, null or not a text merely leaves the row without a window.
std::optional<KeyframeRow> keyframe_from_row(const json& row) {
    if (!row.is_object()) return std::nullopt;
    auto id = string_member(row, "id");
    if (!id) return std::nullopt;
    const auto at = row.find("captured_at");
    if (at == row.end()) return std::nullopt;
    const auto captured = parse_cloud_ts(*at);
    if (!captured) return std::nullopt;
    return KeyframeRow{std::move(*id), *captured, string_member(row, "window_id")};
}

// Rows of one window captured within the same whole second share a key: 10.2 s and 10.9 s agree,
// 10.9 s and 11.1 s do not. The prefixes keep window keys and row keys apart.
std::string keyframe_group_key(const KeyframeRow& row) {
    if (row.window_id)
        return fmt::format("w|{}|{}", *row.window_id, whole_unix_secs(row.captured_at));
    return fmt::format("r|{}", row.id);
}

std::vector<KeyframeGroup> group_keyframes(const std::vector<KeyframeRow>& rows) {
    std::vector<KeyframeGroup> groups;
    std::map<std::string, std::size_t, std::less<>> at;
    for (const auto& row : rows) {
        auto key = keyframe_group_key(row);
        // The map holds positions, not pointers, since push_back may move the groups. Keys A, B, A
        // give group A with rows 1 and 3, then group B with row 2.
        auto [it, fresh] = at.try_emplace(key, groups.size());
        if (fresh) groups.push_back({std::move(key), {}});
        groups[it->second].rows.push_back(row);
    }
    return groups;
}

// The pause grows with the failure count: one minute, five, fifteen, then an hour from the fourth
// failure on. Zero counts like a first failure.
std::chrono::seconds kf_pause(std::uint32_t attempts) {
    switch (attempts) {
        case 0:
        case 1: return std::chrono::seconds{60};
        case 2: return std::chrono::seconds{300};
        case 3: return std::chrono::seconds{900};
        default: return std::chrono::seconds{3600};
    }
}

// Either bound alone is enough, so a keyframe tried rarely still ends by age. If the clock was set
// back before first_failed_at, the age is negative and only the count can end it.
bool kf_give_up(const KfAttempt& attempt, UtcTime now) {
    return attempt.attempts >= kKeyframeMaxFailures ||
           now - attempt.first_failed_at >= kKeyframeGiveUpAge;
}

}  // namespace plenwarth

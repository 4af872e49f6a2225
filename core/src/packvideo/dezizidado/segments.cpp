/*
 * Lists the time-named MP4 files under a root and answers questions of time about that list. A
 * name is read in two steps: parse_form takes the wall-clock digits and the suffix, and parse_name
 * turns them into UTC through the local zone; scan_segments adds size and modification time and
 * sorts by start. Functions that need an element's end read it from the element after it, so a
 * list must stay sorted. The naming functions near the end compare wall-clock stamps instead of
 * UTC, because a name clash is a clash of local readings.
 */
#include "packvideo/dezizidado/segments.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/time_units.hpp"
#include "base/utf8.hpp"
#include "config/dezizidado_section.hpp"
#include "logging/local_time.hpp"
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kPrefix = "seg-";
constexpr std::string_view kExt = ".mp4";
constexpr std::size_t kStampLen = 15;  // "YYYYmmddTHHMMSS"

// Reads `n` ASCII digits from position `at`; -1 marks a non-digit, which no valid value can equal.
// The caller must have checked the length, and `n` must be at most 9 so that the sum fits an int.
int digits(std::string_view s, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// "YYYYmmddTHHMMSS" as wall-clock seconds counted as if they were UTC.
std::optional<std::int64_t> parse_stamp(std::string_view s) {
    // The exact length is tested first, which keeps the fixed positions read below inside the
    // text.
    if (s.size() != kStampLen || s[8] != 'T') return std::nullopt;
    int y = digits(s, 0, 4), mo = digits(s, 4, 2), d = digits(s, 6, 2);
    int h = digits(s, 9, 2), mi = digits(s, 11, 2), sec = digits(s, 13, 2);
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(mo)},
                                    std::chrono::day{unsigned(d)}};
    // Refuses dates that do not exist, such as 20230229, and a month or day of 00.
    if (!ymd.ok()) return std::nullopt;
    std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
    // Example: "19700102T000001" is day 1, so 86400 + 1 = 86401.
    return days * 86400 + h * 3600 + mi * 60 + sec;
}

// The suffix "-N" (N >= 2, no leading zero, at most 9 digits) as N; empty is 1.
std::optional<unsigned> parse_suffix(std::string_view s) {
    if (s.empty()) return 1u;
    // Ten characters are the dash and nine digits, so the largest suffix is 999999999, which still
    // fits an int.
    if (s.size() < 2 || s.size() > 10 || s[0] != '-' || s[1] == '0') return std::nullopt;
    int n = digits(s, 1, s.size() - 1);
    // Catches both "-1" and the -1 that digits() returns for a non-digit.
    if (n < 2) return std::nullopt;
    return static_cast<unsigned>(n);
}

std::optional<SegmentStamp> parse_form(std::string_view name) {
    // The length test also keeps `name.size() - 8` below from wrapping round.
    if (name.size() < kPrefix.size() + kExt.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kExt))
        return std::nullopt;
    // 8 is the prefix and the extension together. "seg-20240131T120000-2.mp4" has 25 characters,
    // which leaves the 17 of "20240131T120000-2": 15 of stamp, then the suffix "-2".
    std::string_view middle = name.substr(kPrefix.size(), name.size() - 8);
    if (middle.size() < kStampLen) return std::nullopt;
    auto suffix = parse_suffix(middle.substr(kStampLen));
    if (!suffix) return std::nullopt;
    auto civil = parse_stamp(middle.substr(0, kStampLen));
    if (!civil) return std::nullopt;
    return SegmentStamp{*civil, *suffix};
}

std::optional<UtcTime> parse_name(std::string_view name, localtime::LocalToUtc& zone) {
    auto form = parse_form(name);
    if (!form) return std::nullopt;
    auto secs =
        zone.convert(form->civil, form->suffix > 1 ? localtime::LocalToUtc::Repeated::Later
                                                   : localtime::LocalToUtc::Repeated::Earlier);
    // A reading that the zone cannot convert gives no start, so a file with a well-formed name is
    // still passed over by the listing.
    if (!secs) return std::nullopt;
    return UtcTime{seconds{*secs}};
}

// One scan's working state: a single zone converter and one output list shared by the root and the
// camera folders. list() calls itself at most one level deep, since a non-empty prefix rules out
// further folders.
struct Lister {
    localtime::LocalToUtc zone;
    std::vector<SegmentFile> out;

    // Lists the open folder `fd` (taken over); `prefix` is empty in the root.
    void list(int fd, const std::filesystem::path& dir, const std::string& prefix) {
        // On success the stream owns `fd` and closedir() closes it; on failure `fd` is still ours
        // and has to be closed by hand.
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return;
        }
        while (dirent* e = ::readdir(d)) {
            std::string_view raw(e->d_name);
            if (raw == "." || raw == "..") continue;
            // Names that cannot be segments need no metadata unless they may
            // be a camera folder.
            std::optional<UtcTime> start = parse_name(raw, zone);
            // Some file systems report no entry type; such an entry goes on to fstatat(), which
            // decides.
            bool maybe_dir = prefix.empty() && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN);
            if (!start && !maybe_dir) continue;
            struct stat st {};
            // Links are not followed, so a link named like a segment is neither a regular file nor
            // a folder and drops out. A file deleted since readdir() is passed over.
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                if (!start) continue;
                // The name becomes valid UTF-8 for use as text, while the path keeps the raw bytes
                // so that the file can still be opened.
                std::string text = lossy_utf8(raw);
                SegmentFile f;
                f.name = prefix.empty() ? text : prefix + "/" + text;
                f.path = dir / raw;
                f.size = static_cast<std::uint64_t>(st.st_size);
                f.start = *start;
                f.modified = mtime_of(st);
                out.push_back(std::move(f));
            } else if (S_ISDIR(st.st_mode) && prefix.empty()) {
                // O_NOFOLLOW makes the open fail if the folder was replaced by a link after the
                // fstatat() above. list() takes over `sub`.
                int sub = ::openat(::dirfd(d), e->d_name,
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) list(sub, dir / raw, lossy_utf8(raw));
            }
        }
        ::closedir(d);
    }
};

}  // namespace

std::vector<SegmentFile> scan_segments(const std::filesystem::path& root) {
    Lister lister;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A root that cannot be opened looks the same to the caller as an empty one.
    if (fd < 0) return {};
    lister.list(fd, root, "");
    // Segments with equal starts, as two cameras can have, keep the order in which they were read.
    std::stable_sort(lister.out.begin(), lister.out.end(),
                     [](const SegmentFile& a, const SegmentFile& b) { return a.start < b.start; });
    // A member is not moved implicitly on return; without std::move the whole list would be
    // copied.
    return std::move(lister.out);
}

std::optional<UtcTime> parse_segment_start(std::string_view name) {
    localtime::LocalToUtc zone;
    return parse_name(name, zone);
}

std::optional<SegmentStamp> segment_name_stamp(std::string_view name) { return parse_form(name); }

std::int64_t local_stamp(UtcTime t) {
    // floor() rounds to the earlier second before 1970 too, where a plain cast would round towards
    // zero.
    const std::int64_t secs = std::chrono::floor<seconds>(t).time_since_epoch().count();
    return secs + localtime::utc_offset_at(secs).value_or(0);
}

// Both halves are needed: a segment just begun is small as well, and only its recent modification
// tells it from a stub. A modification time ahead of `now` gives a negative age, so it is no stub.
bool is_stub_segment(const SegmentFile& segment, UtcTime now, std::uint32_t age_secs) {
    return segment.size <= kSmallSegmentMaxBytes &&
           whole_secs(now - segment.modified) > static_cast<std::int64_t>(age_secs);
}

// Keeps the list order, so the result suits the functions that need sorted input; an element's
// neighbour is then the next live segment.
std::vector<SegmentFile> live_segments(const std::vector<SegmentFile>& segments, UtcTime now,
                                       std::uint32_t age_secs) {
    std::vector<SegmentFile> out;
    for (const auto& s : segments)
        if (!is_stub_segment(s, now, age_secs)) out.push_back(s);
    return out;
}

std::uint64_t total_size(const std::vector<SegmentFile>& segments) {
    std::uint64_t total = 0;
    for (const auto& s : segments) total += s.size;
    return total;
}

namespace {

bool written_lately(const SegmentFile& segment, UtcTime now, std::uint32_t segment_secs) {
    // The product is taken in 64 bits, so a large `segment_secs` does not wrap. A modification
    // time ahead of `now` counts as lately.
    return now - segment.modified < seconds{2 * std::int64_t{segment_secs}};
}

}  // namespace

bool segment_still_written(const SegmentFile& segment, const std::vector<SegmentFile>& segments,
                           UtcTime now, std::uint32_t segment_secs) {
    // The time test comes first because it spares the walk over the list for an old segment.
    if (!written_lately(segment, now, segment_secs)) return false;
    const auto folder = segment.path.parent_path();
    const SegmentFile* newest = nullptr;
    for (const auto& s : segments)
        if (s.path.parent_path() == folder) newest = &s;
    return newest && newest->path == segment.path;
}

std::vector<bool> segments_still_written(const std::vector<SegmentFile>& segments, UtcTime now,
                                         std::uint32_t segment_secs) {
    // The newest element of each folder: the last one seen.
    std::unordered_map<std::string, std::size_t> newest;
    // Later indices overwrite earlier ones, so each folder ends with its last element, which is
    // its newest in a sorted list. The other elements keep the flag false.
    for (std::size_t i = 0; i < segments.size(); ++i)
        newest.insert_or_assign(segments[i].path.parent_path().native(), i);
    std::vector<bool> out(segments.size(), false);
    for (const auto& [folder, i] : newest) out[i] = written_lately(segments[i], now, segment_secs);
    return out;
}

std::vector<const SegmentFile*> closed_segments(const std::vector<SegmentFile>& segments,
                                                UtcTime now, std::uint32_t age_secs) {
    std::vector<const SegmentFile*> out;
    // With a single segment there is no successor to show that the tool has moved on, so its age
    // has to decide.
    if (segments.size() == 1) {
        if (whole_secs(now - segments[0].modified) > static_cast<std::int64_t>(age_secs))
            out.push_back(&segments[0]);
        return out;
    }
    // Written as `i + 1 < size()` because `size() - 1` would wrap round for an empty list. The
    // last element of the whole list is left out, whatever its folder.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i)
        if (now - segments[i].modified >= seconds{2}) out.push_back(&segments[i]);
    return out;
}

// With a successor the end is that segment's start, even across a long gap. The last one ends at
// its modification time if that lies inside its nominal length: with 60 s and a start at 12:00:00,
// a change at 12:00:25 gives 12:00:25, one at 12:01:05 gives 12:01:00.
UtcTime infer_end(const SegmentFile& segment, const SegmentFile* next, std::uint32_t segment_secs) {
    if (next) return next->start;
    UtcTime end = segment.start + seconds{segment_secs};
    if (segment.modified > segment.start && segment.modified < end) return segment.modified;
    return end;
}

std::optional<SegmentLocation> locate_segment(const std::vector<SegmentFile>& segments, UtcTime t,
                                              std::uint32_t segment_secs) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const SegmentFile& s = segments[i];
        const SegmentFile* next = i + 1 < segments.size() ? &segments[i + 1] : nullptr;
        // The end is exclusive, so a time on a boundary belongs to the later segment. Of two
        // segments with equal starts the first has an empty range and the second is found.
        if (s.start <= t && t < infer_end(s, next, segment_secs)) {
            auto ms = duration_cast<milliseconds>(t - s.start).count();
            return SegmentLocation{&s, static_cast<double>(ms) / 1000.0};
        }
    }
    return std::nullopt;
}

std::vector<const SegmentFile*> overlapping_segments(const std::vector<SegmentFile>& segments,
                                                     UtcTime from, UtcTime to,
                                                     std::uint32_t segment_secs) {
    UtcTime lo = from - seconds{10};
    UtcTime hi = to + seconds{10};
    std::vector<const SegmentFile*> out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const SegmentFile& s = segments[i];
        const SegmentFile* next = i + 1 < segments.size() ? &segments[i + 1] : nullptr;
        // The limit matters after a gap: with 60 s segments, a start at 12:00 and the next at
        // 15:00, the end is 12:02, so a request around 13:00 does not pick this segment.
        UtcTime end = std::min(infer_end(s, next, segment_secs),
                               s.start + seconds{2 * std::int64_t{segment_secs}});
        if (s.start < hi && end > lo) out.push_back(&s);
    }
    return out;
}

std::size_t pending_segment_count(const std::vector<SegmentFile>& segments,
                                  std::optional<UtcTime> watermark) {
    if (!watermark) return segments.size();
    return static_cast<std::size_t>(
        std::count_if(segments.begin(), segments.end(),
                      [&](const SegmentFile& s) { return s.start > *watermark; }));
}

// Prefers the segment that covers `t`, with the offset into it; failing that, offers the newest
// closed segment, provided it does not start after `t`. If neither exists the default pick is
// returned.
FramePick pick_frame_segment(const std::vector<SegmentFile>& segments, UtcTime t, UtcTime now,
                             std::uint32_t segment_secs) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const SegmentFile& s = segments[i];
        // The list is sorted, so no later segment can cover `t` either.
        if (t < s.start) break;
        bool last = i + 1 == segments.size();
        UtcTime end = infer_end(s, last ? nullptr : &segments[i + 1], segment_secs);
        if (t >= end) continue;
        // The last segment may still be growing when it changed this recently; the loop ends and
        // the closed segments below are used instead.
        if (last && whole_secs(now - s.modified) <= static_cast<std::int64_t>(segment_secs)) break;
        auto ms = duration_cast<milliseconds>(t - s.start).count();
        return FramePick{FramePick::Kind::Exact, s.path,
                         std::max(0.0, static_cast<double>(ms) / 1000.0)};
    }
    auto closed = closed_segments(segments, now, segment_secs);
    if (!closed.empty() && closed.back()->start <= t)
        return FramePick{FramePick::Kind::Newest, closed.back()->path, 0};
    return {};
}

bool frame_evidence_present(const std::vector<SegmentFile>& segments, UtcTime since) {
    return std::any_of(segments.begin(), segments.end(), [&](const SegmentFile& s) {
        return s.size > kSmallSegmentMaxBytes && s.modified >= since;
    });
}

bool frame_gate_expired(UtcTime spawned_at, bool evidence, UtcTime now,
                        std::uint32_t segment_secs) {
    if (evidence) return false;
    // With 60 s segments, 120 whole seconds are still within the gate and 121 are past it.
    return whole_secs(now - spawned_at) > 2 * std::int64_t{segment_secs};
}

std::optional<std::string> segment_camera_id(const DeziZidadoSection& section,
                                             std::string_view name) {
    auto cameras = effective_cameras(section);
    // A slash means the file lies in a camera folder. A folder that matches no camera gives
    // nothing; it does not fall back to the section's camera, which stands for files straight in
    // the root.
    if (auto slash = name.find('/'); slash != std::string_view::npos) {
        std::string_view sub = name.substr(0, slash);
        for (const auto& cam : cameras)
            if (segment_subdir(cam) == sub) return cam.camera_id;
        return std::nullopt;
    }
    if (section.camera_id && !trim(*section.camera_id).empty()) return section.camera_id;
    if (cameras.empty()) return std::nullopt;
    return cameras.front().camera_id;
}

std::filesystem::path camera_segments_dir(const DeziZidadoSection& section,
                                          const LocalCameraEntry& entry) {
    std::filesystem::path root = section.resolved_segments_dir();
    if (section.cameras.empty()) return root;
    return root / segment_subdir(entry);
}

std::optional<UtcTime> parse_claim_ts(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_rfc3339(*text);
}

std::optional<UtcTime> parse_cloud_ts(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    // The type test above is required: get_ref() throws when the value is not a string.
    return parse_rfc3339(value.get_ref<const std::string&>());
}

// ---- names of new segments -----------------------------------------------------------

bool segment_names_at_risk(std::span<const std::string> names, std::optional<unsigned> suffix,
                           UtcTime tool_now, bool starting) {
    // No suffix, 0 and 1 all mean plain names, which segment_name_stamp() reports as suffix 1.
    const unsigned in_use = suffix && *suffix >= 2 ? *suffix : 1;
    const std::int64_t lead = kFallBackLead.count();
    const std::int64_t now = local_stamp(tool_now);
    const std::int64_t later = local_stamp(tool_now + kFallBackLead);
    // The local clock goes back within the look-ahead: once it has, the tool
    // writes again the readings from `later - lead` on (a superset of those
    // after the change), up to `later` before the next look.
    const bool goes_back = later - lead < now;
    for (const auto& name : names) {
        const auto stamp = segment_name_stamp(name);
        if (!stamp || stamp->suffix != in_use) continue;
        // A stamp ahead of the clock will be reached in time. One equal to `now` counts only at a
        // start, since a running tool may have just made that file itself.
        if (stamp->civil > now || (starting && stamp->civil == now)) return true;
        // In the example above, names stamped from 6400 to 7000 are at risk.
        if (goes_back && stamp->civil >= later - lead && stamp->civil <= later) return true;
    }
    return false;
}

std::optional<unsigned> pick_name_suffix(std::span<const std::string> names, UtcTime tool_now) {
    // Asks as if plain names were about to be used; when none would clash, no suffix is needed.
    if (!segment_names_at_risk(names, std::nullopt, tool_now, true)) return std::nullopt;
    unsigned largest = 1;
    for (const auto& name : names) {
        // Suffixes this large are no name of ours: they never set the next one.
        if (auto stamp = segment_name_stamp(name); stamp && stamp->suffix < kMaxNameSuffix)
            largest = std::max(largest, stamp->suffix);
    }
    // One above the largest in use, so suffixes 1 and 3 give 4 and the result is at least 2.
    return largest + 1;
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error code keeps a folder that does not exist from throwing; the list is then empty.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename());
    return names;
}

}  // namespace plenwarth

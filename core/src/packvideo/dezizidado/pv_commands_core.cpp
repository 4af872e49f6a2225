/*
 * Checks and stores the recording settings from a form, estimates how much footage the disk can
 * hold, and prepares the device list as JSON. check_pv_settings returns a normalised copy, and
 * that copy is what apply_pv_settings expects. pv_storage_json gathers recent segment sizes and
 * free space, then passes them with the section's settings to estimate_storage, which does
 * arithmetic only. File system failures come back as fewer samples or an empty value, not as
 * errors.
 */
#include "packvideo/dezizidado/pv_commands_core.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/json_access.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "base/time_units.hpp"
#include "base/utf8.hpp"
#include "packvideo/desk.hpp"

namespace plenwarth {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// These sentences spell out the limits, so a change to the kPv bounds has to be repeated here.
constexpr const char* kBadSize = "分辨率要在 160 到 7680 之间";
constexpr const char* kBadFps = "帧率要在 1 到 120 之间";
constexpr const char* kBadRing = "保留时长要在 1 小时到 1 年之间";
constexpr const char* kBadCap = "容量上限要在 1 GB 到 1048576 GB 之间";
constexpr const char* kBadType = "相机类型不支持：请选择本机摄像头或网络摄像头";
constexpr const char* kBadRtsp = "网络摄像头要填 rtsp:// 开头的地址，或改选本机摄像头";
constexpr const char* kRtspLogin =
    "地址里不要带账号密码：账号密码请填到下方凭证栏，只存这台电脑的保险库";

constexpr std::string_view kRtspScheme = "rtsp://";

// Retention candidates in hours, largest first.
constexpr std::array<std::int64_t, 5> kRingCandidates{720, 336, 168, 72, 24};
// Equals the smallest candidate, and is also the answer when the hourly rate is zero.
constexpr std::int64_t kRingFallback = 24;
// Share of the cap from which the card warns that it is nearly full.
constexpr double kCapNearlyFull = 0.85;
// With fewer samples the rate is computed from the picture size, as one odd file would sway the
// mean.
constexpr std::size_t kMinMeasuredSamples = 3;

// Both ends count as inside.
bool in_range(auto v, auto lo, auto hi) { return v >= lo && v <= hi; }

using json_access::finite_or_null;

}  // namespace

// Returns the first failed rule's sentence, or a copy with source type and device cleaned up. With
// automatic capture the size and frame rate go unchecked, which works because apply_pv_settings
// then ignores them.
std::expected<PvSettingsForm, std::string> check_pv_settings(const PvSettingsForm& form) {
    if (!form.capture_auto) {
        if (!in_range(form.width, kPvMinSide, kPvMaxSide) ||
            !in_range(form.height, kPvMinSide, kPvMaxSide))
            return std::unexpected(kBadSize);
        if (!in_range(form.fps, kPvMinFps, kPvMaxFps)) return std::unexpected(kBadFps);
    }
    if (!in_range(form.ring_hours, kPvMinRingHours, kPvMaxRingHours))
        return std::unexpected(kBadRing);
    if (!in_range(form.disk_cap_gb, kPvMinCapGb, kPvMaxCapGb)) return std::unexpected(kBadCap);

    PvSettingsForm out = form;
    out.source_type = to_lower_ascii(trim(form.source_type));
    // Compared after trimming and lowercasing, so " RTSP " is accepted and stored as "rtsp".
    if (out.source_type != "rtsp" && out.source_type != "uvc") return std::unexpected(kBadType);
    out.device = std::string(trim(form.device));
    if (out.source_type == "rtsp") {
        // The lowercase copy serves the tests only; the stored address keeps its case, which can
        // matter in the path. A uvc device skips this block and may be empty, in which case
        // pv_modes_device picks one.
        const std::string probe = to_lower_ascii(out.device);
        if (probe.size() < kRtspScheme.size() || !probe.starts_with(kRtspScheme))
            return std::unexpected(kBadRtsp);
        std::string_view rest = std::string_view(probe).substr(kRtspScheme.size());
        // Ends at the first slash, or takes the whole rest when there is none. "user:pw@host/a" is
        // refused, while in "host/a@b" the sign belongs to the path and passes.
        const std::string_view authority = rest.substr(0, rest.find('/'));
        if (authority.find('@') != std::string_view::npos) return std::unexpected(kRtspLogin);
    }
    return out;
}

// Validates nothing itself, so it must be given the result of check_pv_settings.
void apply_pv_settings(DeziZidadoSection& section, const PvSettingsForm& checked) {
    section.source_type = checked.source_type;
    section.device = checked.device;
    section.ring_hours = checked.ring_hours;
    section.disk_cap_gb = checked.disk_cap_gb;
    section.capture_auto = checked.capture_auto;
    // With automatic capture the section keeps its earlier size and frame rate, and
    // pv_storage_json goes on using them for its estimate.
    if (!checked.capture_auto) {
        section.width = checked.width;
        section.height = checked.height;
        section.fps = checked.fps;
    }
}

// Gives the sizes of the newest segments, newest first. A directory that cannot be opened gives an
// empty list.
std::vector<std::uint64_t> storage_samples(const fs::path& dir) {
    struct Sample {
        std::int64_t mtime_ns;
        std::uint64_t size;
    };
    std::vector<Sample> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error midway ends the listing but keeps the samples found so far.
        if (ec) break;
        const std::string name = path_text(it->path().filename());
        if (name.size() < 4 || !name.starts_with("seg-") || !name.ends_with(".mp4")) continue;
        struct stat st {};
        // lstat measures a symbolic link itself, not its target. A file deleted since it was
        // listed fails here and is skipped.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size <= kStorageMinSampleBytes) continue;
        found.push_back({mtime_of(st).time_since_epoch().count(), size});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Sample& a, const Sample& b) { return a.mtime_ns > b.mtime_ns; });
    // Must follow the sort, or the cut would keep whichever files the directory listed first.
    if (found.size() > kStorageMaxSamples) found.resize(kStorageMaxSamples);
    std::vector<std::uint64_t> out;
    out.reserve(found.size());
    for (const auto& s : found) out.push_back(s.size);
    return out;
}

// Climbs to the nearest ancestor that statvfs accepts, so a segments directory not created yet
// still gets a figure.
std::optional<std::uint64_t> free_space_bytes(const fs::path& dir) {
    fs::path p = dir;
    // Bounded by the number of components of the path.
    while (!p.empty()) {
        struct statvfs vfs {};
        if (::statvfs(p.c_str(), &vfs) == 0)
            return static_cast<std::uint64_t>(vfs.f_bavail) *
                   static_cast<std::uint64_t>(vfs.f_frsize);
        fs::path parent = p.parent_path();
        // The root is its own parent; without this test the loop would not end there.
        if (parent == p) break;
        p = std::move(parent);
    }
    return std::nullopt;
}

StorageEstimate estimate_storage(const std::vector<std::uint64_t>& sample_sizes,
                                 std::uint64_t free_bytes, std::uint64_t cap_bytes,
                                 std::uint64_t used_bytes, std::int64_t ring_hours,
                                 std::uint32_t segment_seconds, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t fps) {
    StorageEstimate e;
    const auto n = std::min(sample_sizes.size(), kStorageMaxSamples);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(sample_sizes[i]);
    // A zero segment length would divide by zero, and a zero sum would give a rate of nothing.
    if (segment_seconds != 0 && n >= kMinMeasuredSamples && sum != 0) {
        // Treats each sample as one full segment. Three files of 30 MB at 60 s each give 90 MB *
        // 3600 / (60 * 3) = 1.8 GB per hour.
        e.bytes_per_hour =
            sum * 3600.0 / (static_cast<double>(segment_seconds) * static_cast<double>(n));
        e.measured = true;
    } else {
        // Pixels per hour are a whole number below 2^53: exact in a double, so
        // only the last division rounds.
        const double pixels_per_hour = static_cast<double>(fps) * static_cast<double>(width) *
                                       static_cast<double>(height) * 3600.0;
        e.bytes_per_hour =
            pixels_per_hour * kStorageBitsPerPixelNum / (kStorageBitsPerPixelDen * 8.0);
        e.measured = false;
    }
    const double cap = static_cast<double>(cap_bytes);
    const double free = static_cast<double>(free_bytes);
    // A cap of 0 never warns; a cap of 100 GB warns from about 85 GB used.
    e.cap_nearly_full = cap_bytes != 0 && static_cast<double>(used_bytes) >= kCapNearlyFull * cap;
    // Leaves before the divisions by the rate; the day estimates keep their initial values. A zero
    // width, height or frame rate leads here.
    if (e.bytes_per_hour <= 0) {
        e.recommended_ring_hours = kRingFallback;
        return e;
    }
    // Only half the free space may be planned for. At 1.8 GB per hour with a 500 GB cap and 700 GB
    // free, 336 h needs 604.8 GB and fails, while 168 h needs 302.4 GB and fits under both 500 and
    // 350.
    auto fits = [&](std::int64_t hours) {
        const double need = static_cast<double>(hours) * e.bytes_per_hour;
        return need <= cap && need <= free / 2.0;
    };
    // Assumes the worst first: if no candidate fits, 24 h stays together with the low space flag.
    e.recommended_ring_hours = kRingFallback;
    e.low_space = true;
    for (auto h : kRingCandidates) {
        if (fits(h)) {
            e.recommended_ring_hours = h;
            e.low_space = false;
            break;
        }
    }
    e.est_days_by_space = (free / 2.0) / (24.0 * e.bytes_per_hour);
    e.est_days_by_cap = cap / (24.0 * e.bytes_per_hour);
    if (ring_hours >= 1) {
        const double need = static_cast<double>(ring_hours) * e.bytes_per_hour;
        // Compares with all the free space, not half. In the example above, a chosen 336 h is
        // reachable by space (700 GB) but not by cap (500 GB).
        e.retention_unreachable = free < need;
        e.retention_unreachable_cap = cap < need;
    }
    return e;
}

json pv_storage_json(const DeziZidadoSection& section, std::uint64_t used_bytes) {
    const fs::path dir = section.resolved_segments_dir();
    const auto samples = storage_samples(dir);
    const auto free = free_space_bytes(dir);
    // Unknown free space counts as 0, so no candidate fits at a positive rate; the null in
    // "freeBytes" tells that case from a full disk.
    const auto e = estimate_storage(samples, free.value_or(0), disk_cap_bytes(section.disk_cap_gb),
                                    used_bytes, section.ring_hours, section.segment_seconds,
                                    section.width, section.height, section.fps);
    json j = json::object();
    j["dir"] = path_text(dir);
    j["ringHours"] = section.ring_hours;
    j["diskCapGb"] = section.disk_cap_gb;
    j["freeBytes"] = free ? json(*free) : json(nullptr);
    // JSON has no infinity or NaN, so such values go out as null.
    j["bytesPerHour"] = finite_or_null(e.bytes_per_hour);
    j["measured"] = e.measured;
    j["estDaysBySpace"] = finite_or_null(e.est_days_by_space);
    j["estDaysByCap"] = finite_or_null(e.est_days_by_cap);
    j["recommendedRingHours"] = e.recommended_ring_hours;
    j["lowSpace"] = e.low_space;
    j["capNearlyFull"] = e.cap_nearly_full;
    j["retentionUnreachable"] = e.retention_unreachable;
    j["retentionUnreachableCap"] = e.retention_unreachable_cap;
    return j;
}

json pv_devices_json(const std::vector<DiscoveredDevice>& devices) {
    json out = json::array();
    for (const auto& d : devices) {
        json one = json(to_json(d));
        // The keys are added only to an object, because indexing an array or a plain value by name
        // throws.
        if (one.is_object()) {
            const auto tail = identity_tail(d.stable_id);
            one["identityTail"] = tail ? json(*tail) : json(nullptr);
            one["isScreenCapture"] = is_screen_capture_device(d.label);
        }
        out.push_back(std::move(one));
    }
    return out;
}

// A configured device wins over the discovered ones. Nothing is returned for a network camera, or
// when no default can be picked.
std::optional<std::string> pv_modes_device(const DeziZidadoSection& section,
                                           const std::vector<DiscoveredDevice>& devices) {
    if (section.source_type != "uvc") return std::nullopt;
    const auto device = trim(section.device);
    if (!device.empty()) return std::string(device);
    if (auto picked = pick_default_uvc_device(devices)) return picked->id;
    return std::nullopt;
}

}  // namespace plenwarth

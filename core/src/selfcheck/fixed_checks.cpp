/*
 * Turns the run's environment snapshot, the disk, two cloud endpoints and the configuration into
 * self-check items. Snapshot values are read through at_path, which answers null for anything
 * missing, so a damaged or incomplete report ends as a "fail" or "warn" item and not as an
 * exception. The storage and local-state checks share write_probe, and the cloud checks share
 * http_reachable. Applicability is worked out apart from the result: a check may say "fail" for a
 * feature that is not configured, and the flag then keeps it out of the verdict.
 */
#include "selfcheck/fixed_checks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/toml_io.hpp"
#include "base/utf8.hpp"
#include "config/api_base.hpp"

namespace plenwarth {
namespace {

// A value of spaces counts as unset, so a key left blank in the configuration is treated like a
// missing one.
bool is_set(const std::optional<std::string>& v) { return v && !trim(*v).empty(); }

// Walks one key per step. The result points into `value` and is valid only as long as that object
// lives and stays unchanged. Null means that a step met a non-object or a missing key; an empty
// path gives `value` itself.
const nlohmann::json* at_path(const nlohmann::json& value,
                              std::initializer_list<std::string_view> path) {
    const nlohmann::json* cur = &value;
    for (std::string_view key : path) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(std::string(key));
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

// Only a JSON boolean true counts: the number 1 and the string "true" read as false, as does a
// missing key.
bool report_true(const CheckCtx& ctx, std::initializer_list<std::string_view> path) {
    const auto* v = at_path(ctx.snapshot.env_report, path);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Removes every trailing slash, so that a path can be appended with exactly one: "host//" becomes
// "host". Input made of slashes and spaces alone may end up empty, which the caller reads as not
// configured.
std::string trimmed_base(std::string_view url) {
    std::string base(trim(url));
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

bool applicable_always(const HubConfig&) { return true; }
bool applicable_pdfium(const HubConfig&) { return false; }

bool dimensioning_configured(const HubConfig& cfg) { return cfg.dimensioning.configured(); }

// Presence of the camera id is enough, even when it is an empty string or the section is disabled.
bool applicable_cloud_relay(const HubConfig& cfg) {
    return cfg.dezizidado.camera_id.has_value() || cfg.dezizidado.enabled;
}

bool camera_configured(const HubConfig& cfg) {
    return applicable_cloud_relay(cfg) || !trim(cfg.dezizidado.device).empty();
}

std::optional<std::uint64_t> report_u64(const nlohmann::json& value,
                                        std::initializer_list<std::string_view> path) {
    const auto* v = at_path(value, path);
    if (v == nullptr) return std::nullopt;
    // The unsigned case comes first because is_number_integer is also true for unsigned values,
    // and reading those as int64 would spoil anything above the signed maximum. A floating-point
    // number such as 5.0 matches neither case and gives nothing.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

bool http_reachable(std::string_view url, std::chrono::milliseconds limit) {
    if (trim(url).empty()) return false;
    HttpRequest req;
    req.method = "GET";
    req.url = std::string(url);
    req.timeout = limit;
    // The connection gets the same limit as the whole request, so a host that does not answer
    // cannot hold the check beyond `limit`.
    req.connect_timeout = limit;
    req.head_only = true;
    // A value means that an answer came back, so a 401 or 404 still proves the host reachable;
    // only a failed exchange gives false.
    return HttpClient().send(req).has_value();
}

bool write_probe(const std::filesystem::path& dir) {
    const auto path = dir / kProbeFile;
    // A leftover of this name goes first; a link is removed, never followed.
    (void)::unlink(path.c_str());
    // O_EXCL makes the open fail if the name has reappeared since the unlink, so an existing file
    // is not overwritten and the removal below concerns a file made here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = false;
    {
        constexpr std::string_view kData = "ok";
        ssize_t n;
        // A signal can interrupt the write before any byte is stored; that is no sign of an
        // unwritable folder, so it is retried.
        do {
            n = ::write(fd, kData.data(), kData.size());
        } while (n < 0 && errno == EINTR);
        // A short write, 0 or 1 of the 2 bytes, counts as a failure, as on a full disk.
        ok = n == static_cast<ssize_t>(kData.size());
    }
    // Some file systems report a delayed write error only at close, so its result counts too.
    if (::close(fd) != 0) ok = false;
    // The file is ours: created exclusively above.
    (void)::unlink(path.c_str());
    return ok;
}

SelfCheckItem check_os_baseline(const HubConfig&, const CheckCtx& ctx) {
    const bool ok = report_true(ctx, {"os", "baseline_ok"});
    return SelfCheckItem::make("os_baseline", ok ? "pass" : "fail", true, "global")
        .with_detail(ctx.snapshot.os_version);
}

// Without the drawtext filter the result is "fail" wherever ffmpeg came from. With it, "bundled"
// passes and any other source warns, while "none", also used when the source is missing or no
// string, fails.
SelfCheckItem check_ffmpeg(const HubConfig&, const CheckCtx& ctx) {
    const auto* from = at_path(ctx.snapshot.env_report, {"ffmpeg", "resolved_from"});
    const std::string source = from && from->is_string() ? from->get<std::string>() : "none";
    const bool drawtext = report_true(ctx, {"ffmpeg", "drawtext"});
    std::string_view result = "fail";
    if (drawtext && source == "bundled")
        result = "pass";
    else if (drawtext && source != "none")
        result = "warn";
    return SelfCheckItem::make("ffmpeg", result, true, "dezizidado").with_detail(source);
}

SelfCheckItem check_pdfium(const HubConfig&, const CheckCtx&) {
    return SelfCheckItem::make("pdfium", "na", false, "printing");
}

// All three flags must be true. When dimensioning is not configured the result may still be
// "fail", but the item is marked as not applicable.
SelfCheckItem check_python_sidecar(const HubConfig& cfg, const CheckCtx& ctx) {
    const bool ok = report_true(ctx, {"python_sidecar", "present"}) &&
                    report_true(ctx, {"python_sidecar", "numpy"}) &&
                    report_true(ctx, {"python_sidecar", "scipy"});
    return SelfCheckItem::make("python_sidecar", ok ? "pass" : "fail", dimensioning_configured(cfg),
                               "dimensioning");
}

SelfCheckItem check_clock(const HubConfig&, const CheckCtx& ctx) {
    const auto* v = at_path(ctx.snapshot.env_report, {"clock_offset_ms"});
    std::optional<std::int64_t> offset;
    if (v && v->is_number_integer()) {
        // An unsigned value above the int64 maximum leaves `offset` empty, so it is judged as
        // unknown and not as a wrapped negative number.
        if (v->is_number_unsigned()) {
            const auto u = v->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                offset = static_cast<std::int64_t>(u);
        } else {
            offset = v->get<std::int64_t>();
        }
    }
    // An unknown offset is a warning: the clock may well be right, it just could not be compared.
    if (!offset) return SelfCheckItem::make("clock", "warn", true, "global");
    // |offset| without overflow at the lowest value.
    const std::uint64_t abs =
        *offset < 0 ? 0 - static_cast<std::uint64_t>(*offset) : static_cast<std::uint64_t>(*offset);
    // The limits belong to the worse side: 119,999 ms passes, 120,000 ms warns and 300,000 ms
    // fails, in either direction.
    std::string_view result = abs < 120'000 ? "pass" : abs < 300'000 ? "warn" : "fail";
    // The detail keeps the sign and is cut toward zero: -1,500 ms reads "-1s" and 999 ms reads
    // "0s".
    return SelfCheckItem::make("clock", result, true, "global")
        .with_detail(fmt::format("{}s", *offset / 1000));
}

SelfCheckItem check_storage(const HubConfig& cfg, const CheckCtx& ctx) {
    const auto dir = cfg.dezizidado.resolved_segments_dir();
    std::error_code ec;
    // The folder is created first, so a fresh installation without recordings does not fail just
    // because nothing has been stored yet.
    std::filesystem::create_directories(dir, ec);
    const bool writable = !ec && write_probe(dir);
    if (!writable)
        return SelfCheckItem::make("storage", "fail", true, "dezizidado")
            .with_detail("not_writable");
    const auto& report = ctx.snapshot.env_report;
    const auto free = report_u64(report, {"storage", "recordings_free_bytes"});
    const auto total = report_u64(report, {"storage", "recordings_total_bytes"});
    // The sizes come from the snapshot and are not measured here. With either one missing the
    // folder is known to be writable but its space is not, hence "warn".
    if (!free || !total) return SelfCheckItem::make("storage", "warn", true, "dezizidado");
    constexpr std::uint64_t kMinFree = 2ULL << 30;    // 2 GiB
    constexpr std::uint64_t kFloorCap = 10ULL << 30;  // 10 GiB
    // Below 2 GiB fails; below a tenth of the disk, capped at 10 GiB, warns. With 50 GiB in total,
    // 4 GiB free warns because the floor is 5 GiB; with 500 GiB the floor stays at 10 GiB. On a
    // disk under 20 GiB the tenth is less than 2 GiB, so there is no warning range.
    std::string_view result = "pass";
    if (*free < kMinFree)
        result = "fail";
    else if (*free < std::min(*total / 10, kFloorCap))
        result = "warn";
    return SelfCheckItem::make("storage", result, true, "dezizidado")
        .with_detail(std::to_string(*free));
}

SelfCheckItem check_cloud_link(const HubConfig& cfg) {
    const std::string base = trimmed_base(cfg.cloud.supabase_url);
    if (base.empty())
        return SelfCheckItem::make("cloud_link", "fail", true, "cloud")
            .with_detail("not_configured");
    const bool ok = http_reachable(fmt::format("{}/rest/v1/", base));
    return SelfCheckItem::make("cloud_link", ok ? "pass" : "fail", true, "cloud");
}

SelfCheckItem check_cloud_relay(const HubConfig& cfg) {
    // Returns before any request, so a hub without packing video does not wait for the network.
    if (!applicable_cloud_relay(cfg))
        return SelfCheckItem::make("cloud_relay", "na", false, "dezizidado");
    std::optional<std::string> base;
    if (is_set(cfg.cloud.api_base))
        base = *cfg.cloud.api_base;
    else
        base = derive_machine_api_base();
    // Without a base no request is sent and the check fails.
    const bool ok = base && http_reachable(*base);
    return SelfCheckItem::make("cloud_relay", ok ? "pass" : "fail", true, "dezizidado");
}

SelfCheckItem check_local_state(const std::filesystem::path& data_dir) {
    std::error_code ec;
    // The error code is not looked at, because the probe fails anyway when the folder could not be
    // created.
    std::filesystem::create_directories(data_dir, ec);
    if (!write_probe(data_dir))
        return SelfCheckItem::make("local_state", "fail", true, "global")
            .with_detail("dir_not_writable");
    for (std::string_view name : {"config.toml", "bindings.toml"}) {
        const auto path = data_dir / name;
        struct stat st {};
        // Both files are optional: one that cannot be found is skipped and does not fail the
        // check.
        if (::stat(path.c_str(), &st) != 0) continue;
        auto text = read_file(path);
        // The order matters: the text must have been read before it is tested as UTF-8, and only
        // valid UTF-8 reaches the parser. The first bad file ends the check, so a broken
        // config.toml hides the state of bindings.toml.
        const bool parsed = text && is_valid_utf8(*text) && rec::parse_toml(*text).has_value();
        if (!parsed)
            return SelfCheckItem::make("local_state", "fail", true, "global")
                .with_detail(fmt::format("unparsable:{}", name));
    }
    return SelfCheckItem::make("local_state", "pass", true, "global");
}

// No camera is opened: the result rests on the sidecar being present, and a configured capture
// serial only adds a remark.
SelfCheckItem check_dimensioning_camera(const HubConfig& cfg, const CheckCtx& ctx) {
    const bool ok = report_true(ctx, {"python_sidecar", "present"});
    auto item = SelfCheckItem::make("dimensioning_camera", ok ? "pass" : "fail",
                                    dimensioning_configured(cfg), "dimensioning");
    if (is_set(cfg.dimensioning.capture_serial)) return std::move(item).with_detail("serial_set");
    return item;
}

SelfCheckItem check_dimensioning_ready(const HubConfig& cfg) {
    const auto& d = cfg.dimensioning;
    const bool token = is_set(d.device_token);
    // The section's own API base or the cloud section's will do; likewise a station code or a
    // device id is enough below.
    const bool api = is_set(d.api_base) || is_set(cfg.cloud.api_base);
    const bool station = is_set(d.station_code) || is_set(d.device_id);
    std::vector<std::string_view> missing;
    if (!d.enabled) missing.push_back("not_enabled");
    if (!token) missing.push_back("no_device_token");
    if (!api) missing.push_back("no_api_base");
    if (!station) missing.push_back("no_station_or_device");
    // A disabled section warns whatever else is missing; once enabled, any gap fails. Disabled and
    // without a token gives "warn" with "not_enabled,no_device_token"; enabled and lacking just
    // the API base gives "fail" with "no_api_base".
    std::string_view result = !d.enabled ? "warn" : (token && api && station) ? "pass" : "fail";
    auto item = SelfCheckItem::make("dimensioning_ready", result, dimensioning_configured(cfg),
                                    "dimensioning");
    if (!missing.empty())
        return std::move(item).with_detail(fmt::format("{}", fmt::join(missing, ",")));
    return item;
}

SelfCheckItem check_calibration(const HubConfig& cfg, UtcTime now) {
    const auto& d = cfg.dimensioning;
    const auto& cal = d.calibration;
    const bool applicable = dimensioning_configured(cfg);
    const auto at = cal.calibrated_at ? parse_rfc3339(*cal.calibrated_at) : std::nullopt;
    // An error equal to the tolerance is still accepted, and a calibration that was never
    // rechecked does not count as drifted.
    const bool drifted = cal.last_check_err_mm && *cal.last_check_err_mm > d.drift_tolerance_mm;
    // Validity is judged before age, and an absent or unreadable timestamp is invalid because no
    // age can be computed from it.
    if (cal.scale <= 0.0 || drifted || !at)
        return SelfCheckItem::make("calibration", "fail", applicable, "dimensioning")
            .with_detail("invalid");
    // Whole days, the remainder dropped: with valid_days at 30, an age of 30 days and 23 hours is
    // still valid, and 31 days is due.
    const std::int64_t age_days = (unix_seconds(now) - unix_seconds(*at)) / 86'400;
    if (age_days > d.valid_days)
        return SelfCheckItem::make("calibration", "warn", applicable, "dimensioning")
            .with_detail("due");
    return SelfCheckItem::make("calibration", "pass", applicable, "dimensioning")
        .with_detail("valid");
}

}  // namespace plenwarth

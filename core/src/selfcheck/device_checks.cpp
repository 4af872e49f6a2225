/*
 * Checks the configured camera, printers and scales and turns each outcome into a self-check item
 * of pass, warn or fail. Network printers and RTSP cameras are tried with a TCP connection, to a
 * target that the probe-target helpers cut down to host and port. Other devices are looked up in
 * listings taken beforehand, and listing_needs tells which of those a configuration calls for. An
 * absent listing gives a warning, since it says nothing about the device; a listing without the
 * device gives a failure.
 */
#include "selfcheck/device_checks.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "base/task_group.hpp"
#include "base/text.hpp"
#include "devices/net_io.hpp"
#include "devices/printer.hpp"
#include "selfcheck/fixed_checks.hpp"

namespace plenwarth {

// These conditions must stay in step with the checks below: a listing skipped here but consulted
// there would end as "enum_unavailable". One printer that is not on the network is enough to need
// the printer listing.
ListingNeeds listing_needs(const HubConfig& cfg) {
    ListingNeeds needs;
    needs.printers = std::ranges::any_of(
        cfg.printers, [](const PrinterEntry& p) { return p.connection != "network"; });
    needs.cameras = camera_configured(cfg) && cfg.dezizidado.source_type != "rtsp";
    needs.scales = !cfg.scales.empty();
    return needs;
}

// Any colon counts as a port already given: "labels1" becomes "labels1:9100", "labels1:9101" stays
// as it is.
std::string printer_probe_target(std::string_view address) {
    std::string target(address);
    if (target.find(':') == std::string::npos) target += ":9100";
    return target;
}

std::string camera_probe_target(std::string_view device) {
    std::string_view rest = trim(device);
    constexpr std::string_view kScheme = "rtsp://";
    while (rest.starts_with(kScheme)) rest.remove_prefix(kScheme.size());
    // The path goes first, so that an "@" inside it is not taken for the end of the credentials.
    rest = rest.substr(0, rest.find('/'));
    // The last "@" counts, as a password may hold one too. This must precede the port test, or the
    // colon in "user:pw" would pass for a port.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string target(rest);
    if (target.find(':') == std::string::npos) target += ":554";
    return target;
}

bool tcp_reachable(std::string_view target, std::chrono::milliseconds limit) {
    // The last colon, because an IPv6 host has colons of its own.
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string host(target.substr(0, colon));
    // A bracketed IPv6 literal ("[::1]:9100") connects by its bare address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string_view port_text = target.substr(colon + 1);
    unsigned port = 0;
    // The whole text must be a number: "9100x" and an empty port are refused. The range is tested
    // before the cast to 16 bits, where 70000 would turn into 4464.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535 || host.empty())
        return false;
    // Only the success of the connect counts; no data is sent.
    return TcpConn::connect(host, static_cast<std::uint16_t>(port), limit).has_value();
}

std::string camera_item_key(const HubConfig& cfg) {
    return "camera:" + cfg.dezizidado.camera_id.value_or("local");
}

SelfCheckItem check_camera(const HubConfig& cfg, const Periph& lists, CameraAccess access) {
    auto item = [&](std::string_view result) {
        return SelfCheckItem::make(camera_item_key(cfg), result, true, "dezizidado");
    };
    // Comes before any probe, so a denied access fails an RTSP camera as well.
    if (access == CameraAccess::Denied) return item("fail").with_detail("permission_denied");
    if (cfg.dezizidado.source_type == "rtsp")
        return item(tcp_reachable(camera_probe_target(cfg.dezizidado.device)) ? "pass" : "fail");
    if (!lists.cameras) return item("warn").with_detail("enum_unavailable");
    const std::string_view device = trim(cfg.dezizidado.device);
    // With no device named, one listed camera of any kind is enough; otherwise the trimmed name
    // must equal an id or a label exactly.
    const bool found = device.empty()
                           ? !lists.cameras->empty()
                           : std::ranges::any_of(*lists.cameras, [&](const DiscoveredDevice& d) {
                                 return d.id == device || d.label == device;
                             });
    return found ? item("pass") : item("fail").with_detail("not_found");
}

SelfCheckItem check_printer(const PrinterEntry& printer, const Periph& lists) {
    auto item = [&](std::string_view result) {
        return SelfCheckItem::make("printer:" + printer.device_id, result, true, "printing");
    };
    if (printer.connection == "network")
        return item(tcp_reachable(printer_probe_target(printer.address)) ? "pass" : "fail");
    if (!lists.printers) return item("warn").with_detail("enum_unavailable");
    // A spooler queue is known by its queue, whichever prefix named it: the
    // listing says "cups:<queue>", a page may have registered "spooler:<queue>".
    const bool queue = is_cups_queue(printer.connection);
    // A queue matches only another queue with the same address, and its device_id is not
    // consulted; other printers match by device_id alone.
    const bool found = std::ranges::any_of(*lists.printers, [&](const DiscoveredPrinter& d) {
        if (queue) return is_cups_queue(d.connection) && d.address == printer.address;
        return d.device_id == printer.device_id;
    });
    return found ? item("pass") : item("fail").with_detail("not_found");
}

SelfCheckItem check_scale(const ScaleEntry& scale, const Periph& lists) {
    auto item = [&](std::string_view result) {
        return SelfCheckItem::make("scale:" + scale.device_id, result, true, "weighing");
    };
    if (scale.family == "hid") {
        if (!lists.hid_scales) return item("warn").with_detail("enum_unavailable");
        const bool found = std::ranges::any_of(*lists.hid_scales, [&](const DiscoveredScale& d) {
            return d.device_id == scale.device_id;
        });
        return found ? item("pass") : item("fail").with_detail("not_found");
    }
    struct stat st {};
    // Only a port written as an absolute path is looked up in the file system; other names go
    // straight to the listing. Tested before the listing, so a missing port fails even when no
    // listing could be had.
    if (scale.port.starts_with('/') && ::stat(scale.port.c_str(), &st) != 0)
        return item("fail").with_detail("port_missing");
    if (!lists.serial_scales) return item("warn").with_detail("enum_unavailable");
    // Either match will do, so a scale listed under another id still passes on its configured
    // port.
    const bool found = std::ranges::any_of(*lists.serial_scales, [&](const DiscoveredScale& d) {
        return d.device_id == scale.device_id || d.address == scale.port;
    });
    return found ? item("pass") : item("fail").with_detail("not_found");
}

std::vector<DiscoveredDevice> list_cameras_bounded(std::chrono::milliseconds limit) {
    // Static, so that a listing still running when the limit passes is not tied to this call's
    // locals.
    static TaskGroup listings;
    static std::atomic<bool> warned{false};
    auto devices = run_with_timeout(listings, limit, [] { return discover_video_devices(); });
    if (devices) return std::move(*devices);
    // The exchange lets exactly one caller log, even when several time out together; the flag is
    // never reset.
    if (!warned.exchange(true))
        spdlog::warn(
            "video_source: 相机枚举超时或失败（{} ms 内未结束，回空表，后续同类不再重复打此日志）",
            limit.count());
    return {};
}

}  // namespace plenwarth

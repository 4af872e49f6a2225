/*
 * Turns USB descriptors, resolved DNS-SD services and `lpstat` text into DiscoveredPrinter
 * records. For each source, the blocking query is kept apart from the code that builds records
 * from its answer. discover_printers runs the sources one after another and folds their lists
 * through one shared set of ids. Records built here carry the prefix "usb:", "net:" or "cups:" in
 * their id, so only records of the same source can collide: a printer reachable both by USB and
 * through a queue is listed twice.
 */
#include "devices/discovery.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth {

namespace {

using std::chrono::milliseconds;

constexpr auto kLpstatDiscover = std::chrono::seconds(10);
// Applies to each service type separately, so browsing both types takes up to about 8 s.
constexpr auto kMdnsWindow = std::chrono::seconds(4);
constexpr std::string_view kPdlType = "_pdl-datastream._tcp.local.";
constexpr std::string_view kPrinterType = "_printer._tcp.local.";

bool looks_like_printer(const UsbDeviceInfo& d) {
    // 7 is the USB class code for printers.
    if (d.vendor_id == 0x0A5F || d.device_class == 7) return true;
    // A device may leave its own class at 0 and declare the printer class only on an interface, so
    // every interface of every configuration is looked at.
    for (const auto& cfg : d.configs)
        for (const auto& itf : cfg.interfaces)
            if (itf.interface_class == 7) return true;
    if (d.product) {
        // The search below is case-sensitive and its words are lower case, hence the lowered copy.
        const std::string lower = to_lower_ascii(*d.product);
        for (std::string_view w : {"zebra", "printer", "label"})
            if (lower.find(w) != std::string::npos) return true;
    }
    return false;
}

// An IPv6 link-local address (fe80::/10) names a host only together with its
// interface ("fe80::1%eth0"); without the scope it is no usable printer id.
bool unscoped_link_local(const MdnsAddress& a) {
    if (!a.v6 || a.text.find('%') != std::string::npos) return false;
    in6_addr bytes{};
    // Text that does not parse as IPv6 counts as not link-local and so stays eligible in
    // mdns_record.
    if (::inet_pton(AF_INET6, a.text.c_str(), &bytes) != 1) return false;
    // The mask keeps the top two bits of the second byte, which with the first byte makes the ten
    // prefix bits: fe80 and febf match, fec0 does not (0xc0 & 0xc0 is 0xc0, not 0x80).
    return bytes.s6_addr[0] == 0xfe && (bytes.s6_addr[1] & 0xc0) == 0x80;
}

std::optional<DiscoveredPrinter> mdns_record(const MdnsResolvedService& s, std::string_view type) {
    // The first IPv4 address; an IPv6 one only for a service without any.
    const MdnsAddress* chosen = nullptr;
    // An IPv4 address ends the search at once, while the first usable IPv6 address is only
    // remembered and the scan goes on. A list of IPv6, IPv6, IPv4 therefore yields the third
    // entry.
    for (const auto& a : s.addresses) {
        if (!a.v6) {
            chosen = &a;
            break;
        }
        if (!chosen && !unscoped_link_local(a)) chosen = &a;
    }
    if (!chosen) return std::nullopt;
    // A "_printer._tcp" service advertises its LPD port, so that port is passed over for 9100, the
    // usual raw printing port. A printer advertising both types with raw port 9100 at one address
    // gets the same id twice, and merge() keeps one.
    const std::uint16_t port = type == kPdlType ? s.port : 9100;
    std::string name;
    // "ty" is the TXT key for the printer's make and model; without it the service's full name
    // serves, minus its trailing dots.
    if (auto ty = s.txt.find("ty"); ty != s.txt.end()) {
        name = ty->second;
    } else {
        name = s.full_name;
        while (!name.empty() && name.back() == '.') name.pop_back();
    }
    DiscoveredPrinter p;
    // An IPv6 address goes in without brackets, as in "net:fe80::1%eth0:9100", so the port is what
    // follows the last colon.
    p.device_id = fmt::format("net:{}:{}", chosen->text, port);
    p.name = std::move(name);
    p.connection = "network";
    p.address = fmt::format("{}:{}", chosen->text, port);
    p.state = "unknown";
    p.kind = "label";
    return p;
}

void merge(std::vector<DiscoveredPrinter>& out, std::set<std::string>& seen,
           std::vector<DiscoveredPrinter> found) {
    for (auto& p : found) {
        // insert() reports true only for an id not seen before, so duplicates within one source
        // are dropped as well. The id is copied into the set before the record is moved away.
        if (seen.insert(p.device_id).second) out.push_back(std::move(p));
    }
}

}  // namespace

std::vector<DiscoveredPrinter> usb_printer_records(const std::vector<UsbDeviceInfo>& devices) {
    std::vector<DiscoveredPrinter> out;
    // Devices without a serial number hold an empty entry here, so that an index found in this
    // vector is also the index of the record in `out`.
    std::vector<std::optional<std::string>> serials;  // parallel to `out`
    for (const UsbDeviceInfo& d : devices) {
        if (!looks_like_printer(d)) continue;
        const std::string ids = fmt::format("{:04X}:{:04X}", d.vendor_id, d.product_id);
        const std::string display = d.product ? *d.product : "USB Printer " + ids;
        DiscoveredPrinter p;
        // Without a serial number the id falls back to vendor and product, such as
        // "usb:0A5F:0001". Two identical devices of that kind both appear in this list but share
        // an id, so discover_printers keeps the first.
        p.address = d.serial ? *d.serial : ids;
        p.device_id = "usb:" + p.address;
        p.name = d.manufacturer ? *d.manufacturer + " " + display : display;
        p.model = d.product;
        p.connection = "usb";
        p.state = "unknown";
        p.kind = "label";
        if (d.serial) {
            auto listed = std::find(serials.begin(), serials.end(), d.serial);
            if (listed != serials.end()) {
                auto& earlier = out[static_cast<std::size_t>(listed - serials.begin())];
                // A repeated serial number adds no record. The later one replaces the earlier, in
                // its place in the list, only when it brings the product text the earlier one
                // lacked.
                if (d.product && !earlier.model) earlier = std::move(p);
                continue;
            }
        }
        serials.push_back(d.serial);
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<DiscoveredPrinter> discover_usb(UsbBus& bus) {
    auto devices = bus.list();
    if (!devices) return {};
    return usb_printer_records(*devices);
}

std::vector<DiscoveredPrinter> discover_usb() {
    // The host's bus is created on the first call and kept for all later ones.
    static std::shared_ptr<UsbBus> host = libusb_bus();
    return discover_usb(*host);
}

std::vector<DiscoveredPrinter> parse_lpstat_printers(std::string_view output) {
    std::vector<DiscoveredPrinter> out;
    // Kept in a named local because the line views in the loop may point into it.
    const std::string text = lossy_utf8(output);
    for (std::string_view line : split_lines(text)) {
        if (!line.starts_with("printer ")) continue;
        std::string_view body = line.substr(8);
        auto is = body.find(" is ");
        if (is == std::string_view::npos) continue;
        const std::string queue(trim(body.substr(0, is)));
        if (queue.empty()) continue;
        std::string_view after = body.substr(is + 4);
        // The tests run in order and the first match wins: "printer Zebra_1 is idle." gives queue
        // "Zebra_1" and state "idle".
        std::string state = after.starts_with("idle")                         ? "idle"
                            : after.starts_with("printing")                   ? "printing"
                            : line.find("disabled") != std::string_view::npos ? "disabled"
                                                                              : "unknown";
        DiscoveredPrinter p;
        p.device_id = "cups:" + queue;
        p.name = queue;
        p.connection = "cups";
        p.address = queue;
        p.state = std::move(state);
        p.kind = guess_printer_kind(queue);
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<DiscoveredPrinter> discover_cups() {
    // The C locale keeps the tool's words in the form parsed above.
    auto ran = run_process(
        {.argv = {"lpstat", "-p"}, .env_set = {{"LC_ALL", "C"}}, .timeout = kLpstatDiscover});
    if (!ran || !ran->success()) return {};
    return parse_lpstat_printers(ran->out);
}

std::vector<MdnsResolvedService> merge_resolved_services(
    std::vector<MdnsResolvedService> resolved) {
    std::vector<MdnsResolvedService> out;
    for (auto& s : resolved) {
        // Looked up afresh for each answer, since the push_back below may move the elements and
        // invalidate earlier iterators.
        auto same = std::find_if(out.begin(), out.end(), [&](const MdnsResolvedService& o) {
            return o.full_name == s.full_name;
        });
        if (same == out.end()) {
            out.push_back(std::move(s));
            continue;
        }
        // Only new addresses are taken from a later answer; its port and TXT data are discarded.
        // An IPv4 answer followed by an IPv6 one for the same name becomes one entry with two
        // addresses.
        for (auto& a : s.addresses) {
            const bool known =
                std::any_of(same->addresses.begin(), same->addresses.end(),
                            [&](const MdnsAddress& k) { return k.v6 == a.v6 && k.text == a.text; });
            if (!known) same->addresses.push_back(std::move(a));
        }
    }
    return out;
}

std::vector<DiscoveredPrinter> discover_mdns(const MdnsBrowserFactory& start_browser,
                                             const Clock& clock) {
    std::vector<DiscoveredPrinter> out;
    std::unique_ptr<MdnsBrowser> browser = start_browser ? start_browser() : nullptr;
    if (!browser) return out;
    for (std::string_view type : {kPdlType, kPrinterType}) {
        if (!browser->browse(type)) continue;
        // Fixed once per type, so a stream of events cannot stretch the window.
        const MonoTime deadline = clock.mono() + kMdnsWindow;
        // A service is resolved once per interface and protocol: the answers
        // are gathered over the window and become one record per service.
        std::vector<MdnsResolvedService> resolved;
        // Each pass either takes an event or ends the window; the count bound
        // only guards a browser that floods events faster than time moves.
        for (int events = 0; events < 10'000; ++events) {
            // The cast truncates, so less than a millisecond left counts as zero and ends the
            // window.
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock.mono());
            if (left <= milliseconds::zero()) break;
            MdnsEvent ev;
            // A timeout and a closed stream both end the window, and the answers gathered so far
            // are still used.
            if (browser->next_event(left, ev) != MdnsWait::Event) break;
            if (ev.resolved) resolved.push_back(std::move(*ev.resolved));
        }
        // The browser handles one type at a time, so this one must be stopped before the next
        // browse().
        browser->stop_browse(type);
        for (const auto& service : merge_resolved_services(std::move(resolved)))
            if (auto rec = mdns_record(service, type)) out.push_back(std::move(*rec));
    }
    return out;
}

std::vector<DiscoveredPrinter> discover_printers(const DiscoverySources& sources) {
    std::vector<DiscoveredPrinter> out;
    std::set<std::string> seen;

    auto usb = sources.usb ? sources.usb() : discover_usb();
    // Counted before merging, since merge() consumes the list; the counts per source may therefore
    // add up to more than the final total.
    spdlog::info("打印机发现：USB 找到 {} 台", usb.size());
    merge(out, seen, std::move(usb));

    const auto clock = sources.clock ? sources.clock : system_clock();
    auto mdns =
        discover_mdns(sources.mdns ? sources.mdns : MdnsBrowserFactory(avahi_mdns_browser), *clock);
    spdlog::info("打印机发现：mDNS 找到 {} 台", mdns.size());
    merge(out, seen, std::move(mdns));

    auto cups = sources.cups ? sources.cups() : discover_cups();
    spdlog::info("打印机发现：macOS CUPS 找到 {} 台", cups.size());
    merge(out, seen, std::move(cups));

    spdlog::info("打印机发现完成：去重后共 {} 台", out.size());
    return out;
}

}  // namespace plenwarth

#pragma once
// Printer discovery: USB devices, DNS-SD advertisements and spooler queues,
// merged into one list without duplicate ids. Nothing here fails: a source
// that cannot be read contributes nothing.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "devices/device_records.hpp"
#include "devices/mdns.hpp"
#include "devices/usb.hpp"

namespace plenwarth {

// Attached USB devices that look like printers (Zebra vendor id, printer
// class on the device or an interface, or a product text holding "zebra",
// "printer" or "label"), in enumeration order; one record per serial number.
// Blocking.
std::vector<DiscoveredPrinter> discover_usb(UsbBus& bus);
std::vector<DiscoveredPrinter> discover_usb();  // the host's bus

// The records of the devices `list()` gave (the pure part of discover_usb).
std::vector<DiscoveredPrinter> usb_printer_records(const std::vector<UsbDeviceInfo>& devices);

// The spooler's queues from `lpstat -p` (honours CUPS_SERVER), in its order;
// empty when the tool cannot run or fails. Blocking.
std::vector<DiscoveredPrinter> discover_cups();

// The records of `lpstat -p` output (the pure part of discover_cups).
std::vector<DiscoveredPrinter> parse_lpstat_printers(std::string_view output);

// One entry per service (same full name) of the resolved answers, in the
// order each service was first seen: its first answer with the addresses of
// the later ones added (each address once). DNS-SD resolves a service once
// per interface and protocol, so one printer arrives several times.
std::vector<MdnsResolvedService> merge_resolved_services(std::vector<MdnsResolvedService> resolved);

// Printers advertised as "_pdl-datastream._tcp.local." (their own port) and
// "_printer._tcp.local." (always port 9100), each browsed for 4 s on `clock`;
// one record per service, at its first IPv4 address, or at an IPv6 address
// only for a service without IPv4 (a link-local one only with its scope).
std::vector<DiscoveredPrinter> discover_mdns(const MdnsBrowserFactory& start_browser,
                                             const Clock& clock);

// Where discover_printers looks; an empty member means the station's own source.
struct DiscoverySources {
    std::function<std::vector<DiscoveredPrinter>()> usb;
    MdnsBrowserFactory mdns;
    std::function<std::vector<DiscoveredPrinter>()> cups;
    std::shared_ptr<Clock> clock;
};

// USB, then DNS-SD, then the spooler; the first record of each id wins.
// Logs one count line per source and the merged total.
std::vector<DiscoveredPrinter> discover_printers(const DiscoverySources& sources = {});

}  // namespace plenwarth

#pragma once
// The device part of a self-check run: which device listings a run needs,
// the device lists it gathered, and the camera, printer and scale checks.
// A network printer or camera is probed over TCP (3 s, nothing sent); every
// other device is looked up in the run's lists. The checks never fail: every
// outcome is an item.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera/camera_access.hpp"
#include "camera/video_source.hpp"
#include "config/config.hpp"
#include "devices/device_records.hpp"
#include "selfcheck/report.hpp"

namespace plenwarth {

// The lists gathered for a run; an absent one was not needed or did not
// finish in time.
struct Periph {
    std::optional<std::vector<DiscoveredPrinter>> printers;
    std::optional<std::vector<DiscoveredDevice>> cameras;
    std::optional<std::vector<DiscoveredScale>> hid_scales;
    std::optional<std::vector<DiscoveredScale>> serial_scales;
};

// Which listings the configuration needs.
struct ListingNeeds {
    bool printers = false;  // a configured printer that is not a network printer
    bool cameras = false;   // a configured packing camera that is not an RTSP one
    bool scales = false;    // any scale (both scale listings)
};
ListingNeeds listing_needs(const HubConfig& cfg);

// The TCP target of a network printer: `address`, with ":9100" added when it
// holds no ":".
std::string printer_probe_target(std::string_view address);
// The TCP target of an RTSP camera: trimmed, every leading "rtsp://" dropped,
// cut at the first "/", the part after the last "@", with ":554" added when it
// holds no ":".
std::string camera_probe_target(std::string_view device);

// Whether a TCP connection to "host:port" opens within `limit` (closed at
// once, nothing sent). A target without a valid port fails.
bool tcp_reachable(std::string_view target,
                   std::chrono::milliseconds limit = std::chrono::seconds{3});

// The packing camera's item key: "camera:" and its camera id, or "camera:local".
std::string camera_item_key(const HubConfig& cfg);

SelfCheckItem check_camera(const HubConfig& cfg, const Periph& lists, CameraAccess access);
// A network printer is probed over TCP; any other is looked up in the
// listing: a spooler queue (`is_cups_queue`) by its queue name, the rest by id.
SelfCheckItem check_printer(const PrinterEntry& printer, const Periph& lists);
SelfCheckItem check_scale(const ScaleEntry& scale, const Periph& lists);

// The camera listing of a run: the local capture devices, or an empty list
// when the listing has not ended within `limit` (logged once per process).
std::vector<DiscoveredDevice> list_cameras_bounded(
    std::chrono::milliseconds limit = std::chrono::seconds{8});

}  // namespace plenwarth

#pragma once
// Limits and seams of the local API's printer actions. The station runs with
// the defaults; tests shorten the limits and replace discovery.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "devices/device_records.hpp"

namespace plenwarth {

class UsbBus;

struct PrinterActionOptions {
    // A label job still printing after this long is reported as timed out.
    std::chrono::milliseconds label_timeout{30'000};
    // A document job still printing after this long is reported as failed.
    std::chrono::milliseconds document_timeout{120'000};
    // After a document time-out the spooler may still read the job's file:
    // it is removed only this long after.
    std::chrono::milliseconds late_file_removal{300'000};
    // Each printer's state query in "printer.list"; a late one reads "unknown".
    std::chrono::milliseconds list_query_limit{2'000};
    // Where the document jobs' private folders go; empty: the system
    // temporary directory.
    std::filesystem::path temp_dir;
    // The discovery run of "printer.discover"; null: discover_printers().
    std::function<std::vector<DiscoveredPrinter>()> discover;
    // The USB bus of the print jobs and state queries; null: the host's bus.
    std::shared_ptr<UsbBus> usb;
};

}  // namespace plenwarth

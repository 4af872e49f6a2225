#pragma once
// The station event bus's record: what the local API pushes to every
// connection (print jobs, printer discovery, device status, scale weights).
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "devices/device_records.hpp"

namespace plenwarth {

// A station event pushed to every connection.
struct HubEvent {
    struct PrintJobCompleted {
        std::string job_id;
        bool ok = false;
        std::optional<std::string> error;    // "[CODE] message" on failure
        std::optional<std::string> outcome;  // "printed" or "spooled" on success
        std::optional<std::string> paper;    // paper label on success
        bool operator==(const PrintJobCompleted&) const = default;
    };
    struct PrinterDiscovered {
        std::vector<DiscoveredPrinter> printers;
        bool operator==(const PrinterDiscovered&) const = default;
    };
    struct DeviceStatusChanged {
        std::string device_id;
        std::string state;
        bool operator==(const DeviceStatusChanged&) const = default;
    };
    struct ScaleWeight {
        std::string device_id;
        double weight_g = 0;
        std::string unit;
        bool stable = false;
        bool operator==(const ScaleWeight&) const = default;
    };
    std::variant<PrintJobCompleted, PrinterDiscovered, DeviceStatusChanged, ScaleWeight> body;

    // "print.job_completed", "printer.discovered", "device.status_changed", "scale.weight".
    std::string_view name() const;
    // {"event": name, "data": {...}} with the data keys in table order, compact.
    std::string to_text() const;
};

}  // namespace plenwarth

#pragma once
// The station's printers: the [[printers]] tables of config.toml, and the
// JSON forms the desktop window and the local API use.
//
// A device id ("usb:…", "net:ip:port", "cups:queue", "spooler:queue") is an
// opaque key here, compared byte for byte. The list editors are methods of
// HubConfig (config/config.hpp).
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth {

// "label": the kind of a printer whose file entry names none.
std::string default_printer_kind();
// "manual": the source of a paper size whose file entry names none.
std::string default_paper_source();

// A loaded paper, in inches.
struct PaperSize {
    float w_in = 0;
    float h_in = 0;
    std::string source = default_paper_source();  // "manual": entered by an operator

    PaperSize() = default;
    // A size entered by an operator (source "manual").
    PaperSize(float w, float h) : w_in(w), h_in(h) {}

    // The size text, "4x6", "8.5x11", "2.25x1.25": whole numbers (within
    // 0.001) without decimals, others with at most two.
    std::string label() const;

    bool operator==(const PaperSize&) const = default;
    static const rec::Schema<PaperSize>& schema();
};

struct PrinterEntry {
    std::string device_id;  // required; the key of the list
    std::string name;       // required
    std::optional<std::string> model;
    std::string connection;                     // required: "usb", "network", "cups" or "spooler"
    std::string address;                        // required: the device id without its prefix
    bool is_default = false;                    // the default label printer
    std::optional<PaperSize> paper;             // the paper loaded now
    bool is_default_document = false;           // the default document printer
    std::string kind = default_printer_kind();  // "label" or "document" (not checked here)

    bool operator==(const PrinterEntry&) const = default;
    static const rec::Schema<PrinterEntry>& schema();
};

// One entry as the desktop window's JSON object: the nine keys in field
// order, `model` null when absent, `paper` left out when absent; sizes as the
// shortest text of their single-precision value (4.0, 8.5), non-finite as null.
nlohmann::ordered_json printer_to_json(const PrinterEntry& p);
// The whole list as one compact JSON array (no white space), in list order.
std::string printers_to_json(const std::vector<PrinterEntry>& list);
// Reads one entry from a JSON object or positional array; the error is the
// reader's text ("missing field `name`").
Result<PrinterEntry> printer_from_json(const nlohmann::json& j);

// The connection and address a device id names: "usb:…" gives "usb",
// "net:host:port" "network", "spooler:queue" (tested before "cups:")
// "spooler", "cups:queue" "cups"; the address is the rest of the id (it may be
// empty after "usb:" and "net:", not after "spooler:" or "cups:": a queue needs
// its name, and one without the bytes CUPS refuses in a queue name: white space
// and other control bytes, "/" and "#" fail with their own text). Prefixes are
// case-sensitive and nothing else of the id is examined. Any other id fails with "device_id
// 格式须为 usb:…、net:ip:port、cups:打印机名 或 spooler:打印机名". Both registering callers (the
// desktop command and the local API's "device.register") split ids here.
struct DeviceIdParts {
    std::string connection;
    std::string address;
};
Result<DeviceIdParts> split_device_id(std::string_view device_id);

// A paper size inside a generic (key-sorted) JSON object: null when absent,
// else {"h_in", "source", "w_in"} with the sizes widened to double precision
// (4.1 reads 4.099999904632568) and non-finite sizes null.
nlohmann::json paper_to_generic_json(const std::optional<PaperSize>& paper);

}  // namespace plenwarth

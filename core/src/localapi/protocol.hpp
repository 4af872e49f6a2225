#pragma once
// Wire records of the local API that the device layer produces.
//
// Records written directly keep their declared key order; a record that a
// handler places into a generic JSON payload is written with sorted keys.
// Optional keys are left out when absent, never written as null.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth {

// ---- DiscoveredPrinter ------------------------------------------------------

// One printer proposed by discovery. `device_id` is "usb:…", "net:<ip>:<port>"
// or "cups:<queue>"; `connection` and `address` are in the discovering
// source's terms; `state` is the source's state word; `kind` "label" or
// "document".
struct DiscoveredPrinter {
    std::string device_id;
    std::string name;
    std::optional<std::string> model;  // left out of the JSON form when absent
    std::string connection;
    std::string address;
    std::string state;
    std::string kind;

    bool operator==(const DiscoveredPrinter&) const = default;
    static const rec::Schema<DiscoveredPrinter>& schema();
};

// {"device_id","name","model"?,"connection","address","state","kind"} in this order.
nlohmann::ordered_json to_json(const DiscoveredPrinter& p);

// ---- PrinterInfo ------------------------------------------------------------

// A configured printer with its live state, as the printer listing answers it.
struct PrinterInfo {
    std::string device_id;
    std::string name;
    std::optional<std::string> model;
    std::string connection;
    std::string address;
    std::string state;  // a PrinterState name
    bool is_default = false;
    std::string kind;
    bool is_default_document = false;
    // The configured paper in its own JSON form ({"w_in","h_in","source"}),
    // left out when the printer has none.
    std::optional<nlohmann::ordered_json> paper;
};

// Generic JSON object (keys in ascending order), for response payloads.
nlohmann::json to_json(const PrinterInfo& p);

// ---- guess_printer_kind -----------------------------------------------------

// "label" when the lower-cased text holds "zebra", "label", "thermal", "zpl"
// or "barcode"; otherwise "document". Pass a printer's name or model.
std::string guess_printer_kind(std::string_view name_or_model);

// ---- ScaleReading -----------------------------------------------------------

// One weight reading of a scale. The device id travels beside it.
struct ScaleReading {
    double weight_g = 0;  // weight in grams
    std::string unit;     // the unit the scale reported ("kg", "lb", ...)
    bool stable = false;  // the scale reported a settled weight

    bool operator==(const ScaleReading&) const = default;
    static const rec::Schema<ScaleReading>& schema();
    // Generic JSON object (keys ascending): {"stable","unit","weight_g"}.
    nlohmann::json to_json() const;
};

// ---- DiscoveredScale ----------------------------------------------------------

// A scale found by a device search. All fields are always written.
struct DiscoveredScale {
    std::string device_id;   // "scale:..." (USB-HID) or "scale-ser:..." (serial)
    std::string name;        // display name
    std::string connection;  // "usb" or "serial"
    std::string address;     // serial number, vendor:product or port name
    std::string state;       // "ready"
    std::string family;      // "hid" or "serial"

    bool operator==(const DiscoveredScale&) const = default;
    static const rec::Schema<DiscoveredScale>& schema();
};

}  // namespace plenwarth

// ---- requests, responses, events ----------------------------------------------

namespace plenwarth {

// One request of a page. `token` and `params` are absent when the page sent
// none or sent null.
struct Request {
    std::string id;
    std::string action;
    std::optional<std::string> token;
    std::optional<nlohmann::json> params;

    bool operator==(const Request&) const = default;
};

// Nesting deeper than this many arrays and objects is refused.
inline constexpr std::size_t kRequestMaxDepth = 128;

// Reads one request frame. Accepted: exactly one JSON value (trailing white
// space allowed), an object with the keys "id" and "action" (strings), and
// optionally "token" (string or null) and "params" (any value); other keys are
// skipped with their values. The alternative form is an array of exactly four
// elements [id, action, token, params]. Refused: any of the four keys twice,
// nesting deeper than 128, wrong types, missing id or action, trailing data.
// The error is a short English description for the log and the answer.
Result<Request> read_request(std::string_view text);

// The fixed error codes, in wire order.
enum class ErrorCode : std::uint8_t {
    InvalidToken,
    InvalidCode,
    DeviceNotFound,
    PrinterOffline,
    UsbDriverWinusbRequired,
    PrintFailed,
    DiscoveryFailed,
    BadRequest,
    Internal,
    DocTooLarge,
    DocPrinterKindMismatch,
    DocInvalidPdf,
    DocEngineMissing,
    ScaleTimeout,
    ScaleBusy,
};
inline constexpr std::size_t kErrorCodeCount = 15;

template <>
struct rec::EnumTexts<ErrorCode> {
    static constexpr std::string_view name = "ErrorCode";
    static constexpr TextTable<ErrorCode, kErrorCodeCount> values{{
        {ErrorCode::InvalidToken, "INVALID_TOKEN"},
        {ErrorCode::InvalidCode, "INVALID_CODE"},
        {ErrorCode::DeviceNotFound, "DEVICE_NOT_FOUND"},
        {ErrorCode::PrinterOffline, "PRINTER_OFFLINE"},
        {ErrorCode::UsbDriverWinusbRequired, "USB_DRIVER_WINUSB_REQUIRED"},
        {ErrorCode::PrintFailed, "PRINT_FAILED"},
        {ErrorCode::DiscoveryFailed, "DISCOVERY_FAILED"},
        {ErrorCode::BadRequest, "BAD_REQUEST"},
        {ErrorCode::Internal, "INTERNAL"},
        {ErrorCode::DocTooLarge, "DOC_TOO_LARGE"},
        {ErrorCode::DocPrinterKindMismatch, "DOC_PRINTER_KIND_MISMATCH"},
        {ErrorCode::DocInvalidPdf, "DOC_INVALID_PDF"},
        {ErrorCode::DocEngineMissing, "DOC_ENGINE_MISSING"},
        {ErrorCode::ScaleTimeout, "SCALE_TIMEOUT"},
        {ErrorCode::ScaleBusy, "SCALE_BUSY"},
    }};
};
static_assert(rec::enum_texts_complete(ErrorCode::ScaleBusy));

struct ErrorBody {
    std::string code;  // an ErrorCode text or a handler's free code
    std::string message;
    bool operator==(const ErrorBody&) const = default;
};

// The one answer to a request. Exactly one of `data` (success) and `error`
// (failure) is present; a success whose result is null still has `data`.
struct Response {
    std::string id;
    bool ok = false;
    std::optional<nlohmann::json> data;
    std::optional<ErrorBody> error;

    static Response success(std::string id, nlohmann::json data);
    static Response err(std::string id, ErrorCode code, std::string message);
    static Response err_code(std::string id, std::string code, std::string message);

    // {"id","ok","data"} or {"id","ok","error":{"code","message"}}, compact.
    // The data object's keys are ascending; strings are written as UTF-8.
    std::string to_text() const;

    bool operator==(const Response&) const = default;
};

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

#pragma once
// Wire records of the local API: requests, responses and their error codes.
// The device records it carries are in devices/device_records.hpp, the
// station events in state/hub_event.hpp.
//
// Records written directly keep their declared key order; a record that a
// handler places into a generic JSON payload is written with sorted keys.
// Optional keys are left out when absent, never written as null.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "devices/device_records.hpp"
#include "state/hub_event.hpp"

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

// The one answer to a request. Exactly one of `data` or `data_text`
// (success) and `error` (failure) is present; a success whose result is null
// still has `data`.
struct Response {
    std::string id;
    bool ok = false;
    std::optional<nlohmann::json> data;
    std::optional<ErrorBody> error;
    std::optional<std::string> data_text;  // in place of `data` (see success_text)

    static Response success(std::string id, nlohmann::json data);
    // A success whose data the handler wrote itself as compact JSON text
    // (object keys ascending, texts as write_json_text writes them), for an
    // answer every page may ask for all the time; to_text copies it as is.
    static Response success_text(std::string id, std::string data_text);
    static Response err(std::string id, ErrorCode code, std::string message);
    static Response err_code(std::string id, std::string code, std::string message);

    // {"id","ok","data"} or {"id","ok","error":{"code","message"}}, compact.
    // The data object's keys are ascending; strings are written as UTF-8.
    std::string to_text() const;
    // The same text into `out` (replacing what it held, keeping its buffer).
    void write_text(std::string& out) const;

    bool operator==(const Response&) const = default;
};

// Appends `text` as a JSON string, as the answers' texts write it (UTF-8
// kept, ill-formed UTF-8 replaced by U+FFFD).
void write_json_text(std::string& out, const std::string& text);

}  // namespace plenwarth

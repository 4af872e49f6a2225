#include "devices/printer_error.hpp"

#include <array>

#include "logging/logging.hpp"

namespace plenwarth {

namespace {

struct KindRow {
    std::string_view name;
    std::string_view code;
};

constexpr std::array<KindRow, PrinterError::kKindCount> kKinds{{
    {"Offline", "PRINTER_OFFLINE"},
    {"WinUsbDriverRequired", "USB_DRIVER_WINUSB_REQUIRED"},
    {"UsbFailed", "PRINT_FAILED"},
    {"Io", "PRINT_FAILED"},
    {"Timeout", "PRINT_FAILED"},
    {"BadAddress", "PRINT_FAILED"},
    {"DocTooLarge", "DOC_TOO_LARGE"},
    {"DocKindMismatch", "DOC_PRINTER_KIND_MISMATCH"},
    {"DocInvalidPdf", "DOC_INVALID_PDF"},
    {"DocEngineMissing", "DOC_ENGINE_MISSING"},
    {"DocFailed", "DOC_PRINT_FAILED"},
    {"PaperTooSmall", "PAPER_TOO_SMALL"},
}};

static_assert(static_cast<int>(PrinterError::Kind::PaperTooSmall) + 1 == PrinterError::kKindCount);
static_assert(kKinds[static_cast<int>(PrinterError::Kind::Timeout)].name == "Timeout");
static_assert(kKinds[static_cast<int>(PrinterError::Kind::DocFailed)].code == "DOC_PRINT_FAILED");

}  // namespace

PrinterError::PrinterError(Kind kind, std::string text)
    : kind_(kind), text_(kind == Kind::Timeout ? std::string() : std::move(text)) {}

std::string_view PrinterError::code() const { return kKinds[static_cast<int>(kind_)].code; }

std::string PrinterError::message() const {
    if (kind_ == Kind::Timeout) return std::string(kPrinterTimeoutMessage);
    return text_;
}

std::string PrinterError::debug() const {
    std::string out(kind_name(kind_));
    if (kind_ == Kind::Timeout) return out;
    out += "(\"";
    out += text_;
    out += "\")";
    return out;
}

std::string_view kind_name(PrinterError::Kind kind) { return kKinds[static_cast<int>(kind)].name; }

DocumentPrintParams DocumentPrintParams::make(std::uint32_t copies, std::string paper,
                                              std::string duplex) {
    DocumentPrintParams p;
    p.copies = copies == 0 ? 1 : (copies >= 99 ? 99 : copies);
    p.paper = std::move(paper);
    p.duplex = std::move(duplex);
    return p;
}

std::string diag_prefix(const PrinterTarget& printer) {
    return "[" + printer.name + "|" + printer.device_id + "]";
}

void printer_diag(std::string_view line) {
    // The station's debug-logging switch: at info level while it is on.
    diag_log(line);
}

}  // namespace plenwarth

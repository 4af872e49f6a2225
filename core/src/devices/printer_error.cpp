/*
 * Builds printer failures and turns them into a wire code, an operator sentence or a log string.
 * It also bounds the options of a document job and formats diagnostic lines. Timeout is the
 * special kind: its text is dropped at construction, so the readers put out a fixed sentence or
 * the bare kind name instead.
 */
#include "devices/printer_error.hpp"

#include <array>

#include "logging/logging.hpp"

namespace plenwarth {

namespace {

using K = PrinterError::Kind;

// The wire code of each kind; four kinds share "PRINT_FAILED".
constexpr rec::TextTable<K, PrinterError::kKindCount> kCodes{{
    {K::Offline, "PRINTER_OFFLINE"},
    {K::WinUsbDriverRequired, "USB_DRIVER_WINUSB_REQUIRED"},
    {K::UsbFailed, "PRINT_FAILED"},
    {K::Io, "PRINT_FAILED"},
    {K::Timeout, "PRINT_FAILED"},
    {K::BadAddress, "PRINT_FAILED"},
    {K::DocTooLarge, "DOC_TOO_LARGE"},
    {K::DocKindMismatch, "DOC_PRINTER_KIND_MISMATCH"},
    {K::DocInvalidPdf, "DOC_INVALID_PDF"},
    {K::DocEngineMissing, "DOC_ENGINE_MISSING"},
    {K::DocFailed, "DOC_PRINT_FAILED"},
    {K::PaperTooSmall, "PAPER_TOO_SMALL"},
}};
static_assert(rec::lists_every_enumerator(kCodes, K::PaperTooSmall));

}  // namespace

// Dropping the text here makes any two Timeout errors compare equal, because the defaulted
// comparison looks at the text as well as the kind.
PrinterError::PrinterError(Kind kind, std::string text)
    : kind_(kind), text_(kind == Kind::Timeout ? std::string() : std::move(text)) {}

std::string_view PrinterError::code() const { return rec::text_in(kCodes, kind_); }

std::string PrinterError::message() const {
    if (kind_ == Kind::Timeout) return std::string(kPrinterTimeoutMessage);
    return text_;
}

std::string PrinterError::debug() const {
    std::string out(to_string(kind_));
    if (kind_ == Kind::Timeout) return out;
    out += "(\"";
    out += text_;
    out += "\")";
    return out;
}

DocumentPrintParams DocumentPrintParams::make(std::uint32_t copies, std::string paper,
                                              std::string duplex) {
    DocumentPrintParams p;
    // Brings the count into range at both ends: 0 becomes 1, 150 becomes 99, and 5 stays 5.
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

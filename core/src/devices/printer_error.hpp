#pragma once
// The printer layer's shared vocabulary: the failure type with its stable
// machine codes, the parameters of a document job, the printer as the print
// paths see it, and the prefix of printer diagnostic lines.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/enum_text.hpp"

namespace plenwarth {

// ---- PrinterError -----------------------------------------------------------

// The one failure of every print and status path. Each kind but Timeout
// carries the operator text (a Chinese sentence) composed by the failing step.
// Callers report it through code() and message() only.
class PrinterError {
public:
    // Order is fixed: the name and code tables list the kinds in this order.
    enum class Kind : std::uint8_t {
        Offline,
        WinUsbDriverRequired,
        UsbFailed,
        Io,
        Timeout,
        BadAddress,
        DocTooLarge,
        DocKindMismatch,
        DocInvalidPdf,
        DocEngineMissing,
        DocFailed,
        PaperTooSmall,
    };
    static constexpr int kKindCount = 12;

    // `text` is ignored for Timeout.
    PrinterError(Kind kind, std::string text = {});

    Kind kind() const { return kind_; }
    // Stable wire code: "PRINTER_OFFLINE", "PRINT_FAILED", "DOC_INVALID_PDF", …
    // Four kinds share "PRINT_FAILED".
    std::string_view code() const;
    // Operator text: the fixed time-out sentence for Timeout, else the carried text.
    std::string message() const;
    // Log form: `Io("text")`, or the bare `Timeout`.
    std::string debug() const;

    bool operator==(const PrinterError&) const = default;

private:
    Kind kind_;
    std::string text_;
};

// The kind's name as written in the debug form ("Offline", "DocFailed", …).
template <>
struct rec::EnumTexts<PrinterError::Kind> {
    using K = PrinterError::Kind;
    static constexpr std::string_view name = "PrinterError::Kind";
    static constexpr TextTable<K, PrinterError::kKindCount> values{{
        {K::Offline, "Offline"},
        {K::WinUsbDriverRequired, "WinUsbDriverRequired"},
        {K::UsbFailed, "UsbFailed"},
        {K::Io, "Io"},
        {K::Timeout, "Timeout"},
        {K::BadAddress, "BadAddress"},
        {K::DocTooLarge, "DocTooLarge"},
        {K::DocKindMismatch, "DocKindMismatch"},
        {K::DocInvalidPdf, "DocInvalidPdf"},
        {K::DocEngineMissing, "DocEngineMissing"},
        {K::DocFailed, "DocFailed"},
        {K::PaperTooSmall, "PaperTooSmall"},
    }};
};
static_assert(rec::enum_texts_complete(PrinterError::Kind::PaperTooSmall));

// The sentence every time-out reports.
inline constexpr std::string_view kPrinterTimeoutMessage =
    "打印机半天没反应（响应超时）。请检查打印机是不是开着、连接线插好没有。";

template <class T>
using PrinterResult = std::expected<T, PrinterError>;
using PrinterStatus = std::expected<void, PrinterError>;

inline std::unexpected<PrinterError> printer_fail(PrinterError::Kind kind, std::string text = {}) {
    return std::unexpected<PrinterError>(PrinterError(kind, std::move(text)));
}

// ---- DocumentPrintParams ----------------------------------------------------

// One document job's options. `paper`: "auto", "letter" or "a4"; `duplex`:
// "none", "long" or "short"; `copies`: 1 to 99.
struct DocumentPrintParams {
    std::string paper = "auto";
    std::string duplex = "none";
    std::uint32_t copies = 1;

    // Copies clamped to 1..99; paper and duplex copied as given.
    static DocumentPrintParams make(std::uint32_t copies, std::string paper, std::string duplex);
    bool operator==(const DocumentPrintParams&) const = default;
};

// ---- the printer as the print paths see it ----------------------------------

// Paper loaded in a printer, or needed by a label: inches, plus the label
// text the operator sees ("4x6"), which the caller takes from PaperSize::label.
struct PrinterPaper {
    float w_in = 0;
    float h_in = 0;
    std::string label;
};

// The fields of a configured printer (PrinterEntry) that the print and status
// paths read. `connection`: "usb", "network", "cups" or "spooler" (both a
// spooler queue; others are refused or reported unknown); `address`: USB
// serial or "vvvv:pppp", "host[:port]", or the spooler queue; `kind`: exactly
// "document" marks a document printer.
struct PrinterTarget {
    std::string device_id;
    std::string name;
    std::string connection;
    std::string address;
    std::string kind = "label";
    std::optional<PrinterPaper> paper;
};

// "[name|device_id]", the prefix of every diagnostic line about this printer.
std::string diag_prefix(const PrinterTarget& printer);

// Writes one printer diagnostic line through diag_log: at info level while
// the station's debug logging (hub.debug_logging) is on, dropped otherwise.
void printer_diag(std::string_view line);

}  // namespace plenwarth

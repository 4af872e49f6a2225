/*
 * Pins the texts other parts see when printing fails: code, message, debug form and the job error
 * line that joins code and message. It also fixes how document print parameters are normalised and
 * how log lines name a printer. The tests build plain values and compare them, with no device and
 * no shared state.
 */
#include "devices/printer_error.hpp"

#include <gtest/gtest.h>

#include "devices/print_runner.hpp"
#include "support/core/text_enum.hpp"

namespace plenwarth {
namespace {

using K = PrinterError::Kind;

TEST(PrinterError, CodeTableIsTheWireContract) {
    struct Row {
        K kind;
        std::string_view code;
        std::string_view name;
    };
    // Four kinds share PRINT_FAILED; codes are not derived from kind names.
    const Row rows[] = {
        {K::Offline, "PRINTER_OFFLINE", "Offline"},
        {K::WinUsbDriverRequired, "USB_DRIVER_WINUSB_REQUIRED", "WinUsbDriverRequired"},
        {K::UsbFailed, "PRINT_FAILED", "UsbFailed"},
        {K::Io, "PRINT_FAILED", "Io"},
        {K::Timeout, "PRINT_FAILED", "Timeout"},
        {K::BadAddress, "PRINT_FAILED", "BadAddress"},
        {K::DocTooLarge, "DOC_TOO_LARGE", "DocTooLarge"},
        {K::DocKindMismatch, "DOC_PRINTER_KIND_MISMATCH", "DocKindMismatch"},
        {K::DocInvalidPdf, "DOC_INVALID_PDF", "DocInvalidPdf"},
        {K::DocEngineMissing, "DOC_ENGINE_MISSING", "DocEngineMissing"},
        {K::DocFailed, "DOC_PRINT_FAILED", "DocFailed"},
        {K::PaperTooSmall, "PAPER_TOO_SMALL", "PaperTooSmall"},
    };
    // A kind added to the enum breaks the build here until the table has a row for it.
    static_assert(std::size(rows) == PrinterError::kKindCount);
    for (const auto& r : rows) {
        PrinterError e(r.kind, "原因");
        EXPECT_EQ(e.code(), r.code) << r.name;
        EXPECT_EQ(to_string(r.kind), r.name);
        // For Io this is "[PRINT_FAILED] 原因".
        EXPECT_EQ(job_error_text(e), "[" + std::string(r.code) + "] " + e.message()) << r.name;
        // Timeout drops the text it is given, so the two checks below cannot hold for it; it has
        // its own test further down.
        if (r.kind == K::Timeout) continue;
        EXPECT_EQ(e.message(), "原因") << r.name;
        EXPECT_EQ(e.debug(), std::string(r.name) + "(\"原因\")");
    }
}

TEST(PrinterError, KindNamesReadBack) {
    test::expect_enum_texts_hold<K>(
        "expected one of `Offline`, `WinUsbDriverRequired`, `UsbFailed`, `Io`, `Timeout`, "
        "`BadAddress`, `DocTooLarge`, `DocKindMismatch`, `DocInvalidPdf`, `DocEngineMissing`, "
        "`DocFailed`, `PaperTooSmall`");
}

TEST(PrinterError, TimeoutCarriesNothingAndSaysTheFixedSentence) {
    PrinterError t(K::Timeout, "ignored");
    EXPECT_EQ(t.message(),
              "打印机半天没反应（响应超时）。请检查打印机是不是开着、连接线插好没有。");
    // Counts bytes, not characters: 35 characters of 3 UTF-8 bytes each.
    EXPECT_EQ(t.message().size(), 105u);
    EXPECT_EQ(t.debug(), "Timeout");
    EXPECT_EQ(job_error_text(t), "[PRINT_FAILED] " + t.message());
    // The ignored text leaves no trace, so it cannot make two time-outs unequal.
    EXPECT_EQ(t, PrinterError(K::Timeout));
    // An empty text stays empty for other kinds; the fixed sentence is no general fallback.
    EXPECT_EQ(PrinterError(K::Io, "").message(), "");
}

TEST(DocumentPrintParams, CopiesAreClampedToOneThroughNinetyNine) {
    // The last row is above the signed 32-bit maximum: passed through an int it would turn
    // negative and clamp to 1 instead of 99.
    const std::pair<std::uint32_t, std::uint32_t> rows[] = {
        {0, 1}, {1, 1}, {98, 98}, {99, 99}, {100, 99}, {4'000'000'000u, 99}};
    for (auto [in, want] : rows)
        EXPECT_EQ(DocumentPrintParams::make(in, "a4", "long").copies, want) << in;
    // Paper and duplex keep their spelling; nothing is folded to lower case.
    auto p = DocumentPrintParams::make(2, "A4", "LONG");
    EXPECT_EQ(p.paper, "A4");
    EXPECT_EQ(p.duplex, "LONG");
    EXPECT_EQ(DocumentPrintParams{}, DocumentPrintParams::make(1, "auto", "none"));
}

TEST(DiagPrefix, NamesThePrinterWithoutEscaping) {
    EXPECT_EQ(diag_prefix({.device_id = "usb:0A5F:00D3", .name = "Label 1"}),
              "[Label 1|usb:0A5F:00D3]");
    // A bar in the name is kept, so the prefix cannot be split back into name and id at the first
    // bar.
    EXPECT_EQ(diag_prefix({.device_id = "net:1.2.3.4:9100", .name = "A|B"}),
              "[A|B|net:1.2.3.4:9100]");
}

}  // namespace
}  // namespace plenwarth

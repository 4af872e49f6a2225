// Label and document jobs and status queries against a raw printer on a
// loopback port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devices/printer.hpp"
#include "devices/test_page.hpp"
#include "logging/logging.hpp"
#include "support/core/sandbox.hpp"
#include "support/devices/fake_printer.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using K = PrinterError::Kind;
using test::FakeRawPrinter;

PrinterTarget net_printer(std::string address, std::string kind = "label") {
    // Members are initialised in the order written, so device_id copies the address before
    // .address moves it away. Swapping the two would leave the id as a bare "net:".
    return {.device_id = "net:" + address,
            .name = "Net 1",
            .connection = "network",
            .address = std::move(address),
            .kind = std::move(kind)};
}

// A loopback port with nothing listening.
std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind lets the kernel choose a free one, and getsockname then reports
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(PrintZplNetwork, EachJobArrivesExactlyOnceOnOneConnection) {
    const std::string label = "^XA^FO50,50^FDOrder 42 订单^FS^XZ\n";
    // Copies asked for and copies written: the number is kept within 1 to 999, so 0 prints one
    // label and 1000 prints 999.
    const std::pair<std::uint32_t, std::uint32_t> rows[] = {{0, 1}, {1, 1}, {2, 2}, {1000, 999}};
    for (auto [copies, want] : rows) {
        // A new printer for each row, so its job list starts empty.
        FakeRawPrinter printer;
        auto r = print_zpl(net_printer(printer.address()), label, copies, std::nullopt);
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_FALSE(*r) << "a network job is never left spooled";
        ASSERT_TRUE(printer.wait_jobs(1, 10s));
        std::string want_bytes;
        for (std::uint32_t i = 0; i < want; ++i) want_bytes += label;
        auto jobs = printer.jobs();
        // wait_jobs has only waited for a first job; the exact size shows that the copies were not
        // split over several connections.
        ASSERT_EQ(jobs.size(), 1u) << copies;
        EXPECT_EQ(jobs[0], want_bytes) << copies;
    }
}

TEST(PrintZplNetwork, DiagnosticLinesFollowTheJobWithTheEffectiveCopies) {
    // Must hold every line of the job, 1003 in all. A smaller buffer would drop the oldest ones,
    // and the checks on the first lines would fail.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2048);
    // Only the message itself, without time or level, so lines can be compared as a whole.
    sink->set_pattern("%v");
    auto logger = std::make_shared<spdlog::logger>("diag-test", sink);
    logger->set_level(spdlog::level::debug);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    set_diag(true);  // the station's debug-logging switch
    FakeRawPrinter printer;
    auto target = net_printer(printer.address());
    auto r = print_zpl(target, "ABC", 1000, std::nullopt);
    // The switch and the default logger are global. Both are put back before the first ASSERT,
    // since a failing ASSERT leaves the test at once and would skip the cleanup.
    set_diag(false);
    spdlog::set_default_logger(previous);
    ASSERT_TRUE(r);
    auto lines = sink->last_formatted();
    // The sink hands out each line with its line ending, which is cut off before comparing.
    for (auto& l : lines) {
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    // Guards the indexes up to 3 used below.
    ASSERT_GE(lines.size(), 4u);
    const std::string prefix = "[Net 1|net:" + printer.address() + "] ";
    // bytes counts one copy ("ABC" is 3), and copies is the number after the limit, 999 and not
    // the 1000 asked for.
    EXPECT_EQ(lines.front(), prefix + "print_zpl 入口: connection=network kind=label address=" +
                                 printer.address() + " bytes=3 copies=999");
    EXPECT_EQ(lines[1], prefix + "network 连接目标: 127.0.0.1:" + std::to_string(printer.port()) +
                            "（address=" + printer.address() + "），开始 connect");
    EXPECT_EQ(lines.back(), prefix + "network flush 完成，打印发送结束");
    // The four others are the entry line, the connect line, one more before the first copy, and
    // the closing flush line. Copy 1 is therefore at index 3 and copy 999 at index 1001.
    EXPECT_EQ(lines.size(), 4u + 999u) << "one line per copy written";
    EXPECT_EQ(lines[3], prefix + "network 写完成: 第 1/999 份，3 字节");
}

TEST(PrintZplNetwork, RefusalsBeforeAnyDeviceIsTouched) {
    FakeRawPrinter printer;
    const PrinterPaper four_by_six{4.0f, 6.0f, "4x6"};
    struct Row {
        const char* name;
        PrinterTarget target;
        std::optional<PrinterPaper> job;
        std::optional<PrinterError> want;  // nothing: printed
    };
    auto with_paper = [&](PrinterTarget t) {
        t.paper = four_by_six;
        return t;
    };
    auto doc = net_printer(printer.address(), "document");
    // Two reasons to refuse at once: the row using it expects the one about the printer's kind, so
    // that check comes before the connection is looked at.
    doc.connection = "bluetooth";
    auto unknown = net_printer(printer.address());
    unknown.connection = "bluetooth";
    // The paper rows bracket the margin: on 4 inch paper a width of 4.01 still prints and 4.03 is
    // refused. Width and height are compared as given, so 6x4 does not fit on 4x6.
    const Row rows[] = {
        {"document printer, even with an unknown connection", doc, std::nullopt,
         PrinterError(K::BadAddress,
                      "「Net 1」是文档打印机，不支持 ZPL 标签直发；请在打印任务中选择标签打印机")},
        {"label slightly larger is within the margin", with_paper(net_printer(printer.address())),
         PrinterPaper{4.01f, 6.01f, "4.01x6.01"}, std::nullopt},
        {"label too wide", with_paper(net_printer(printer.address())),
         PrinterPaper{4.03f, 6.0f, "4.03x6"},
         PrinterError(K::PaperTooSmall,
                      "「Net 1」现在装的是 4x6 纸，这张标签需要 "
                      "4.03x6，打上去会裁掉内容。请换大纸，或改选装了大纸的打印机。")},
        {"no rotation", with_paper(net_printer(printer.address())), PrinterPaper{6.0f, 4.0f, "6x4"},
         PrinterError(K::PaperTooSmall,
                      "「Net 1」现在装的是 4x6 纸，这张标签需要 "
                      "6x4，打上去会裁掉内容。请换大纸，或改选装了大纸的打印机。")},
        {"no loaded paper: no check", net_printer(printer.address()),
         PrinterPaper{8.0f, 8.0f, "8x8"}, std::nullopt},
        {"unknown connection", unknown, std::nullopt,
         PrinterError(K::BadAddress, "未知连接方式: bluetooth")},
        {"malformed port", net_printer("127.0.0.1:91x"), std::nullopt,
         PrinterError(K::BadAddress, "地址端口非法: 127.0.0.1:91x")},
    };
    // Counts the rows that go through, which are the slightly larger label and the printer with no
    // loaded paper.
    std::size_t printed = 0;
    for (const auto& r : rows) {
        auto got = print_zpl(r.target, "L", 1, r.job);
        if (!r.want) {
            ASSERT_TRUE(got) << r.name << ": " << got.error().debug();
            ++printed;
            continue;
        }
        ASSERT_FALSE(got) << r.name;
        EXPECT_EQ(got.error(), *r.want) << r.name;
    }
    ASSERT_TRUE(printer.wait_jobs(printed, 10s));
    // All rows with a usable address share this printer, so a refused job that was sent anyway
    // would show up as an extra one.
    EXPECT_EQ(printer.jobs().size(), printed) << "refused jobs reached the printer";
    // The code follows from the kind alone; the message is empty here.
    EXPECT_EQ(PrinterError(K::PaperTooSmall, "").code(), "PAPER_TOO_SMALL");
}

TEST(PrintZplNetwork, RefusedConnectionIsOffline) {
    // Loopback answers a closed port with a refusal at once, so this is the quick failure and not
    // a connect timeout.
    const std::string address = "127.0.0.1:" + std::to_string(closed_port());
    auto r = print_zpl(net_printer(address), "L", 1, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Offline);
    EXPECT_EQ(r.error().code(), "PRINTER_OFFLINE");
    EXPECT_EQ(r.error().message(), "连接 " + address + " 失败: Connection refused");
}

TEST(PrintNetwork, ZeroCopiesConnectsAndWritesNothing) {
    FakeRawPrinter printer;
    // Called directly, print_network takes 0 as it is; raising it to 1 happens in print_zpl, as
    // the first test's rows show.
    ASSERT_TRUE(print_network(net_printer(printer.address()), "L", 0));
    ASSERT_TRUE(printer.wait_jobs(1, 10s));
    // The connection was opened and closed without a byte, which the fake printer records as one
    // empty job.
    EXPECT_EQ(printer.jobs(), std::vector<std::string>{""});
}

TEST(PrintDocumentNetwork, PdfBytesUnchangedOncePerCopy) {
    test::TempDir dir;
    const std::string pdf = sample_document_pdf("Office", "Test page");
    test::write_all(dir.path() / "doc.pdf", pdf);
    // Documents have a lower ceiling than labels: 250 copies become 99, while 0 still becomes 1.
    const std::pair<std::uint32_t, std::uint32_t> rows[] = {{0, 1}, {2, 2}, {250, 99}};
    for (auto [copies, want] : rows) {
        FakeRawPrinter printer;
        auto r = print_document(net_printer(printer.address(), "document"), dir.path() / "doc.pdf",
                                DocumentPrintParams{.copies = copies});
        ASSERT_TRUE(r) << r.error().debug();
        ASSERT_TRUE(printer.wait_jobs(1, 10s));
        std::string all;
        for (std::uint32_t i = 0; i < want; ++i) all += pdf;
        // A single job in the list means that all copies went over one connection, one after the
        // other.
        EXPECT_EQ(printer.jobs(), std::vector<std::string>{all}) << copies;
    }
}

TEST(PrintDocument, RefusalsNameTheReason) {
    test::TempDir dir;
    test::write_all(dir.path() / "ok.pdf", "%PDF-1.4\n%%EOF\n");
    // Shorter than the "%PDF-" signature, so the check has to cope with a file that ends early.
    test::write_all(dir.path() / "short.pdf", "%PD");
    test::write_all(dir.path() / "text.pdf", "hello, not a pdf");
    // The address is never reached, since every row is refused first.
    auto printer = [](std::string connection, std::string kind = "document") {
        return PrinterTarget{.device_id = "x",
                             .name = "Office",
                             .connection = std::move(connection),
                             .address = "Q",
                             .kind = std::move(kind)};
    };
    struct Row {
        const char* name;
        PrinterTarget target;
        std::string file;
        K kind;
        std::string code;
        std::string message;
    };
    const std::string usb_text =
        "文档打印暂不支持 USB "
        "直连的打印机，请把这台打印机装成系统打印机（打印队列/CUPS）或用网络连接";
    // The rows fix the order of the checks: the printer's kind, then the file, then the
    // connection. A label printer with a missing file reports the kind, and a USB printer given
    // text.pdf reports the PDF; only ok.pdf gets as far as the connection.
    const Row rows[] = {
        {"label printer, before the file is opened", printer("cups", "label"), "missing.pdf",
         K::DocKindMismatch, "DOC_PRINTER_KIND_MISMATCH",
         "「Office」是标签打印机，打单据请选普通打印机"},
        {"three bytes", printer("cups"), "short.pdf", K::DocInvalidPdf, "DOC_INVALID_PDF",
         "文档内容不是有效的 PDF，已取消打印"},
        {"missing file", printer("cups"), "missing.pdf", K::DocInvalidPdf, "DOC_INVALID_PDF",
         "文档内容不是有效的 PDF，已取消打印"},
        {"not a PDF", printer("network"), "text.pdf", K::DocInvalidPdf, "DOC_INVALID_PDF",
         "文档内容不是有效的 PDF，已取消打印"},
        {"invalid PDF on USB is reported as invalid", printer("usb"), "text.pdf", K::DocInvalidPdf,
         "DOC_INVALID_PDF", "文档内容不是有效的 PDF，已取消打印"},
        {"USB", printer("usb"), "ok.pdf", K::DocFailed, "DOC_PRINT_FAILED", usb_text},
        {"unknown connection", printer("bluetooth"), "ok.pdf", K::BadAddress, "PRINT_FAILED",
         "未知连接方式: bluetooth"},
    };
    for (const auto& r : rows) {
        auto got = print_document(r.target, dir.path() / r.file, {});
        ASSERT_FALSE(got) << r.name;
        EXPECT_EQ(got.error().kind(), r.kind) << r.name;
        EXPECT_EQ(got.error().code(), r.code) << r.name;
        EXPECT_EQ(got.error().message(), r.message) << r.name;
    }
}

TEST(QueryStatusNetwork, RepliesAndTroublesBecomeStates) {
    struct Row {
        const char* name;
        std::string reply;
        PrinterState want;
    };
    // When several flags are set the state is still a single one: paper out wins over paused.
    const Row rows[] = {
        {"ready", FakeRawPrinter::hs_reply(false, false, false, false), PrinterState::Ready},
        {"paper out and paused", FakeRawPrinter::hs_reply(true, true, false, false),
         PrinterState::OutOfPaper},
        {"paused", FakeRawPrinter::hs_reply(false, true, false, false), PrinterState::Paused},
        {"head up", FakeRawPrinter::hs_reply(false, false, true, false), PrinterState::HeadOpen},
        {"ribbon out", FakeRawPrinter::hs_reply(false, false, false, true),
         PrinterState::RibbonOut},
        {"garbage", "hello", PrinterState::Unknown},
    };
    for (const auto& r : rows) {
        FakeRawPrinter printer;
        printer.set_status_reply(r.reply);
        EXPECT_EQ(query_status(net_printer(printer.address())), r.want) << r.name;
        // One query sends one request, also when the reply makes no sense.
        EXPECT_EQ(printer.status_requests(), 1) << r.name;
    }
    EXPECT_EQ(query_status(net_printer("127.0.0.1:" + std::to_string(closed_port()))),
              PrinterState::Offline);
    // A port that cannot be parsed says nothing about the printer, so the state is unknown and not
    // offline.
    EXPECT_EQ(query_status(net_printer("127.0.0.1:x")), PrinterState::Unknown);
    auto other = net_printer("127.0.0.1:1");
    other.connection = "bluetooth";
    EXPECT_EQ(query_status(other), PrinterState::Unknown) << "not asked at all";
}

TEST(QueryStatusNetwork, APrinterThatNeverAnswersIsUnknownAfterTheReadLimit) {
    FakeRawPrinter printer;
    // The printer takes the connection but stays silent. Being reachable, it is not offline, so
    // the state is unknown.
    printer.set_status_reply({}, /*answer=*/false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(query_status(net_printer(printer.address())), PrinterState::Unknown);
    auto took = std::chrono::steady_clock::now() - start;
    // The read limit is about five seconds: the lower bound leaves a little room for timing, the
    // upper one shows that the wait is not repeated.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
}

}  // namespace
}  // namespace plenwarth

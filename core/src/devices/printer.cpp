/*
 * Routes a print or status request to USB, TCP or the CUPS command-line tools according to the
 * target's connection string. print_zpl and print_document first refuse a printer of the wrong
 * kind, then hand over to the transport helpers; print_network serves both. Label results carry a
 * spooled flag, which only the CUPS route can set to true. USB work and the label queue check take
 * their clock and stop token from PrinterIo, with real defaults for empty members. query_status
 * reads the same connection strings but folds failures into Offline or Unknown instead of
 * returning an error.
 */
#include "devices/printer.hpp"

#include <fmt/format.h>

#include <exception>
#include <fstream>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/debug_quote.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "devices/job_file.hpp"
#include "devices/net_io.hpp"
#include "devices/printer_usb.hpp"

namespace plenwarth {

namespace {

using K = PrinterError::Kind;
using namespace printer_limits;
using std::chrono::milliseconds;

// ZPL's host status request, sent unchanged by both the USB and the TCP status paths;
// parse_hs_response reads the answer.
constexpr std::string_view kStatusRequest = "~HS\r\n";
// Queue checks are bounded by the window; this only guards a clock that stands still.
constexpr int kMaxQueueChecks = 64;

std::shared_ptr<Clock> clock_of(const PrinterIo& io) {
    return io.clock ? io.clock : system_clock();
}

void pause_for(const PrinterIo& io, milliseconds d) {
    if (io.sleep)
        io.sleep(d);
    else
        std::this_thread::sleep_for(d);
}

// The host bus is made on first use and shared by later calls. Initialising a function-local
// static is thread-safe, so jobs that start side by side still create one bus.
std::shared_ptr<UsbBus> bus_of(const PrinterIo& io) {
    if (io.usb) return io.usb;
    static std::shared_ptr<UsbBus> host = libusb_bus();
    return host;
}

// Whole milliseconds, rounded toward zero: 1.9 ms reads as 1. Used for log lines only, so the lost
// fraction decides nothing.
long long ms_since(const Clock& clock, MonoTime start) {
    return std::chrono::duration_cast<milliseconds>(clock.mono() - start).count();
}

// Opens the printer's USB interface; anything thrown on the way is a task failure.
PrinterResult<UsbPrinterInterface> open_usb_guarded(const PrinterIo& io,
                                                    const PrinterTarget& printer) {
    // bus_of is called inside the try as well, so a failure to create the host bus becomes an Io
    // error instead of escaping. Callers then have a single error path to handle.
    try {
        return open_usb_interface(*bus_of(io), printer);
    } catch (const std::exception& e) {
        return printer_fail(K::Io, fmt::format("USB 任务异常: {}", e.what()));
    } catch (...) {
        return printer_fail(K::Io, "USB 任务异常: unknown");
    }
}

// ---- labels -------------------------------------------------------------------

PrinterResult<bool> print_usb(const PrinterTarget& printer, std::string_view zpl, std::uint32_t n,
                              const PrinterIo& io) {
    const std::string prefix = diag_prefix(printer);
    const auto clock = clock_of(io);
    printer_diag(fmt::format("{} usb print 开始: {} 字节，{} 份（open/claim 在 spawn_blocking）",
                             prefix, zpl.size(), n));
    auto opened = open_usb_guarded(io, printer);
    if (!opened) return std::unexpected(opened.error());
    // The handle now belongs to this local, so it must outlive the copy loop and goes away on
    // every return below.
    UsbPrinterInterface usb = std::move(*opened);
    printer_diag(fmt::format("{} usb open/claim 完成，OUT 端点=0x{:02X}，开始写入", prefix,
                             usb.out_endpoint));
    for (std::uint32_t i = 1; i <= n; ++i) {
        // Looked at before each copy. If the stop comes after copy 1 of 3, one label has been
        // written and the result is still Timeout, so a Timeout does not mean that nothing was
        // printed.
        if (io.stop.stop_requested()) return printer_fail(K::Timeout);
        printer_diag(fmt::format("{} usb 写开始: 第 {}/{} 份，{} 字节，端点=0x{:02X}", prefix, i, n,
                                 zpl.size(), usb.out_endpoint));
        const MonoTime start = clock->mono();
        // The limit holds for one copy, not for the job: three copies may take up to 45 s in all.
        // An overall limit has to come from the caller, through `io.stop`.
        auto wrote = usb.handle->bulk_write(usb.out_endpoint, zpl, kUsbWrite, io.stop);
        if (wrote) {
            printer_diag(fmt::format("{} usb 写返回 Ok: 第 {}/{} 份，用时 {}ms", prefix, i, n,
                                     ms_since(*clock, start)));
            continue;
        }
        // A time-out keeps its own error kind so that callers can tell a printer that stopped
        // taking data from a failed transfer, which becomes Io below. Either way the remaining
        // copies are dropped.
        if (wrote.error() == UsbTransferError::TimedOut) {
            printer_diag(
                fmt::format("{} usb 写超时触发: 第 {}/{} 份，{}s 无响应（USB_WRITE_TIMEOUT）",
                            prefix, i, n, std::chrono::seconds(kUsbWrite).count()));
            return printer_fail(K::Timeout);
        }
        const auto name = to_string(wrote.error());
        printer_diag(fmt::format("{} usb 写返回 Err: 第 {}/{} 份，用时 {}ms: {}", prefix, i, n,
                                 ms_since(*clock, start), name));
        return printer_fail(K::Io, fmt::format("USB 发送失败: {}", name));
    }
    printer_diag(fmt::format("{} usb print 完成: {} 份全部写完", prefix, n));
    // Not spooled: every copy was written straight to the device.
    return false;
}

// Watches the queue until the job leaves it or the window closes: false when
// it left, true when it is still (or may still be) queued.
bool confirm_cups_job(const std::string& request_id, const std::string& queue,
                      const PrinterIo& io) {
    // The window is measured on the injected monotonic clock, so changes to the wall clock do not
    // move it, and a test can drive it together with `io.sleep`.
    const auto clock = clock_of(io);
    const MonoTime deadline = clock->mono() + kConfirmWindow;
    for (int check = 0; check < kMaxQueueChecks; ++check) {
        // The queue name rides in the option's own argument, so a name that
        // starts with "-" stays a name.
        auto ran = run_process({.argv = {"lpstat", "-o" + queue},
                                .env_set = {{"LC_ALL", "C"}},
                                .timeout = kLpstatQueue});
        // Only a successful lpstat run whose output lacks the id proves that the job left. A run
        // that failed or timed out says nothing about the queue, so it counts as "still queued"
        // and the loop tries again.
        if (ran && ran->success() && !queue_contains(lossy_utf8(ran->out), request_id)) {
            printer_diag(fmt::format("cups 队列确认：{} 已离队（{}）", request_id, queue));
            return false;
        }
        // Tested after the query, so at least one check is made even when a stop is already
        // requested. With instant answers and 1 s pauses, the 15 s window gives about 16 checks,
        // well below kMaxQueueChecks. A check may start just after the deadline, so the wait can
        // exceed the window by roughly one pause and one lpstat run.
        if (clock->mono() >= deadline || io.stop.stop_requested()) break;
        pause_for(io, kConfirmPause);
    }
    printer_diag(
        fmt::format("cups 队列确认超时：{} 仍在 {} 的队列里（已排队未出纸）", request_id, queue));
    // Also reached on a stop request. The spooler already has the job, so this is a success with
    // the flag set and not a Timeout, which could lead the caller to print it again.
    return true;
}

PrinterResult<bool> print_cups(const PrinterTarget& printer, std::string_view zpl, std::uint32_t n,
                               const PrinterIo& io) {
    const std::string& queue = printer.address;
    auto file = JobFile::create(fmt::format("trevolan-hub-{}.zpl", job_file_stamp()), io.temp_dir);
    if (!file) return printer_fail(K::Io, fmt::format("创建临时文件失败: {}", file.error()));
    // Copies are made by repeating the label in the file, not by an lp option: 2,000 bytes and n =
    // 3 give one 6,000-byte job. A single request id then covers all copies, which is what
    // confirm_cups_job watches.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (auto w = file->write(zpl); !w)
            return printer_fail(K::Io, fmt::format("写入临时文件失败: {}", w.error()));
    }
    // Closed before lp opens the file by path, so that buffered data is out and a late write error
    // is caught before anything is queued.
    if (auto c = file->close(); !c)
        return printer_fail(K::Io, fmt::format("写入临时文件失败: {}", c.error()));

    // "raw" makes CUPS pass the ZPL on without converting it. "--" ends the options, so the path
    // cannot be taken for one.
    auto ran = run_process({.argv = {"lp", "-d" + queue, "-o", "raw", "--", file->path().string()},
                            .env_set = {{"LC_ALL", "C"}},
                            .timeout = kLpLabel});
    if (!ran)
        return printer_fail(K::Io, fmt::format("调用 lp 失败（CUPS 未安装？）: {}", ran.error()));
    // lp sends the file's content to the scheduler before it exits, so the file is no longer
    // needed, whether the run succeeded or not.
    file->remove();
    if (!ran->success()) {
        std::string err = lossy_utf8(ran->err);
        // A killed lp may have written nothing to stderr, which would leave the operator with an
        // empty reason. When it did write something, its own text is kept.
        if (ran->timed_out && err.empty())
            err = fmt::format("lp 运行超过 {} 秒，已终止", std::chrono::seconds(kLpLabel).count());
        return printer_fail(K::BadAddress, fmt::format("lp 打印失败: {}", err));
    }
    const std::string out = lossy_utf8(ran->out);
    auto request_id = parse_lp_request_id(out);
    // lp succeeded, so the job was accepted even though its id cannot be read. Reporting it as
    // spooled avoids calling an accepted job failed; without an id there is nothing to look for in
    // the queue.
    if (!request_id) {
        printer_diag(fmt::format("cups 未能从 lp 输出解析 request id，按未确认处理: {}", out));
        return true;
    }
    return confirm_cups_job(*request_id, queue, io);
}

}  // namespace

bool is_cups_queue(std::string_view connection) {
    return connection == "cups" || connection == "spooler";
}

PrinterStatus print_network(const PrinterTarget& printer, std::string_view data,
                            std::uint32_t copies, std::stop_token stop) {
    auto hp = parse_hostport(printer.address);
    if (!hp) return std::unexpected(hp.error());
    const std::string prefix = diag_prefix(printer);
    printer_diag(fmt::format("{} network 连接目标: {}:{}（address={}），开始 connect", prefix,
                             hp->host, hp->port, printer.address));
    // The stop token does not reach the connect or a write in progress. A stop is noticed at the
    // next copy, so up to 8 s of connecting or 15 s of writing can pass first.
    auto conn = TcpConn::connect(hp->host, hp->port, kTcpConnect);
    if (!conn) {
        if (conn.error().timed_out) {
            printer_diag(
                fmt::format("{} network connect 超时（8s）: {}:{}", prefix, hp->host, hp->port));
            return printer_fail(K::Timeout);
        }
        printer_diag(fmt::format("{} network connect 失败: {}:{}: {}", prefix, hp->host, hp->port,
                                 conn.error().text));
        // A refused or failed connection means Offline, while the time-out above stays Timeout.
        // Failures after this point are Timeout or Io, because the printer did answer.
        return printer_fail(K::Offline,
                            fmt::format("连接 {} 失败: {}", printer.address, conn.error().text));
    }
    printer_diag(fmt::format("{} network connect 成功: {}:{}", prefix, hp->host, hp->port));
    for (std::uint32_t i = 1; i <= copies; ++i) {
        // As with USB, copies already sent are not reported when a later one is stopped or fails.
        if (stop.stop_requested()) return printer_fail(K::Timeout);
        auto w = conn->write_all(data, kTcpWrite);
        if (!w) {
            if (w.error().timed_out) return printer_fail(K::Timeout);
            return printer_fail(K::Io, fmt::format("发送失败: {}", w.error().text));
        }
        printer_diag(
            fmt::format("{} network 写完成: 第 {}/{} 份，{} 字节", prefix, i, copies, data.size()));
    }
    printer_diag(fmt::format("{} network flush 完成，打印发送结束", prefix));
    return {};
}

PrinterResult<bool> print_zpl(const PrinterTarget& printer, std::string_view zpl,
                              std::uint32_t copies, const std::optional<PrinterPaper>& job_paper,
                              const PrinterIo& io) {
    // 0 becomes 1 and 1500 becomes 999. The transports rely on this value and do not clamp again.
    const std::uint32_t n = copies == 0 ? 1 : std::min<std::uint32_t>(copies, 999);
    printer_diag(fmt::format(
        "{} print_zpl 入口: connection={} kind={} address={} bytes={} copies={}",
        diag_prefix(printer), printer.connection, printer.kind, printer.address, zpl.size(), n));
    if (printer.kind == "document") {
        return printer_fail(
            K::BadAddress,
            fmt::format("「{}」是文档打印机，不支持 ZPL 标签直发；请在打印任务中选择标签打印机",
                        printer.name));
    }
    if (job_paper && printer.paper) {
        const PrinterPaper& loaded = *printer.paper;
        // The 0.02 inch slack absorbs rounding in the sizes. With 4 x 6 loaded, a 4.01 x 6 label
        // passes and a 4.1 x 6 one is refused. Width and height are compared separately, so 6 x 4
        // fails as well, since 6 > 4.02.
        const bool fits =
            job_paper->w_in <= loaded.w_in + 0.02f && job_paper->h_in <= loaded.h_in + 0.02f;
        if (!fits) {
            return printer_fail(
                K::PaperTooSmall,
                fmt::format("「{}」现在装的是 {} 纸，这张标签需要 "
                            "{}，打上去会裁掉内容。请换大纸，或改选装了大纸的打印机。",
                            printer.name, loaded.label, job_paper->label));
        }
    }
    if (printer.connection == "usb") return print_usb(printer, zpl, n, io);
    if (printer.connection == "network") {
        // print_network has no spooled flag to return, so its success is turned into false: the
        // data went straight to the printer.
        if (auto r = print_network(printer, zpl, n, io.stop); !r) return std::unexpected(r.error());
        return false;
    }
    if (is_cups_queue(printer.connection)) return print_cups(printer, zpl, n, io);
    return printer_fail(K::BadAddress, fmt::format("未知连接方式: {}", printer.connection));
}

// ---- documents ------------------------------------------------------------------

std::vector<std::string> document_lp_args(std::string_view queue, const std::filesystem::path& pdf,
                                          const DocumentPrintParams& params) {
    // Clamped here again because this function is also callable on its own with unclamped
    // parameters: 0 gives "-n 1" and 250 gives "-n 99".
    const std::uint32_t n = params.copies == 0 ? 1 : std::min<std::uint32_t>(params.copies, 99);
    std::vector<std::string> args{"-d" + std::string(queue), "-n", std::to_string(n)};
    // Matching is exact. Any other paper or duplex value adds no option, which leaves the choice
    // to the queue's own defaults.
    if (params.paper == "a4")
        args.insert(args.end(), {"-o", "media=a4"});
    else if (params.paper == "letter")
        args.insert(args.end(), {"-o", "media=Letter"});
    if (params.duplex == "long")
        args.insert(args.end(), {"-o", "sides=two-sided-long-edge"});
    else if (params.duplex == "short")
        args.insert(args.end(), {"-o", "sides=two-sided-short-edge"});
    // Options must come before this marker, so new ones belong above it; the file is the last
    // argument.
    args.push_back("--");
    args.push_back(pdf.string());
    return args;
}

namespace {

// Takes no stop token: once lp has started, it runs until it exits or reaches its 110 s limit,
// even if the caller has given up.
PrinterStatus print_document_cups(const PrinterTarget& printer, const std::filesystem::path& pdf,
                                  const DocumentPrintParams& params) {
    const auto clock = system_clock();
    std::vector<std::string> argv{"lp"};
    auto args = document_lp_args(printer.address, pdf, params);
    argv.insert(argv.end(), args.begin(), args.end());
    const MonoTime spawned = clock->mono();
    auto ran = run_process(
        {.argv = std::move(argv), .env_set = {{"LC_ALL", "C"}}, .timeout = kLpDocument});
    if (!ran)
        return printer_fail(K::DocFailed,
                            fmt::format("调用 lp 失败（CUPS 未安装？）: {}", ran.error()));
    // Logged before success is judged, so a failed or killed run leaves its exit code and duration
    // too. The exit code may be absent.
    printer_diag(fmt::format("{} print_document_cups: lp 退出码={} 耗时={}ms", diag_prefix(printer),
                             some_or_none(ran->exit_code), ms_since(*clock, spawned)));
    if (!ran->success()) {
        std::string err = lossy_utf8(ran->err);
        if (ran->timed_out && err.empty())
            err =
                fmt::format("lp 运行超过 {} 秒，已终止", std::chrono::seconds(kLpDocument).count());
        return printer_fail(K::DocFailed, fmt::format("lp 打印失败: {}", err));
    }
    // Success means that lp accepted the document. Unlike labels, the queue is not watched
    // afterwards, so the paper may come out later or not at all.
    return {};
}

// `n` is the clamped copy count for the network route only; the lp route works out its own from
// `params`. Paper and duplex have no effect on the network route, which sends the PDF bytes as
// they are.
PrinterStatus dispatch_document(const PrinterTarget& printer, const std::filesystem::path& pdf,
                                const DocumentPrintParams& params, std::uint32_t n,
                                std::stop_token stop) {
    if (printer.connection == "usb") {
        return printer_fail(
            K::DocFailed,
            "文档打印暂不支持 USB "
            "直连的打印机，请把这台打印机装成系统打印机（打印队列/CUPS）或用网络连接");
    }
    if (is_cups_queue(printer.connection)) return print_document_cups(printer, pdf, params);
    if (printer.connection == "network") {
        // The whole file is read into memory once and the same bytes are sent for every copy, so
        // the file is not needed again after this.
        auto bytes = read_file(pdf);
        if (!bytes)
            return printer_fail(K::Io,
                                fmt::format("读取 PDF 文件失败: {}", bytes.error().message()));
        return print_network(printer, *bytes, n, stop);
    }
    return printer_fail(K::BadAddress, fmt::format("未知连接方式: {}", printer.connection));
}

}  // namespace

PrinterStatus print_document(const PrinterTarget& printer, const std::filesystem::path& pdf,
                             const DocumentPrintParams& params, std::stop_token stop) {
    const auto clock = system_clock();
    const MonoTime start = clock->mono();
    const std::uint32_t n = params.copies == 0 ? 1 : std::min<std::uint32_t>(params.copies, 99);
    std::error_code ec;
    auto size = std::filesystem::file_size(pdf, ec);
    // The size is only logged, so a failure here is not an error. A file that is missing or cannot
    // be opened is caught by the header check below.
    if (ec) size = 0;
    const std::string prefix = diag_prefix(printer);
    printer_diag(
        fmt::format("{} print_document 入口: connection={} kind={} address={} file={} bytes={} "
                    "copies={} paper={} duplex={}",
                    prefix, printer.connection, printer.kind, printer.address, pdf.string(), size,
                    n, params.paper, params.duplex));
    // The counterpart of the check in print_zpl: a label printer would receive PDF data as if it
    // were label commands.
    if (printer.kind != "document") {
        return printer_fail(K::DocKindMismatch,
                            fmt::format("「{}」是标签打印机，打单据请选普通打印机", printer.name));
    }
    {
        // The block closes the stream before the file goes to lp or is read again. A file shorter
        // than 5 bytes fails the read and is refused too. Only the start is examined, so a PDF
        // damaged further on still passes.
        std::ifstream in(pdf, std::ios::binary);
        char head[5] = {};
        if (!in || !in.read(head, 5) || std::string_view(head, 5) != "%PDF-") {
            return printer_fail(K::DocInvalidPdf, "文档内容不是有效的 PDF，已取消打印");
        }
    }
    auto result = dispatch_document(printer, pdf, params, n, stop);
    if (result) {
        printer_diag(fmt::format("{} print_document 完成: engine=cups-lp 耗时={}ms", prefix,
                                 ms_since(*clock, start)));
    } else {
        printer_diag(fmt::format("{} print_document 失败: engine=cups-lp code={} err={} 耗时={}ms",
                                 prefix, result.error().code(), result.error().message(),
                                 ms_since(*clock, start)));
    }
    return result;
}

// ---- status -----------------------------------------------------------------------

namespace {

PrinterResult<PrinterState> status_usb_steps(const PrinterTarget& printer, const PrinterIo& io,
                                             const std::string& prefix) {
    auto opened = open_usb_guarded(io, printer);
    if (!opened) return std::unexpected(opened.error());
    UsbPrinterInterface usb = std::move(*opened);
    // Printing needs only the OUT endpoint, but a status query has to read an answer. A printer
    // without an IN endpoint can therefore print and still have no readable state.
    if (!usb.in_endpoint) return printer_fail(K::UsbFailed, "未找到 bulk IN 端点");
    printer_diag(fmt::format("{} usb status 写 ~HS: OUT=0x{:02X} IN=0x{:02X}", prefix,
                             usb.out_endpoint, *usb.in_endpoint));
    auto wrote = usb.handle->bulk_write(usb.out_endpoint, kStatusRequest, kStatusUsbWrite, io.stop);
    if (!wrote) {
        if (wrote.error() == UsbTransferError::TimedOut) return printer_fail(K::Timeout);
        return printer_fail(K::Io, fmt::format("USB 发送失败: {}", to_string(wrote.error())));
    }
    printer_diag(fmt::format("{} usb status ~HS 已写，开始读响应", prefix));
    auto reply = usb.handle->bulk_read(*usb.in_endpoint, 4096, kStatusUsbRead, io.stop);
    if (!reply) {
        if (reply.error() == UsbTransferError::TimedOut) {
            printer_diag(fmt::format("{} usb status 读响应超时（{}s），按 Unknown 处理", prefix,
                                     std::chrono::seconds(kStatusUsbRead).count()));
            // The printer took the request but sent no answer in time, which is a valid "don't
            // know" and not an error. A time-out while writing is returned as an error above;
            // status_usb turns that into Unknown as well.
            return PrinterState::Unknown;
        }
        return printer_fail(K::Io, fmt::format("USB 读取失败: {}", to_string(reply.error())));
    }
    PrinterState state = parse_hs_response(*reply);
    printer_diag(fmt::format("{} usb status 读到 {} 字节，解析结果={}", prefix, reply->size(),
                             to_string(state)));
    return state;
}

PrinterState status_usb(const PrinterTarget& printer, const PrinterIo& io) {
    const std::string prefix = diag_prefix(printer);
    printer_diag(fmt::format("{} usb status 查询开始（~HS）", prefix));
    auto outcome = status_usb_steps(printer, io, prefix);  // the interface is released inside
    printer_diag(fmt::format("{} usb status 查询结束: \"{}\"", prefix,
                             outcome ? to_string(*outcome) : std::string_view("<错误>")));
    if (outcome) return *outcome;
    // Only an Offline error, which can come from opening the interface, is shown as offline. A
    // busy device, a missing endpoint or a failed transfer does not prove that the printer is
    // gone, so those read Unknown.
    return outcome.error().kind() == K::Offline ? PrinterState::Offline : PrinterState::Unknown;
}

PrinterState status_network(const PrinterTarget& printer) {
    auto hp = parse_hostport(printer.address);
    // A bad address says nothing about the printer, so it is Unknown and no connection is tried.
    if (!hp) return PrinterState::Unknown;
    auto conn = TcpConn::connect(hp->host, hp->port, kStatusConnect);
    // Failing to connect or to send within 3 s each counts as Offline. Once the request is out,
    // silence or a closed connection is only Unknown, since the printer was reachable. The worst
    // case is 3 + 3 + 5 = 11 s.
    if (!conn) return PrinterState::Offline;
    if (!conn->write_all(kStatusRequest, kStatusWrite)) return PrinterState::Offline;
    auto reply = conn->read_some(4096, kStatusRead);
    if (!reply || reply->empty()) return PrinterState::Unknown;
    return parse_hs_response(*reply);
}

PrinterState status_cups(const PrinterTarget& printer) {
    // "-a" adds the acceptance line, so a queue that rejects jobs reads
    // "not accepting" instead of looking idle.
    auto ran = run_process({.argv = {"lpstat", "-p" + printer.address, "-a" + printer.address},
                            .env_set = {{"LC_ALL", "C"}},
                            .timeout = kStatusLpstat});
    // When lpstat could not be run or hung, the queue's state was not learned. A non-zero exit is
    // different: lpstat ran and reported a failure for this queue, which is shown as Offline.
    if (!ran || ran->timed_out) return PrinterState::Unknown;
    if (!ran->success()) return PrinterState::Offline;
    return parse_lpstat_p(lossy_utf8(ran->out));
}

}  // namespace

// `io` matters only for USB. The network and CUPS queries use their own fixed limits and do not
// see its stop token, so a caller cannot cut them short.
PrinterState query_status(const PrinterTarget& printer, const PrinterIo& io) {
    if (printer.connection == "usb") return status_usb(printer, io);
    if (printer.connection == "network") return status_network(printer);
    if (is_cups_queue(printer.connection)) return status_cups(printer);
    return PrinterState::Unknown;
}

}  // namespace plenwarth

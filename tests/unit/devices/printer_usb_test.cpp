// USB label printers, driven through a scripted bus.
#include "devices/printer_usb.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "devices/printer.hpp"
#include "logging/logging.hpp"
#include "support/core/text_enum.hpp"
#include "support/devices/fake_printer.hpp"
#include "support/devices/fake_usb.hpp"

namespace plenwarth {
namespace {

using K = PrinterError::Kind;
using test::FakeUsbBus;
using test::printer_device;

// The order of the members matters: a braced list is evaluated left to right, so device_id copies
// the address before the last member moves it away.
PrinterTarget usb_printer(std::string address, std::string name = "Label 1") {
    return {.device_id = "usb:" + address,
            .name = std::move(name),
            .connection = "usb",
            .address = std::move(address)};
}

TEST(UsbTransferError, NamesReadBack) {
    // These names also end up in print errors such as "USB 发送失败: Stall", so renaming one changes a
    // text users see.
    test::expect_enum_texts_hold<UsbTransferError>(
        "expected one of `Cancelled`, `Stall`, `Disconnected`, `Fault`, `Unknown`, `TimedOut`");
}

TEST(OpenUsbInterface, MatchesBySerialIdsOrZebraName) {
    struct Row {
        const char* name;
        std::string address;
        std::string printer_name;
        // Position in bus.devices, which follows the order of the add calls below.
        int want_index;  // -1: not found
    };
    // The address is compared with serials exactly, apart from outer white space, and read as
    // vid:pid only if it has a colon; there hex case and 0x do not matter. In the "zd421" row the
    // address matches nothing, and the printer is found because its product text "ZTC ZD421-203dpi
    // ZPL" holds the name in any case.
    const Row rows[] = {
        {"serial of the second of two identical printers", "SER-B", "x", 1},
        {"vid:pid picks the first in enumeration order", "0a5f:00d3", "x", 0},
        {"vid:pid with 0x prefixes and upper case", "0x0A5F:0x00D3", "x", 0},
        {"surrounding white space is trimmed", "  SER-B\t", "x", 1},
        {"no colon: serial only", "0a5f", "x", -1},
        {"serial is case-sensitive", "ser-b", "x", -1},
        {"zebra product text holds the name", "nothing", "zd421", 2},
        {"not found", "1234:5678", "x", -1},
    };
    for (const auto& r : rows) {
        // A new bus for each row, so that the claim counts start at zero.
        FakeUsbBus bus;
        bus.add(printer_device(0x0A5F, 0x00D3, "SER-A", "ZTC GK420d"));
        bus.add(printer_device(0x0A5F, 0x00D3, "SER-B", "ZTC GK420d"));
        bus.add(printer_device(0x0A5F, 0x0100, std::nullopt, "ZTC ZD421-203dpi ZPL"));
        auto got = open_usb_interface(bus, usb_printer(r.address, r.printer_name));
        if (r.want_index < 0) {
            ASSERT_FALSE(got) << r.name;
            EXPECT_EQ(got.error().kind(), K::Offline) << r.name;
            // The message shows the printer's name, not the address that was searched for.
            EXPECT_EQ(got.error().message(), "未找到 USB 打印机: " + r.printer_name);
            EXPECT_EQ(got.error().code(), "PRINTER_OFFLINE");
            continue;
        }
        ASSERT_TRUE(got) << r.name << ": " << got.error().debug();
        // Two devices share the same ids, so the claim count is what tells which of them was
        // opened.
        EXPECT_EQ(bus.devices[static_cast<std::size_t>(r.want_index)]->claims, 1) << r.name;
        // The top bit of an endpoint address gives the direction: 0x01 is OUT, 0x82 is IN endpoint
        // 2.
        EXPECT_EQ(got->out_endpoint, 0x01);
        EXPECT_EQ(got->in_endpoint, std::optional<std::uint8_t>(0x82));
    }
}

TEST(OpenUsbInterface, FailuresSayWhichStepFailed) {
    struct Row {
        const char* name;
        // Breaks exactly one step of opening; the steps before it succeed, so the message must
        // come from that step.
        std::function<void(FakeUsbBus&)> setup;
        K kind;
        std::string message;
    };
    const Row rows[] = {
        {"enumeration",
         [](FakeUsbBus& b) { b.list_error = "Access denied (insufficient permissions)"; },
         K::UsbFailed, "枚举 USB 失败: Access denied (insufficient permissions)"},
        {"held by another program: the open error, not 'not found'",
         [](FakeUsbBus& b) {
             // The printer is on the bus but cannot be opened, which has to stay distinct from
             // Offline, the result for a printer that is not there.
             b.add(printer_device(0x0A5F, 1, "S1", "P"))->open_error = "Resource busy";
         },
         K::UsbFailed, "打开 USB 打印机失败: Resource busy"},
        {"claim",
         [](FakeUsbBus& b) {
             b.add(printer_device(0x0A5F, 1, "S1", "P"))->claim_error = "Resource busy";
         },
         K::UsbFailed, "打开 USB 打印机失败: Resource busy"},
        {"no bulk OUT",
         [](FakeUsbBus& b) {
             auto info = printer_device(0x0A5F, 1, "S1", "P");
             // The second number is the transfer type, 2 for bulk and 3 for interrupt. The only
             // bulk endpoint points the wrong way, and the only OUT endpoint has the wrong type,
             // so neither may be used for printing.
             info.configs[0].interfaces[0].endpoints = {{0x82, 0x02},
                                                        {0x03, 0x03}};  // IN bulk, OUT interrupt
             b.add(info);
         },
         K::UsbFailed, "未找到 bulk OUT 端点"},
    };
    for (const auto& r : rows) {
        FakeUsbBus bus;
        r.setup(bus);
        auto got = open_usb_interface(bus, usb_printer("S1"));
        ASSERT_FALSE(got) << r.name;
        EXPECT_EQ(got.error().kind(), r.kind) << r.name;
        EXPECT_EQ(got.error().message(), r.message) << r.name;
    }
}

TEST(OpenUsbInterface, OutOnlyPrinterHasNoReplyChannelAndIsReleasedWhenDropped) {
    FakeUsbBus bus;
    auto info = printer_device(0x0A5F, 1, "S1", "P", /*with_in=*/false);
    // A second interface with the IN endpoint is still found by the walk.
    auto dev = bus.add(info);
    {
        // The inner block ends the life of the result: the interface is held as long as it exists
        // and released by its destruction, without an explicit call.
        auto got = open_usb_interface(bus, usb_printer("S1"));
        ASSERT_TRUE(got);
        // A missing IN endpoint is no error when opening, since printing needs only OUT; a status
        // query on such a printer ends as Unknown.
        EXPECT_FALSE(got->in_endpoint);
        EXPECT_EQ(dev->claims, 1);
        EXPECT_EQ(dev->releases, 0);
    }
    EXPECT_EQ(dev->releases, 1);
}

TEST(PrintZplUsb, WritesEveryCopyOnceAndReleases) {
    auto bus = std::make_shared<FakeUsbBus>();
    auto dev = bus->add(printer_device(0x0A5F, 1, "S1", "P"));
    auto r = print_zpl(usb_printer("S1"), "^XA^FDa^XZ", 3, std::nullopt, {.usb = bus});
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_FALSE(*r);
    // Each copy is a write of its own with the full label, not one joined write, and the interface
    // is claimed once for the whole job.
    EXPECT_EQ(dev->writes, std::vector<std::string>(3, "^XA^FDa^XZ"));
    EXPECT_EQ(dev->releases, 1);
}

// Lines logged while it lives, as "<level> <text>", at the default info level.
class CapturedLog {
public:
    // Swaps the process-wide default logger, so two of these must be nested, never overlapped in
    // another order, or the wrong logger is put back.
    CapturedLog() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // Level and text only: without a time stamp the lines can be compared with fixed strings.
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("captured", sink);
        // Debug lines are dropped here, so a step line that shows up must have been logged at info
        // or above.
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);
    }
    // The logger is put back while out_ still exists, because the sink writes into it by
    // reference. The diag switch is global too and would otherwise stay on for later tests.
    ~CapturedLog() {
        spdlog::set_default_logger(previous_);
        set_diag(false);
    }
    // Read it once the logging calls have returned; the lock inside the sink does not cover this
    // read.
    std::string text() const { return out_.str(); }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::ostringstream out_;
};

TEST(PrintZplUsb, StepLinesReachTheLogAtInfoWhileDebugLoggingIsOn) {
    auto bus = std::make_shared<FakeUsbBus>();
    bus->add(printer_device(0x0A5F, 1, "S1", "P"));
    CapturedLog log;
    ASSERT_TRUE(print_zpl(usb_printer("S1"), "L", 1, std::nullopt, {.usb = bus}));
    // The same print runs once before the switch is turned on, which shows that the lines depend
    // on it and not on the log level.
    EXPECT_EQ(log.text(), "") << "switch off: no step lines";

    set_diag(true);
    ASSERT_TRUE(print_zpl(usb_printer("S1"), "L", 1, std::nullopt, {.usb = bus}));
    // No reply is scripted, so the state is Unknown, and the last step line below must quote that
    // word.
    EXPECT_EQ(query_status(usb_printer("S1"), {.usb = bus}), PrinterState::Unknown);
    const std::string text = log.text();
    // Checks that each line is present, not its order or count. bytes=1 is the length of the label
    // "L", and the bracket is what diag_prefix builds from name and device id.
    for (const char* step : {
             "info [Label 1|usb:S1] print_zpl 入口: connection=usb kind=label address=S1 bytes=1 "
             "copies=1\n",
             "info [Label 1|usb:S1] usb print 开始: 1 字节，1 份（open/claim 在 spawn_blocking）\n",
             "info [Label 1|usb:S1] usb print 完成: 1 份全部写完\n",
             "info [Label 1|usb:S1] usb status 查询开始（~HS）\n",
             "info [Label 1|usb:S1] usb status 查询结束: \"unknown\"\n",
         })
        EXPECT_NE(text.find(step), std::string::npos) << step << "\nin:\n" << text;
}

TEST(PrintZplUsb, AFailedCopyStopsTheJob) {
    struct Row {
        UsbTransferError error;
        K kind;
        std::string message;
    };
    // A transfer that timed out becomes Timeout with its fixed sentence; other transfer errors
    // become Io, with the error's name at the end of the message.
    const Row rows[] = {
        {UsbTransferError::TimedOut, K::Timeout, std::string(kPrinterTimeoutMessage)},
        {UsbTransferError::Stall, K::Io, "USB 发送失败: Stall"},
        {UsbTransferError::Disconnected, K::Io, "USB 发送失败: Disconnected"},
    };
    for (const auto& row : rows) {
        auto bus = std::make_shared<FakeUsbBus>();
        auto dev = bus->add(printer_device(0x0A5F, 1, "S1", "P"));
        dev->write_results = {std::nullopt, row.error};  // copy 1 ok, copy 2 fails
        auto r = print_zpl(usb_printer("S1"), "L", 5, std::nullopt, {.usb = bus});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), row.kind);
        EXPECT_EQ(r.error().message(), row.message);
        // Five copies are asked for and only the first is recorded: the failed second one ends the
        // job, as going on could print labels after a gap. The interface is still released.
        EXPECT_EQ(dev->writes.size(), 1u) << "later copies are not attempted";
        EXPECT_EQ(dev->releases, 1);
    }
}

TEST(PrintZplUsb, ACallerThatGaveUpStopsTheRemainingCopies) {
    auto bus = std::make_shared<FakeUsbBus>();
    auto dev = bus->add(printer_device(0x0A5F, 1, "S1", "P"));
    std::stop_source caller;
    // Stopped before the call, so not even the first copy may go out.
    caller.request_stop();
    auto r = print_zpl(usb_printer("S1"), "L", 5, std::nullopt,
                       {.usb = bus, .stop = caller.get_token()});
    ASSERT_FALSE(r);
    // Giving up is reported as a time-out, not as a kind of its own.
    EXPECT_EQ(r.error().kind(), K::Timeout);
    EXPECT_TRUE(dev->writes.empty());
    // One release shows that the interface had been claimed: the stop prevents the writes, not the
    // opening, and the clean-up still runs.
    EXPECT_EQ(dev->releases, 1);
}

TEST(QueryStatusUsb, RepliesAndTroublesBecomeStates) {
    using test::FakeRawPrinter;
    struct Row {
        const char* name;
        std::function<void(FakeUsbBus&)> setup;
        PrinterState want;
    };
    // Builds a setup that adds printer S1 and then lets f change it. The returned lambda copies f,
    // because it is called long after this one has returned.
    auto with = [](std::function<void(test::FakeUsbDevice&)> f) {
        return [f](FakeUsbBus& b) { f(*b.add(printer_device(0x0A5F, 1, "S1", "P"))); };
    };
    // Only a printer that is not on the bus is Offline. Trouble with one that may well be there,
    // such as a busy interface, a failed transfer or a list that cannot be read, is Unknown. The
    // flags of hs_reply are positional: paper first, head third, ribbon fourth; with both head and
    // ribbon set, ribbon wins.
    const Row rows[] = {
        {"ready",
         with([](auto& d) { d.read_reply = FakeRawPrinter::hs_reply(false, false, false, false); }),
         PrinterState::Ready},
        {"out of paper",
         with([](auto& d) { d.read_reply = FakeRawPrinter::hs_reply(true, false, false, false); }),
         PrinterState::OutOfPaper},
        {"ribbon out",
         with([](auto& d) { d.read_reply = FakeRawPrinter::hs_reply(false, false, false, true); }),
         PrinterState::RibbonOut},
        {"head open",
         with([](auto& d) { d.read_reply = FakeRawPrinter::hs_reply(false, false, true, false); }),
         PrinterState::HeadOpen},
        {"head and ribbon",
         with([](auto& d) { d.read_reply = FakeRawPrinter::hs_reply(false, false, true, true); }),
         PrinterState::RibbonOut},
        {"unplugged", [](FakeUsbBus&) {}, PrinterState::Offline},
        {"cannot be claimed", with([](auto& d) { d.claim_error = "Resource busy"; }),
         PrinterState::Unknown},
        {"read times out", with([](auto& d) { d.read_error = UsbTransferError::TimedOut; }),
         PrinterState::Unknown},
        {"read fails", with([](auto& d) { d.read_error = UsbTransferError::Fault; }),
         PrinterState::Unknown},
        {"write times out", with([](auto& d) { d.write_results = {UsbTransferError::TimedOut}; }),
         PrinterState::Unknown},
        {"no IN endpoint",
         [](FakeUsbBus& b) { b.add(printer_device(0x0A5F, 1, "S1", "P", false)); },
         PrinterState::Unknown},
        {"enumeration fails", [](FakeUsbBus& b) { b.list_error = "boom"; }, PrinterState::Unknown},
    };
    for (const auto& r : rows) {
        auto bus = std::make_shared<FakeUsbBus>();
        r.setup(*bus);
        EXPECT_EQ(query_status(usb_printer("S1"), {.usb = bus}), r.want) << r.name;
        for (auto& d : bus->devices) {
            // Compares the two counts instead of expecting 1, because a row whose claim fails may
            // have none.
            EXPECT_EQ(d->claims, d->releases) << r.name << ": interface left claimed";
            // A status query must send nothing but the ~HS command, or checking a printer could
            // make it print.
            for (const auto& w : d->writes) EXPECT_EQ(w, "~HS\r\n") << r.name;
        }
    }
}

TEST(HostUsbBus, EnumeratesAndReportsAMissingPrinterWithoutFailing) {
    // Whatever is attached here, a printer with an unheard-of serial is not
    // found (offline), or the bus cannot be read at all (unknown).
    PrinterTarget missing = usb_printer("no-such-serial-7f3a");
    // Passes no bus, so the default one is used; the print below hands in the libusb bus itself.
    auto state = query_status(missing);
    EXPECT_TRUE(state == PrinterState::Offline || state == PrinterState::Unknown)
        << to_string(state);
    auto bus = libusb_bus();
    auto r = print_zpl(missing, "L", 1, std::nullopt, {.usb = bus});
    ASSERT_FALSE(r);
    // The same two outcomes as for the state, seen as errors: Offline if the serial was not found,
    // UsbFailed if the bus could not be read. Accepting both keeps the test independent of the
    // machine and its permissions.
    EXPECT_TRUE(r.error().kind() == K::Offline || r.error().kind() == K::UsbFailed)
        << r.error().debug();
}

}  // namespace
}  // namespace plenwarth

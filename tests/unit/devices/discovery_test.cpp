/*
 * Checks printer discovery from its sources to the merged list, using fake devices, scripted
 * network browsers and canned spooler text. USB descriptors, lpstat lines and resolved mDNS
 * services are each turned into the same record type, and the last test joins the three sources
 * and drops repeated ids. The mDNS tests pass a browser factory and a clock, so a search window
 * ends either when the script runs out or when the manual clock reaches the deadline. One test
 * uses the real Avahi browser, and is skipped where a daemon runs.
 */
#include "devices/discovery.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "support/devices/fake_usb.hpp"

namespace plenwarth {
namespace {

using test::printer_device;

DiscoveredPrinter rec(std::string id, std::string name, std::optional<std::string> model,
                      std::string conn, std::string address, std::string state, std::string kind) {
    // The arguments follow the field order of the record, because this is aggregate initialisation
    // by position.
    return {std::move(id),      std::move(name),  std::move(model), std::move(conn),
            std::move(address), std::move(state), std::move(kind)};
}

TEST(UsbPrinterRecords, WhichDevicesAreListedAndHowTheyAreNamed) {
    std::vector<UsbDeviceInfo> devices;
    // A keyboard: not a printer.
    devices.push_back(printer_device(0x046D, 0xC31C, "KB1", "USB Keyboard"));
    // Interface class 3 is HID, so neither the class nor the texts suggest a printer. The device
    // must be missing from the result although it has a serial and a product name.
    devices.back().configs[0].interfaces[0].interface_class = 3;
    // Class 0 device whose only interface is a printer interface.
    devices.push_back(printer_device(0x04B8, 0x0005, std::nullopt, std::nullopt));
    // Zebra, no printer class, no texts.
    devices.push_back(printer_device(0x0A5F, 0x00D3, std::nullopt, std::nullopt));
    // 0xFF is the vendor-specific class. With no texts to go by, the vendor id 0x0A5F is all that
    // gets this device listed.
    devices.back().configs[0].interfaces[0].interface_class = 0xFF;
    // Manufacturer and product.
    devices.push_back(printer_device(0x0A5F, 0x0100, "D4J1", "ZTC ZD421-203dpi ZPL"));
    // The name joins manufacturer and product, while the model is the product text alone.
    devices.back().manufacturer = "Zebra Technologies";
    // Not class 7 but "label" in its product text.
    devices.push_back(printer_device(0x1234, 0x0001, std::nullopt, "Thermal Label Writer"));
    // With the class out of the way, the product text alone qualifies this device.
    devices.back().configs[0].interfaces[0].interface_class = 0xFF;

    // The id and address use the serial when there is one, as in usb:D4J1, and otherwise vendor
    // and product as four upper-case hex digits each. A device without texts gets a name made from
    // those same digits and no model.
    const std::vector<DiscoveredPrinter> want{
        rec("usb:04B8:0005", "USB Printer 04B8:0005", std::nullopt, "usb", "04B8:0005", "unknown",
            "label"),
        rec("usb:0A5F:00D3", "USB Printer 0A5F:00D3", std::nullopt, "usb", "0A5F:00D3", "unknown",
            "label"),
        rec("usb:D4J1", "Zebra Technologies ZTC ZD421-203dpi ZPL", "ZTC ZD421-203dpi ZPL", "usb",
            "D4J1", "unknown", "label"),
        rec("usb:1234:0001", "Thermal Label Writer", "Thermal Label Writer", "usb", "1234:0001",
            "unknown", "label"),
    };
    EXPECT_EQ(usb_printer_records(devices), want);
}

TEST(UsbPrinterRecords, OneRecordPerSerialTheNamedOneWins) {
    // The first device has a serial but no model, so the third, with the same serial and a model,
    // replaces it in place and the result keeps its position. The two devices without a serial
    // share vendor and product, but may be two real units, so both stay.
    std::vector<UsbDeviceInfo> devices{
        printer_device(0x0A5F, 1, "SAME", std::nullopt),
        printer_device(0x0A5F, 2, std::nullopt, std::nullopt),
        printer_device(0x0A5F, 3, "SAME", "GK420d"),
        printer_device(0x0A5F, 4, "SAME", "Other"),  // the listed one has a model now: dropped
        printer_device(0x0A5F, 2, std::nullopt, std::nullopt),  // no serial: always listed
    };
    auto got = usb_printer_records(devices);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].device_id, "usb:SAME");
    EXPECT_EQ(got[0].model, std::optional<std::string>("GK420d"));
    EXPECT_EQ(got[1].device_id, "usb:0A5F:0002");
    EXPECT_EQ(got[2].device_id, "usb:0A5F:0002");
}

TEST(DiscoverUsb, AnUnreadableBusGivesNothing) {
    test::FakeUsbBus bus;
    // A failed listing is reported as no devices, so a caller cannot tell it from an empty bus by
    // the result.
    bus.list_error = "LIBUSB_ERROR_ACCESS";
    EXPECT_TRUE(discover_usb(bus).empty());
}

TEST(ParseLpstatPrinters, QueuesFromSpoolerLines) {
    // Office appears three times with different states, and the first one wins. The \r before a
    // line end must not end up in the result. The tabbed, nameless, "printers", German, Chinese
    // and "device for" lines and the one without the leading word must all be ignored, since only
    // the English form "printer NAME ..." is read.
    const std::string out =
        "printer Label_1 is idle.  enabled since Wed Dec 16 03:14:37 2026\n"
        "printer Office is idle.  enabled since Wed Dec 16 03:14:37 2026\r\n"
        "printer Zebra_ZPL is printing Zebra_ZPL-3.  enabled since …\n"
        "printer Stopped is stopped.  disabled since …\n"
        "printer Weird is sleeping\n"
        "printer Office disabled since Wed Dec 16 03:14:48 2026 -\n"
        "printer Office now printing Office-12.  enabled since …\n"
        "\treason unknown\n"
        "printer  is idle.\n"
        "printers Nope is idle.\n"
        "Drucker Deutsch ist im Leerlauf.\n"
        "打印机 中文 目前空闲。\n"
        "device for Label_1: socket://127.0.0.1:9100\n"
        "Label_1 accepting requests since Wed Dec 16 03:14:37 2026\n";
    // The state comes from the words after the name: idle, printing, or stopped, which becomes
    // disabled. "sleeping" is no known state, so the queue is kept as unknown. The kind is guessed
    // from the queue name.
    const std::vector<DiscoveredPrinter> want{
        rec("cups:Label_1", "Label_1", std::nullopt, "cups", "Label_1", "idle", "label"),
        rec("cups:Office", "Office", std::nullopt, "cups", "Office", "idle", "document"),
        rec("cups:Zebra_ZPL", "Zebra_ZPL", std::nullopt, "cups", "Zebra_ZPL", "printing", "label"),
        rec("cups:Stopped", "Stopped", std::nullopt, "cups", "Stopped", "disabled", "document"),
        rec("cups:Weird", "Weird", std::nullopt, "cups", "Weird", "unknown", "document"),
    };
    EXPECT_EQ(parse_lpstat_printers(out), want);
}

// A scripted browser: per type, a list of events, then the stream closes.
class ScriptedBrowser final : public MdnsBrowser {
public:
    // The events are consumed as they are delivered. A type without an entry behaves like one
    // whose events have run out.
    std::map<std::string, std::deque<MdnsEvent>> script;
    std::set<std::string> refuse;
    // Borrowed, and must be set before the first browse. Keeping the log outside lets a test read
    // it after the browser is destroyed.
    std::vector<std::string>* log;

    bool browse(std::string_view type) override {
        // Logged before the refusal check, so a refused search still shows up as a browse without
        // a matching stop.
        log->push_back("browse " + std::string(type));
        if (refuse.count(std::string(type))) return false;
        // next_event() is not told a type, so the type of the last accepted search is remembered
        // here and selects the queue.
        current_ = std::string(type);
        return true;
    }
    MdnsWait next_event(std::chrono::milliseconds, MdnsEvent& out) override {
        // Looking up an unscripted type creates an empty queue, which closes the stream at once.
        // The time limit is ignored, so this browser never waits.
        auto& q = script[current_];
        if (q.empty()) return MdnsWait::Closed;
        out = std::move(q.front());
        q.pop_front();
        return MdnsWait::Event;
    }
    void stop_browse(std::string_view type) override {
        log->push_back("stop " + std::string(type));
    }

private:
    std::string current_;
};

MdnsEvent resolved(std::string full, std::vector<MdnsAddress> addrs, std::uint16_t port,
                   std::map<std::string, std::string> txt = {}) {
    // The service is wrapped in an event, which is what tells it apart from the
    // default-constructed event used as "search started".
    return MdnsEvent{MdnsResolvedService{std::move(full), std::move(addrs), port, std::move(txt)}};
}

constexpr const char* kPdl = "_pdl-datastream._tcp.local.";
constexpr const char* kLpr = "_printer._tcp.local.";

TEST(DiscoverMdns, RecordsFromResolvedServices) {
    std::vector<std::string> log;
    // Nothing advances this clock, so the windows here end because the stream closes and not on a
    // deadline.
    ManualClock clock;
    auto factory = [&]() -> std::unique_ptr<MdnsBrowser> {
        auto b = std::make_unique<ScriptedBrowser>();
        b->log = &log;
        // ZD421 offers a link-local IPv6 address first, yet the IPv4 one is used. Its "ty" text
        // becomes the name, and an empty "ty" gives an empty name instead of falling back to the
        // service name. A service without addresses gives no record.
        b->script[kPdl] = {
            MdnsEvent{},  // a search-started event is skipped, not the end of the window
            resolved("ZD421._pdl-datastream._tcp.local.",
                     {{true, "fe80::1"}, {false, "192.168.1.50"}}, 9100, {{"ty", "Zebra ZD421"}}),
            resolved("Odd._pdl-datastream._tcp.local.", {{false, "192.168.1.51"}}, 6101,
                     {{"ty", ""}}),
            resolved("NoAddr._pdl-datastream._tcp.local.", {}, 9100),
        };
        // For this type the advertised port 515 is replaced by 9100. Without a "ty" text the name
        // is the service name with all trailing dots removed, as V6Only shows with three. A
        // link-local address is usable only with its scope, so fe80::3%eth0 is kept and fe80::4 is
        // dropped.
        b->script[kLpr] = {
            resolved("ZD421._printer._tcp.local.", {{false, "192.168.1.50"}}, 515),
            resolved("V6Only._printer._tcp.local...", {{true, "2001:db8::2"}}, 515),
            resolved("LinkLocal._printer._tcp.local.", {{true, "fe80::3%eth0"}}, 515),
            resolved("NoScope._printer._tcp.local.", {{true, "fe80::4"}}, 515),
        };
        return b;
    };
    const std::vector<DiscoveredPrinter> want{
        rec("net:192.168.1.50:9100", "Zebra ZD421", std::nullopt, "network", "192.168.1.50:9100",
            "unknown", "label"),
        rec("net:192.168.1.51:6101", "", std::nullopt, "network", "192.168.1.51:6101", "unknown",
            "label"),
        rec("net:192.168.1.50:9100", "ZD421._printer._tcp.local", std::nullopt, "network",
            "192.168.1.50:9100", "unknown", "label"),
        rec("net:2001:db8::2:9100", "V6Only._printer._tcp.local", std::nullopt, "network",
            "2001:db8::2:9100", "unknown", "label"),
        rec("net:fe80::3%eth0:9100", "LinkLocal._printer._tcp.local", std::nullopt, "network",
            "fe80::3%eth0:9100", "unknown", "label"),
    };
    EXPECT_EQ(discover_mdns(factory, clock), want);
    // The first search is stopped before the second begins, so the two never overlap.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "browse _pdl-datastream._tcp.local.", "stop _pdl-datastream._tcp.local.",
                       "browse _printer._tcp.local.", "stop _printer._tcp.local."}));
}

TEST(MergeResolvedServices, OneEntryPerServiceWithEveryAddressOnce) {
    // The answers for A are spread out and disagree. The first one fixes the position, port and
    // texts, so 9101 and "later" are ignored, and later answers only add addresses not yet known.
    // Names are compared with case, so "a" is a service of its own.
    const std::vector<MdnsResolvedService> answers{
        {"A._pdl-datastream._tcp.local.", {{true, "fe80::1"}}, 9100, {{"ty", "first"}}},
        {"B._pdl-datastream._tcp.local.", {{false, "10.0.0.2"}}, 9100, {}},
        {"A._pdl-datastream._tcp.local.", {{false, "10.0.0.1"}}, 9101, {{"ty", "later"}}},
        {"A._pdl-datastream._tcp.local.", {{true, "fe80::1"}, {false, "10.0.0.1"}}, 9100, {}},
        {"a._pdl-datastream._tcp.local.", {{false, "10.0.0.3"}}, 9100, {}},
    };
    const std::vector<MdnsResolvedService> want{
        {"A._pdl-datastream._tcp.local.",
         {{true, "fe80::1"}, {false, "10.0.0.1"}},
         9100,
         {{"ty", "first"}}},
        {"B._pdl-datastream._tcp.local.", {{false, "10.0.0.2"}}, 9100, {}},
        {"a._pdl-datastream._tcp.local.", {{false, "10.0.0.3"}}, 9100, {}},
    };
    EXPECT_EQ(merge_resolved_services(answers), want);
    EXPECT_TRUE(merge_resolved_services({}).empty());
}

TEST(DiscoverMdns, AServiceResolvedPerProtocolAndInterfaceGivesOneRecord) {
    // The daemon resolves one printer once per interface and protocol, the
    // IPv6 answer (link-local, no scope) often first.
    ManualClock clock;
    std::vector<std::string> log;
    auto factory = [&]() -> std::unique_ptr<MdnsBrowser> {
        auto b = std::make_unique<ScriptedBrowser>();
        b->log = &log;
        // The usable address comes later than the link-local one for both services. Making a
        // record from each answer would list Z several times, and judging V6 by its first answer
        // alone would lose it, so the answers have to be merged before an address is chosen.
        b->script[kPdl] = {
            resolved("Z._pdl-datastream._tcp.local.", {{true, "fe80::a"}}, 9100),
            resolved("Z._pdl-datastream._tcp.local.", {{false, "192.168.1.50"}}, 9100),
            resolved("Z._pdl-datastream._tcp.local.", {{false, "192.168.1.50"}}, 9100),
            resolved("Z._pdl-datastream._tcp.local.", {{true, "2001:db8::a"}}, 9100),
            resolved("V6._pdl-datastream._tcp.local.", {{true, "fe80::b"}}, 9100),
            resolved("V6._pdl-datastream._tcp.local.", {{true, "2001:db8::b"}}, 9100),
        };
        return b;
    };
    std::vector<std::string> ids;
    for (const auto& p : discover_mdns(factory, clock)) ids.push_back(p.device_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"net:192.168.1.50:9100", "net:2001:db8::b:9100"}));
}

TEST(DiscoverMdns, ARefusedTypeIsSkippedAndNoBrowserGivesNothing) {
    std::vector<std::string> log;
    ManualClock clock;
    auto factory = [&]() -> std::unique_ptr<MdnsBrowser> {
        auto b = std::make_unique<ScriptedBrowser>();
        b->log = &log;
        b->refuse = {kPdl};
        // Port 631 is replaced by 9100 here too, so the replacement does not depend on the
        // advertised port being 515.
        b->script[kLpr] = {resolved("P._printer._tcp.local.", {{false, "10.0.0.9"}}, 631)};
        return b;
    };
    auto got = discover_mdns(factory, clock);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].address, "10.0.0.9:9100");
    // The refused type has no stop entry, because a search that never started must not be stopped.
    // The second type is still searched.
    EXPECT_EQ(log, (std::vector<std::string>{"browse _pdl-datastream._tcp.local.",
                                             "browse _printer._tcp.local.",
                                             "stop _printer._tcp.local."}));
    // A factory may return null when no browser can be had, and that means no printers.
    EXPECT_TRUE(discover_mdns([] { return std::unique_ptr<MdnsBrowser>(); }, clock).empty());
}

// A browser whose events never end: the window's deadline on the clock ends it.
class EndlessBrowser final : public MdnsBrowser {
public:
    // This must be the same clock that discover_mdns is given. With any other one the deadline
    // would never come and the search would not end.
    explicit EndlessBrowser(ManualClock& c) : clock_(c) {}
    bool browse(std::string_view) override { return true; }
    MdnsWait next_event(std::chrono::milliseconds limit, MdnsEvent& out) override {
        // The wait asked for may not be longer than the 4 s window, and should shrink as the
        // deadline nears.
        EXPECT_LE(limit, std::chrono::seconds(4));
        // Every event moves the time on by half a second, so 8 events fill a window of 4 s.
        clock_.advance(std::chrono::milliseconds(500));
        // The counter gives each event its own name and address, so that merging the answers of a
        // window does not lower the count.
        ++n_;
        out = resolved(fmt::format("E{}._printer._tcp.local.", n_),
                       {{false, fmt::format("10.0.0.{}", n_)}}, 9100);
        return MdnsWait::Event;
    }
    void stop_browse(std::string_view) override {}

private:
    ManualClock& clock_;
    int n_ = 0;
};

TEST(DiscoverMdns, EachWindowEndsOnItsDeadline) {
    ManualClock clock;
    auto got = discover_mdns([&] { return std::make_unique<EndlessBrowser>(clock); }, clock);
    EXPECT_EQ(got.size(), 16u);  // 8 events per 4 s window, two windows
}

TEST(DiscoverMdns, WithoutAnAvahiDaemonTheSourceIsEmpty) {
    // On a machine with no daemon the browser cannot start; where one runs,
    // only its answers differ, so check the bound instead of the count.
    auto start = std::chrono::steady_clock::now();
    auto browser = avahi_mdns_browser();
    if (browser) GTEST_SKIP() << "an Avahi daemon runs here";
    // This runs on the real clock, which is what makes the time check below meaningful.
    EXPECT_TRUE(discover_mdns(avahi_mdns_browser, *system_clock()).empty());
    // Two seconds is less than a single 4 s window, so the search must give up at once when there
    // is no browser, and not wait the windows out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(DiscoverPrinters, MergesUsbThenMdnsThenSpoolerFirstIdWins) {
    // The summary lines go to the default logger, so the test swaps in one that keeps the last 16
    // messages in memory.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto logger = std::make_shared<spdlog::logger>("discovery-test", sink);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);

    ManualClock clock;
    std::vector<std::string> log;
    DiscoverySources sources;
    // The clock lives on the stack, so the shared pointer gets a deleter that does nothing.
    sources.clock = std::shared_ptr<Clock>(&clock, [](Clock*) {});
    sources.usb = [] {
        return std::vector<DiscoveredPrinter>{
            rec("usb:A", "first", std::nullopt, "usb", "A", "unknown", "label"),
            rec("usb:A", "second", std::nullopt, "usb", "A", "unknown", "label"),
        };
    };
    // The same printer answers under both service types. That counts as 2 found by mDNS but gives
    // one id, and the record of the first type, named "pdl", is the one kept.
    sources.mdns = [&]() -> std::unique_ptr<MdnsBrowser> {
        auto b = std::make_unique<ScriptedBrowser>();
        b->log = &log;
        b->script[kPdl] = {resolved("Z._pdl-datastream._tcp.local.", {{false, "10.0.0.5"}}, 9100,
                                    {{"ty", "pdl"}})};
        b->script[kLpr] = {
            resolved("Z._printer._tcp.local.", {{false, "10.0.0.5"}}, 9100, {{"ty", "lpr"}})};
        return b;
    };
    // The second record reuses the id of a USB printer and must lose to it, although it knows more
    // about the state.
    sources.cups = [] {
        return std::vector<DiscoveredPrinter>{
            rec("cups:Z", "Z", std::nullopt, "cups", "Z", "idle", "document"),
            rec("usb:A", "spooler copy", std::nullopt, "cups", "A", "idle", "label"),
        };
    };
    auto got = discover_printers(sources);
    // Restored before the checks, since a failing ASSERT returns from the test and would leave the
    // replacement logger in place for later tests.
    spdlog::set_default_logger(previous);

    // Six records come in and three ids remain. The order is that of the sources: USB, then mDNS,
    // then the spooler.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "first");
    EXPECT_EQ(got[1].device_id, "net:10.0.0.5:9100");
    EXPECT_EQ(got[1].name, "pdl");
    EXPECT_EQ(got[2].device_id, "cups:Z");
    std::vector<std::string> lines;
    // Each line starts with bracketed fields that include the time. The message begins two
    // characters after the bracket that closes "[info]", so cutting there leaves text that can be
    // compared.
    for (auto& m : sink->last_formatted())
        lines.push_back(m.substr(m.find("] ", m.find("[info]")) + 2));
    for (auto& l : lines) {
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    // Each source logs its count before merging, so they add up to 6, and the last line gives the
    // 3 that remain.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "打印机发现：USB 找到 2 台", "打印机发现：mDNS 找到 2 台",
                         "打印机发现：macOS CUPS 找到 2 台", "打印机发现完成：去重后共 3 台"}));
}

}  // namespace
}  // namespace plenwarth

#include "camera/vision_discovery/lan_scan.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/task_group.hpp"
#include "base/xml.hpp"
#include "support/core/log_capture.hpp"
#include "support/video/scripted_discovery_store.hpp"

namespace plenwarth::vision_discovery {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ScriptedDiscoveryStore;
using Op = ScriptedDiscoveryStore::Op;
using PWO = ProgressWriteOutcome;

// A reply envelope around `matches`.
std::string reply(const std::string& matches) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope)"
           R"( xmlns:s="http://www.w3.org/2003/05/soap-envelope")"
           R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><s:Body><d:ProbeMatches>)" +
           matches + "</d:ProbeMatches></s:Body></s:Envelope>";
}

std::string match(const std::string& xaddrs, const std::string& scopes = "") {
    std::string m = "<d:ProbeMatch><d:Types>dn:NetworkVideoTransmitter</d:Types>";
    if (!scopes.empty()) m += "<d:Scopes>" + scopes + "</d:Scopes>";
    m += "<d:XAddrs>" + xaddrs +
         "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch>";
    return m;
}

DiscoveredNvr dev(std::string host, std::optional<std::uint16_t> port = std::nullopt,
                  std::optional<std::string> name = std::nullopt,
                  std::optional<std::string> hardware = std::nullopt) {
    return {std::move(host), std::move(name), std::move(hardware), port};
}

TEST(DiscoveryLanScan, ProbeMessageIsOneExactLine) {
    const std::string uuid = "0b1f4a52-6a55-4f2e-9a59-2a4d2f6d9e10";
    EXPECT_EQ(build_ws_discovery_probe(uuid, "tds:Device"),
              R"(<?xml version="1.0" encoding="UTF-8"?><e:Envelope)"
              R"( xmlns:e="http://www.w3.org/2003/05/soap-envelope")"
              R"( xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
              R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery")"
              R"( xmlns:dn="http://www.onvif.org/ver10/network/wsdl")"
              R"( xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><e:Header>)"
              R"(<w:MessageID>uuid:0b1f4a52-6a55-4f2e-9a59-2a4d2f6d9e10</w:MessageID>)"
              R"(<w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>)"
              R"(<w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>)"
              R"(</e:Header><e:Body><d:Probe><d:Types>tds:Device</d:Types></d:Probe></e:Body>)"
              R"(</e:Envelope>)");
    // It is a well-formed document.
    EXPECT_TRUE(parse_xml(build_ws_discovery_probe(uuid_v4(), "dn:NetworkVideoTransmitter")));
}

TEST(DiscoveryLanScan, ParseProbeMatchesTable) {
    struct Case {
        const char* why;
        std::string text;
        std::vector<DiscoveredNvr> want;
    };
    const std::string full = reply(match("http://192.168.77.20/onvif/device_service",
                                         "onvif://www.onvif.org/name/Front%20Door "
                                         "onvif://www.onvif.org/hardware/NVR-8"));
    const Case cases[] = {
        {"name with a blank, hardware",
         full,
         {dev("192.168.77.20", std::nullopt, "Front Door", "NVR-8")}},
        {"two addresses of one host: the first, without port",
         reply(match("http://192.168.77.20/onvif http://192.168.77.20:8080/onvif")),
         {dev("192.168.77.20")}},
        {"two hosts: the first one",
         reply(match("http://10.77.0.20:8000/onvif http://192.168.77.20/onvif")),
         {dev("10.77.0.20", 8000)}},
        {"user information, port, query and fragment",
         reply(match("http://admin:p%40ss@192.168.77.21:8000/onvif?x=1#frag")),
         {dev("192.168.77.21", 8000)}},
        {"an at sign in the password: the host follows the last one",
         reply(match("http://admin:p@ss@192.168.77.22:81/")),
         {dev("192.168.77.22", 81)}},
        {"empty authority skipped, next word taken",
         reply(match("http:///onvif http://192.168.77.23/onvif")),
         {dev("192.168.77.23")}},
        {"no scheme: the whole word",
         reply(match("192.168.77.24:8000")),
         {dev("192.168.77.24", 8000)}},
        {"bracketed IPv6 with port",
         reply(match("http://[fd00::20]:8000/onvif")),
         {dev("fd00::20", 8000)}},
        {"no usable address: no device", reply(match("http:// ")), {}},
        {"no XAddrs: no device", reply("<d:ProbeMatch><d:Types>x</d:Types></d:ProbeMatch>"), {}},
        {"self-closing ProbeMatch",
         reply("<d:ProbeMatch/>" + match("http://192.168.77.25/")),
         {dev("192.168.77.25")}},
        {"same host twice fills only what is missing",
         reply(match("http://192.168.77.26:80/", "onvif://www.onvif.org/hardware/A") +
               match("http://192.168.77.26:81/",
                     "onvif://www.onvif.org/name/N onvif://www.onvif.org/hardware/B")),
         {dev("192.168.77.26", 80, "N", "A")}},
        {"entities decoded",
         reply(match("http://192.168.77.27/?a=1&amp;b=2", "onvif://www.onvif.org/name/R&amp;D")),
         {dev("192.168.77.27", std::nullopt, "R&D")}},
        {"not XML", "HTTP/1.1 200 OK", {}},
        {"another prefix",
         R"(<E><B><x:ProbeMatches><x:ProbeMatch><x:XAddrs>http://192.168.77.28/</x:XAddrs></x:ProbeMatch></x:ProbeMatches></B></E>)",
         {dev("192.168.77.28")}},
        {"a comment holding a closing tag does not close the block",
         reply("<d:ProbeMatch><!-- </d:ProbeMatch> --><d:XAddrs>http://192.168.77.29/</d:XAddrs>"
               "</d:ProbeMatch>"),
         {dev("192.168.77.29")}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_probe_matches(c.text), c.want) << c.why;
}

TEST(DiscoveryLanScan, CutDatagramKeepsOnlyTheMatchesClosedBeforeTheCut) {
    const std::string two = reply(match("http://192.168.77.30/") + match("http://192.168.77.31/"));
    const std::size_t second = two.find("<d:ProbeMatch>", two.find("</d:ProbeMatch>"));
    const std::size_t second_addr = two.find("192.168.77.31");
    const std::size_t second_end = two.rfind("</d:ProbeMatch>");
    struct Case {
        const char* why;
        std::size_t cut;
        std::vector<DiscoveredNvr> want;
    };
    const Case cases[] = {
        {"cut inside the second block's address", second_addr + 5, {dev("192.168.77.30")}},
        {"cut right after the second block opens", second + 5, {dev("192.168.77.30")}},
        {"cut inside the second block's end tag", second_end + 8, {dev("192.168.77.30")}},
        {"cut right after the second block closed",
         second_end + 15,
         {dev("192.168.77.30"), dev("192.168.77.31")}},
        {"cut in the envelope's end tag",
         two.size() - 3,
         {dev("192.168.77.30"), dev("192.168.77.31")}},
        {"cut inside the first block", two.find("192.168.77.30"), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_probe_matches(std::string_view(two).substr(0, c.cut)), c.want) << c.why;
}

TEST(DiscoveryLanScan, XmlPrefixMarksWhatWasLeftOpen) {
    const auto doc = parse_xml_prefix("<a><b>1</b><c><d>2</d></c  ><e><f>x");
    ASSERT_TRUE(doc);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& e : doc->elements()) got.emplace_back(e.name, e.closed);
    const std::vector<std::pair<std::string, bool>> want = {
        {"a", false}, {"b", true}, {"c", true}, {"d", true}, {"e", false}, {"f", false}};
    EXPECT_EQ(got, want);
    const auto whole = parse_xml_prefix("<a><b/></a>");
    ASSERT_TRUE(whole);
    for (const auto& e : whole->elements()) EXPECT_TRUE(e.closed) << e.name;
}

TEST(DiscoveryLanScan, AllTagTextAndScopeValue) {
    EXPECT_EQ(all_tag_text("<r><a:X> one </a:X><Y>n</Y><b:X>two</b:X><X></X></r>", "X"),
              (std::vector<std::string>{"one", "two", ""}));
    EXPECT_EQ(all_tag_text("<r><X>one</X><X>cut", "X"), std::vector<std::string>{"one"});
    struct Case {
        const char* scopes;
        const char* key;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"onvif://www.onvif.org/name/Cam%20One%20A", "name", "Cam One A"},
        {"onvif://www.onvif.org/name/ onvif://www.onvif.org/name/Second", "name", "Second"},
        {"onvif://www.onvif.org/name/a/name/b", "name", "a/name/b"},
        {"onvif://www.onvif.org/name/a%2Fb", "name", "a%2Fb"},  // only %20 is decoded
        {"onvif://www.onvif.org/hardware/X", "name", std::nullopt},
        {"", "name", std::nullopt},
        {"\tonvif://x/hardware/HW-1\n", "hardware", "HW-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(scope_value(c.scopes, c.key), c.want) << c.scopes;
}

TEST(DiscoveryLanScan, NoIpv4NetworkSendsNothingAndFindsNothing) {
    const std::vector<LanSubnet> v6_only = {{boost::asio::ip::make_address("fd00::1"), 64},
                                            {boost::asio::ip::make_address("fe80::1"), 64}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(scan_lan_nvrs(v6_only).empty());
    EXPECT_TRUE(scan_lan_nvrs({}).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // returns at once, no probing phase
}

TEST(DiscoveryLanScan, JobWithNothingFoundStillReportsAndSucceeds) {
    ScriptedDiscoveryStore store;
    store.script_report({fail("503"), fail("503 again")});
    test::LogCapture log;
    ManualClock clock(UtcTime{std::chrono::seconds{1'800'000'000}});
    const auto got = execute_lan_scan(store, {"j9", "t9", "", ""}, {}, {clock, {}});
    EXPECT_EQ(got, DiscoveryOutcome::Succeeded);
    const auto calls = store.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].op, Op::Progress);
    EXPECT_EQ(calls[0].stage, "scanning");
    EXPECT_EQ(calls[0].body, (json{{"devices_found", 0}}));
    EXPECT_EQ(calls[1].op, Op::Report);
    EXPECT_EQ(calls[2].op, Op::Report);  // retried once, at once
    EXPECT_EQ(calls[3].op, Op::Terminal);
    EXPECT_EQ(calls[3].body.dump(),
              R"({"channels":[],"finished_at":"2027-01-15T08:00:00.000000000+00:00",)"
              R"("heartbeat_at":"2027-01-15T08:00:00.000000000+00:00",)"
              R"("progress":{"devices_found":0},"stage":null,"status":"succeeded"})");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "warning vision lan scan: 发现清单上报失败（重试一次）: 503",
                  "warning vision lan scan: 发现清单上报重试仍失败，本轮清单未达云端: 503 again"}));
}

TEST(DiscoveryLanScan, JobEndingsTable) {
    struct Case {
        const char* why;
        std::vector<PWO> progress;
        std::vector<Result<bool>> terminal;
        DiscoveryOutcome want;
        std::vector<Op> ops;
        const char* status;  // of the last terminal
    };
    const Case cases[] = {
        {"cancel asked at the checkpoint",
         {PWO::accepted(true)},
         {true},
         DiscoveryOutcome::Cancelled,
         {Op::Progress, Op::Terminal},
         "cancelled"},
        {"cancelled terminal refused",
         {PWO::accepted(true)},
         {false},
         DiscoveryOutcome::Fenced,
         {Op::Progress, Op::Terminal},
         "cancelled"},
        {"checkpoint fenced three times",
         {PWO::fence_suspect(), PWO::fence_suspect(), PWO::fence_suspect()},
         {true},
         DiscoveryOutcome::Fenced,
         {Op::Progress, Op::Progress, Op::Progress, Op::Terminal},
         "failed"},
        {"checkpoint unreachable",
         {PWO::fence_suspect(), PWO::transient("a"), PWO::transient("b")},
         {true},
         DiscoveryOutcome::WriteUnreachable,
         {Op::Progress, Op::Progress, Op::Progress, Op::Terminal},
         "failed"},
        {"success terminal not delivered",
         {},
         {fail("down")},
         DiscoveryOutcome::Fenced,
         {Op::Progress, Op::Report, Op::Terminal},
         "succeeded"},
    };
    LanScanTimes times;
    times.checkpoint_backoff = 1ms;
    for (const auto& c : cases) {
        ScriptedDiscoveryStore store;
        store.script_progress(c.progress);
        store.script_terminal(c.terminal);
        EXPECT_EQ(execute_lan_scan(store, {"j", "t", "", ""}, {}, {*system_clock(), {}}, times),
                  c.want)
            << c.why;
        std::vector<Op> ops;
        for (const auto& call : store.calls()) ops.push_back(call.op);
        EXPECT_EQ(ops, c.ops) << c.why;
        const auto terminals = store.calls(Op::Terminal);
        ASSERT_FALSE(terminals.empty()) << c.why;
        EXPECT_EQ(terminals.back().body["status"], c.status) << c.why;
    }
}

}  // namespace
}  // namespace plenwarth::vision_discovery

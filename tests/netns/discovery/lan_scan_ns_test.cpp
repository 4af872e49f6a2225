// The LAN scan against WS-Discovery stand-ins in device namespaces of its
// own (tests/support/netns): what the devices see, what the station keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "camera/vision_discovery/lan_scan.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/stand_in.hpp"
#include "support/core/temp_dir.hpp"
#include "support/netns/netns.hpp"
#include "support/video/scripted_discovery_store.hpp"

namespace plenwarth::vision_discovery {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ScriptedDiscoveryStore;
using Op = ScriptedDiscoveryStore::Op;

// A WS-Discovery stand-in in device namespace `which`, answering from
// `fixture` and logging the probes it sees to `log`.
std::unique_ptr<test::StandIn> responder(char which, const std::filesystem::path& dir,
                                         const json& fixture, const std::string& log) {
    const auto path = dir / (std::string("wsd-") + which + ".json");
    std::ofstream(path) << fixture.dump();
    const auto empty = dir / "onvif.json";
    std::ofstream(empty) << "{}";
    const char* addr = which == 'B' ? test::netns::kDeviceB : test::netns::kDeviceA;
    return std::make_unique<test::StandIn>(test::netns::in_device(
        which, {"/usr/bin/python3", (test::support_dir() / "video/onvif_device.py").string(), addr,
                "-1", empty.string(), "--ws-discovery", path.string(), "--log", log}));
}

std::vector<json> log_lines(const std::string& path) {
    std::vector<json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

json match(const std::string& xaddrs, const std::string& scopes = "") {
    return {{"xaddrs", xaddrs}, {"scopes", scopes}};
}

ScanTimes quick(std::chrono::milliseconds listen = 1500ms) { return {400ms, listen}; }

TEST(LanScanNs, ProbesAsTheDevicesSeeThem) {
    PLENWARTH_REQUIRE_NETNS();
    test::TempDir dir;
    const std::string log_a = (dir.path() / "a.log").string(),
                      log_b = (dir.path() / "b.log").string();
    auto a = responder('A', dir.path(), json{{"matches", json::array()}}, log_a);
    auto b = responder('B', dir.path(), json{{"matches", json::array()}}, log_b);
    ASSERT_TRUE(a->ok()) << a->error();
    ASSERT_TRUE(b->ok()) << b->error();

    EXPECT_TRUE(scan_lan_nvrs(local_lan_subnets(), {}, quick(500ms)).empty());

    std::set<std::string> ids;
    for (const auto& [path, from] :
         {std::pair{log_a, test::netns::kStationA}, std::pair{log_b, test::netns::kStationB}}) {
        const auto probes = log_lines(path);
        ASSERT_EQ(probes.size(), 4u) << path;  // four probes from the one socket on this network
        const std::vector<std::string> types = {"dn:NetworkVideoTransmitter", "tds:Device",
                                                "dn:NetworkVideoTransmitter", "tds:Device"};
        for (std::size_t i = 0; i < probes.size(); ++i) {
            EXPECT_EQ(probes[i]["from"], from);
            EXPECT_EQ(probes[i]["ttl"], 2);
            EXPECT_EQ(probes[i]["types"], types[i]);
            const std::string id = probes[i]["message_id"];
            ASSERT_TRUE(id.starts_with("uuid:")) << id;
            EXPECT_TRUE(is_uuid_text(id.substr(5))) << id;
            EXPECT_EQ(id, to_lower_ascii(id)) << id;
            ids.insert(id);
            EXPECT_EQ(probes[i]["probe"], build_ws_discovery_probe(id.substr(5), types[i]));
        }
    }
    EXPECT_EQ(ids.size(), 4u);  // each probe its own id, the same one on both sockets
}

TEST(LanScanNs, KeepsOnlyDevicesOnTheStationsNetworks) {
    PLENWARTH_REQUIRE_NETNS();
    test::TempDir dir;
    // A datagram longer than the receive buffer: the first match closes
    // before the cut, the second is cut open.
    const std::string cut =
        R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><s:Body><d:ProbeMatches>)"
        R"(<d:ProbeMatch><d:XAddrs>http://192.168.77.31/onvif</d:XAddrs></d:ProbeMatch>)"
        R"(<d:ProbeMatch><d:XAddrs>http://192.168.77.32/onvif</d:XAddrs><d:Scopes>)" +
        std::string(9000, 'x') +
        "</d:Scopes></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
    const json fixture_a = {
        {"matches",
         {match("http://192.168.77.20:8000/onvif/device_service http://192.168.77.20/onvif",
                "onvif://www.onvif.org/name/Front%20Door onvif://www.onvif.org/hardware/NVR-8"),
          match("http://admin:secret@192.168.77.21:8000/onvif/device_service?x=1#top"),
          match("http://8.8.8.8/onvif"), match("http://192.168.77.1/onvif"),
          match("http://10.9.9.9/onvif"), match("http://nvr.test/onvif"),
          match("http://[fe80::20%veth1]/onvif"), match("http://127.0.0.1/onvif")}},
        {"per_datagram", 2},
        {"raw", {cut}}};
    const json fixture_b = {{"matches", {match("http://10.77.0.20:80/onvif", "onvif://x/name/B")}}};
    auto a = responder('A', dir.path(), fixture_a, (dir.path() / "a.log").string());
    auto b = responder('B', dir.path(), fixture_b, (dir.path() / "b.log").string());
    ASSERT_TRUE(a->ok()) << a->error();
    ASSERT_TRUE(b->ok()) << b->error();

    const auto found = scan_lan_nvrs(local_lan_subnets(), {}, quick());
    std::map<std::string, DiscoveredNvr> by_host;
    for (const auto& d : found) EXPECT_TRUE(by_host.emplace(d.host, d).second) << d.host;
    const std::map<std::string, DiscoveredNvr> want = {
        {"192.168.77.20", {"192.168.77.20", "Front Door", "NVR-8", 8000}},
        {"192.168.77.21", {"192.168.77.21", std::nullopt, std::nullopt, 8000}},
        {"192.168.77.31", {"192.168.77.31", std::nullopt, std::nullopt, std::nullopt}},
        {"10.77.0.20", {"10.77.0.20", "B", std::nullopt, 80}},
    };
    EXPECT_EQ(by_host, want);
}

TEST(LanScanNs, StopsReadingAtSixtyFourDevices) {
    PLENWARTH_REQUIRE_NETNS();
    test::TempDir dir;
    json matches = json::array();
    for (int i = 0; i < 70; ++i)
        matches.push_back(match("http://192.168.77." + std::to_string(100 + i) + "/onvif"));
    auto a =
        responder('A', dir.path(), json{{"matches", matches}}, (dir.path() / "a.log").string());
    ASSERT_TRUE(a->ok()) << a->error();
    const auto found = scan_lan_nvrs(local_lan_subnets(), {}, quick());
    ASSERT_EQ(found.size(), 64u);
    std::set<std::string> hosts;
    for (const auto& d : found) {
        hosts.insert(d.host);
        const auto last = std::stoi(d.host.substr(d.host.rfind('.') + 1));
        EXPECT_TRUE(d.host.starts_with("192.168.77.") && last >= 100 && last < 170) << d.host;
    }
    EXPECT_EQ(hosts.size(), 64u);
}

TEST(LanScanNs, JobReportsTheListRetriesOnceAndCloses) {
    PLENWARTH_REQUIRE_NETNS();
    test::TempDir dir;
    auto a = responder(
        'A', dir.path(),
        json{{"matches",
              {match("http://192.168.77.20:8000/onvif", "onvif://www.onvif.org/name/NVR")}}},
        (dir.path() / "a.log").string());
    ASSERT_TRUE(a->ok()) << a->error();
    ScriptedDiscoveryStore store;
    store.script_report({fail("HTTP 502")});
    test::LogCapture log;
    LanScanTimes times;
    times.scan = quick();
    const auto got = execute_lan_scan(store, {"job-lan", "tok", "", ""}, local_lan_subnets(),
                                      {*system_clock(), {}}, times);
    EXPECT_EQ(got, DiscoveryOutcome::Succeeded);
    const auto reports = store.calls(Op::Report);
    ASSERT_EQ(reports.size(), 2u);
    const std::vector<DiscoveredNvr> want = {{"192.168.77.20", "NVR", std::nullopt, 8000}};
    EXPECT_EQ(reports[0].devices, want);
    EXPECT_EQ(reports[1].devices, want);
    const auto terminal = store.calls(Op::Terminal);
    ASSERT_EQ(terminal.size(), 1u);
    EXPECT_EQ(terminal[0].body["status"], "succeeded");
    EXPECT_EQ(terminal[0].body["progress"], (json{{"devices_found", 1}}));
    EXPECT_EQ(log.count("发现清单上报失败（重试一次）: HTTP 502"), 1u);
    EXPECT_EQ(log.count("重试仍失败"), 0u);
}

TEST(LanScanNs, StalledScanEndsAsWatchdogFailureAndLeavesNothingRunning) {
    PLENWARTH_REQUIRE_NETNS();
    ScriptedDiscoveryStore store;
    LanScanTimes times;
    times.budget = 300ms;  // shorter than the probing alone
    const auto got = execute_lan_scan(store, {"job-w", "tok", "", ""}, local_lan_subnets(),
                                      {*system_clock(), {}}, times);
    EXPECT_EQ(got, DiscoveryOutcome::Failed);
    const auto terminal = store.calls(Op::Terminal);
    ASSERT_EQ(terminal.size(), 1u);
    EXPECT_EQ(terminal[0].body["failure_reason"], "nvr_unreachable");
    EXPECT_EQ(terminal[0].body["failure_detail"],
              (json{{"stage", "scan"}, {"code", "scan_watchdog_timeout"}}));
    EXPECT_EQ(store.count(Op::Report), 0u);
    EXPECT_TRUE(discovery_tasks().wait_idle(5s));  // the scan saw its stop
}

}  // namespace
}  // namespace plenwarth::vision_discovery

// From the detection sink to the devices: one event delivered three times
// (a start and two reopens) under the applied activations and automation
// manifest of a temporary pack folder calls the station's device once, and
// records the local call and a desktop hub's claim once each; one drain
// puts both rows into the fake cloud over HTTPS. The device stands at a
// private address of the test's own network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "automation/edge_automation.hpp"
#include "base/atomic_file.hpp"
#include "cloud/sb_client.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/tiny_http.hpp"
#include "support/netns/netns.hpp"
#include "vision/detect/sink.hpp"
#include "vision/vision_detect_runtime.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using Kind = MachineOutput::Kind;

MachineOutput occurrence(Kind kind, UtcTime t) {
    MachineOutput o;
    o.kind = kind;
    o.record.event_id = "ev1";
    o.record.event_type = "intrusion";
    o.record.detector_code = "intrusion_v1";
    o.record.category = "security";
    o.record.severity = "P1";
    o.record.lifecycle = "triggered";
    o.record.started_at = t - 30s;
    o.record.last_seen_at = t - 10s;
    return o;
}

TEST(EdgeAutomationEndToEnd, ThreeOccurrencesOneCall) {
    PLENWARTH_REQUIRE_NETNS();
    test::TempDir dir;
    const fs::path packs = dir.path() / "packs";
    fs::create_directories(packs);
    test::ScopedEnv packs_env{"VISION_PACK_DIR", packs.string()};
    test::TinyHttpServer device(
        [](const test::TinyRequest&) {
            test::TinyReply r;
            r.body = R"({"opened":true})";
            r.headers.emplace_back("Content-Type", "application/json");
            return r;
        },
        test::netns::kStationA);
    const json manifest{{"rules",
                         {{{"id", "r1"},
                           {"trigger_codes", {"vision.intrusion"}},
                           {"actions", {{{"code", "open"}, {"params", {{"door", 1}}}}}}}}},
                        {"devices",
                         {{{"device_id", "d1"},
                           {"area_id", "A"},
                           {"owner", {{"kind", "edge_box"}, {"hub_id", "hub1"}}},
                           {"endpoint", device.base_url()},
                           {"capabilities", {"open"}}},
                          {{"device_id", "d2"},
                           {"area_id", "A"},
                           {"owner", {{"kind", "desktop_hub"}, {"hub_id", "desk1"}}},
                           {"capabilities", {"open"}}}}},
                        {"camera_areas", {{{"camera_id", "cam1"}, {"area_id", "A"}}}}};
    test::write_all(packs / kAppliedAutomationsFile, manifest.dump());
    const json activations{{"organization_id", "org1"},
                           {"manifest_hash", "h"},
                           {"hub_id", "hub1"},
                           {"activation_source", "manifest"},
                           {"applied_at", "2026-01-01T00:00:00Z"},
                           {"items",
                            {{{"camera_id", "cam1"},
                              {"pack_code", "p"},
                              {"version", "1"},
                              {"detector_code", "intrusion_v1"},
                              {"params", json::object()}}}}};
    test::write_all(packs / "activations-applied.json", activations.dump());

    auto vision = VisionRuntime::create({dir.path() / "vision-ring", 600, 2}, false, false);
    auto rt = DetectRuntime::create(dir.path() / "vision-detect", vision);
    rt->automation()->set_hub_id("hub1");
    SinkContext camera;
    camera.organization_id = "org1";
    camera.camera_name = "Dock 1";
    camera.camera_id = "cam1";
    camera.hub_id = "hub1";
    const auto key = EventKey::make("cam1", "intrusion", "");
    const UtcTime t = UtcTime{std::chrono::seconds{1'800'000'000}};
    test::LogCapture logs;
    sink_outputs({occurrence(Kind::Started, t), occurrence(Kind::Reopened, t),
                  occurrence(Kind::Reopened, t)},
                 {}, std::nullopt, std::nullopt, *rt, camera, key);

    ASSERT_EQ(device.requests().size(), 1u);
    EXPECT_EQ(device.requests()[0].target, "/actions/open");
    EXPECT_EQ(device.requests()[0].body, R"({"door":1})");
    const auto records = rt->automation()->records()->pending();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].route, "local");
    EXPECT_EQ(records[0].status, "succeeded");
    EXPECT_EQ(records[0].idempotency_key, "ev1|r1|0|d1");
    EXPECT_EQ(records[1].route, "hub_claim");
    EXPECT_EQ(records[1].idempotency_key, "ev1|r1|0|d2");
    EXPECT_EQ(logs.count("automation.duplicate_suppressed"), 4u);
    const auto keys = json::parse(read_file(rt->dir() / kExecutedKeysFile).value_or("null"));
    EXPECT_EQ(keys.size(), 2u);

    test::FakeCloud cloud;
    test::ScopedEnv ca{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    cloud.set_credentials({.key = "anon-key"});
    cloud.put_table("edge_action_executions", json::array());
    const auto client = cloud::SbClient::make(cloud.base_url(), "anon-key", "org1").value();
    EXPECT_EQ(flush_records(*rt->automation()->records(), client), (FlushCounts{2, 0}));
    const auto rows = cloud.table("edge_action_executions");
    ASSERT_EQ(rows.size(), 2u);
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& row : rows) seen.emplace(row.at("route"), row.at("status"));
    EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{{"hub_claim", "pending"},
                                                                   {"local", "succeeded"}}));
    EXPECT_TRUE(rt->automation()->records()->pending().empty());
}

}  // namespace
}  // namespace plenwarth

// The ledger round against the fake cloud's tables over HTTPS, with a real
// config.toml in a private HOME.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "config/paths.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "ledger/inventory.hpp"
#include "live/live_report.hpp"
#include "logging/logging.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeCloud;
using test::LogCapture;

constexpr const char* kKey = "anon-key";

// The fake refuses a write that names a column outside this list, which the step-down test uses by
// removing one. live_status_report is absent, so the test that sends it adds the column first.
const std::vector<std::string> kHubColumns{"id",
                                           "organization_id",
                                           "warehouse_id",
                                           "name",
                                           "platform",
                                           "hub_version",
                                           "last_heartbeat_at",
                                           "binding_state",
                                           "arch",
                                           "env_report",
                                           "os_version",
                                           "node_class",
                                           "supports_nvr_discovery",
                                           "dim_status_report"};
const std::vector<std::string> kDeviceColumns{
    "id",          "name",  "warehouse_id", "config",  "device_type",  "organization_id",
    "hub_id",      "model", "connection",   "address", "printer_kind", "status",
    "last_seen_at"};

PrinterEntry printer(std::string name) {
    PrinterEntry p;
    // Has to come before the move on the next line, which may leave name empty. The same order
    // holds in scale().
    p.device_id = "net:" + name;
    p.name = std::move(name);
    p.connection = "network";
    p.address = "127.0.0.1:9100";
    return p;
}

ScaleEntry scale(std::string name) {
    ScaleEntry s;
    s.device_id = "scale-ser:" + name;
    s.name = std::move(name);
    s.port = "/dev/ttyUSB0";
    return s;
}

// Sets up one station whose configuration exists twice, as a file in the private HOME and as the
// shared copy in memory. Tests run sync_inventory with a channel they build and then compare the
// cloud tables, the recorded requests and both copies of the configuration.
class LedgerRoundTest : public test::SandboxTest {
protected:
    LedgerRoundTest() {
        cloud_.set_credentials({.key = kKey});
        cloud_.set_table_schema("plenwarths", kHubColumns);
        cloud_.set_table_schema("devices", kDeviceColumns);
        cloud_.put_table("plenwarths", json::array());
        cloud_.put_table("devices", json::array());
        auto cfg = HubConfig::load_or_init();
        // An ASSERT cannot be used in a constructor, since it returns from the function it stands
        // in.
        EXPECT_TRUE(cfg) << cfg.error();
        // Replaces the whole cloud section, so the organisation and the warehouse have to be set
        // after it.
        cfg->cloud = cloud_.section({.key = kKey, .enabled = true});
        cfg->cloud.intended_organization_id = "org-1";
        cfg->cloud.warehouse_id = "wh-1";
        cfg->hub.token_hash = "hash";
        EXPECT_TRUE(cfg->save());
        // Copied after the save, so memory and file start out equal; the tests on back-filling and
        // clearing rely on that.
        station_.config = std::make_shared<Locked<HubConfig>>(*cfg);
        station_.clock = clock_;
    }

    // A channel of row `row` (none: the legacy slot before its row exists).
    CloudCfg channel(std::optional<std::string> row) const {
        CloudCfg c;
        c.supabase_url = cloud_.base_url();
        c.anon_key = kKey;
        c.organization_id = "org-1";
        c.display_name = "pack-01-3f2a9c1e";
        c.platform = std::string(kPlatform);
        c.warehouse_id = "wh-1";
        c.hub_row_id = std::move(row);
        c.printers = {printer("Zebra"), printer("前台")};
        c.scales = {scale("Bench")};
        return c;
    }
    // Replaces the whole table, so the given row is the only hub row afterwards. It carries just
    // the two members that the guarded status write filters on.
    void active_row(const std::string& id) {
        cloud_.put_table("plenwarths", json::array({{{"id", id}, {"binding_state", "active"}}}));
    }
    std::vector<test::FakeRequest> requests(std::string_view method, std::string_view table) {
        std::vector<test::FakeRequest> out;
        for (auto& r : cloud_.requests())
            if (r.method == method && r.path == "/rest/v1/" + std::string(table)) out.push_back(r);
        return out;
    }
    HubConfig on_disk() const {
        // Parses the file afresh, so that a change which reached only the copy in memory is not
        // mistaken for a saved one.
        auto c = HubConfig::from_toml(test::read_all(config_path()));
        EXPECT_TRUE(c) << c.error();
        return c ? *c : HubConfig{};
    }

    FakeCloud cloud_;
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    // Starts at 2024-05-06T07:08:09Z and is shared with the station, so advancing it here moves
    // the time that the rounds see.
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(UtcTime{std::chrono::seconds{1714979289}});
    LedgerStation station_;
};

// The channel has no row id and is no roster entry, the one combination in which a round may start
// by creating its row. The new id must then reach the file, the copy in memory and the hub_id of
// each device.
TEST_F(LedgerRoundTest, LegacySlotWithoutRowCreatesItSavesItsIdAndListsTheDevices) {
    LogCapture log;
    // Switched on around the round alone, because the devcyc line checked below is a diagnostic
    // one, and off again before an assertion can end the test.
    set_diag(true);
    auto r = sync_inventory(station_, channel(std::nullopt), false);
    set_diag(false);
    ASSERT_TRUE(r) << r.error();

    const auto hubs = cloud_.table("plenwarths");
    ASSERT_EQ(hubs.size(), 1U);
    const std::string row = hubs[0]["id"];
    EXPECT_EQ(hubs[0]["organization_id"], "org-1");
    EXPECT_EQ(hubs[0]["warehouse_id"], "wh-1");
    EXPECT_EQ(hubs[0]["platform"], "linux");
    EXPECT_TRUE(hubs[0].contains("os_version")) << "the environment rides on the creation";
    EXPECT_EQ(hubs[0]["dim_status_report"]["v"], 1) << "so does the dimensioning report";
    EXPECT_EQ(requests("PATCH", "plenwarths").size(), 0U) << "no row id: no status write";

    // Both copies are checked: the file decides what a restart finds, the one in memory what the
    // next round uses.
    EXPECT_EQ(on_disk().cloud.hub_row_id, row);
    EXPECT_EQ(station_.config->read([](const HubConfig& c) { return c.cloud.hub_row_id; }), row);

    const auto devices = cloud_.table("devices");
    ASSERT_EQ(devices.size(), 3U);
    for (const auto& d : devices) {
        EXPECT_EQ(d["hub_id"], row);
        EXPECT_EQ(d["organization_id"], "org-1");
        EXPECT_EQ(d["warehouse_id"], "wh-1");
    }
    EXPECT_EQ(devices[2]["device_type"], "scale");
    // The mapping lists printers only, in the channel's order; the scale is the third device row
    // but has no entry.
    EXPECT_EQ(r->mapping, (DeviceMap{{devices[0]["id"], "Zebra"}, {devices[1]["id"], "前台"}}));
    const auto reads = requests("GET", "devices");
    // A single read serves the printers and the scales, so its select list has to contain
    // device_type to tell them apart.
    ASSERT_EQ(reads.size(), 1U);
    EXPECT_EQ(reads[0].target, "/rest/v1/devices?hub_id=eq." + row +
                                   "&select=id,name,warehouse_id,config,device_type");
    EXPECT_EQ(
        log.count(
            "devcyc hub=" + row +
            R"(: 本地快照 printers=["Zebra", "前台"] scales=["Bench"]；台账同步完成（打印机 2 台、电子秤 1 台）)"),
        1U);
    EXPECT_EQ(log.count("台账同步完成：hub=" + row + "，打印机 2 台、电子秤 1 台"), 1U);
}

// The id contains a space and an ampersand, which must arrive as %20 and %26. The first landed
// write carries the full report, and later ones leave out what was already told for this row.
TEST_F(LedgerRoundTest, LandedStatusWriteMarksTheNodeClassOnce) {
    const std::string row = "hub 2&x";  // an id that must be encoded
    active_row(row);
    ASSERT_TRUE(sync_inventory(station_, channel(row), true));
    auto patches = requests("PATCH", "plenwarths");
    ASSERT_EQ(patches.size(), 1U);
    EXPECT_EQ(patches[0].target, "/rest/v1/plenwarths?id=eq.hub%202%26x&binding_state=eq.active");
    auto body = patches[0].json();
    EXPECT_EQ(body["node_class"], "edge_box");
    EXPECT_EQ(body["last_heartbeat_at"], "2024-05-06T07:08:09.000Z");
    EXPECT_EQ(body["supports_nvr_discovery"], true) << "the station claims recorder jobs";
    EXPECT_EQ(body["dim_status_report"]["queued_uploads"], 0);
    EXPECT_EQ(requests("GET", "plenwarths").size(), 0U) << "a landed write needs no probe";
    EXPECT_EQ(cloud_.table("plenwarths")[0]["node_class"], "edge_box");

    cloud_.clear_requests();
    // The clock has not moved since the first round, so the 600 s after which an unchanged
    // dimensioning report may be repeated have not passed.
    ASSERT_TRUE(sync_inventory(station_, channel(row), true));
    patches = requests("PATCH", "plenwarths");
    ASSERT_EQ(patches.size(), 1U);
    EXPECT_FALSE(patches[0].json().contains("node_class"));
    EXPECT_FALSE(patches[0].json().contains("supports_nvr_discovery")) << "told once per row";
    EXPECT_FALSE(patches[0].json().contains("os_version")) << "the environment was marked too";
    EXPECT_FALSE(patches[0].json().contains("dim_status_report")) << "unchanged within 600 s";
    EXPECT_EQ(requests("POST", "devices").size(), 0U) << "the second round updates its rows";
    // Three rows after two rounds: the devices were matched with their existing rows, not added
    // again.
    EXPECT_EQ(cloud_.table("devices").size(), 3U);
}

// A status write that changes no row does not say why, so the round asks for the row's state and
// decides from the answer. The cases cover each answer on the legacy path and the roster path
// where the two differ.
TEST_F(LedgerRoundTest, HeartbeatMissThenProbe) {
    const std::string revoked_legacy =
        "云端 Hub 行已被吊销，已清本地单槽并回落未配对，本轮台账同步跳过（不重建行）";
    const std::string revoked_roster =
        "名册条目的云端行已被吊销，本轮台账同步跳过，等对账收敛（名册路径绝不建行）";
    const std::string missing_roster =
        "名册条目的云端行不存在（已被删/吊销），本轮台账同步跳过，等对账收敛（段 2 "
        "建行支拆分：名册路径绝不建行）";
    struct Case {
        const char* why;
        json state;  // the row's binding_state; null: no such member
        // Passed as the last argument of sync_inventory. A roster entry never creates a row and
        // never clears the local slot, whatever the probe answers.
        bool roster;
        int probe_status;        // 0: the table's own answer
        const char* probe_body;  // with probe_status
        std::string want;        // empty: the round succeeds (a new row)
    };
    const std::string probe_failed =
        "心跳未命中且探查云端 Hub 行状态失败，本轮台账同步跳过（不重建、不清槽，下轮重试）: ";
    // A revoked row clears the slot on the legacy path but is only reported on the roster path. An
    // active row that was still missed is created anew on the legacy path and refused on the
    // roster path. For another state, a missing state or a failed probe the round stops and
    // changes nothing, since none of these proves that the row is gone.
    const std::vector<Case> cases{
        {"revoked legacy", "revoked", false, 0, "", revoked_legacy},
        {"revoked roster", "revoked", true, 0, "", revoked_roster},
        {"active legacy recreates", "active", false, 0, "", ""},
        {"active roster refuses", "active", true, 0, "", missing_roster},
        {"other state", "suspended", false, 0, "",
         "云端 Hub 行状态为 suspended（非 active），本轮台账同步跳过，不清槽、不重建，"
         "等对账收敛或状态恢复"},
        {"no state", nullptr, true, 0, "",
         "云端 Hub 行状态为 未知（binding_state 缺失）（非 active），本轮台账同步跳过，不清槽、"
         "不重建，等对账收敛或状态恢复"},
        {"probe fails", "revoked", false, 503, "",
         probe_failed + "Supabase 503 Service Unavailable: "},
        // A 2xx answer that is no list is no answer: no new row, nothing cleared.
        {"probe answers an object", "revoked", false, 200, R"({"binding_state":"revoked"})",
         probe_failed + "状态探查回复不是数组"},
        {"probe answers null", "active", false, 200, "null", probe_failed + "状态探查回复不是数组"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh id for each case, miss-1, miss-2 and so on, keeps what was marked as reported
        // for one row from changing the writes of the next.
        const std::string row = "miss-" + std::to_string(++n);
        json hub = {{"id", row}};
        // A null state leaves the member out of the row altogether; the probe then finds no
        // binding_state to read.
        if (!c.state.is_null()) hub["binding_state"] = c.state;
        cloud_.put_table("plenwarths", json::array({hub}));
        cloud_.put_table("devices", json::array());
        // Needed for each case because a revoked legacy row clears these members. Saving inside
        // the write keeps the file and the copy in memory equal at the start.
        station_.config->write([&](HubConfig& cfg) {
            cfg.cloud.enabled = true;
            cfg.cloud.organization_id = "org-1";
            cfg.cloud.hub_row_id = row;
            cfg.hub.token_hash = "hash";
            return cfg.save();
        });
        cloud_.clear_requests();
        // Comes before the new faults are set, so that one left over from the case before cannot
        // answer in this round.
        cloud_.clear_faults();
        // The guard misses even an active row: the answer is [].
        cloud_.set_fault("PATCH /rest/v1/{table}", {.status = 200, .body = "[]", .times = 1});
        if (c.probe_status != 0)
            cloud_.set_fault("GET /rest/v1/{table}",
                             {.status = c.probe_status, .body = c.probe_body, .times = 1});
        auto r = sync_inventory(station_, channel(row), c.roster);
        const auto disk = on_disk();
        if (c.want.empty()) {
            ASSERT_TRUE(r) << r.error();
            // The missed row stays in the table and the new one joins it, hence two; the
            // configuration must now name the new one.
            ASSERT_EQ(cloud_.table("plenwarths").size(), 2U);
            EXPECT_NE(disk.cloud.hub_row_id, row);
            EXPECT_EQ(cloud_.table("devices").size(), 3U);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
        // No creation and no device read: a refused round ends at the probe, before it touches the
        // inventory.
        EXPECT_EQ(requests("POST", "plenwarths").size(), 0U);
        EXPECT_EQ(requests("GET", "devices").size(), 0U);
        // This is the one outcome that unpairs the station. It drops the row id, the organisation
        // and the token hash and disables the cloud, but keeps the service address.
        if (c.want == revoked_legacy) {
            EXPECT_FALSE(disk.cloud.enabled);
            EXPECT_EQ(disk.cloud.hub_row_id, std::nullopt);
            EXPECT_EQ(disk.cloud.organization_id, "");
            EXPECT_EQ(disk.hub.token_hash, std::nullopt);
            EXPECT_EQ(disk.cloud.supabase_url, cloud_.base_url());
            // Clearing must reach the running copy as well as the file, or the next round would go
            // on with the revoked row.
            EXPECT_EQ(station_.config->snapshot().cloud, disk.cloud);
        } else {
            EXPECT_TRUE(disk.cloud.enabled) << "nothing is cleared";
            EXPECT_EQ(disk.cloud.hub_row_id, row);
        }
    }
}

TEST_F(LedgerRoundTest, RefusedFullRungStepsDownAndLeavesTheNodeClassUnmarked) {
    LogCapture log;
    auto columns = kHubColumns;
    // With this column gone the fake refuses the full body with a 400, and the next, shorter body
    // is the first that can land.
    std::erase(columns, "node_class");
    cloud_.set_table_schema("plenwarths", columns);
    active_row("rung-1");
    ASSERT_TRUE(sync_inventory(station_, channel("rung-1"), true));
    const auto patches = requests("PATCH", "plenwarths");
    // One refused write and one that landed: the step down happens inside the same round and does
    // not wait for the next.
    ASSERT_EQ(patches.size(), 2U);
    EXPECT_TRUE(patches[0].json().contains("node_class"));
    EXPECT_FALSE(patches[1].json().contains("node_class"));
    EXPECT_EQ(
        log.count("状态报告段随台账同步写失败，逐段剥离重试（先剥申报组段、后剥量方/直播段）："
                  "Supabase 400 Bad Request: "),
        1U);
    EXPECT_EQ(log.matching("逐段剥离重试")[0].find("PGRST204") != std::string::npos, true);
    // The write that landed did not contain the node class, so it must not be marked as told; the
    // segment is still there to offer.
    EXPECT_NE(node_class_segment_for("rung-1"), std::nullopt) << "offered again next round";

    // Every rung refused: the round ends with the last rung's error, no probe.
    cloud_.set_table_schema("plenwarths", kHubColumns, [](const json&) { return false; });
    cloud_.clear_requests();
    auto r = sync_inventory(station_, channel("rung-1"), true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Supabase 400 Bad Request: ")) << r.error();
    EXPECT_NE(r.error().find("23514"), std::string::npos) << r.error();
    EXPECT_EQ(requests("PATCH", "plenwarths").size(), 2U);
    // A refusal is an error and not a miss. Only a write that was accepted but matched no row
    // leads to the probe.
    EXPECT_EQ(requests("GET", "plenwarths").size(), 0U);
}

TEST_F(LedgerRoundTest, RefusedCreationIsRetriedOnlyWhenDeterministic) {
    // A check rule that refuses the first row offered (23514).
    auto refusals = std::make_shared<std::atomic<int>>(0);
    struct Case {
        const char* why;
        std::optional<test::Fault> fault;  // on the first POST; else the check rule refuses it
        std::size_t posts;
        std::string error;  // empty: the round succeeds
    };
    // A refusal counts as lasting for a broken check rule, for the 429 and for a 500 whose body
    // carries the code 42703; the creation is then tried once more without the dimensioning
    // report. A plain 500 may have nothing to do with the content, so it ends the round after one
    // POST.
    const std::vector<Case> cases{
        {"check constraint", std::nullopt, 2, ""},
        {"client error", test::Fault{.status = 429, .body = "slow down", .times = 1}, 2, ""},
        {"server error with an undefined column",
         test::Fault{.status = 500, .body = R"({"code":"42703"})", .times = 1}, 2, ""},
        {"server error", test::Fault{.status = 500, .body = "boom", .times = 1}, 1,
         "Supabase 500 Internal Server Error: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        LogCapture log;
        cloud_.put_table("plenwarths", json::array());
        cloud_.clear_requests();
        cloud_.clear_faults();
        // The check accepts once the counter it reads is above 0. Starting at 0 it refuses the
        // first row and accepts the second; starting at 1 it accepts at once and leaves the
        // refusal to the fault.
        refusals->store(c.fault ? 1 : 0);
        cloud_.set_table_schema("plenwarths", kHubColumns,
                                [refusals](const json&) { return refusals->fetch_add(1) > 0; });
        if (c.fault) cloud_.set_fault("POST /rest/v1/{table}", *c.fault);
        auto r = sync_inventory(station_, channel(std::nullopt), false);
        EXPECT_EQ(requests("POST", "plenwarths").size(), c.posts);
        // One line for each retry, so posts - 1 gives 1 for the cases with two POSTs and 0 for the
        // plain 500.
        EXPECT_EQ(
            log.count("量方状态报告随建行被确定性拒绝，本轮只丢报告、以不带 dim 段重试建行："),
            c.posts - 1);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            // The retry's row is the last one. After a fault the table may also hold the row of
            // the first POST, so the front would be the wrong one to compare.
            EXPECT_EQ(on_disk().cloud.hub_row_id, cloud_.table("plenwarths").back()["id"]);
            // A refused row is not stored (a fault's answer follows a real insert).
            if (!c.fault) {
                EXPECT_EQ(cloud_.table("plenwarths").size(), 1U);
            }
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// Both devices stand in warehouse wh-9 in the cloud, while the channel says wh-1. For the printer
// the cloud wins and a line is logged; for the scale the local value is written.
TEST_F(LedgerRoundTest, WarehouseDriftKeepsThePrintersCloudWarehouseOnly) {
    LogCapture log;
    active_row("drift-1");
    cloud_.put_table("devices", json::array({
                                    {{"id", "d-p"},
                                     {"hub_id", "drift-1"},
                                     {"name", "Zebra"},
                                     {"device_type", "printer"},
                                     {"warehouse_id", "wh-9"},
                                     {"config", {{"dpi", 203}}}},
                                    {{"id", "d-s"},
                                     {"hub_id", "drift-1"},
                                     {"name", "Bench"},
                                     {"device_type", "scale"},
                                     {"warehouse_id", "wh-9"},
                                     {"config", {{"tare", 1}}}},
                                }));
    auto r = sync_inventory(station_, channel("drift-1"), true);
    ASSERT_TRUE(r) << r.error();
    const auto devices = cloud_.table("devices");
    EXPECT_EQ(devices[0]["warehouse_id"], "wh-9");
    EXPECT_EQ(devices[0]["config"], (json{{"dpi", 203}})) << "other config members survive";
    EXPECT_EQ(devices[1]["warehouse_id"], "wh-1");
    EXPECT_EQ(devices[1]["config"]["tare"], 1);
    // The scale's own settings are merged into the stored config: baud is added while tare stays.
    EXPECT_EQ(devices[1]["config"]["baud"], 9600);
    EXPECT_EQ(log.count("设备 Zebra 的仓库口径漂移：后台已改挂到 wh-9，本地配置仍是 wh-1，"
                        "本轮同步不覆盖后台（以云端为准）"),
              1U);
    // Only the first entry has a known id; the second printer had no row and got a new one in this
    // round.
    EXPECT_EQ(r->mapping.front(), (std::pair<std::string, std::string>{"d-p", "Zebra"}));
    const auto patches = requests("PATCH", "devices");
    // One for the printer Zebra and one for the scale Bench. The printer without a row is added
    // with a POST and does not count here.
    ASSERT_EQ(patches.size(), 2U);
    EXPECT_EQ(patches[0].target, "/rest/v1/devices?id=eq.d-p");
}

// The cleanup never fails the round: each case must succeed, and the outcome of a DELETE shows
// only in the log. An answer with an empty list means that no row was deleted, which is a warning
// and not a success.
TEST_F(LedgerRoundTest, StaleRowsAreDeletedOrReportedAsNotEffective) {
    active_row("stale-1");
    // None of these names is in the channel. The third row has no device_type, so it belongs to
    // neither the printers nor the scales and is left alone.
    const json rows = json::array({
        {{"id", "gone-p"}, {"hub_id", "stale-1"}, {"name", "Gone"}, {"device_type", "printer"}},
        {{"id", "gone-s"}, {"hub_id", "stale-1"}, {"name", "Old"}, {"device_type", "scale"}},
        {{"id", "untyped"}, {"hub_id", "stale-1"}, {"name", "Mystery"}},
    });
    struct Case {
        const char* why;
        std::optional<test::Fault> fault;  // on every DELETE
        std::vector<std::string> logged;
        std::optional<std::size_t>
            left;  // rows afterwards (a fault's answer follows a real delete)
    };
    const std::vector<Case> cases{
        {"deleted",
         std::nullopt,
         {"info 台账残留清理：已删除云端设备行「Gone」（gone-p），本地已移除该打印机",
          "info 台账残留清理：已删除云端电子秤行「Old」（gone-s），本地已移除该秤"},
         4},
        {"not effective",
         test::Fault{.status = 200, .body = "[]"},
         {"warning 台账残留清理未命中云端行「Gone」（gone-p）：删除未实际生效，下次同步复核",
          "warning 台账残留清理未命中云端电子秤行「Old」（gone-s），下次同步复核"},
         std::nullopt},
        {"failed",
         test::Fault{.status = 500, .body = "x"},
         {"warning 台账残留清理失败（「Gone」gone-p）：Supabase 500 Internal Server Error: x，"
          "下次同步重试",
          "warning 电子秤残留清理失败（「Old」gone-s）：Supabase 500 Internal Server Error: x，"
          "下次同步重试"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        LogCapture log;
        // Puts the stale rows back and removes the devices that the previous case added.
        cloud_.put_table("devices", rows);
        cloud_.clear_faults();
        if (c.fault) cloud_.set_fault("DELETE /rest/v1/{table}", *c.fault);
        auto r = sync_inventory(station_, channel("stale-1"), true);
        ASSERT_TRUE(r) << r.error();
        for (const auto& line : c.logged) EXPECT_EQ(log.count(line), 1U) << line;
        if (c.left) {
            EXPECT_EQ(cloud_.table("devices").size(), *c.left);
        }
    }
}

TEST_F(LedgerRoundTest, APrinterRemovedBetweenRoundsLosesItsRow) {
    active_row("removed-1");
    auto first = sync_inventory(station_, channel("removed-1"), true);
    ASSERT_TRUE(first) << first.error();
    auto cfg = channel("removed-1");
    // Removes Zebra, the first printer. With the scales cleared too, two of the three rows from
    // the first round have become stale.
    cfg.printers.erase(cfg.printers.begin());
    cfg.scales.clear();
    auto second = sync_inventory(station_, cfg, true);
    ASSERT_TRUE(second) << second.error();
    // The remaining printer keeps the row id it was given in the first round, so the mapping
    // equals that round's second entry.
    EXPECT_EQ(second->mapping, (DeviceMap{first->mapping[1]}));
    const auto devices = cloud_.table("devices");
    ASSERT_EQ(devices.size(), 1U);
    EXPECT_EQ(devices[0]["name"], "前台");
}

// The live health segment has no reported mark: every landed write carries a
// fresh one, with the frame pipeline's object the station hands the round.
TEST_F(LedgerRoundTest, LiveSegmentRidesOnEveryStatusWrite) {
    // The live facts are kept for the whole process; they are reset here and at the end so that
    // none pass from one test to another.
    live_report::reset_for_tests();
    auto columns = kHubColumns;
    // Without this column the fake would refuse the bodies that carry the segment, and the round
    // would step down to one without it.
    columns.push_back("live_status_report");
    cloud_.set_table_schema("plenwarths", columns);
    cloud_.put_table("plenwarths", json::array({{{"id", "live-1"}, {"binding_state", "active"}},
                                                {{"id", "quiet-1"}, {"binding_state", "active"}}}));
    live_report::note_live_round("live-1", "ok_rows", 2, *clock_);
    int asked = 0;
    station_.framepipe_segment = [&]() -> std::optional<json> {
        ++asked;
        return json{{"v", 1}, {"enabled", false}};
    };
    for (int round = 0; round < 2; ++round) {
        cloud_.clear_requests();
        // From 07:08:09 this gives 07:08:10.500 in the first round and 07:08:12 in the second. The
        // fraction is written only when it is not zero, hence the two forms of sent_at.
        clock_->advance(1500ms);
        ASSERT_TRUE(sync_inventory(station_, channel("live-1"), true));
        const auto patches = requests("PATCH", "plenwarths");
        ASSERT_EQ(patches.size(), 1U);
        const json report = patches[0].json().at("live_status_report");
        // Sending does not use up the facts: the one noted live round is reported as 1 in both
        // passes.
        EXPECT_EQ(report.at("rounds"), 1);
        EXPECT_EQ(report.at("last_claim_rows"), 2);
        EXPECT_EQ(report.at("framepipe"), (json{{"enabled", false}, {"v", 1}}));
        EXPECT_EQ(report.at("sent_at"),
                  round == 0 ? "2024-05-06T07:08:10.500+00:00" : "2024-05-06T07:08:12+00:00");
    }
    // Once per round, so the pipeline's object is asked for afresh and not kept from the first
    // write.
    EXPECT_EQ(asked, 2);

    // A row without live facts and a pipeline with nothing to tell: no key.
    station_.framepipe_segment = [] { return std::optional<json>(); };
    cloud_.clear_requests();
    // No live round was noted for this row, so neither source has content; the key is left out
    // instead of being sent empty.
    ASSERT_TRUE(sync_inventory(station_, channel("quiet-1"), true));
    const auto patches = requests("PATCH", "plenwarths");
    ASSERT_EQ(patches.size(), 1U);
    EXPECT_FALSE(patches[0].json().contains("live_status_report"));
    live_report::reset_for_tests();
}

TEST_F(LedgerRoundTest, ADeviceReadThatIsNotAnArrayEndsTheRound) {
    active_row("odd-1");
    // Every read answers so (the environment probe's read of the service root
    // may come first).
    cloud_.set_fault("GET /rest/v1/{table}", {.status = 200, .body = R"({"rows":[]})"});
    auto r = sync_inventory(station_, channel("odd-1"), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "devices 读取结果不是数组");
    // The round must stop before its first device write, since it does not know which rows exist.
    EXPECT_EQ(requests("POST", "devices").size(), 0U);
    EXPECT_TRUE(cloud_.table("devices").empty());
}

// The round that gets the row's lock first adds the three printers; the other then reads those
// rows and updates them. Without the lock both could see an empty table and add six rows.
TEST_F(LedgerRoundTest, ConcurrentRoundsOfOneRowAddEachPrinterOnce) {
    active_row("race-1");
    auto cfg = channel("race-1");
    cfg.printers = {printer("A"), printer("B"), printer("C")};
    cfg.scales.clear();
    // Slow reads: without the row's lock both rounds would read before either writes.
    cloud_.set_fault("GET /rest/v1/{table}", {.delay = 300ms});
    // The launch policy forces a thread of its own; the default could put the call off until get()
    // and run the rounds one after the other.
    auto one = std::async(std::launch::async, [&] { return sync_inventory(station_, cfg, true); });
    auto two = std::async(std::launch::async, [&] { return sync_inventory(station_, cfg, true); });
    // Both results are collected before anything is checked, so neither round is still writing
    // while the table is counted.
    auto a = one.get();
    auto b = two.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(cloud_.table("devices").size(), 3U);
    // Equal mappings mean equal row ids, so both rounds worked with the same three rows.
    EXPECT_EQ(a->mapping, b->mapping);
}

// The row already exists in the cloud when the save fails, so losing its id would lead to a second
// row after a restart. The round succeeds, keeps the id in memory and leaves the save to later
// tries.
TEST_F(LedgerRoundTest, AFailedBackfillSaveIsRetriedUntilItLands) {
    LogCapture log;
    // The configuration folder is a file: nothing can be read or saved there.
    std::filesystem::remove_all(config_dir());
    // A plain file in place of the folder makes both the reading of the configuration and its
    // saving fail, which accounts for the two log lines below.
    test::write_all(config_dir(), "not a folder");
    auto r = sync_inventory(station_, channel(std::nullopt), false);
    ASSERT_TRUE(r) << r.error();
    const std::string row = cloud_.table("plenwarths")[0]["id"];
    EXPECT_EQ(log.count("回填 hub_row_id 时重读磁盘配置失败，退回内存快照保存: "), 1U);
    EXPECT_EQ(log.count("回填 hub_row_id 落盘失败，稍后重试: "), 1U);
    // The id is in memory at once, so later rounds can use the row although the file does not have
    // it yet.
    EXPECT_EQ(station_.config->read([](const HubConfig& c) { return c.cloud.hub_row_id; }), row);
    EXPECT_TRUE(config_save_pending(station_.config.get()));

    // Still failing after 5 s; the folder comes back; the next try (10 s later) saves.
    auto wait_for_pause = [&] {
        // Waits in real time, for about 5 s at most, until the retry is waiting on the manual
        // clock. Advancing earlier would move the time before the retry starts to count its pause.
        for (int i = 0; i < 1000 && clock_->pending_waits() == 0; ++i)
            std::this_thread::sleep_for(5ms);
    };
    wait_for_pause();
    clock_->advance(5s);
    // By the time the next pause begins, the try after 5 s has run and failed, so the check below
    // sees its result and not the state before it.
    wait_for_pause();
    EXPECT_TRUE(config_save_pending(station_.config.get()));
    // The folder is put back while the retry is paused, so the try that follows the next advance
    // is the first that can save.
    std::filesystem::remove(config_dir());
    std::filesystem::create_directories(config_dir());
    clock_->advance(10s);
    // The advance only wakes the retry, which saves on its own, so the test polls in real time for
    // the result.
    for (int i = 0; i < 1000 && config_save_pending(station_.config.get()); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(config_save_pending(station_.config.get()));
    EXPECT_EQ(on_disk().cloud.hub_row_id, row);
}

}  // namespace
}  // namespace plenwarth::cloud

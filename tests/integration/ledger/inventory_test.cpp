// The ledger helpers against the fake cloud's tables over HTTPS.
#include "ledger/inventory.hpp"

#include <gtest/gtest.h>

#include "fakecloud/fake_cloud.hpp"
#include "support/loop_test_util.hpp"
#include "support/temp_dir.hpp"

namespace plenwarth::cloud {
namespace {

using nlohmann::json;
using test::FakeCloud;
using test::LogCapture;

constexpr const char* kKey = "anon-key";

class InventoryTest : public ::testing::Test {
protected:
    InventoryTest() { cloud_.set_data_service_key(kKey); }
    CloudCfg cfg(std::optional<std::string> row) const {
        CloudCfg c;
        c.supabase_url = cloud_.base_url();
        c.anon_key = kKey;
        c.organization_id = "org-1";
        c.display_name = "pack-01-3f2a9c1e";
        c.hub_row_id = std::move(row);
        PrinterEntry a;
        a.name = "Label A";
        PrinterEntry b;
        b.name = "Label B";
        c.printers = {a, b};
        return c;
    }
    FakeCloud cloud_;
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
};

TEST_F(InventoryTest, HeartbeatQueryAndDeviceRefresh) {
    EXPECT_EQ(hub_row_patch_query("r 1&x"), "?id=eq.r%201%26x&binding_state=eq.active");
    cloud_.put_table("devices", json::array({{{"id", "d1"}, {"hub_id", "row-1"}},
                                             {{"id", "d2"}, {"hub_id", "row-2"}}}));
    auto client = SbClient::make(cloud_.base_url(), kKey, "org-1");
    ASSERT_TRUE(client);
    ManualClock clock(UtcTime{std::chrono::seconds{1714979289}});
    refresh_devices_seen(*client, "", clock);
    EXPECT_TRUE(cloud_.requests().empty());
    refresh_devices_seen(*client, "row-1", clock);
    const auto rows = cloud_.table("devices");
    EXPECT_EQ(rows[0]["last_seen_at"], "2024-05-06T07:08:09.000Z");
    EXPECT_FALSE(rows[1].contains("last_seen_at"));
}

TEST_F(InventoryTest, ProbeGivesTheMappingOnAnActiveRowAndTheRightTextOtherwise) {
    cloud_.put_table("devices",
                     json::array({{{"id", "d1"}, {"hub_id", "row-1"}, {"name", "Label B"}},
                                  {{"id", "d2"}, {"hub_id", "row-1"}, {"name", "Label B"}},
                                  {{"id", 7}, {"hub_id", "row-1"}, {"name", "Label A"}}}));
    const std::string not_active =
        "云端 Hub 行状态为 {}（非 active），本轮台账同步跳过，不清槽、不重建，等对账收敛或状态恢复";
    const std::string missing =
        "名册条目的云端行不存在（已被删/吊销），本轮台账同步跳过，等对账收敛（段 2 "
        "建行支拆分：名册路径绝不建行）";
    const std::string revoked =
        "名册条目的云端行已被吊销，本轮台账同步跳过，等对账收敛（名册路径绝不建行）";
    struct Case {
        const char* name;
        json hub_rows;
        bool roster;
        std::string want;  // empty: success
    };
    auto fmt_state = [&](std::string s) { return fmt::format(fmt::runtime(not_active), s); };
    const std::vector<Case> cases{
        {"active", json::array({{{"id", "row-1"}, {"binding_state", "active"}}}), false, ""},
        {"active roster", json::array({{{"id", "row-1"}, {"binding_state", "active"}}}), true, ""},
        {"absent legacy", json::array(), false, fmt_state("未知（binding_state 缺失）")},
        {"absent roster", json::array(), true, missing},
        {"revoked legacy", json::array({{{"id", "row-1"}, {"binding_state", "revoked"}}}), false,
         fmt_state("revoked")},
        {"revoked roster", json::array({{{"id", "row-1"}, {"binding_state", "revoked"}}}), true,
         revoked},
        {"suspended roster", json::array({{{"id", "row-1"}, {"binding_state", "suspended"}}}), true,
         fmt_state("suspended")},
        {"no state", json::array({{{"id", "row-1"}}}), true,
         fmt_state("未知（binding_state 缺失）")},
    };
    for (const auto& c : cases) {
        cloud_.put_table("plenwarths", c.hub_rows);
        const auto before = cloud_.table("plenwarths");
        auto r = sync_inventory(cfg("row-1"), c.roster);
        if (c.want.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            // The first row of a name counts; a row whose id is no text maps nothing.
            EXPECT_EQ(r->mapping, (DeviceMap{{"d1", "Label B"}})) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.want) << c.name;
        }
        // Nothing is written, created or cleared.
        EXPECT_EQ(cloud_.table("plenwarths"), before) << c.name;
    }
    for (const auto& req : cloud_.requests()) EXPECT_EQ(req.method, "GET") << req.target;
}

TEST_F(InventoryTest, FallbackFindsTheRowByAPlainDisplayNameOnly) {
    LogCapture log;
    cloud_.put_table(
        "plenwarths",
        json::array(
            {{{"id", "row-9"}, {"organization_id", "org-1"}, {"name", "pack-01-3f2a9c1e"}}}));
    cloud_.put_table("devices",
                     json::array({{{"id", "d1"}, {"hub_id", "row-9"}, {"name", "Label A"}}}));
    auto fb = fallback_mapping(cfg(std::nullopt));
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->hub_row_id, "row-9");
    EXPECT_EQ(fb->mapping, (DeviceMap{{"d1", "Label A"}}));
    EXPECT_EQ(log.count("兜底恢复：台账同步降级中，已恢复 1 台打印机的云端映射"), 1U);

    auto spaced = cfg(std::nullopt);
    spaced.display_name = "pack 01";
    cloud_.clear_requests();
    fb = fallback_mapping(spaced);
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->hub_row_id, "");
    EXPECT_TRUE(fb->mapping.empty());
    EXPECT_TRUE(cloud_.requests().empty());
    EXPECT_EQ(log.count("兜底恢复：Hub 云端行未知，mapping 为空，等同步恢复"), 1U);

    cloud_.set_fault("GET /rest/v1/{table}", {.status = 500, .times = 1});
    fb = fallback_mapping(cfg("row-9"));
    ASSERT_TRUE(fb);
    EXPECT_TRUE(fb->mapping.empty());
    EXPECT_EQ(log.count("兜底恢复：读取已有设备行失败: "), 1U);
}

}  // namespace
}  // namespace plenwarth::cloud

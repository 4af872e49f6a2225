// The read-only ledger helpers against the fake cloud's tables over HTTPS.
#include "ledger/inventory.hpp"

#include <gtest/gtest.h>

#include "fakecloud/fake_cloud.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::cloud {
namespace {

using nlohmann::json;
using test::FakeCloud;
using test::LogCapture;

constexpr const char* kKey = "anon-key";

// Serves the cloud tables and builds a channel with two printers. The row id is left to each test,
// because its absence is what sends the fallback looking for the row by name.
class InventoryTest : public ::testing::Test {
protected:
    InventoryTest() { cloud_.set_credentials({.key = kKey}); }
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
    // The space becomes %20 and the ampersand %26, so an id cannot add a parameter of its own. The
    // second condition restricts the write to a row that is still active.
    EXPECT_EQ(hub_row_patch_query("r 1&x"), "?id=eq.r%201%26x&binding_state=eq.active");
    cloud_.put_table("devices", json::array({{{"id", "d1"}, {"hub_id", "row-1"}},
                                             {{"id", "d2"}, {"hub_id", "row-2"}}}));
    auto client = SbClient::make(cloud_.base_url(), kKey, "org-1");
    ASSERT_TRUE(client);
    // This many seconds after the epoch is 2024-05-06T07:08:09Z, the time expected in last_seen_at
    // below.
    ManualClock clock(UtcTime{std::chrono::seconds{1714979289}});
    refresh_devices_seen(*client, "", clock);
    // An empty row id ends the call before any request; a filter on an empty hub_id would have no
    // row to mean.
    EXPECT_TRUE(cloud_.requests().empty());
    refresh_devices_seen(*client, "row-1", clock);
    const auto rows = cloud_.table("devices");
    EXPECT_EQ(rows[0]["last_seen_at"], "2024-05-06T07:08:09.000Z");
    // The device of the other hub must stay untouched, which shows that the update is filtered by
    // hub_id.
    EXPECT_FALSE(rows[1].contains("last_seen_at"));
}

TEST_F(InventoryTest, FallbackFindsTheRowByAPlainDisplayNameOnly) {
    LogCapture log;
    cloud_.put_table(
        "plenwarths",
        json::array(
            {{{"id", "row-9"}, {"organization_id", "org-1"}, {"name", "pack-01-3f2a9c1e"}}}));
    cloud_.put_table("devices",
                     json::array({{{"id", "d1"}, {"hub_id", "row-9"}, {"name", "Label A"}}}));
    // With no row id the row is found by organisation and display name, and its id then selects
    // the devices. "Label B" has no device row, so one printer is recovered, not two.
    auto fb = fallback_mapping(cfg(std::nullopt));
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->hub_row_id, "row-9");
    EXPECT_EQ(fb->mapping, (DeviceMap{{"d1", "Label A"}}));
    EXPECT_EQ(log.count("兜底恢复：台账同步降级中，已恢复 1 台打印机的云端映射"), 1U);

    auto spaced = cfg(std::nullopt);
    // The space makes the name unfit for the lookup. The result is a value with an empty row id
    // and an empty mapping, and no request goes out.
    spaced.display_name = "pack 01";
    cloud_.clear_requests();
    fb = fallback_mapping(spaced);
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->hub_row_id, "");
    EXPECT_TRUE(fb->mapping.empty());
    EXPECT_TRUE(cloud_.requests().empty());
    EXPECT_EQ(log.count("兜底恢复：Hub 云端行未知，mapping 为空，等同步恢复"), 1U);

    // With the row id given no lookup by name is needed, so the one failing read is that of the
    // devices. The fallback still returns a value, only without a mapping.
    cloud_.set_fault("GET /rest/v1/{table}", {.status = 500, .times = 1});
    fb = fallback_mapping(cfg("row-9"));
    ASSERT_TRUE(fb);
    EXPECT_TRUE(fb->mapping.empty());
    EXPECT_EQ(log.count("兜底恢复：读取已有设备行失败: "), 1U);
}

}  // namespace
}  // namespace plenwarth::cloud

// Readiness of the legacy slot and of roster bindings, and the address helpers.
#include "cloud/cloud_cfg.hpp"

#include <gtest/gtest.h>

#include "config/api_base.hpp"

namespace plenwarth::cloud {
namespace {

HubConfig ready_config() {
    HubConfig c;
    c.hub.hub_id = "3f2a9c1e-aaaa-4bbb-8ccc-dddddddddddd";
    c.hub.token_hash = "hash";
    c.cloud.enabled = true;
    c.cloud.supabase_url = "https://data.example.co";
    c.cloud.supabase_anon_key = "anon";
    c.cloud.organization_id = "org-cfg";
    c.cloud.warehouse_id = "wh-1";
    return c;
}

BindingEntry active_entry(std::string row) {
    BindingEntry e;
    e.local_key = row;
    e.hub_row_id = row;
    e.org_id = "org-" + row;
    e.device_token_hash = "proof-" + row;
    e.api_base = "http://127.0.0.1:9";
    e.state = BindingState::Active;
    return e;
}

TEST(CloudReady, LegacySlotNeedsEnabledCoordinatesAndPairing) {
    struct Case {
        const char* name;
        std::function<void(HubConfig&)> change;
        bool ready;
    };
    std::vector<Case> cases = {
        {"complete", [](auto&) {}, true},
        {"disabled", [](auto& c) { c.cloud.enabled = false; }, false},
        {"no url", [](auto& c) { c.cloud.supabase_url.clear(); }, false},
        {"no key", [](auto& c) { c.cloud.supabase_anon_key.clear(); }, false},
        {"no organisation", [](auto& c) { c.cloud.organization_id.clear(); }, false},
        {"not paired", [](auto& c) { c.hub.token_hash.reset(); }, false},
    };
    for (const auto& tc : cases) {
        HubConfig c = ready_config();
        tc.change(c);
        EXPECT_EQ(cloud_ready(c, "pack-01").has_value(), tc.ready) << tc.name;
    }
    HubConfig c = ready_config();
    c.cloud.warehouse_id.reset();
    c.cloud.api_base = "https://evil.invalid";
    auto cfg = cloud_ready(c, "pack-01");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->display_name, "pack-01-3f2a9c1e");
    EXPECT_EQ(cfg->platform, "linux");
    EXPECT_FALSE(cfg->warehouse_id);
    EXPECT_FALSE(cfg->hub_row_id);
    EXPECT_FALSE(cfg->api_base) << "a base outside the accepted ones is dropped";
    c.hub.hub_id = "ab12c";
    EXPECT_EQ(cloud_ready(c, "pack-01")->display_name, "pack-01-ab12c");
}

TEST(CloudReady, BindingSnapshotsFollowTheFirstEntryOfTheKey) {
    const HubConfig c = ready_config();
    struct Case {
        const char* name;
        std::function<void(BindingEntry&)> change;
        bool ready;
    };
    std::vector<Case> cases = {
        {"active and complete", [](auto&) {}, true},
        {"pending", [](auto& e) { e.state = BindingState::Pending; }, false},
        {"revoking", [](auto& e) { e.state = BindingState::Revoking; }, false},
        {"empty proof", [](auto& e) { e.device_token_hash = ""; }, false},
        {"empty row id", [](auto& e) { e.hub_row_id = ""; }, false},
        {"base not accepted", [](auto& e) { e.api_base = "https://u@127.0.0.1"; }, false},
    };
    for (const auto& tc : cases) {
        BindingEntry e = active_entry("r1");
        tc.change(e);
        EXPECT_EQ(binding_cloud_ready(e), tc.ready) << tc.name;
    }
    BindingEntry pending = active_entry("r1");
    pending.state = BindingState::Pending;
    std::vector<BindingEntry> roster = {pending, active_entry("r1"), active_entry("r2")};
    EXPECT_FALSE(binding_snap(c, roster, "r1", "h")) << "only the first entry of a key counts";
    auto snap = scope_snap(c, roster, std::string("r2"), "h");
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->organization_id, "org-r2");
    EXPECT_EQ(snap->warehouse_id, "wh-1") << "the configuration's warehouse, whatever the org";
    EXPECT_EQ(snap->hub_row_id, "r2");
    EXPECT_EQ(snap->api_base, "http://127.0.0.1:9");
    EXPECT_FALSE(binding_snap(c, roster, "nobody", "h"));
    EXPECT_EQ(scope_snap(c, roster, std::nullopt, "h"), cloud_ready(c, "h"));

    HubConfig keyless = c;
    keyless.cloud.supabase_anon_key.clear();
    EXPECT_FALSE(binding_snap(keyless, roster, "r2", "h"));
}

TEST(CloudAddresses, OriginAndPairingBase) {
    struct Case {
        const char* base;
        const char* origin;
    };
    for (auto [base, origin] :
         std::vector<Case>{{"https://api.x.co:8443/v1/x?q#f", "https://api.x.co:8443"},
                           {"no-scheme", ""},
                           {"://host", ""},
                           {"https://", ""}})
        EXPECT_EQ(origin_of_api_base(base), origin) << base;

    HubConfig c = ready_config();
    BindingEntry bad = active_entry("r1");
    bad.api_base = "https://evil.invalid";
    BindingEntry revoking = active_entry("r2");
    revoking.state = BindingState::Revoking;
    revoking.api_base = "http://localhost:7/";
    EXPECT_EQ(pairing_api_base(c, {bad, revoking}), "http://localhost:7");
    c.cloud.api_base = "http://127.0.0.1:5";
    EXPECT_EQ(pairing_api_base(c, {bad}), "http://127.0.0.1:5");
    c.cloud.api_base.reset();
    EXPECT_EQ(pairing_api_base(c, {}), derive_machine_api_base());
}

}  // namespace
}  // namespace plenwarth::cloud

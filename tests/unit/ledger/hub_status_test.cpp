// The hub row's bodies, the status ladder, the rejection rule, the queries
// and the clearing of a revoked legacy slot.
#include "ledger/hub_status.hpp"

#include <gtest/gtest.h>

#include "base/build_info.hpp"

namespace plenwarth::cloud {
namespace {

using nlohmann::json;

// Organization, name and platform are fixed; the warehouse alone varies. A nullopt warehouse is
// the case where the two bodies differ: the sync body leaves the member out, the creation body
// sends it as null.
CloudCfg channel(std::optional<std::string> warehouse) {
    CloudCfg c;
    c.organization_id = "org-1";
    c.display_name = "pack-01-3f2a9c1e";
    c.platform = std::string(kPlatform);
    c.warehouse_id = std::move(warehouse);
    return c;
}

TEST(HubStatusTest, StatusAndCreationBodies) {
    // 1714979289123 ms after the epoch is 2024-05-06T07:08:09.123Z. The clock stands still, so the
    // heartbeat can be compared as an exact string, milliseconds included.
    ManualClock clock(UtcTime{std::chrono::milliseconds{1714979289123}});
    const json env = {{"os_version", "Debian 12"}, {"arch", "x86_64"}};
    const json dim = {{"dim_report", {{"ok", true}}}};

    // The whole object is compared, so an extra member fails as surely as a missing one. The
    // members of env and dim land at the top level instead of under a key of their own, and with
    // no warehouse there is neither a warehouse_id nor an organization_id.
    auto body = hub_row_sync_body(channel(std::nullopt), env, dim, clock);
    EXPECT_EQ(body, (json{{"name", "pack-01-3f2a9c1e"},
                          {"platform", "linux"},
                          {"hub_version", std::string(build_version())},
                          {"last_heartbeat_at", "2024-05-06T07:08:09.123Z"},
                          {"os_version", "Debian 12"},
                          {"arch", "x86_64"},
                          {"dim_report", {{"ok", true}}}}));
    // Members go out in ascending name order.
    EXPECT_TRUE(body.dump().starts_with(R"({"arch":"x86_64","dim_report":)")) << body.dump();
    EXPECT_EQ(hub_row_sync_body(channel("wh-1"), std::nullopt, std::nullopt, clock)["warehouse_id"],
              "wh-1");

    // The dim segment is passed but the flag is false, so dim_report must stay out; the same call
    // with true further down lets it in. The env members go in either way.
    auto create = hub_row_create_body(channel(std::nullopt), env, dim, false, clock);
    // This check has to come before the null check. operator[] on a non-const json inserts a null
    // for an absent key, so a body without warehouse_id would pass the next line.
    EXPECT_TRUE(create.contains("warehouse_id"));
    EXPECT_TRUE(create["warehouse_id"].is_null());
    EXPECT_EQ(create["organization_id"], "org-1");
    EXPECT_EQ(create["arch"], "x86_64");
    EXPECT_FALSE(create.contains("dim_report"));
    EXPECT_TRUE(hub_row_create_body(channel("wh-1"), env, dim, true, clock).contains("dim_report"));
    EXPECT_EQ(hub_row_create_body(channel("wh-1"), env, dim, true, clock)["warehouse_id"], "wh-1");
}

TEST(HubStatusTest, LadderShapesAndFlags) {
    // Each segment has one member with a key of its own, so the keys found in a body tell which
    // segments were merged into it.
    const json env = {{"os_version", "x"}};
    const json dim = {{"dim", 1}};
    const json live = {{"live", 1}};
    const json disc = {{"supports_nvr_discovery", true}};
    const json node = {{"node_class", "edge_box"}};
    // What one attempt must look like. Live has no flag of its own and shows up through its key
    // alone. A rung written as {} has all flags false and no optional keys, which is the env-only
    // body.
    struct Rung {
        bool dim, disc, node;
        std::vector<std::string> keys;  // optional keys the body carries
    };
    struct Case {
        const char* why;
        Segment dim, live, disc, node;
        std::vector<Rung> rungs;
    };
    // Sorted by name, and also the order in which the loop collects keys. The vectors are compared
    // element by element, so the keys of a rung must be listed in this order.
    const std::vector<std::string> all_keys = {"dim", "live", "node_class",
                                               "supports_nvr_discovery"};
    // The ladder starts with everything and drops segments step by step. Discovery and node class
    // go first, together; dim and live go next; env stays. A step that would repeat a neighbouring
    // body is left out: node class alone gives full and env-only, while discovery with dim gives
    // full, dim only and env-only.
    const std::vector<Case> cases{
        {"nothing optional: one rung", {}, {}, {}, {}, {{false, false, false, {}}}},
        {"live only: full, env-only", {}, live, {}, {}, {{false, false, false, {"live"}}, {}}},
        {"dim only", dim, {}, {}, {}, {{true, false, false, {"dim"}}, {}}},
        {"node class only", {}, {}, {}, node, {{false, false, true, {"node_class"}}, {}}},
        {"discovery and dim: three rungs",
         dim,
         {},
         disc,
         {},
         {{true, true, false, {"dim", "supports_nvr_discovery"}},
          {true, false, false, {"dim"}},
          {}}},
        {"everything",
         dim,
         live,
         disc,
         node,
         {{true, true, true, all_keys}, {true, false, false, {"dim", "live"}}, {}}},
    };
    for (const auto& c : cases) {
        auto ladder =
            hub_row_sync_attempts(channel(std::nullopt), env, c.dim, c.live, c.disc, c.node);
        // Fatal on purpose of the loop below, which indexes c.rungs by the ladder's size and would
        // read past the end if the ladder were longer.
        ASSERT_EQ(ladder.size(), c.rungs.size()) << c.why;
        for (std::size_t i = 0; i < ladder.size(); ++i) {
            const auto& got = ladder[i];
            const auto& want = c.rungs[i];
            EXPECT_EQ(got.carries_dim, want.dim) << c.why << " rung " << i;
            EXPECT_EQ(got.carries_discovery, want.disc) << c.why << " rung " << i;
            EXPECT_EQ(got.carries_node_class, want.node) << c.why << " rung " << i;
            // The env member must be on each rung, the last one included.
            EXPECT_EQ(got.body["os_version"], "x") << c.why << " rung " << i;
            std::vector<std::string> keys;
            for (const auto& k : all_keys)
                if (got.body.contains(k)) keys.push_back(k);
            EXPECT_EQ(keys, want.keys) << c.why << " rung " << i;
        }
    }
}

TEST(HubStatusTest, DeterministicRejection) {
    struct Case {
        std::string error;
        bool want;
    };
    // Two ways lead to true. The text starts with "Supabase 4", whatever follows, so 408 and 429
    // count as well; or a Supabase error of another status carries a known code such as PGRST204,
    // 42703 or 23514. So a plain 500 is false, but a 500 with PGRST204 is true. Both matches are
    // case-sensitive, and a transport failure without a status is false.
    const std::vector<Case> cases{
        {"Supabase 400 Bad Request: {\"code\":\"PGRST100\"}", true},
        {"Supabase 408 Request Timeout: ", true},
        {"Supabase 429 Too Many Requests: slow down", true},
        {"Supabase 4", true},  // exactly ten bytes
        {"Supabase 500 Internal Server Error: oops", false},
        {"Supabase 500 Internal Server Error: {\"code\":\"PGRST204\",\"message\":\"x\"}", true},
        {"Supabase 503 Service Unavailable: {\"code\":\"42703\"}", true},
        {"Supabase 502 Bad Gateway: check 23514 failed", true},
        {"Supabase", false},
        {"supabase 400 Bad Request", false},  // case matters
        {"HTTP 请求失败: Timeout was reached", false},
        {"pgrst204", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_deterministic_rejection(c.error), c.want) << c.error;
}

TEST(HubStatusTest, QueriesEncodeTheRowId) {
    // The patch is limited to a row that is still active, while the state query has no such filter
    // and so can also report a row that has left that state.
    EXPECT_EQ(hub_row_patch_query("abc"), "?id=eq.abc&binding_state=eq.active");
    EXPECT_EQ(hub_row_state_query("abc"), "?id=eq.abc&select=binding_state");
    // The & and = of the id become %26 and %3D, so the text stays part of the id value and adds no
    // second condition. The real binding_state filter still follows it.
    EXPECT_EQ(hub_row_patch_query("a&binding_state=eq.revoked"),
              "?id=eq.a%26binding_state%3Deq.revoked&binding_state=eq.active");
    EXPECT_EQ(hub_row_state_query("r 1,x"), "?id=eq.r%201%2Cx&select=binding_state");
}

TEST(HubStatusTest, NodeClassIsSentUntilMarkedPerRow) {
    // Asking does not mark the row: the segment is returned until mark_node_class_reported is
    // called for that id. The mark outlives the call and belongs to one row, so node-row-2 still
    // gets its segment.
    const json seg = {{"node_class", "edge_box"}};
    EXPECT_EQ(node_class_segment_for("node-row-1"), seg);
    mark_node_class_reported("node-row-1");
    EXPECT_EQ(node_class_segment_for("node-row-1"), std::nullopt);
    EXPECT_EQ(node_class_segment_for("node-row-2"), seg);
}

TEST(HubStatusTest, ClearLegacySlotFields) {
    HubConfig cfg;
    cfg.cloud.enabled = true;
    cfg.cloud.supabase_url = "https://data.test";
    cfg.cloud.supabase_anon_key = "key";
    cfg.cloud.organization_id = "org-1";
    cfg.cloud.warehouse_id = "wh-1";
    cfg.cloud.hub_row_id = "row-1";
    cfg.cloud.intended_organization_id = "org-1";
    cfg.cloud.api_base = "https://api.test";
    cfg.cloud.org_name = "Org";
    cfg.cloud.warehouse_name = "WH";
    cfg.hub.token_hash = "hash";
    // Copied while each field above is still set. A field that is not changed below must therefore
    // come through the clearing with its old value.
    HubConfig want = cfg;
    want.cloud.enabled = false;
    // The organization id is a plain string and is emptied, whereas the optional fields are reset
    // to no value. The equality tells an empty optional from one that holds an empty string.
    want.cloud.organization_id = "";
    want.cloud.warehouse_id.reset();
    want.cloud.hub_row_id.reset();
    want.cloud.api_base.reset();
    want.cloud.org_name.reset();
    want.cloud.warehouse_name.reset();
    want.hub.token_hash.reset();
    clear_legacy_slot_fields(cfg);
    EXPECT_EQ(cfg, want);
    // The data URL and the intended organization survive, and so does the anon key through the
    // equality above.
    EXPECT_EQ(cfg.cloud.supabase_url, "https://data.test");
    EXPECT_EQ(cfg.cloud.intended_organization_id, "org-1");
}

}  // namespace
}  // namespace plenwarth::cloud

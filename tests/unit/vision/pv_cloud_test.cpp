// Which roster binding speaks for packing video.
#include "vision/pv_cloud.hpp"

#include <gtest/gtest.h>

namespace plenwarth::cloud {
namespace {

// With token false the hash keeps its default, which is how the tokenless case is built. The
// defaults describe an active entry that has a token.
BindingEntry entry(std::string org, std::string row, bool token = true,
                   BindingState state = BindingState::Active) {
    BindingEntry e;
    e.org_id = std::move(org);
    e.hub_row_id = std::move(row);
    if (token) e.device_token_hash = "h";
    e.state = state;
    return e;
}

TEST(PvRosterIdentity, GroupsByOrganisationAndResolvesOnlyOneRow) {
    using Id = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        const char* why;
        std::vector<BindingEntry> roster;
        std::optional<std::string_view> hint;
        Id want;
    };
    // Entries are grouped by trimmed organisation id, and a group resolves only when its usable
    // entries name one distinct row. Two rows under O therefore give nothing instead of the first
    // one. A hint selects among several groups but cannot block a sole one: Z, with just A on the
    // roster, still gives A and r1.
    const std::vector<Case> cases{
        {"one entry, no hint", {entry("O", "r1")}, std::nullopt, Id{{"O", "r1"}}},
        {"two rows of one organisation", {entry("O", "r1"), entry("O", "r2")}, std::nullopt, {}},
        {"hint picks among two", {entry("A", "r1"), entry("B", "r2")}, " B ", Id{{"B", "r2"}}},
        {"no hint among two", {entry("A", "r1"), entry("B", "r2")}, std::nullopt, {}},
        {"hint naming neither", {entry("A", "r1"), entry("B", "r2")}, "C", {}},
        {"hint's group ambiguous", {entry("A", "r1"), entry("A", "r2")}, "A", {}},
        {"hint absent, one resolvable organisation", {entry("A", "r1")}, "Z", Id{{"A", "r1"}}},
        {"pending and tokenless entries ignored",
         {entry("A", "r1"), entry("A", "r2", true, BindingState::Pending), entry("A", "r3", false)},
         std::nullopt,
         Id{{"A", "r1"}}},
        {"blank hint counts as none", {entry(" A ", "r1")}, "  ", Id{{"A", "r1"}}},
        {"same row twice is one row",
         {entry("A", "r1"), entry("A", "r1")},
         std::nullopt,
         Id{{"A", "r1"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(pv_roster_identity(c.roster, c.hint), c.want) << c.why;
}

TEST(ResolvePvCloudSnap, RosterFirstThenTheReadyLegacySlot) {
    HubConfig cfg;
    cfg.hub.hub_id = "12345678-aaaa";
    cfg.hub.token_hash = "t";
    cfg.cloud.enabled = true;
    cfg.cloud.supabase_url = "https://data.test";
    cfg.cloud.supabase_anon_key = "anon";
    cfg.cloud.organization_id = "org-legacy";
    cfg.cloud.api_base = "http://127.0.0.1:9/";
    // The bool beside the snapshot tells whether the identity came from the roster. The legacy
    // organisation is set too, so getting org-a shows that the roster wins.
    auto snap = resolve_pv_cloud_snap_from(cfg, {entry("org-a", "row-a")}, "host");
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->second);
    EXPECT_EQ(snap->first.organization_id, "org-a");
    EXPECT_EQ(snap->first.hub_row_id, "row-a");
    // The trailing slash of the configured base is dropped.
    EXPECT_EQ(snap->first.api_base, "http://127.0.0.1:9");
    // Of hub_id 12345678-aaaa, just the leading 12345678 follows the host.
    EXPECT_EQ(snap->first.display_name, "host-12345678");

    // No roster identity: the legacy slot, only with a hub row id.
    EXPECT_FALSE(resolve_pv_cloud_snap_from(cfg, {}, "host"));
    // This one field turns the same configuration from no snapshot into a legacy one.
    cfg.cloud.hub_row_id = "row-legacy";
    snap = resolve_pv_cloud_snap_from(cfg, {}, "host");
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->second);
    EXPECT_EQ(snap->first.hub_row_id, "row-legacy");
}

}  // namespace
}  // namespace plenwarth::cloud

// The machine channel's helpers: targets of the roster, headers, encoding.
#include "upgrade/machine_channel.hpp"

#include <gtest/gtest.h>

namespace plenwarth::upgrade {
namespace {

// Uses the row for both the local key and the hub row id, so a test tells entries apart by one
// name. Change the returned copy to get an entry that should be left out.
BindingEntry active(std::string row, std::string base, std::string proof = "proof") {
    BindingEntry e;
    e.local_key = row;
    e.hub_row_id = row;
    e.api_base = std::move(base);
    e.device_token_hash = std::move(proof);
    e.state = BindingState::Active;
    e.brand = "trevolan";
    return e;
}

// Five entries go in and two come out: the pending one, the second "row-1" and the refused base of
// "row-2" drop out, which leaves "row-1" and "row-3" in roster order.
TEST(UpgradeTargets, ActiveValidAndOnePerHubRowInRosterOrder) {
    HubConfig cfg;
    cfg.cloud.supabase_url = "https://data.test";
    cfg.cloud.supabase_anon_key = "anon";
    auto pending = active("row-p", "http://127.0.0.1:1");
    pending.state = BindingState::Pending;
    const std::vector<BindingEntry> roster{
        active("row-1", "http://127.0.0.1:1"),   pending,
        active("row-1", "http://127.0.0.1:2"),    // same row: the first stays
        active("row-2", "https://evil.example"),  // refused base
        active("row-3", "http://localhost:3"),
    };
    std::vector<std::string> rows;
    for (const auto& t : upgrade_targets(cfg, roster)) {
        rows.push_back(t.hub_row_id);
        EXPECT_EQ(t.anon_key, "anon");
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"row-1", "row-3"}));
    // The row ids alone cannot show which "row-1" entry was kept. The base can: port 1 belongs to
    // the first, port 2 to the second.
    EXPECT_EQ(upgrade_targets(cfg, roster)[0].api_base, "http://127.0.0.1:1");

    // The URL stays set, so the missing key alone is what empties the list.
    cfg.cloud.supabase_anon_key.clear();  // no sync context without the key
    EXPECT_TRUE(upgrade_targets(cfg, roster).empty());
}

// The row goes into two headers, x-hub-id and x-hub-row-id. A value with a forbidden control byte
// refuses the whole set, and the error tells which of the three inputs was at fault.
TEST(MachineHeaders, ValuesAndRefusals) {
    auto h = machine_headers("key", "row", "proof");
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (HttpHeaders{{"authorization", "Bearer key"},
                               {"x-hub-id", "row"},
                               {"x-hub-row-id", "row"},
                               {"x-hub-device-proof", "proof"},
                               {"content-type", "application/json"}}));
    // An empty key leaves the authorization header out, which moves x-hub-id to the front. The
    // empty proof is no reason for a refusal either.
    EXPECT_EQ(machine_headers("", "row", "")->front().first, "x-hub-id");  // no bearer
    EXPECT_EQ(machine_headers("k\x7f", "row", "p").error(), "通道凭证头非法");
    EXPECT_EQ(machine_headers("k", "row\n", "p").error(), "Hub 行 id 头非法");
    EXPECT_EQ(machine_headers("k", "row", "p\r").error(), "设备自证头非法");
    // Tab is the one control character shown to pass. DEL, line feed and carriage return are
    // refused above.
    EXPECT_TRUE(machine_headers("k\tk", "row", "p"));
}

// Encoding works byte by byte with upper-case hex: "é" is two bytes in UTF-8 and becomes %C3%A9.
// The slash is encoded too, so a value with slashes stays one path segment.
TEST(UrlEncode, UnreservedBytesStay) {
    EXPECT_EQ(url_encode("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(url_encode("é-._~Z9"), "%C3%A9-._~Z9");
}

// A blank brand does not stop a loopback base from passing. A stored text that is no base is still
// returned, but without its trailing slash, so both branches give a result to which a path can be
// added.
TEST(UpgradeApiBase, DerivedWhenItPassesTheBrandElseAsStored) {
    UpgradeTarget t;
    t.api_base = "http://127.0.0.1:5//";
    t.brand = " ";
    EXPECT_EQ(upgrade_api_base(t), "http://127.0.0.1:5");
    t.api_base = "not a base/";
    EXPECT_EQ(upgrade_api_base(t), "not a base");
}

}  // namespace
}  // namespace plenwarth::upgrade

/*
 * Checks the functions that read a roster or claim response, compare the roster with local
 * bindings, and build the headers and addresses for machine requests. Most roster tests follow one
 * path: reply() builds a JSON body, parse_roster_response turns it into a snapshot, and
 * validate_snapshot, deletion_candidates or note_clearable then works on that snapshot. Parsing
 * and validation are separate steps, so a snapshot can parse and still be rejected afterwards.
 * Failures come back as values whose message text is compared literally, so rewording a message
 * breaks these tests. The tests share helpers but no mutable state, so their order does not
 * matter.
 */
#include "bindings/reconcile.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "config/brand_domains.hpp"

namespace plenwarth {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Builds a roster body that parses, with count taken from the number of rows, so a case only has
// to state what it changes.
json reply(json rows, json extra = json::object()) {
    json r{{"rows", rows}, {"count", rows.size()}, {"snapshot_at", "2025-06-01T12:00:00Z"}};
    // Applied last so that extra can replace a default: passing {"count", -1} overwrites the
    // computed count instead of adding a second one.
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

// Bodies with several faults pin which check runs first: the rows array, then each row's id, then
// count. A row without an id is therefore reported even when count is -1.
TEST(RosterParse, ErrorsInStepOrder) {
    struct Case {
        const char* name;
        json body;
        std::string error;
    };
    // A key that is present is used even when its value is unusable. A null "data" becomes the
    // root, so the valid outer rows are not consulted, and a rows object is an error although
    // bindings holds an array. Count must be a non-negative JSON integer: 2.0 and "0" both fail.
    std::vector<Case> cases = {
        {"data null becomes the root",
         {{"data", nullptr}, {"rows", json::array()}},
         "roster 响应缺 rows 数组"},
        {"rows holding an object wins over bindings",
         {{"rows", json::object()},
          {"bindings", json::array()},
          {"count", 0},
          {"snapshot_at", "2025-06-01T12:00:00Z"}},
         "roster 响应缺 rows 数组"},
        {"numeric id fails even with hub_row_id",
         reply(json::array({{{"id", 5}, {"hub_row_id", "x"}}})), "roster 行缺 id"},
        {"fractional count", reply(json::array(), {{"count", 2.0}}), "roster 响应缺 count"},
        {"negative count", reply(json::array(), {{"count", -1}}), "roster 响应缺 count"},
        {"string count", reply(json::array(), {{"count", "0"}}), "roster 响应缺 count"},
        {"snapshot_at not a string", reply(json::array(), {{"snapshot_at", 5}}),
         "roster 响应缺 snapshot_at"},
        {"snapshot_at beyond the time range",
         reply(json::array(), {{"snapshot_at", "9999-12-31T23:59:59Z"}}),
         "roster snapshot_at 解析失败: "},
        {"snapshot_at unparsable", reply(json::array(), {{"snapshot_at", "noon"}}),
         "roster snapshot_at 解析失败: "},
        {"row faults come before count faults",
         reply(json::array({{{"state", "active"}}}), {{"count", -1}}), "roster 行缺 id"},
    };
    for (const auto& c : cases) {
        auto s = parse_roster_response(c.body);
        ASSERT_FALSE(s) << c.name;
        // Only the prefix is compared, because the snapshot_at parse failure appends further
        // detail after the colon.
        EXPECT_TRUE(s.error().starts_with(c.error)) << c.name << ": " << s.error();
    }
}

TEST(RosterParse, RowFieldsAndAlternatives) {
    // The third row has a null binding_state beside state "pending" and ends up "active": the null
    // key still hides the alternative, and the default applies. The last row shows that an empty
    // id passes parsing.
    json rows = json::array({
        {{"id", " a "},
         {"binding_state", "pending"},
         {"display_name", "Desk"},
         {"organization_id", "o1"}},
        {{"hub_row_id", "b"},
         {"state", "revoked"},
         {"display_name", nullptr},
         {"organization_id", 7}},
        {{"id", "c"}, {"binding_state", nullptr}, {"state", "pending"}},
        {{"id", ""}},
    });
    auto s = parse_roster_response({{"data", reply(rows, {{"org_peers", {1, 2}}})}});
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->rows.size(), 4u);
    EXPECT_EQ(s->rows[0], (RosterRow{" a ", "pending", "o1", DisplayNameUpdate::set("Desk")}));
    // The three display_name outcomes differ: a string sets the name, an explicit null clears it,
    // and an absent key leaves it alone. A non-string organization_id, here 7, is dropped without
    // failing the row.
    EXPECT_EQ(s->rows[1], (RosterRow{"b", "revoked", std::nullopt, DisplayNameUpdate::clear()}));
    EXPECT_EQ(s->rows[2], (RosterRow{"c", "active", std::nullopt, DisplayNameUpdate::leave()}));
    EXPECT_EQ(s->rows[3].hub_row_id, "");
    EXPECT_EQ(s->org_peers, json({1, 2}));
    EXPECT_EQ(s->row_state("b"), "revoked");
    EXPECT_EQ(s->row_state("a"), std::nullopt);  // exact comparison

    // The same rows under "bindings" and without a "data" wrapper are accepted too. 20:00 at
    // +08:00 is 12:00 UTC, so the offset has to be applied for the two snapshot times to match.
    auto via_bindings = parse_roster_response(
        {{"bindings", rows}, {"count", 4}, {"snapshot_at", "2025-06-01T20:00:00+08:00"}});
    ASSERT_TRUE(via_bindings);
    EXPECT_EQ(via_bindings->snapshot_at, s->snapshot_at);
    EXPECT_TRUE(via_bindings->org_peers.is_null());
}

// Integers are taken as they stand, including 0 and -3; there is no clamping while parsing.
// Anything else falls back to the defaults 10, 90 and 10 without an error. 18446744073709551615 is
// 2^64 - 1, which does not fit a signed 64-bit field, so it counts as unusable rather than
// wrapping to -1.
TEST(RosterParse, Settings) {
    struct Case {
        const char* name;
        json config;
        std::int64_t grace, tombstone, ttl;
    };
    std::vector<Case> cases = {
        {"no config", nullptr, 10, 90, 10},
        {"all given",
         {{"roster_grace_minutes", 0},
          {"tombstone_retention_days", -3},
          {"pair_pending_ttl_minutes", 99}},
         0,
         -3,
         99},
        {"string digits ignored", {{"roster_grace_minutes", "5"}}, 10, 90, 10},
        {"fraction ignored", {{"roster_grace_minutes", 5.0}}, 10, 90, 10},
        {"beyond signed range ignored",
         {{"roster_grace_minutes", 18446744073709551615ull}},
         10,
         90,
         10},
    };
    for (const auto& c : cases) {
        json body = reply(json::array());
        // A null config in the table means the key is left out of the body, so the first case
        // covers an absent config, not a null one.
        if (!c.config.is_null()) body["config"] = c.config;
        auto s = parse_roster_response(body);
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->roster_grace_minutes, c.grace) << c.name;
        EXPECT_EQ(s->tombstone_retention_days, c.tombstone) << c.name;
        EXPECT_EQ(s->pair_pending_ttl_minutes, c.ttl) << c.name;
    }
}

TEST(RosterValidate, Checks) {
    struct Case {
        const char* name;
        json rows;
        int count;
        std::string error;  // empty: valid
    };
    // In the duplicate case the second row repeats id "a" and also has the bad state "Active"; the
    // duplicate is what gets reported. State names are case-sensitive, and "suspended" is a valid
    // one.
    std::vector<Case> cases = {
        {"valid states",
         json::array({{{"id", "a"}, {"state", "active"}},
                      {{"id", "b"}, {"state", "pending"}},
                      {{"id", "c"}, {"state", "revoked"}},
                      {{"id", "d"}, {"state", "suspended"}}}),
         4, ""},
        {"count mismatch", json::array({{{"id", "a"}}, {{"id", "b"}}}), 3,
         "roster 行数断言失败：count=3 实收 2 行"},
        {"duplicate before state", json::array({{{"id", "a"}}, {{"id", "a"}, {"state", "Active"}}}),
         2, "roster 行 id 重复：a"},
        {"capitalised state", json::array({{{"id", "a"}, {"state", "Active"}}}), 1,
         "roster 行状态不自洽：a = Active"},
    };
    for (const auto& c : cases) {
        json body = reply(c.rows);
        // Replaces the count that reply() derived, which lets a case claim 3 rows while sending 2.
        body["count"] = c.count;
        auto s = parse_roster_response(body);
        // Parsing must succeed even for the faulty cases, which shows that these rules belong to
        // validate_snapshot.
        ASSERT_TRUE(s) << c.name;
        auto v = validate_snapshot(*s);
        if (c.error.empty())
            EXPECT_TRUE(v) << c.name;
        else {
            ASSERT_FALSE(v) << c.name;
            EXPECT_EQ(v.error(), c.error) << c.name;
        }
    }
}

// Makes a local binding for the reconcile tests. An empty row means the binding has no hub row id,
// while a blank such as "  " is stored as given; KnownRowIds relies on that difference.
BindingEntry bound(std::string row, BindingState st, UtcTime bound_at, std::string org = "o1") {
    BindingEntry e;
    // With a row given, the key and the row id hold the same text, so expected lists can name
    // either.
    e.local_key = row.empty() ? "tmp_x" : row;
    if (!row.empty()) e.hub_row_id = row;
    e.state = st;
    e.bound_at = bound_at;
    e.org_id = std::move(org);
    return e;
}

// A binding becomes a candidate only if it is Active, has a row id, its row is missing or revoked,
// and it was bound strictly before snapshot_at minus the grace period. Grace has a floor of one
// minute: with 0, a binding 59 seconds old is kept, and with -5, one 61 seconds old is a
// candidate.
TEST(Reconcile, DeletionCandidates) {
    RosterSnapshot snap = *parse_roster_response(reply(json::array({
        {{"id", "live"}, {"state", "active"}},
        {{"id", "susp"}, {"state", "suspended"}},
        {{"id", "pend"}, {"state", "pending"}},
        {{"id", "gone"}, {"state", "revoked"}},
    })));
    // Ages are measured back from the snapshot's own time, not the clock, so the results do not
    // depend on when the test runs.
    UtcTime t = snap.snapshot_at;
    using S = BindingState;
    struct Case {
        const char* name;
        BindingEntry e;
        std::int64_t grace;
        bool candidate;
    };
    // With a grace of 10, t - 10min is still protected and one second older is not. INT64_MAX
    // minutes cannot be converted to seconds in 64 bits, yet the outcome must be protection, not a
    // cut-off that has wrapped around.
    std::vector<Case> cases = {
        {"missing row, old enough", bound("miss", S::Active, t - 10min - 1s), 10, true},
        {"missing row, exactly at the cut-off", bound("miss", S::Active, t - 10min), 10, false},
        {"revoked row", bound("gone", S::Active, t - 1h), 10, true},
        {"suspended row keeps it", bound("susp", S::Active, t - 1h), 10, false},
        {"pending row keeps it", bound("pend", S::Active, t - 1h), 10, false},
        {"live row keeps it", bound("live", S::Active, t - 1h), 10, false},
        {"pending binding never", bound("miss", S::Pending, t - 1h), 10, false},
        {"revoking binding never", bound("miss", S::Revoking, t - 1h), 10, false},
        {"no row id never", bound("", S::Active, t - 1h), 10, false},
        {"zero grace is one minute", bound("miss", S::Active, t - 59s), 0, false},
        {"negative grace is one minute", bound("miss", S::Active, t - 61s), -5, true},
        {"absurd grace protects", bound("miss", S::Active, t - 1h), INT64_MAX, false},
    };
    for (const auto& c : cases) {
        snap.roster_grace_minutes = c.grace;
        auto got = deletion_candidates({c.e}, snap);
        EXPECT_EQ(!got.empty(), c.candidate) << c.name;
    }
    snap.roster_grace_minutes = 10;
    // With no rows at all, every Active binding past the grace period is returned, so
    // deletion_candidates does not treat an empty roster specially. The Pending "b" stays out.
    RosterSnapshot empty = snap;
    empty.rows.clear();
    auto all = deletion_candidates({bound("a", S::Active, t - 1h), bound("b", S::Pending, t - 1h),
                                    bound("c", S::Active, t - 1h)},
                                   empty);
    EXPECT_EQ(all, (std::vector<std::string>{"a", "c"}));
}

TEST(Reconcile, CandidatesStable) {
    EXPECT_TRUE(candidates_stable({"a", "b"}, {"b", "a"}));
    EXPECT_TRUE(candidates_stable({}, {}));
    // Repeats count: order is ignored, but {"a", "a"} differs from {"a"}, so comparing plain sets
    // would not be enough.
    EXPECT_FALSE(candidates_stable({"a", "a"}, {"a"}));
    EXPECT_FALSE(candidates_stable({"a"}, {"b"}));
}

// A note can be cleared when the binding's own row is live, or when a row of the same organization
// is. Active and pending count as live; revoked and suspended do not. So r1 is revoked, but r2 is
// pending in o1 and makes it clearable.
TEST(Reconcile, NoteClearable) {
    RosterSnapshot snap = *parse_roster_response(reply(json::array({
        {{"id", "r1"}, {"state", "revoked"}, {"organization_id", "o1"}},
        {{"id", "r2"}, {"state", "pending"}, {"organization_id", "o1"}},
        {{"id", "r3"}, {"state", "active"}},
        {{"id", "r4"}, {"state", "suspended"}, {"organization_id", "o2"}},
    })));
    struct Case {
        const char* name;
        std::optional<std::string> row;
        std::string org;
        bool clearable;
    };
    // The empty-org case matters because r3 is active and has no organization: an empty org must
    // not match a row that lacks one.
    std::vector<Case> cases = {
        {"own row live again", "r3", "", true},
        {"revoked row but org peer pending", "r1", "o1", true},
        {"revoked row, empty org", "r1", "", false},
        {"no row id, org with only a suspended row", std::nullopt, "o2", false},
        {"unknown row, org live", "zz", "o1", true},
        {"unknown row, unknown org", "zz", "o9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(note_clearable(c.row, c.org, snap), c.clearable) << c.name;
}

TEST(Reconcile, KnownRowIds) {
    // Binding state does not filter the result, since the Revoking "y" is listed. " x " adds no
    // second entry beside "x", and both a missing and a blank row id are left out.
    std::vector<BindingEntry> es = {
        bound("x", BindingState::Active, {}), bound(" x ", BindingState::Pending, {}),
        bound("", BindingState::Active, {}), bound("  ", BindingState::Active, {}),
        bound("y", BindingState::Revoking, {})};
    EXPECT_EQ(known_row_ids(es), (std::vector<std::string>{"x", "y"}));
}

// Camel-case and snake-case keys are both read. A delivery lacking a required field is skipped
// without failing the response: b4 has no token, and the second entry's null bindingId hides its
// binding_id "b2". That leaves two of four. Unlike roster ids, " b1 " is trimmed here, and a blank
// orgName becomes no value.
TEST(ClaimParse, Deliveries) {
    json answer{{"data",
                 {{"deliveries", json::array({
                                     {{"bindingId", " b1 "},
                                      {"organizationId", "o1"},
                                      {"deviceToken", "t1"},
                                      {"warehouseName", "W"},
                                      {"orgName", "  "}},
                                     {{"bindingId", nullptr},
                                      {"binding_id", "b2"},
                                      {"organizationId", "o"},
                                      {"deviceToken", "t"}},
                                     {{"binding_id", "b3"},
                                      {"organization_id", "o3"},
                                      {"device_token", "t3"},
                                      {"org_name", "Org"}},
                                     {{"bindingId", "b4"}, {"organizationId", "o"}},
                                 })}}}};
    auto d = parse_claim_response(answer);
    ASSERT_TRUE(d) << d.error();
    ASSERT_EQ(d->size(), 2u);
    EXPECT_EQ((*d)[0], (ClaimDelivery{"b1", "o1", "t1", "W", std::nullopt}));
    EXPECT_EQ((*d)[1], (ClaimDelivery{"b3", "o3", "t3", std::nullopt, "Org"}));
    // Wrong shapes, including a root that is an array, must give this error as a returned value
    // and not as a JSON exception.
    for (json bad : {json::object(), json{{"deliveries", json::object()}}, json{{"data", nullptr}},
                     json::array()}) {
        auto r = parse_claim_response(bad);
        ASSERT_FALSE(r) << bad.dump();
        EXPECT_EQ(r.error(), "claim 响应缺 deliveries 数组");
    }
}

TEST(MachineRequestParts, UrlEncodingAndRosterAddress) {
    // Encoding works on bytes, so é in UTF-8 becomes the two escapes %C3%A9. Letters, digits and -
    // . _ ~ stay as they are.
    EXPECT_EQ(url_encode("a-._~Z9 /é"), "a-._~Z9%20%2F%C3%A9");
    EXPECT_EQ(roster_url("https://h.example///", "hub 1", {}),
              "https://h.example/api/plenwarths/roster?hub_local_id=hub%201");
    // Blank ids are dropped and the rest are encoded one by one before joining, which keeps the
    // separating comma literal. When no ids are given, the row_ids parameter is left out, as in
    // the address above.
    EXPECT_EQ(roster_url("https://h.example", "ü", {" ", "a", "b c", ""}),
              "https://h.example/api/plenwarths/roster?hub_local_id=%C3%BC&row_ids=a,b%20c");
    EXPECT_EQ(roster_url("https://h.example/", "h", {" a/b "}),
              "https://h.example/api/plenwarths/roster?hub_local_id=h&row_ids=a%2Fb");
}

TEST(MachineRequestParts, StatusText) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(403), "403 Forbidden");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// An empty bearer token omits the authorization header, whereas an empty row id is still sent as
// an empty header. Tabs and bytes from 0x80 up are accepted in values; other control characters,
// such as line breaks, and 0x7f are refused.
TEST(MachineRequestParts, HeaderSets) {
    auto b = bearer_headers("");
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (HeaderList{{"content-type", "application/json"}}));
    auto m = machine_headers({"tok", "", "proof\twith tab \x80"});
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (HeaderList{{"authorization", "Bearer tok"},
                              {"x-hub-row-id", ""},
                              {"x-hub-device-proof", "proof\twith tab \x80"},
                              {"content-type", "application/json"}}));
    struct Case {
        MachineAuth auth;
        const char* error;
    };
    // The last case has a bad row id and a bad proof, and the row id is reported, so the row id is
    // checked before the proof.
    for (const auto& [auth, error] :
         {Case{{"t\n", "r", "p"}, "通道凭证头非法"}, Case{{"t", "r\r", "p"}, "Hub 行 id 头非法"},
          Case{{"t", "r", "p\n"}, "设备自证头非法"},
          Case{{"t", "r\x7f", "p\n"}, "Hub 行 id 头非法"}}) {
        auto r = machine_headers(auth);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error);
    }
    EXPECT_EQ(bearer_headers("a\x01").error(), "通道凭证头非法");
}

// Credentials may go to the default base over https or to a loopback host over http. The default
// host over plain http is refused, as are addresses with user info before the @, other schemes,
// and text without a scheme.
TEST(MachineRequestParts, BaseAddressesThatMayReceiveCredentials) {
    struct Case {
        std::string base;
        bool ok;
    };
    const std::string own(default_machine_api_base());  // https://wms.<own domain>
    const std::string own_host = own.substr(std::string("https://").size());
    for (const auto& [base, ok] :
         {Case{own, true}, Case{"https://evil.invalid", false}, Case{"http://127.0.0.1:8080", true},
          Case{"http://localhost:1/", true}, Case{"http://" + own_host, false},
          Case{"https://user@" + own_host, false}, Case{"https://a:b@127.0.0.1", false},
          Case{"ftp://127.0.0.1", false}, Case{"wms.example", false}, Case{"", false}})
        EXPECT_EQ(machine_api_base_allowed(base), ok) << base;
}

}  // namespace
}  // namespace plenwarth

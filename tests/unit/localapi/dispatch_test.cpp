// The dispatcher: reading, the token check and its decisions, routing, hub.info.
#include "localapi/dispatch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "base/base64.hpp"
#include "base/build_info.hpp"
#include "base/json_access.hpp"
#include "config/pairing.hpp"
#include "localapi/origin.hpp"
#include "localapi/pairing_actions.hpp"
#include "state/hub_state.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/test_station.hpp"
#include "support/devices/fake_printer.hpp"
#include "support/devices/printer_entry.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;
using O = std::optional<std::string>;

// ---- authorize_decision: what must hold for every combination of its inputs --------

TEST(AuthorizeDecision, PropertiesOverEveryInput) {
    const O origin_a = "https://a.example";
    std::vector<std::optional<LegacyAccessSlot>> slots{std::nullopt};
    for (std::string hash : {"", "h"})
        for (O claimed : {O(), origin_a, O("https://b.example"), O("null")})
            slots.push_back(LegacyAccessSlot{hash, claimed, {}});
    int checked = 0;
    // The opaque origins meet a free slot, a slot of another origin and the slot's own
    // token: that road read an empty optional once.
    for (O origin : {O(), origin_a, O("null"), O("file://"), O("FILE:///C:/desk.html")})
        for (bool roster : {false, true})
            for (std::size_t count : {0u, 1u, 3u})
                for (const auto& slot : slots)
                    for (bool slot_match : {false, true})
                        for (bool slot_cfg : {false, true})
                            for (bool legacy : {false, true}) {
                                const auto d = authorize_decision(origin, roster, count, slot,
                                                                  slot_match, slot_cfg, legacy);
                                SCOPED_TRACE(::testing::Message()
                                             << "origin=" << origin.has_value()
                                             << " roster=" << roster << " count=" << count
                                             << " slot=" << slot.has_value()
                                             << " slot_match=" << slot_match
                                             << " slot_cfg=" << slot_cfg << " legacy=" << legacy);
                                // Each token lets in only when it matched.
                                if (d == AuthDecision::AllowLegacy) {
                                    EXPECT_TRUE(legacy);
                                }
                                if (d == AuthDecision::AllowRoster) {
                                    EXPECT_TRUE(origin && roster);
                                }
                                // Without an origin only the legacy token counts.
                                if (!origin) {
                                    EXPECT_EQ(
                                        d, legacy ? AuthDecision::AllowLegacy : AuthDecision::Deny);
                                }
                                // With an origin, its own roster token always lets in.
                                if (origin && roster) {
                                    EXPECT_EQ(d, AuthDecision::AllowRoster);
                                }
                                // An origin that has entries gets in by a roster token only.
                                if (origin && !roster && count > 0) {
                                    EXPECT_EQ(d, AuthDecision::Deny);
                                }
                                // The slot is claimed only by an origin without entries, with
                                // the slot's own (non-empty) token, while the slot is free or
                                // already this origin's.
                                // An opaque origin never takes a free slot.
                                const bool opaque = origin && origin_is_opaque(*origin);
                                const bool free_or_own =
                                    slot && ((!slot->claimed_origin && !opaque) ||
                                             slot->claimed_origin == origin);
                                const bool claimable = origin && !roster && count == 0 &&
                                                       slot_match && free_or_own &&
                                                       !slot->token_hash.empty();
                                EXPECT_EQ(d == AuthDecision::ClaimLegacySlot, claimable);
                                // When the slot holds the configuration's token, an origin gets
                                // in with that token only by claiming the slot.
                                if (origin && slot_cfg) {
                                    EXPECT_NE(d, AuthDecision::AllowLegacy);
                                }
                                // Otherwise an origin without entries falls back to the legacy
                                // token.
                                if (origin && !roster && count == 0 && !claimable && !slot_cfg) {
                                    EXPECT_EQ(
                                        d, legacy ? AuthDecision::AllowLegacy : AuthDecision::Deny);
                                }
                                ++checked;
                            }
    EXPECT_EQ(checked, 5 * 2 * 3 * 9 * 2 * 2 * 2);
}

TEST(AuthorizeDecision, ConsequencesThatMustHold) {
    const O a = "https://a.example";
    const LegacyAccessSlot slot_other{"h", O("https://b.example"), {}};
    // An origin with roster entries is never let in by the legacy token.
    EXPECT_EQ(authorize_decision(a, false, 1, std::nullopt, false, false, true),
              AuthDecision::Deny);
    // The claimed slot's token from another origin is refused when it is the configuration's token.
    EXPECT_EQ(authorize_decision(a, false, 0, slot_other, true, true, true), AuthDecision::Deny);
    // Without an origin only the legacy token counts, even when the roster would match.
    EXPECT_EQ(authorize_decision(O(), true, 1, std::nullopt, false, false, false),
              AuthDecision::Deny);
}

TEST(ActionTable, NamesEveryActionOnceWithTheFourOpenOnes) {
    std::set<std::string_view> names;
    for (const auto& row : action_table()) {
        EXPECT_TRUE(names.insert(row.action).second) << row.action;
        EXPECT_EQ(row.needs_token, action_needs_auth(row.action)) << row.action;
    }
    EXPECT_EQ(names.size(), 36u);
    for (std::string_view open : {"hub.info", "hub.pair", "hub.pair_begin", "hub.pair_complete"})
        EXPECT_FALSE(action_needs_auth(open));
    for (std::string_view other : {"Hub.info", "hub.info ", "", "no.such"})
        EXPECT_TRUE(action_needs_auth(other));
}

// ---- dispatch against a real state in a sandbox ----------------------------------

class DispatchTest : public test::SandboxTest {
protected:
    void SetUp() override {
        test::TestStationOptions o;
        o.config.hub.hub_id = "hub-local-1";
        o.page_token = legacy_token = "legacy-token";
        o.clock = clock;
        o.home = home();
        o.serve = false;
        station = test::TestStation::start(std::move(o)).value();
        state = station->state();
    }

    json call(const json& req, const O& origin = std::nullopt) {
        return call_text(req.dump(), origin);
    }
    json call_text(const std::string& text, const O& origin = std::nullopt) {
        return json::parse(dispatch(state, text, items, origin).to_text());
    }
    static json req(std::string action, O token = std::nullopt, json params = nullptr) {
        json r{{"id", "r1"}, {"action", std::move(action)}};
        if (token) r["token"] = *token;
        if (!params.is_null()) r["params"] = std::move(params);
        return r;
    }
    static std::string code(const json& resp) {
        return resp["ok"] == true ? "OK" : resp["error"]["code"].get<std::string>();
    }

    // A roster entry of `origin` with page token `token`.
    void add_entry(const std::string& origin, const std::string& row, const std::string& token,
                   BindingState st) {
        auto e = BindingEntry::new_pending(origin, "legacy", "org-1", "Org", row, BindingKind::Web,
                                           *clock);
        e.local_token_hash = hash_token("salt", token);
        e.device_token_hash = "proof";
        e.api_base = "https://127.0.0.1:9";
        e.state = st;
        ASSERT_TRUE(state->bindings.write([&](BindingsStore& s) { return s.upsert(e); }));
        ASSERT_TRUE(state->bindings.write([&](BindingsStore& s) { return s.set_state(row, st); }));
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<test::TestStation> station;
    std::shared_ptr<HubState> state;
    ConnectionResources items;
    std::string legacy_token;
};

TEST_F(DispatchTest, UnreadableFramesAnswerBadRequestWithEmptyId) {
    for (std::string text :
         {"{}", "not json", R"({"id":7,"action":"hub.info"})", R"({"id":"1","action":"a"} x)"}) {
        auto r = call_text(text);
        EXPECT_EQ(r["id"], "") << text;
        EXPECT_EQ(code(r), "BAD_REQUEST") << text;
        EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("JSON 解析失败: "))
            << text;
        EXPECT_FALSE(r.contains("data"));
    }
}

TEST_F(DispatchTest, TokenCheckAndRoutingOrder) {
    struct Case {
        const char* why;
        json request;
        O origin;
        std::string want;
    };
    const std::vector<Case> cases{
        {"hub.info needs no token", req("hub.info"), O(), "OK"},
        {"hub.info ignores a wrong token", req("hub.info", "wrong"), O("https://a.example"), "OK"},
        {"case-sensitive action without token", req("Hub.info"), O(), "BAD_REQUEST"},
        {"unknown action with a valid token", req("Hub.info", legacy_token), O(), "BAD_REQUEST"},
        {"null token refused", json{{"id", "1"}, {"action", "printer.list"}, {"token", nullptr}},
         O(), "INVALID_TOKEN"},
        {"legacy token without origin", req("hub.bindings_list", legacy_token), O(), "OK"},
        {"wrong token without origin", req("hub.bindings_list", "nope"), O(), "INVALID_TOKEN"},
        {"flush with the legacy token", req("dimensioning.flush_queue", legacy_token), O(), "OK"},
    };
    for (const auto& c : cases) EXPECT_EQ(code(call(c.request, c.origin)), c.want) << c.why;
    auto unknown = call(req("no.such", legacy_token));
    EXPECT_EQ(unknown["error"]["message"], "未知 action: no.such");
    EXPECT_EQ(unknown["id"], "r1");
}

TEST_F(DispatchTest, RosterTokensByStateAndOrigin) {
    const std::string a = "https://app.trevolan.example";
    add_entry(a, "row-active", "tok-active", BindingState::Active);
    add_entry(a + "x", "row-pending", "tok-pending", BindingState::Pending);
    add_entry(a + "y", "row-revoking", "tok-revoking", BindingState::Revoking);
    EXPECT_EQ(code(call(req("hub.bindings_list", "tok-active"), a)), "OK");
    EXPECT_EQ(code(call(req("hub.bindings_list", "tok-active"), O("https://other.example"))),
              "INVALID_TOKEN");
    EXPECT_EQ(code(call(req("hub.bindings_list", "tok-active"), O())),
              "INVALID_TOKEN");  // no Origin: legacy only
    EXPECT_EQ(code(call(req("hub.bindings_list", "tok-pending"), a + "x")), "INVALID_TOKEN");
    // The same code with words of its own: the page waits for the cloud, it does not pair again.
    EXPECT_EQ(call(req("printer.list", "tok-pending"), a + "x")["error"]["message"],
              "配对尚待云端确认，请稍候再试；云端确认后此 token 即可使用");
    EXPECT_EQ(call(req("printer.list", "tok-pending"), a)["error"]["message"],
              "未配对或 token 无效，请先配对");  // another origin's pending token
    EXPECT_EQ(call(req("printer.list", "nope"), a + "x")["error"]["message"],
              "未配对或 token 无效，请先配对");
    // A pending entry's token may confirm its own binding (the cloud call then fails: still an ok
    // answer).
    EXPECT_EQ(code(call(req("hub.binding_activate", "tok-pending", {{"hub_row_id", "row-pending"}}),
                        a + "x")),
              "OK");
    EXPECT_EQ(
        code(call(req("hub.binding_activate", "tok-revoking", {{"hub_row_id", "row-revoking"}}),
                  a + "y")),
        "INVALID_TOKEN");
    // An origin with roster entries is refused with the legacy token.
    EXPECT_EQ(code(call(req("hub.bindings_list", legacy_token), a)), "INVALID_TOKEN");
}

TEST_F(DispatchTest, PageActsOnlyOnBindingsOfItsOwnOrigin) {
    const std::string a = "https://a.trevolan.example", b = "https://b.trevolan.example";
    add_entry(a, "row-a", "tok-a", BindingState::Active);
    add_entry(b, "row-b", "tok-b", BindingState::Pending);
    for (const char* action : {"hub.binding_activate", "hub.binding_rename"}) {
        auto r = call(req(action, "tok-a", {{"hub_row_id", "row-b"}, {"display_name", "X"}}), a);
        EXPECT_EQ(code(r), "DEVICE_NOT_FOUND") << action;
    }
    auto own = call(req("hub.binding_activate", "tok-a", {{"hub_row_id", "row-a"}}), a);
    EXPECT_EQ(own["data"], json({{"active", true}, {"already", true}}));
    EXPECT_EQ(
        state->bindings.read([](const BindingsStore& s) { return s.find_by_key("row-b")->state; }),
        BindingState::Pending);
}

TEST_F(DispatchTest, LegacySlotIsClaimedByTheFirstOriginOnly) {
    ASSERT_TRUE(state->bindings.write([&](BindingsStore& s) {
        // The slot holds the configuration's token, as a migrated roster does.
        BindingsFile f = s.file();
        f.legacy_slot =
            LegacyAccessSlot{hash_token("salt", legacy_token), std::nullopt, std::nullopt};
        auto text = write_bindings_toml(f);
        EXPECT_TRUE(text);
        test::write_all(s.path(), *text);
        auto reopened = BindingsStore::open(s.dir());
        EXPECT_TRUE(reopened);
        s = std::move(*reopened);
        return true;
    }));
    const std::string a = "https://app.slatewing.example", b = "https://b.example";
    // The claim writes the roster file: never on the connection's own thread.
    auto started = dispatch_start(state, req("hub.bindings_list", legacy_token).dump(), items, a);
    EXPECT_FALSE(started.answer);
    EXPECT_TRUE(started.roster_write);
    EXPECT_FALSE(state->bindings.read([](const BindingsStore& s) { return s.legacy_slot(); })
                     ->claimed_origin);
    EXPECT_EQ(code(call(req("hub.bindings_list", legacy_token), a)), "OK");
    auto slot = state->bindings.read([](const BindingsStore& s) { return s.legacy_slot(); });
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->claimed_origin, a);
    EXPECT_EQ(slot->brand, "slatewing");
    EXPECT_EQ(code(call(req("hub.bindings_list", legacy_token), b)), "INVALID_TOKEN");
    EXPECT_EQ(code(call(req("hub.bindings_list", legacy_token), a)), "OK");
}

// Pairing binds a presence proof and then a token to the page's origin. An
// origin that names nobody ("null" of a sandboxed frame, a file, data or
// srcdoc document; a file:// page) is shared by every such page of every
// site: both steps refuse it, with a text that says how to open the page,
// and nothing is bound to it. Bindings already stored for one stay listed.
TEST_F(DispatchTest, PairingRefusesOriginsThatNameNobody) {
    add_entry("null", "row-stored", "tok-stored", BindingState::Active);
    const std::string opaque =
        "网页来源 Origin 为 null 或 file://，不代表任何网站，无法配对：请通过 http(s) "
        "网址打开该网页后再配对";
    struct Case {
        const char* why;
        O conn;                // the connection's Origin header
        O claimed;             // the "origin" parameter
        std::string begin;     // the code of "hub.pair_begin"'s answer
        std::string complete;  // of "hub.pair_complete" with what "hub.pair_begin" gave
        std::string message;   // the refusal's text, when both are refused for the origin
    };
    const std::vector<Case> cases{
        {"a sandboxed frame, a data or srcdoc document", O("null"), O(), "BAD_REQUEST",
         "BAD_REQUEST", opaque},
        {"a local program naming null", O(), O("null"), "BAD_REQUEST", "BAD_REQUEST", opaque},
        {"null in capitals", O(), O("NULL"), "BAD_REQUEST", "BAD_REQUEST", opaque},
        {"a file page (Chromium)", O("file://"), O(), "BAD_REQUEST", "BAD_REQUEST", opaque},
        {"a file page named with its path", O(), O("file:///home/desk/labels.html"), "BAD_REQUEST",
         "BAD_REQUEST", opaque},
        {"a plain https page", O("https://shop.example"), O(), "OK", "OK", ""},
        {"a host called null is a site", O("https://null"), O(), "OK", "OK", ""},
        {"no origin at all", O(), O(), "BAD_REQUEST", "BAD_REQUEST", ""},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        json begin_params{{"code", "234567"}};
        if (c.claimed) begin_params["origin"] = *c.claimed;
        const json begun = call(req("hub.pair_begin", std::nullopt, begin_params), c.conn);
        EXPECT_EQ(code(begun), c.begin);
        const std::string row_id = "row-" + std::to_string(row++);
        json complete_params{{"proof", begun["ok"] == true ? begun["data"]["proof"] : "p"},
                             {"org_id", "org-1"},
                             {"hub_row_id", row_id},
                             {"device_token", "dev"},
                             {"api_base", "https://127.0.0.1:9"}};
        if (c.claimed) complete_params["origin"] = *c.claimed;
        const json completed =
            call(req("hub.pair_complete", std::nullopt, complete_params), c.conn);
        EXPECT_EQ(code(completed), c.complete);
        if (!c.message.empty()) {
            EXPECT_EQ(begun["error"]["message"], c.message);
            EXPECT_EQ(completed["error"]["message"], c.message);
        }
        // A token is bound only where pairing completed, to that origin.
        const std::size_t bound = state->bindings.read([&](const BindingsStore& s) {
            std::size_t n = 0;
            for (const auto& e : s.entries()) n += e.hub_row_id == row_id;
            return n;
        });
        EXPECT_EQ(bound, c.complete == "OK" ? 1u : 0u);
    }
    const json list = call(req("hub.bindings_list", legacy_token));
    ASSERT_EQ(code(list), "OK");
    std::set<std::string> origins;
    for (const auto& b : list["data"]["bindings"]) origins.insert(b["origin"].get<std::string>());
    EXPECT_EQ(origins, (std::set<std::string>{"null", "https://shop.example", "https://null"}));
}

// The direct pairing gives out the configuration's legacy token, which then
// works from any page that has no roster entry: an opaque origin never gets it,
// even with the right code. A client without an Origin and a site keep it.
TEST_F(DispatchTest, DirectPairingRefusesOriginsThatNameNobody) {
    const std::string opaque =
        "网页来源 Origin 为 null 或 file://，不代表任何网站，无法配对：请通过 http(s) "
        "网址打开该网页后再配对";
    auto token_hash = [&] {
        return state->config.read([](const HubConfig& c) { return c.hub.token_hash; });
    };
    auto pair = [&](const O& origin) {
        return call(req("hub.pair", std::nullopt, {{"code", "234567"}}), origin);
    };
    const auto before = token_hash();
    for (const O& origin : {O("null"), O("NULL"), O(" null "), O("file://"),
                            O("file:///home/desk/labels.html"), O("FILE:///C:/desk.html")}) {
        SCOPED_TRACE(*origin);
        const json r = pair(origin);
        ASSERT_EQ(code(r), "BAD_REQUEST") << r.dump();
        EXPECT_EQ(r["error"]["message"], opaque);
        EXPECT_FALSE(r.contains("data"));
        EXPECT_EQ(token_hash(), before);  // the legacy token was not replaced
    }
    // Refused before the code is looked at: nothing counts toward the lock.
    EXPECT_FALSE(state->pair_gate.with(
        [](PairAttemptGate& g) { return g.global().find("__global__") != nullptr; }));
    EXPECT_EQ(code(call(req("hub.bindings_list", legacy_token))), "OK");
    for (const O& origin : {O("https://shop.example"), O("https://null"), O()}) {
        SCOPED_TRACE(origin.value_or("<no Origin>"));
        const json r = pair(origin);
        ASSERT_EQ(code(r), "OK");
        const std::string token = r["data"]["token"].get<std::string>();
        EXPECT_EQ(code(call(req("hub.bindings_list", token), origin)), "OK");
    }
}

// What dispatch_start answers on the connection's own thread, and what it
// leaves to dispatch_finish on the blocking pool.
TEST_F(DispatchTest, OnlyMemoryOnlyWorkIsAnsweredWithoutThePool) {
    std::set<std::string_view> inline_rows;
    for (const auto& row : action_table())
        if (!row.may_block) inline_rows.insert(row.action);
    EXPECT_EQ(inline_rows, (std::set<std::string_view>{"hub.info", "hub.bindings_list"}));

    auto start = [&](const json& r, const O& origin = std::nullopt) {
        return dispatch_start(state, r.dump(), items, origin);
    };
    for (const json& r : {req("hub.info"), req("hub.bindings_list", legacy_token),
                          req("hub.bindings_list", "wrong"), req("no.such", legacy_token)})
        EXPECT_TRUE(start(r).answer) << r.dump();
    // A device action and a flush pass wait for the pool.
    EXPECT_FALSE(start(req("printer.list", legacy_token)).answer);
    EXPECT_FALSE(start(req("dimensioning.flush_queue", legacy_token)).answer);
    auto pair =
        start(req("hub.pair_begin", std::nullopt, {{"code", "234567"}}), O("https://a.example"));
    ASSERT_FALSE(pair.answer);
    EXPECT_EQ(pair.request.action, "hub.pair_begin");
    EXPECT_FALSE(pair.roster_write);

    // A brand back-fill writes the roster: it waits for dispatch_finish, and
    // once done the next request is answered at once.
    const std::string a = "https://app.trevolan.example";
    add_entry(a, "row-a", "tok-a", BindingState::Active);
    auto first = start(req("hub.bindings_list", "tok-a"), a);
    ASSERT_FALSE(first.answer);
    EXPECT_TRUE(first.roster_write);
    auto brand = [&] {
        return state->bindings.read(
            [](const BindingsStore& s) { return s.find_by_key("row-a")->brand; });
    };
    EXPECT_EQ(brand(), "legacy");  // nothing written before the pool runs
    auto answered = json::parse(dispatch_finish(state, first, items, a).to_text());
    EXPECT_EQ(code(answered), "OK");
    EXPECT_EQ(answered["data"]["bindings"][0]["brand"], "trevolan");
    EXPECT_EQ(brand(), "trevolan");
    EXPECT_TRUE(start(req("hub.bindings_list", "tok-a"), a).answer);

    // While a writer holds the roster (a save in progress) nothing waits for
    // it on the connection's thread: the request goes to the pool whole.
    std::promise<void> holding, release;
    std::thread writer([&] {
        state->bindings.write([&](BindingsStore&) {
            holding.set_value();
            release.get_future().wait();
            return 0;
        });
    });
    holding.get_future().wait();
    auto info_req = start(req("hub.info"));
    auto bad_token = start(req("hub.bindings_list", "wrong"));
    auto good_token = start(req("hub.bindings_list", legacy_token));
    auto refused = start(req("hub.bindings_list", "wrong"));
    release.set_value();
    writer.join();
    for (const auto* d : {&info_req, &bad_token, &good_token, &refused}) {
        EXPECT_FALSE(d->answer);
        EXPECT_FALSE(d->token_checked);
    }
    EXPECT_EQ(code(json::parse(dispatch_finish(state, info_req, items, std::nullopt).to_text())),
              "OK");
    DispatchInfo info;
    EXPECT_EQ(
        code(json::parse(dispatch_finish(state, bad_token, items, std::nullopt, &info).to_text())),
        "INVALID_TOKEN");
    EXPECT_FALSE(info.authorized);
    // The connection runs the token check as a step of its own, to know its
    // verdict before the handler runs.
    DispatchInfo checked;
    dispatch_check(state, good_token, std::nullopt, &checked);
    EXPECT_TRUE(checked.authorized);
    EXPECT_TRUE(good_token.token_checked);
    EXPECT_FALSE(good_token.answer);
    EXPECT_EQ(code(json::parse(dispatch_finish(state, good_token, items, std::nullopt).to_text())),
              "OK");
    DispatchInfo denied;
    dispatch_check(state, refused, std::nullopt, &denied);
    EXPECT_FALSE(denied.authorized);
    ASSERT_TRUE(refused.answer);
    EXPECT_EQ(code(json::parse(refused.answer->to_text())), "INVALID_TOKEN");
}

TEST_F(DispatchTest, HubInfoAnswer) {
    auto r = call(req("hub.info"));
    ASSERT_EQ(code(r), "OK");
    const json& d = r["data"];
    EXPECT_EQ(d["app"], "trevolan-plenwarth");
    EXPECT_EQ(d["version"], std::string(build_version()));
    EXPECT_EQ(d["hub_local_id"], "hub-local-1");
    EXPECT_EQ(d["platform"], "linux");
    EXPECT_TRUE(d["cloud_hub_id"].is_null());
    EXPECT_TRUE(d["display_name"].is_null());
    EXPECT_EQ(d["capabilities"], json({"document_print", "scale_serial", "dezizidado",
                                       "dezizidado_play", "dimensioning"}));
    // Keys written in ascending order.
    EXPECT_EQ(dispatch(state, req("hub.info").dump(), items, std::nullopt)
                  .to_text()
                  .find(R"("data":{"app":)"),
              std::string(R"({"id":"r1","ok":true,)").size());
    // Texts written as the JSON library writes them, whatever they hold.
    const std::string name = "台 \"1\"\\\t\xff";
    state->config.write([&](HubConfig& c) {
        c.hub.display_name = name;
        return true;
    });
    test::ScopedEnv computer("COMPUTERNAME", "desk \"7\"/\x01");
    const json want{{"app", "trevolan-plenwarth"},   {"version", std::string(build_version())},
                    {"platform", "linux"},           {"hostname", "desk \"7\"/\x01"},
                    {"hub_local_id", "hub-local-1"}, {"cloud_hub_id", nullptr},
                    {"display_name", name},          {"capabilities", d["capabilities"]}};
    EXPECT_EQ(dispatch(state, req("hub.info").dump(), items, std::nullopt).to_text(),
              R"({"id":"r1","ok":true,"data":)" + json_access::compact_text(want) + "}");
}

// A page that only polls "hub.info" with its token has passed the token check,
// so its connection counts as a checked one; a wrong token or none does not.
TEST_F(DispatchTest, HubInfoWithAValidTokenPassesTheTokenCheck) {
    const std::string a = "https://app.trevolan.example";
    add_entry(a, "row-a", "tok-a", BindingState::Active);
    struct Case {
        const char* why;
        O token;
        O origin;
        bool authorized;
    };
    const std::vector<Case> cases{
        {"no token", O(), O(a), false},
        {"a wrong token", O("wrong"), O(a), false},
        {"the roster token of its origin", O("tok-a"), O(a), true},
        {"the legacy token without an origin", O(legacy_token), O(), true},
        {"a roster token from another origin", O("tok-a"), O("https://b.example"), false},
    };
    for (const auto& c : cases) {
        DispatchInfo info;
        auto r = json::parse(
            dispatch(state, req("hub.info", c.token).dump(), items, c.origin, &info).to_text());
        EXPECT_EQ(code(r), "OK") << c.why;
        EXPECT_EQ(info.authorized, c.authorized) << c.why;
    }
}

// The host name: the environment's names first, else the machine's own.
TEST(HubInfoHostname, FallsBackToTheMachinesName) {
    std::array<char, 256> machine{};
    ASSERT_EQ(::gethostname(machine.data(), machine.size() - 1), 0);
    {
        test::ScopedEnv computer("COMPUTERNAME", std::nullopt);
        test::ScopedEnv host("HOSTNAME", std::nullopt);
        EXPECT_EQ(hub_info_hostname(), std::string(machine.data()));
    }
    {
        test::ScopedEnv computer("COMPUTERNAME", std::nullopt);
        test::ScopedEnv host("HOSTNAME", "station-7");
        EXPECT_EQ(hub_info_hostname(), "station-7");
    }
}

// ---- derive_cloud_hub_id ------------------------------------------------------------

// Parameters outside the ranges the page's documentation gives, a missing
// one, an unknown action and queue names CUPS refuses: each is BAD_REQUEST
// with a text naming the field (and its range), and nothing reaches the
// printer (a real one on loopback) or the list of printers.
TEST_F(DispatchTest, BadInputIsRefusedNamingTheFieldAndItsRange) {
    test::FakeRawPrinter printer;
    ScaleEntry scale;
    scale.device_id = "scale-ser:a";
    scale.name = "A";
    scale.port = "/nonexistent/tty-a";
    scale.protocol = "generic_ascii";
    ASSERT_TRUE(state->config.write([&](HubConfig& c) {
        c.printers = {
            test::printer_entry("net:L", "Label", "network", printer.address()),
            test::printer_entry("net:D", "Office", "network", printer.address(), "document")};
        c.scales = {scale};
        return true;
    }));
    const std::string pdf = base64_encode("%PDF-1.7\n%%EOF\n");
    const std::string label_copies = "copies 须为 1–999 之间的整数";
    const std::string document_copies = "copies 须为 1–99 之间的整数";
    const std::string timeout = "timeout_ms 须为 500–30000 之间的整数";
    const std::string queue =
        "device_id 的打印机名（cups: 或 spooler: 之后）不能为空白，也不能含空格、控制字符、/ 或 #";
    struct Case {
        const char* why;
        json request;
        std::string message;
    };
    const auto with = [&](const char* action, json params) {
        return req(action, legacy_token, std::move(params));
    };
    const std::vector<Case> cases{
        {"label copies 0",
         with("printer.print", {{"device_id", "net:L"}, {"data", "^XA^XZ"}, {"copies", 0}}),
         label_copies},
        {"label copies -1",
         with("printer.print", {{"device_id", "net:L"}, {"data", "^XA^XZ"}, {"copies", -1}}),
         label_copies},
        {"label copies 1000",
         with("printer.print", {{"device_id", "net:L"}, {"data", "^XA^XZ"}, {"copies", 1000}}),
         label_copies},
        {"label copies as text",
         with("printer.print", {{"device_id", "net:L"}, {"data", "^XA^XZ"}, {"copies", "2"}}),
         label_copies},
        {"label copies 2^32+1",
         with("printer.print",
              {{"device_id", "net:L"}, {"data", "^XA^XZ"}, {"copies", 4294967297ull}}),
         label_copies},
        {"document copies 100",
         with("printer.print_document",
              {{"device_id", "net:D"}, {"data_base64", pdf}, {"copies", 100}}),
         document_copies},
        {"document copies 0",
         with("printer.print_document",
              {{"device_id", "net:D"}, {"data_base64", pdf}, {"copies", 0}}),
         document_copies},
        {"document copies 1.5",
         with("printer.print_document",
              {{"device_id", "net:D"}, {"data_base64", pdf}, {"copies", 1.5}}),
         document_copies},
        {"read time-out 100",
         with("scale.read", {{"device_id", "scale-ser:a"}, {"timeout_ms", 100}}), timeout},
        {"read time-out 30001",
         with("scale.read", {{"device_id", "scale-ser:a"}, {"timeout_ms", 30001}}), timeout},
        {"read time-out -1", with("scale.read", {{"device_id", "scale-ser:a"}, {"timeout_ms", -1}}),
         timeout},
        {"read without a device", with("scale.read", json::object()), "device_id 必填"},
        {"read with no params at all", req("scale.read", legacy_token), "device_id 必填"},
        {"stream without a device", with("scale.stream.start", json::object()), "device_id 必填"},
        {"unknown action without a token", req("scale.weigh"), "未知 action: scale.weigh"},
        {"unknown action with a wrong token", req("scale.weigh", "nope"),
         "未知 action: scale.weigh"},
        {"blank cups queue", with("device.register", {{"device_id", "cups: "}, {"name", "x"}}),
         queue},
        {"blank spooler queue",
         with("device.register", {{"device_id", "spooler:\t"}, {"name", "x"}}), queue},
        {"space in a queue",
         with("device.register", {{"device_id", "cups:HP Laser"}, {"name", "x"}}), queue},
        {"slash in a queue", with("device.register", {{"device_id", "cups:a/b"}, {"name", "x"}}),
         queue},
        {"hash in a queue", with("device.register", {{"device_id", "spooler:a#b"}, {"name", "x"}}),
         queue},
        {"control byte in a queue",
         with("device.register", {{"device_id", "cups:a\nb"}, {"name", "x"}}), queue},
    };
    for (const auto& c : cases) {
        const json r = call(c.request);
        EXPECT_EQ(code(r), "BAD_REQUEST") << c.why << ": " << r.dump();
        EXPECT_EQ(r["error"]["message"], c.message) << c.why;
    }
    ASSERT_TRUE(state->tasks.wait_idle(std::chrono::seconds(10)));
    EXPECT_TRUE(printer.jobs().empty()) << "a refused request printed";
    EXPECT_EQ(state->config.read([](const HubConfig& c) { return c.printers.size(); }), 2u);
    // The edges of each range are taken.
    EXPECT_EQ(code(call(with("printer.print",
                             {{"device_id", "net:L"}, {"data", "^XA^XZ"}, {"copies", 999}}))),
              "OK");
    EXPECT_EQ(code(call(with("device.register", {{"device_id", "cups:Laser_2"}, {"name", "x"}}))),
              "OK");
    EXPECT_TRUE(state->tasks.wait_idle(std::chrono::seconds(10)));
}

BindingEntry entry(std::string origin, std::string org, std::string row, BindingState st) {
    ManualClock clock;
    auto e = BindingEntry::new_pending(std::move(origin), "legacy", std::move(org), "",
                                       std::move(row), BindingKind::Web, clock);
    e.state = st;
    return e;
}

TEST(DeriveCloudHubId, RulesTable) {
    const auto A = BindingState::Active, P = BindingState::Pending;
    const std::vector<BindingEntry> two_orgs{entry("o", "org1", "r1", A),
                                             entry("o", "org2", "r2", A)};
    EXPECT_EQ(derive_cloud_hub_id(O("o"), O(), "", two_orgs, O("org2")), O("r2"));
    EXPECT_EQ(derive_cloud_hub_id(O("o"), O(), "", two_orgs, O()), O("r1"));
    EXPECT_EQ(derive_cloud_hub_id(O(), O(), "", two_orgs, O()), O());
    EXPECT_EQ(derive_cloud_hub_id(O(), O(), "",
                                  {entry("o", "org1", "r1", A), entry("p", "x", "r9", P)}, O()),
              O("r1"));
    EXPECT_EQ(derive_cloud_hub_id(O(), O("cfg"), "", two_orgs, O()),
              O("cfg"));  // no entry has it, no org
    EXPECT_EQ(derive_cloud_hub_id(O(), O("cfg"), "org1", two_orgs, O()),
              O());  // org has an active row
    EXPECT_EQ(derive_cloud_hub_id(O(), O("r2"), "org1", two_orgs, O()),
              O("r2"));  // an active entry has it
    EXPECT_EQ(derive_cloud_hub_id(O(), O("cfg"), "org1", {}, O()), O("cfg"));  // empty roster
}

}  // namespace
}  // namespace plenwarth

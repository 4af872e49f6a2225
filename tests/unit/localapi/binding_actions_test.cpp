// Binding and cloud-bind actions through the dispatcher, and the pairing
// parameter rules that need no network.
#include "localapi/binding_actions.hpp"

#include <gtest/gtest.h>

#include "config/pairing.hpp"
#include "localapi/dispatch.hpp"
#include "localapi/pairing_actions.hpp"
#include "state/hub_state.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/test_station.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;
using O = std::optional<std::string>;

// Each test gets its own station, already bound to an old organisation, so that a field a bind
// clears can be told from one it keeps. Requests go through the dispatcher as text, and their
// effect is read back from the configuration or the roster.
class BindingActionsTest : public test::SandboxTest {
protected:
    // The page token set here is the one call() sends. The station and the tests share one manual
    // clock, so a test can fix the time an action or a new entry sees.
    void SetUp() override {
        test::TestStationOptions o;
        o.config.cloud.organization_id = "org-old";
        o.config.cloud.hub_row_id = "row-old";
        o.config.cloud.warehouse_id = "wh";
        o.config.cloud.org_name = "Old Org";
        o.page_token = "tok";
        o.clock = clock;
        o.home = home();
        o.serve = false;
        station = test::TestStation::start(std::move(o)).value();
        state = station->state();
    }
    // Builds a complete request with the valid token and parses the answer's text, so the JSON
    // reading and writing are tested too. Without an origin the request stands for a client that
    // sent no Origin header.
    json call(std::string action, json params, const O& origin = std::nullopt) {
        json r{{"id", "1"},
               {"action", std::move(action)},
               {"token", "tok"},
               {"params", std::move(params)}};
        return json::parse(dispatch(state, r.dump(), items, origin).to_text());
    }
    // Returns a copy taken at this moment: a value held from before a later call() does not show
    // that call's changes, so ask again after each action.
    HubConfig cfg() { return state->config.snapshot(); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<test::TestStation> station;
    std::shared_ptr<HubState> state;
    ConnectionResources items;
};

TEST_F(BindingActionsTest, CloudBindWritesTheCloudSection) {
    // The bind succeeds although its api_base is refused: the address is left unset and the answer
    // only carries a flag about it. The three slashes at the end of the URL are removed before it
    // is stored.
    auto r = call("hub.cloud_bind", {{"supabase_url", "https://db.example///"},
                                     {"supabase_anon_key", "k"},
                                     {"organization_id", "org-new"},
                                     {"api_base", "https://evil.test"}});
    EXPECT_EQ(r["data"], json({{"diag_api_base_rejected", true}, {"enabled", true}}));
    auto c = cfg();
    EXPECT_EQ(c.cloud.supabase_url, "https://db.example");
    EXPECT_FALSE(c.cloud.hub_row_id);        // another organisation
    EXPECT_FALSE(c.cloud.warehouse_id);      // absent clears
    EXPECT_EQ(c.cloud.org_name, "Old Org");  // empty keeps
    EXPECT_FALSE(c.cloud.api_base);
    // Loads the configuration afresh instead of asking the running station, so a bind that changed
    // only the memory would fail here.
    EXPECT_EQ(HubConfig::load_or_init()->cloud.supabase_url, "https://db.example");

    // The same organisation again, now with a brand and an api_base that is accepted; its closing
    // slash is removed as well.
    call("hub.cloud_bind", {{"supabase_url", "u"},
                            {"supabase_anon_key", "k"},
                            {"organization_id", "org-new"},
                            {"api_base", "https://wms.trevolan.example/"},
                            {"brand", "trevolan"}});
    EXPECT_EQ(cfg().cloud.api_base, "https://wms.trevolan.example");
    EXPECT_EQ(cfg().hub.brand, "trevolan");

    // A blank URL and two absent fields draw a single message that names all three fields.
    EXPECT_EQ(call("hub.cloud_bind", {{"supabase_url", " "}})["error"]["message"],
              "supabase_url / supabase_anon_key / organization_id 必填");
    // From here on the configuration has the newer format, in which a web page may no longer bind
    // this way. The empty parameters would otherwise draw the message about required fields, so
    // the format is checked before them.
    state->config.write([](HubConfig& c) { c.format_version = 1; });
    EXPECT_EQ(call("hub.cloud_bind", {}, O("https://a.example"))["error"]["message"],
              "这台 Hub 已改用新配对方式：请刷新网页，在页头 Plenwarth 面板或设备中心里重新配对。");
    EXPECT_EQ(
        call("hub.cloud_bind",
             {{"supabase_url", "u"}, {"supabase_anon_key", "k"}, {"organization_id", "o"}})["ok"],
        true);  // no Origin: the older format's path stays open
}

TEST_F(BindingActionsTest, RegisterPrintersTable) {
    struct Case {
        json params;
        std::string want;  // "OK" or the error message
    };
    const std::vector<Case> cases{
        {{{"device_id", "usb:"}, {"name", "Zebra ZD421"}}, "OK"},
        {{{"device_id", "net:10.0.0.5:9100"}, {"name", "Office"}, {"is_default", true}}, "OK"},
        {{{"device_id", "spooler:HP"}, {"name", "HP"}, {"kind", "whatever"}}, "OK"},
        // The form discovery hands out for a spooler queue.
        {{{"device_id", "cups:HP"}, {"name", "HP"}}, "OK"},
        {{{"device_id", "usb"}, {"name", "x"}},
         "device_id 格式须为 usb:…、net:ip:port、cups:打印机名 或 spooler:打印机名"},
        {{{"device_id", "CUPS:HP"}, {"name", "x"}},
         "device_id 格式须为 usb:…、net:ip:port、cups:打印机名 或 spooler:打印机名"},
        {{{"device_id", "lpr:HP"}, {"name", "x"}},
         "device_id 格式须为 usb:…、net:ip:port、cups:打印机名 或 spooler:打印机名"},
        // A queue form needs the queue's name: with none every print would fail.
        {{{"device_id", "cups:"}, {"name", "x"}},
         "device_id 格式须为 usb:…、net:ip:port、cups:打印机名 或 spooler:打印机名"},
        {{{"device_id", "spooler:"}, {"name", "x"}},
         "device_id 格式须为 usb:…、net:ip:port、cups:打印机名 或 spooler:打印机名"},
        {{{"device_id", ""}, {"name", "x"}}, "device_id 和 name 必填"},
        {{{"device_id", "usb:1"}, {"name", 5}}, "device_id 和 name 必填"},
    };
    // The rows run in order against one station, so the accepted printers pile up in the
    // configuration and are checked together after the loop.
    for (const auto& c : cases) {
        auto r = call("device.register", c.params);
        EXPECT_EQ(r["ok"] == true ? "OK" : r["error"]["message"].get<std::string>(), c.want)
            << c.params.dump();
    }
    auto c = cfg();
    // Four rows are accepted and the refused ones add nothing. The indexes below follow the order
    // of the accepted rows, so a new accepted row must go after them or the indexes must change.
    ASSERT_EQ(c.printers.size(), 4u);
    EXPECT_EQ(c.printers[0].address, "");
    // This row gave no kind. A USB printer then becomes a label printer and a network printer a
    // document printer, while a kind that is given is stored as sent, even "whatever".
    EXPECT_EQ(c.printers[0].kind, "label");
    EXPECT_EQ(c.printers[1].connection, "network");
    EXPECT_EQ(c.printers[1].address, "10.0.0.5:9100");
    EXPECT_EQ(c.printers[1].kind, "document");
    EXPECT_EQ(c.printers[2].connection, "spooler");
    EXPECT_EQ(c.printers[2].address, "HP");
    EXPECT_EQ(c.printers[2].kind, "whatever");
    EXPECT_EQ(c.printers[3].connection, "cups");
    EXPECT_EQ(c.printers[3].address, "HP");
}

TEST_F(BindingActionsTest, RegisterTakesTheDefaultOnlyWhenNoEarlierPrinterHoldsIt) {
    // Lists every holder of the flag, not just the first, so two defaults at once would fail the
    // comparisons below.
    auto defaults = [&] {
        std::vector<std::string> ids;
        for (const auto& p : cfg().printers)
            if (p.is_default) ids.push_back(p.device_id);
        return ids;
    };
    auto reg = [&](const char* id, bool is_default) {
        auto r = call("device.register",
                      {{"device_id", id}, {"name", "Zebra"}, {"is_default", is_default}});
        ASSERT_EQ(r["ok"], true) << r.dump();
    };
    reg("usb:A", true);
    EXPECT_EQ(defaults(), std::vector<std::string>{"usb:A"});
    reg("usb:B", true);
    EXPECT_EQ(defaults(), std::vector<std::string>{"usb:A"}) << "a later printer does not take it";
    // Registering a known device id updates its entry. The default is not handed on to usb:B,
    // which asked for it earlier and was passed over; usb:B must be registered again to get it.
    reg("usb:A", false);
    EXPECT_TRUE(defaults().empty()) << "registering the default again without the flag clears it";
    reg("usb:B", true);
    EXPECT_EQ(defaults(), std::vector<std::string>{"usb:B"});
}

// `is_default` is the default of the printer's kind, the flag
// "printer.set_default" sets: a document printer never takes the label default.
TEST_F(BindingActionsTest, RegisterSetsTheDefaultOfThePrintersKind) {
    using Ids = std::vector<std::string>;
    // The list follows the order in which the printers were registered, not the order in which the
    // defaults were set. That is why usb:L comes before spooler:Office further down.
    auto defaults = [&] {
        Ids out;
        for (const auto& p : cfg().printers) {
            if (p.is_default) out.push_back("label " + p.device_id);
            if (p.is_default_document) out.push_back("document " + p.device_id);
        }
        return out;
    };
    auto reg = [&](const char* id, const char* kind, bool is_default) {
        auto r = call("device.register", {{"device_id", id},
                                          {"name", "Desk printer"},
                                          {"kind", kind},
                                          {"is_default", is_default}});
        ASSERT_EQ(r["ok"], true) << r.dump();
    };
    reg("net:10.0.0.9:9100", "document", true);
    EXPECT_EQ(defaults(), Ids{"document net:10.0.0.9:9100"});
    reg("usb:L", "label", true);
    // The extra parentheses are needed: the macro would otherwise split its arguments at the comma
    // inside the braces.
    EXPECT_EQ(defaults(), (Ids{"document net:10.0.0.9:9100", "label usb:L"}));
    reg("spooler:Office", "document", true);
    EXPECT_EQ(defaults(), (Ids{"document net:10.0.0.9:9100", "label usb:L"}))
        << "a later printer does not take its kind's default";
    // Unlike a registration, this action takes the default away from the printer that holds it.
    // The request names no kind; the answer tells which kind's default was set.
    auto set = call("printer.set_default", {{"device_id", "spooler:Office"}});
    EXPECT_EQ(set["data"], json({{"kind", "document"}, {"ok", true}}));
    EXPECT_EQ(defaults(), (Ids{"label usb:L", "document spooler:Office"}));
    reg("spooler:Office", "document", false);
    EXPECT_EQ(defaults(), Ids{"label usb:L"})
        << "registering the default again without the flag clears it, as for labels";
    // A kind that changes takes the other kind's default with it, as
    // "printer.set_kind" does.
    ASSERT_EQ(call("printer.set_default", {{"device_id", "net:10.0.0.9:9100"}})["ok"], true);
    EXPECT_EQ(defaults(), (Ids{"document net:10.0.0.9:9100", "label usb:L"}));
    // The printer comes back as a label printer without asking for a default, so it loses the
    // document default and usb:L keeps the label one.
    reg("net:10.0.0.9:9100", "label", false);
    EXPECT_EQ(defaults(), Ids{"label usb:L"})
        << "a document printer registered again as a label printer is no document default";
}

TEST_F(BindingActionsTest, BindingsListViews) {
    // Null parameters are accepted, and an empty roster gives an empty array, not null.
    EXPECT_EQ(call("hub.bindings_list", nullptr)["data"], json({{"bindings", json::array()}}));
    // The clock must be set before the entry is made, because bound_at is taken from it.
    // 1'700'000'000 seconds is 2023-11-14T22:13:20 UTC, and the remaining 120 ms must show as
    // ".120".
    clock->set_now(UtcTime{std::chrono::milliseconds{1'700'000'000'120}});
    // No cloud row is given, so the view has a null hub_row_id and the entry goes by a key that
    // starts with "tmp_".
    auto e = BindingEntry::new_pending("https://a.example", "legacy", "org", "Org", std::nullopt,
                                       BindingKind::Web, *clock);
    // The stored note is free text, but the view shows a fixed word in its place, so the page
    // never receives this sentence.
    e.cloud_missing_note = "the row is gone";
    ASSERT_TRUE(state->bindings.write([&](BindingsStore& s) { return s.upsert(e); }));
    auto views = call("hub.bindings_list", nullptr)["data"]["bindings"];
    ASSERT_EQ(views.size(), 1u);
    EXPECT_TRUE(views[0]["binding_key"].get<std::string>().starts_with("tmp_"));
    EXPECT_TRUE(views[0]["hub_row_id"].is_null());
    EXPECT_EQ(views[0]["bound_at"], "2023-11-14T22:13:20.120+00:00");
    EXPECT_EQ(views[0]["cloud_missing_note"], "cloud_missing_pending_cleanup");
    EXPECT_EQ(views[0]["state"], "pending");
}

TEST(CloudCoords, UrlAndKeyRules) {
    struct Case {
        O url, key;
        std::string want;  // "none", "invalid" or the stored URL
    };
    // A URL or key that is absent means no coordinates were sent, while a blank URL counts as sent
    // and is invalid. Plain http passes here only for localhost and 127.0.0.1. The scheme may be
    // in capitals and is stored as written. Spaces around the key are accepted, but white space
    // inside it is not, the wide space U+3000 included.
    const std::vector<Case> cases{
        {O(), O("k"), "none"},
        {O("https://db.example"), O(), "none"},
        {O("http://localhost:54321/"), O("k"), "http://localhost:54321"},
        {O("HTTPS://db.example//"), O(" k "), "HTTPS://db.example"},
        {O("https://db.example:"), O("k"), "https://db.example:"},
        {O("http://127.0.0.1:8000"), O("k"), "http://127.0.0.1:8000"},
        {O("http://db.example"), O("k"), "invalid"},
        {O("https://user@db.example"), O("k"), "invalid"},
        {O("https://db.example?x=1"), O("k"), "invalid"},
        {O("https://db..example"), O("k"), "invalid"},
        {O("https://.db.example"), O("k"), "invalid"},
        {O("https://db.example:80a"), O("k"), "invalid"},
        {O("ftp://db.example"), O("k"), "invalid"},
        {O("db.example"), O("k"), "invalid"},
        {O("https://db.exa mple"), O("k"), "invalid"},
        {O("https://db.example"), O("a b"), "invalid"},
        {O("https://db.example"), O("a\u3000b"), "invalid"},
        {O("  "), O("k"), "invalid"},
    };
    for (const auto& c : cases) {
        auto r = cloud_coords_from_params(c.url, c.key);
        // The result holds one of three types, and std::get would throw on the wrong one, so the
        // two outcomes without a URL are ruled out first.
        std::string got = std::holds_alternative<std::monostate>(r) ? "none"
                          : std::holds_alternative<InvalidCoords>(r)
                              ? "invalid"
                              : std::get<CloudCoords>(r).supabase_url;
        EXPECT_EQ(got, c.want) << c.url.value_or("<none>") << " / " << c.key.value_or("<none>");
    }
}

TEST_F(BindingActionsTest, PairRefusalsBeforeAnyCodeCheck) {
    state->config.write([](HubConfig& c) { c.format_version = 1; });
    // Sends no token, since pairing is how a client obtains one.
    auto pair = [&](const O& origin) {
        json r{{"id", "1"}, {"action", "hub.pair"}, {"params", {{"code", "x"}}}};
        return json::parse(dispatch(state, r.dump(), items, origin).to_text());
    };
    EXPECT_EQ(pair(O("https://a.example"))["error"]["code"], "BAD_REQUEST");
    // The refusal of a web page must not count as a wrong code. This has to be looked at before
    // the next request, which does have its code checked.
    EXPECT_FALSE(state->pair_gate.with(
        [](PairAttemptGate& g) { return g.global().find("__global__") != nullptr; }));
    EXPECT_EQ(pair(O())["error"]["code"], "INVALID_CODE");
    // Returns only the error message, which is null when the request succeeds.
    auto begin = [&](const O& conn, json params) {
        json r{{"id", "1"}, {"action", "hub.pair_begin"}, {"params", std::move(params)}};
        return json::parse(dispatch(state, r.dump(), items, conn).to_text())["error"]["message"];
    };
    // A wrong code: the answer names where a station without a tray shows its code.
    for (const json& wrong :
         {pair(O())["error"]["message"], begin(O("https://a.example"), {{"code", "1"}})}) {
        const std::string text = wrong.get<std::string>();
        EXPECT_TRUE(text.starts_with("配对码不正确，请查看托盘图标上的配对码")) << text;
        EXPECT_NE(text.find("config.toml 的 [hub] pairing_code"), std::string::npos) << text;
    }
    // The code is wrong here too, yet the answer is about the origin: the origin is settled before
    // the code is looked at. The next request, with no code at all, shows the same for an origin
    // that differs from the connection's.
    EXPECT_EQ(begin(O(), {{"code", "1"}}), "缺少 origin：在场凭据必须绑定来源 origin（D139 §5）");
    EXPECT_EQ(begin(O("https://a.example"), {{"origin", "https://b.example"}}),
              "origin 与连接 Origin 不一致");
}

}  // namespace
}  // namespace plenwarth

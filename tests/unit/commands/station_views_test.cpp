// The station window's views and pairing commands over a station state in a
// sandbox HOME, called the way the dispatcher calls them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "base/build_info.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "bindings/binding_logo.hpp"
#include "commands/bindings_view.hpp"
#include "commands/brand.hpp"
#include "commands/identity_view.hpp"
#include "commands/startup_pairing.hpp"
#include "commands/station_view_rows.hpp"
#include "config/paths.hpp"
#include "packvideo/desk.hpp"
#include "packvideo/pv_standalone/pairing_local.hpp"
#include "shell/ui_assets.hpp"
#include "state/hub_state.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "unit/commands/inline_executor.hpp"
#include "updater/updater.hpp"

namespace plenwarth::commands {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Its first eight characters, 9f1c2e3d, return in the expected machine names and in the short
// codes built without a cloud row.
constexpr const char* kHubId = "9f1c2e3d-aaaa-4bbb-8ccc-123456789abc";

using test::InlineExecutor;

HostInfo host(std::string name) {
    HostInfo h;
    h.hostname = std::move(name);
    return h;
}

// The organisation name follows from the key ("a" gives "Org a"), so a test can tell which binding
// supplied it. Without `row` the row id stays empty, and the identity view's rename key falls back
// to the local key.
BindingEntry binding(std::string key, BindingState st, std::optional<std::string> row = {}) {
    BindingEntry e;
    e.local_key = std::move(key);
    e.hub_row_id = std::move(row);
    e.state = st;
    e.origin = "https://wms.trevolan.example";
    e.brand = "trevolan";
    e.org_name = "Org " + e.local_key;
    return e;
}

class StationViewsTest : public test::SandboxTest {
protected:
    void SetUp() override { start(HubConfig{}); }

    // May be called repeatedly within a test: it saves the configuration, drops the old bindings
    // and rebuilds both the state and the command rows, so references into the earlier ones must
    // not be kept. The ASSERT macros need a void function, and a failure in one returns from start
    // without by itself ending the test body that called it.
    void start(HubConfig cfg, std::vector<BindingEntry> roster = {}) {
        // Fixed values for an empty id and salt keep the expected names the same on each run.
        if (cfg.hub.hub_id.empty()) cfg.hub.hub_id = kHubId;
        if (cfg.hub.token_salt.empty()) cfg.hub.token_salt = "salt";
        ASSERT_TRUE(cfg.save());
        // Removed before the new state is created, so that bindings from an earlier start cannot
        // carry over.
        fs::remove(config_dir() / BindingsStore::kFileName);
        state = HubState::create(std::move(cfg), clock);
        // Entries go in one by one in the order given; the identity and organisation checks depend
        // on roster order.
        for (auto& e : roster)
            ASSERT_TRUE(state->bindings.write([&](BindingsStore& s) { return s.upsert(e); }));
        StationViewDeps deps;
        deps.state = state;
        deps.clock = clock;
        // The closures capture the fixture, so setting host_fails after the rows are built still
        // takes effect on the next call.
        deps.collect_host = [this] {
            if (host_fails) throw std::runtime_error("no host");
            return host("desk-7");
        };
        deps.open_site = [this](const std::string& url) -> Status {
            opened.push_back(url);
            return {};
        };
        rows.clear();
        // The row is moved inside the assignment, after r.name has served as the key.
        for (auto& r : station_view_commands(std::move(deps))) rows[r.name] = std::move(r);
    }

    // Checks the arguments against the row, runs its sync or async function, and folds the outcome
    // into {"ok": answer} or {"err": text}, so that one comparison covers both. The answer is
    // dumped and parsed again into plain json, which sorts its keys; a test of the order as sent
    // has to call the row itself.
    json call(const std::string& name, const json& args = json::object()) {
        // The shell's own row, through the same routine.
        if (name == "cmd_regenerate_standalone_pairing_code") {
            // This name is not among the rows of station_view_commands, so rows.at below would
            // throw for it.
            auto r = regenerate_pairing(*state, *clock, Regeneration::Standalone);
            return r ? json{{"ok", *r}} : json{{"err", r.error()}};
        }
        auto& row = rows.at(name);
        for (const auto& a : row.args) {
            // nullptr stands for an argument the caller left out, which arg_fits can then judge as
            // optional or missing.
            const json* v = args.contains(a.name) ? &args.at(a.name) : nullptr;
            EXPECT_TRUE(arg_fits(a, v)) << name << " " << a.name;
        }
        InlineExecutor exec;
        auto r = row.kind == CommandKind::Sync ? row.sync(args) : row.async(exec, args);
        return r ? json{{"ok", json::parse(r->dump())}} : json{{"err", r.error()}};
    }

    // Loads a new copy from disk. Compared with state->config.snapshot(), it shows whether a
    // change was saved or lives only in memory.
    HubConfig saved() {
        auto c = HubConfig::load_or_init();
        EXPECT_TRUE(c) << c.error();
        return std::move(*c);
    }

    // Every later save fails: a folder stands where the file belongs.
    void break_saves() {
        fs::remove(config_path());
        fs::create_directories(config_path());
    }
    void mend_saves() { fs::remove_all(config_path()); }

    // The icon pack download the bindings view may start stays on loopback.
    test::ScopedEnv pack_base{
        "PLENWARTH_LOGO_PACK_BASE",
        fmt::format("http://127.0.0.1:{}/downloads/hub/brand-icons/", test::free_loopback_port())};
    // The state and the row dependencies share this clock, so advancing it moves the time for
    // both.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<HubState> state;
    std::map<std::string, CommandSpec> rows;
    std::vector<std::string> opened;
    bool host_fails = false;
};

// ---- identity view ------------------------------------------------------------

TEST(IdentityView, StateShortCodeLabelAndRenameKeyFollowThePrimaryBinding) {
    struct Case {
        const char* why;
        std::vector<BindingEntry> roster;
        std::function<void(HubConfig&)> edit;
        const char* state;
        const char* short_id;
        bool local;
        json rename_key;
        const char* label;
    };
    auto named = [](BindingEntry e, std::optional<std::string> name) {
        e.display_name = std::move(name);
        return e;
    };
    auto missing = [](BindingEntry e) {
        e.cloud_missing_note = "gone";
        return e;
    };
    // Host name, a dash and the first eight characters of the hub id. None of the cases changes
    // either part, so one value serves them all.
    const std::string machine = "desk-7-9f1c2e3d";
    // The primary is the first active binding, otherwise the first pending one, and a revoking one
    // when nothing else is there. Its row id, or failing that the single slot's, is cut to eight
    // characters for the short code: row-aaaaaaaaaa gives hub-row-aaaa, and r1 stays whole. With
    // neither, the hub id supplies the code and shortIdIsLocal is true.
    const std::vector<Case> cases{
        {"empty roster, nothing paired",
         {},
         {},
         "unbound",
         "hub-9f1c2e3d",
         true,
         nullptr,
         "desk-7-9f1c2e3d"},
        {"empty roster with the legacy token",
         {},
         [](HubConfig& c) { c.hub.token_hash = "h"; },
         "connected",
         "hub-9f1c2e3d",
         true,
         nullptr,
         "desk-7-9f1c2e3d"},
        {"a cloud-missing note wins over an active binding",
         {binding("a", BindingState::Active, "row-aaaaaaaaaa"),
          missing(binding("b", BindingState::Active, "row-b"))},
         {},
         "error",
         "hub-row-aaaa",
         false,
         "row-aaaaaaaaaa",
         "desk-7-9f1c2e3d"},
        {"all revoking beats the legacy token",
         {binding("a", BindingState::Revoking, "r1"), binding("b", BindingState::Revoking, "r2")},
         [](HubConfig& c) { c.hub.token_hash = "h"; },
         "revoking",
         "hub-r1",
         false,
         "r1",
         "desk-7-9f1c2e3d"},
        {"pending only: first pending is primary, state by the legacy flag",
         {named(binding("tmp_1", BindingState::Pending), "Desk One")},
         {},
         "unbound",
         "hub-9f1c2e3d",
         true,
         "tmp_1",
         "Desk One（hub-9f1c2e3d）"},
        {"primary without a row id takes the single slot's row",
         {binding("tmp_2", BindingState::Active)},
         [](HubConfig& c) { c.cloud.hub_row_id = "slotrow-123456"; },
         "connected",
         "hub-slotrow-",
         false,
         "tmp_2",
         "desk-7-9f1c2e3d"},
        {"blank binding name falls back to the configuration's name",
         {named(binding("a", BindingState::Active, "abc"), "   ")},
         [](HubConfig& c) { c.hub.display_name = " 打包台 "; },
         "connected",
         "hub-abc",
         false,
         "abc",
         " 打包台 （hub-abc）"},
        {"short codes count characters, not bytes",
         {named(binding("a", BindingState::Active, "行号一二三四五六七八"), "台")},
         {},
         "connected",
         "hub-行号一二三四五六",
         false,
         "行号一二三四五六七八",
         "台（hub-行号一二三四五六）"},
        {"an active binding is primary before an earlier pending one",
         {binding("p", BindingState::Pending, "prow"), binding("a", BindingState::Active, "arow")},
         {},
         "connected",
         "hub-arow",
         false,
         "arow",
         "desk-7-9f1c2e3d"},
    };
    for (const auto& c : cases) {
        IdentityInputs in;
        in.config.hub.hub_id = kHubId;
        // An empty initialiser leaves `edit` without a target, and calling it would throw
        // std::bad_function_call.
        if (c.edit) c.edit(in.config);
        in.roster = c.roster;
        in.host = host("desk-7");
        const json v = identity_view(in);
        // A cloud-missing note gives "error" first, then a roster of nothing but revoking bindings
        // gives "revoking". An active binding means "connected"; with an empty or merely pending
        // roster the legacy token decides.
        EXPECT_EQ(v["state"], c.state) << c.why;
        EXPECT_EQ(v["shortId"], c.short_id) << c.why;
        EXPECT_EQ(v["shortIdIsLocal"], c.local) << c.why;
        // The primary's row id if it has one, otherwise its local key; null with an empty roster.
        EXPECT_EQ(v["renameKey"], c.rename_key) << c.why;
        // A name that is not blank is shown unchanged, outer spaces included, with the short code
        // in full-width brackets. Otherwise the label is the machine name.
        EXPECT_EQ(v["label"], c.label) << c.why;
        EXPECT_EQ(v["machineName"], machine) << c.why;
    }
}

TEST(IdentityView, OrganisationAndDutyLines) {
    IdentityInputs in;
    in.config.hub.hub_id = kHubId;
    in.config.cloud.org_name = "Legacy Org";
    in.host = host("h");
    // No active binding: the single slot's organisation.
    EXPECT_EQ(identity_view(in)["orgLines"],
              (json::array({{{"org_name", "Legacy Org"}, {"warehouse_name", nullptr}}})));
    auto a = binding("a", BindingState::Active, "r1");
    a.warehouse_name = "WH-1";
    in.roster = {a, binding("b", BindingState::Pending), binding("c", BindingState::Active, "r3")};
    // The pending binding adds no line. The two active ones do, in roster order, and they displace
    // the single slot's "Legacy Org".
    EXPECT_EQ(identity_view(in)["orgLines"],
              (json::array({{{"org_name", "Org a"}, {"warehouse_name", "WH-1"}},
                            {{"org_name", "Org c"}, {"warehouse_name", nullptr}}})));

    // A hint alone builds no packing line.
    in.hint = CloudCameraHint{.name = "Cam 1", .station_name = "Station 4"};
    // Even a positive cloud wish brings no line while there is no local flag, no linked camera and
    // no station in a binding.
    in.cloud_desired = true;
    EXPECT_EQ(identity_view(in)["stationLine"], nullptr);
    EXPECT_EQ(identity_view(in)["dimensioningLine"], nullptr);

    struct Case {
        const char* why;
        std::function<void(IdentityInputs&)> edit;
        json line;
    };
    // Each case edits a copy of `in`, which carries the hint and a positive cloud wish. The local
    // flag, a camera id or a binding's station is enough to bring the line up. Its `enabled`
    // follows the cloud wish, not the local flag: unknown gives false although the flag is set,
    // and the second case gives true with just a camera linked.
    const std::vector<Case> cases{
        {"enabled, cloud wish unknown",
         [](IdentityInputs& i) {
             i.config.dezizidado.enabled = true;
             i.cloud_desired.reset();
         },
         {{"enabled", false},
          {"station_name", "Station 4"},
          {"camera_name", "Cam 1"},
          {"camera_linked", false}}},
        {"camera linked, no hint",
         [](IdentityInputs& i) {
             i.config.dezizidado.camera_id = "cam-9";
             i.hint.reset();
         },
         {{"enabled", true},
          {"station_name", nullptr},
          {"camera_name", nullptr},
          {"camera_linked", true}}},
        {"a binding feature names a station; hint without station",
         [](IdentityInputs& i) {
             // Station st-1 makes the line appear but does not fill station_name, which comes from
             // the hint and is null when the hint has none.
             i.roster[0].features = BindingFeatures{};
             i.roster[0].features->dezizidado = DeziZidadoFeature{"st-1", {}};
             i.hint = CloudCameraHint{.name = "Cam 2"};
             i.cloud_desired = false;
         },
         {{"enabled", false},
          {"station_name", nullptr},
          {"camera_name", "Cam 2"},
          {"camera_linked", false}}},
    };
    for (const auto& c : cases) {
        IdentityInputs copy = in;
        c.edit(copy);
        EXPECT_EQ(identity_view(copy)["stationLine"], c.line) << c.why;
    }

    // A station code alone brings this line up, with `enabled` still false.
    in.config.dimensioning.station_code = "D-01";
    EXPECT_EQ(identity_view(in)["dimensioningLine"],
              (json{{"enabled", false}, {"station_code", "D-01"}}));
}

TEST_F(StationViewsTest, IdentityViewIsCompleteWithNothingConfiguredAndKeysInByteOrder) {
    // The set of keys does not depend on what is configured: absent values come as null or as an
    // empty array.
    const json v = call("cmd_get_identity_view")["ok"];
    EXPECT_EQ(v.dump(), json({{"dimensioningLine", nullptr},
                              {"displayName", nullptr},
                              {"label", "desk-7-9f1c2e3d"},
                              {"machineName", "desk-7-9f1c2e3d"},
                              {"orgLines", json::array()},
                              {"platform", "Linux"},
                              {"renameKey", nullptr},
                              {"shortId", "hub-9f1c2e3d"},
                              {"shortIdIsLocal", true},
                              {"state", "unbound"},
                              {"stationLine", nullptr},
                              {"version", std::string(build_version())}})
                            .dump());
    // Keys as sent, not only as parsed.
    auto& row = rows.at("cmd_get_identity_view");
    InlineExecutor exec;
    // Calls the row directly, because call() parses the reply into sorted json and would hide the
    // order in which the keys were sent.
    const std::string sent = row.async(exec, json::object())->dump();
    EXPECT_TRUE(sent.starts_with("{\"dimensioningLine\":null,\"displayName\":null,\"label\":"))
        << sent;

    // The packing-video handle's cloud facts reach the line.
    HubConfig cfg;
    cfg.dezizidado.enabled = true;
    start(std::move(cfg));
    // Set after start, which has just replaced the state and with it this handle.
    state->dezizidado_handle->set_cloud_camera_hint(
        CloudCameraHint{.name = "Cam", .station_name = "St"});
    state->dezizidado_handle->set_cloud_desired(true);
    // The fixture's collect_host now throws. The error must not reach the caller, and the packing
    // line must still be built.
    host_fails = true;
    const json w = call("cmd_get_identity_view")["ok"];
    EXPECT_EQ(w["stationLine"], (json{{"enabled", true},
                                      {"station_name", "St"},
                                      {"camera_name", "Cam"},
                                      {"camera_linked", false}}));
    // A failed host collection: empty host name and platform.
    EXPECT_EQ(w["machineName"], "-9f1c2e3d");
    EXPECT_EQ(w["platform"], "");
}

// ---- hub and host information ---------------------------------------------------

TEST_F(StationViewsTest, HubInfoPairedFollowsTheRosterThenTheLegacyToken) {
    struct Case {
        const char* why;
        std::vector<BindingEntry> roster;
        bool legacy;
        bool paired;
    };
    // Unlike in the identity view, where a pending binding without the token reads "unbound",
    // pending counts as paired here. Once the roster has an entry the token no longer matters, so
    // revoking bindings alone mean not paired.
    const std::vector<Case> cases{
        {"empty, no token", {}, false, false},
        {"empty, legacy token", {}, true, true},
        {"one pending binding", {binding("p", BindingState::Pending)}, false, true},
        {"all revoking despite the token",
         {binding("r", BindingState::Revoking, "r1")},
         true,
         false},
    };
    for (const auto& c : cases) {
        HubConfig cfg;
        if (c.legacy) cfg.hub.token_hash = "h";
        start(std::move(cfg), c.roster);
        const json info = call("cmd_get_hub_info")["ok"];
        EXPECT_EQ(info["paired"], c.paired) << c.why;
        EXPECT_EQ(info.dump().substr(0, 10), "{\"paired\":") << info;
    }
    // The state is still the one from the last case, a revoking binding beside the legacy token,
    // hence paired is false.
    const json info = call("cmd_get_hub_info")["ok"];
    EXPECT_EQ(info, (json{{"paired", false},
                          {"port_owner", nullptr},
                          {"port_takeover", nullptr},
                          {"printer_count", 0},
                          {"version", std::string(build_version())},
                          {"ws_state", "starting"}}));

    // When the host cannot be read the answer keeps its keys, with null for the numbers and empty
    // strings for the texts.
    host_fails = true;
    EXPECT_EQ(call("cmd_get_host_info")["ok"], (json{{"cpu_percent", nullptr},
                                                     {"hostname", ""},
                                                     {"mem_total_bytes", nullptr},
                                                     {"mem_used_bytes", nullptr},
                                                     {"os", ""},
                                                     {"os_version", ""}}));
}

// ---- brands ---------------------------------------------------------------------

TEST(Brand, PresentationOfKnownAndUnknownIds) {
    struct Case {
        const char* id;
        BrandPresentation want;
    };
    // Ids must match exactly. A capital letter or a leading space makes an id unknown, and an
    // unknown id is shown as its own name in the grey #6b7280.
    const std::vector<Case> cases{
        {"trevolan", {"Plenwarth", "#0f766e"}},   {"zorvella", {"Plenwarth", "#5a37e2"}},
        {"fennistock", {"Plenwarth", "#C94335"}}, {"slatewing", {"Pressmoor", "#5cb531"}},
        {"Trevolan", {"Trevolan", "#6b7280"}},    {"", {"", "#6b7280"}},
        {"legacy", {"legacy", "#6b7280"}},        {" trevolan", {" trevolan", "#6b7280"}},
    };
    for (const auto& c : cases) EXPECT_EQ(brand_presentation(c.id), c.want) << c.id;
    EXPECT_EQ(brand_letter("Pressmoor"), "P");
    // Takes the first character rather than the first byte: both this letter and the Chinese one
    // below need several bytes in UTF-8.
    EXPECT_EQ(brand_letter("éclat"), "é");
    EXPECT_EQ(brand_letter("仓库"), "仓");
    // A question mark stands in when there is no name to take a letter from.
    EXPECT_EQ(brand_letter(""), "?");
}

TEST(Brand, RecordsHoldTwelveTextsAndTheBuildsDomains) {
    ASSERT_EQ(brand_record_texts().size(), 4u);
    for (const auto& row : brand_record_texts()) {
        const auto text = brand_record(row.id);
        ASSERT_TRUE(text) << row.id;
        const json r = json::parse(*text);
        EXPECT_EQ(r.size(), 12u) << row.id;
        for (const auto& [k, v] : r.items()) EXPECT_TRUE(v.is_string()) << row.id << " " << k;
        EXPECT_EQ(r["id"], row.id);
        // Searching from 1 skips the object's own opening brace. The records are flat, so a second
        // brace would be a placeholder that was not filled in.
        EXPECT_EQ(text->find('{', 1), std::string::npos) << "placeholder left in " << *text;
    }
    const json t = json::parse(*brand_record("trevolan"));
    // The expected addresses are put together from the build's domains, so the check does not
    // depend on which domains a build uses.
    const std::string domain(build_domains().trevolan);
    EXPECT_NE(t["downloadUrl"].get<std::string>().find("://www." + domain + "/"), std::string::npos)
        << t;
    EXPECT_EQ(t["updaterUrl"], "https://assets." + domain + "/downloads/plenwarth/latest.json");
    EXPECT_EQ(json::parse(*brand_record("slatewing"))["shortDescription"],
              "Slatewing 打印伴侣：把标签打印机接到您的 Slatewing 工作台");
    // There is no fallback here, unlike in edition_names below: an id in the wrong case has no
    // record.
    EXPECT_FALSE(brand_record("Trevolan"));
}

// Each edition names its window and its tray by its own record.
TEST(Brand, EditionNamesComeFromTheBrandsRecord) {
    struct Case {
        const char* id;
        EditionNames want;
    };
    // Unknown ids, such as the capitalised one and the empty one, fall back to the names of
    // trevolan.
    const std::vector<Case> cases{
        {"trevolan", {"Trevolan Plenwarth", "Trevolan Plenwarth"}},
        {"zorvella", {"Zorvella Plenwarth", "Zorvella Plenwarth"}},
        {"fennistock", {"Fennistock Plenwarth", "Fennistock Plenwarth"}},
        {"slatewing", {"Slatewing Pressmoor", "Slatewing Pressmoor"}},
        {"Slatewing", {"Trevolan Plenwarth", "Trevolan Plenwarth"}},
        {"", {"Trevolan Plenwarth", "Trevolan Plenwarth"}},
    };
    for (const auto& c : cases) EXPECT_EQ(edition_names(c.id), c.want) << c.id;
    EXPECT_EQ(build_edition_names(), edition_names(build_brand_id()));
    // The tray text also reads the update state: a fresh HOME holds none.
    test::TempDir home;
    // Declared after `home`, so the variable's scope ends before the folder is removed.
    test::ScopedEnv home_env("HOME", home.path().string());
    EXPECT_EQ(updater::tray_tooltip(), build_edition_names().product_name);
}

TEST(Brand, TheEmbeddedBrandScriptAndImageAreThisBuildsBrand) {
    const shell::UiSource embedded;
    auto script = shell::load_ui_asset(embedded, "brand.js");
    ASSERT_TRUE(script) << script.error();
    EXPECT_EQ(script->mime, "text/javascript");
    const json r = json::parse(*brand_record(build_brand_id()));
    // Doubled braces print as single ones in fmt. dump() adds the quotes and escapes to each
    // value, so the result matches the script text exactly.
    const std::string statement = fmt::format(
        "window.__HUB_BRAND__ = {{ id: {}, name: {}, short: {}, accent: {}, accentDark: {}, "
        "downloadUrl: {} }};",
        r["id"].dump(), r["productName"].dump(), r["shortName"].dump(), r["accent"].dump(),
        r["accentDark"].dump(), r["downloadUrl"].dump());
    // Comment lines and blank lines are dropped; what remains must be this one statement and
    // nothing else.
    std::vector<std::string> code;
    for (const auto& line : split_lines(script->bytes))
        if (!line.starts_with("//") && !trim(line).empty()) code.emplace_back(line);
    EXPECT_EQ(code, std::vector<std::string>{statement});

    auto image = shell::load_ui_asset(embedded, "brand.png");
    ASSERT_TRUE(image) << image.error();
    const std::string& png = image->bytes;
    ASSERT_EQ(png.size(), 25'473u);
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // PNG stores its numbers with the most significant byte first. Each char goes through uint8_t
    // before it is widened, because char may be signed and a byte above 127 would otherwise fill
    // the upper bits with ones.
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(png[at])) << 24 |
               std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(png[at + 2])) << 8 |
               std::uint32_t(std::uint8_t(png[at + 3]));
    };
    // Eight signature bytes are followed by chunks of a 4-byte length, a 4-byte type, the data and
    // a 4-byte checksum. The first type therefore stands at 12, and the header's data begins at 16
    // with width and then height.
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(u32(16), 192u);
    EXPECT_EQ(u32(20), 192u);
    // The length is given because the zero bytes would otherwise end the string early.
    EXPECT_EQ(png.substr(24, 5),
              std::string("\x08\x06\x00\x00\x00", 5));  // 8-bit RGBA, not interlaced
    // Chunks in order; the padding is a labelled tEXt chunk just before IEND.
    std::vector<std::string> kinds;
    // The step is 12 for length, type and checksum plus the data's own size: IHDR holds 13 bytes,
    // so the walk goes from 8 to 33. It stops when fewer than eight bytes remain, too few for
    // another chunk's length and type.
    for (std::size_t at = 8; at + 8 <= png.size();) {
        kinds.push_back(png.substr(at + 4, 4));
        at += 12 + u32(at);
    }
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_EQ(kinds.front(), "IHDR");
    EXPECT_EQ(kinds[kinds.size() - 2], "tEXt");
    EXPECT_EQ(kinds.back(), "IEND");
    // A zero byte separates keyword and text in a tEXt chunk, hence the explicit length: 7 for the
    // keyword, 1 for the zero and 20 for the text.
    EXPECT_NE(png.find(std::string("Comment\0Plenwarth brand mark", 28)), std::string::npos);
}

// ---- bindings view ----------------------------------------------------------------

TEST(BindingsView, StateByStoredStateNoteAndLastSeen) {
    test::TempDir dir;
    const UtcTime now = UtcTime{std::chrono::seconds{1'700'000'000}};
    struct Case {
        const char* why;
        BindingState stored;
        // Time between the last contact and now; negative puts the contact in the future, and
        // nullopt means no contact was recorded.
        std::optional<std::chrono::nanoseconds> seen_ago;
        bool note;
        const char* state;
    };
    // Online needs an age below 300 s, so 299 passes and 300 does not; a future time has a
    // negative age and passes too. Pending and revoking ignore the time, and a note overrides the
    // online state of an active binding.
    const std::vector<Case> cases{
        {"seen 299 s ago", BindingState::Active, 299s, false, "online"},
        {"seen 300 s ago", BindingState::Active, 300s, false, "offline"},
        {"seen 10 s in the future", BindingState::Active, -10s, false, "online"},
        {"never seen", BindingState::Active, std::nullopt, false, "offline"},
        {"pending whatever its time", BindingState::Pending, 1s, false, "pending"},
        {"revoking whatever its time", BindingState::Revoking, 1s, false, "revoking"},
        {"cloud-missing note on an active one", BindingState::Active, 1s, true, "cloud_missing"},
    };
    for (const auto& c : cases) {
        auto e = binding("k", c.stored, "row-1");
        if (c.seen_ago) e.last_seen_at = now - *c.seen_ago;
        if (c.note) e.cloud_missing_note = "row gone since yesterday";
        const json row = bindings_view(HubConfig{}, {e}, dir.path(), now).view["bindings"][0];
        EXPECT_EQ(row["state"], c.state) << c.why;
        // The stored state is reported beside the shown one, so "cloud_missing" does not hide that
        // the binding is active. The note's free text is replaced by a fixed code.
        EXPECT_EQ(row["stateRaw"], rec::enum_text(c.stored)) << c.why;
        EXPECT_EQ(row["cloudMissingNote"],
                  c.note ? json("cloud_missing_pending_cleanup") : json(nullptr))
            << c.why;
        EXPECT_EQ(row["lastSeenMs"].is_null(), !c.seen_ago) << c.why;
    }
}

TEST(BindingsView, RowKeysTimesBrandsAndTheFallbackRow) {
    test::TempDir dir;
    const UtcTime now = UtcTime{std::chrono::seconds{1'700'000'000}};
    auto e = binding("tmp_1", BindingState::Active, "row-1");
    e.brand = "legacy";
    e.origin = "https://shop.unknown.test";
    e.warehouse_name = "WH";
    // 880 ms before now, with a fraction of 120 ms that must survive both in the text form and in
    // the millisecond count.
    e.last_seen_at = now - 1s + 120ms;
    // Present in the entry so that the search through the whole dump below can show it is left out
    // of the view.
    e.device_token_hash = "secret-digest";
    const auto r = bindings_view(HubConfig{}, {e}, dir.path(), now);
    const json& row = r.view["bindings"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : row.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"brand", "brandAccent", "brandIcon", "brandLetter",
                                              "brandShortName", "cloudMissingNote", "lastSeenAt",
                                              "lastSeenMs", "openUrl", "orgName", "state",
                                              "stateRaw", "unbindKey", "warehouseName"}));
    EXPECT_EQ(row["brand"], "legacy");
    EXPECT_EQ(row["brandShortName"], "legacy");
    EXPECT_EQ(row["brandAccent"], "#6b7280");
    EXPECT_EQ(row["brandLetter"], "l");
    EXPECT_EQ(row["brandIcon"], nullptr);
    EXPECT_EQ(row["lastSeenAt"], "2023-11-14T22:13:19.120+00:00");
    EXPECT_EQ(row["lastSeenMs"], 1'699'999'999'120);
    EXPECT_EQ(row["openUrl"], "https://shop.unknown.test");
    // The local key is used even though this binding has a row id, unlike the identity view's
    // rename key.
    EXPECT_EQ(row["unbindKey"], "tmp_1");
    EXPECT_EQ(r.view.dump().find("secret-digest"), std::string::npos);
    EXPECT_EQ(r.view["legacyOnly"], false);
    EXPECT_EQ(r.view["legacyBrand"], nullptr);

    // The single cloud slot only: the fallback row, brand from hub.brand or trevolan.
    HubConfig legacy;
    legacy.hub.token_hash = "h";
    // A brand made of spaces counts as none, so trevolan applies.
    legacy.hub.brand = "  ";
    json v = bindings_view(legacy, {}, dir.path(), now).view;
    // The icon's value is copied from the answer itself, so the comparison leaves it open and
    // fixes the values of the other keys.
    EXPECT_EQ(v, (json{{"bindings", json::array()},
                       {"legacyOnly", true},
                       {"legacyBrand", "trevolan"},
                       {"legacyBrandShortName", "Plenwarth"},
                       {"legacyBrandAccent", "#0f766e"},
                       {"legacyBrandLetter", "P"},
                       {"legacyBrandIcon", v["legacyBrandIcon"]}}));
    legacy.hub.brand = "fennistock";
    v = bindings_view(legacy, {}, dir.path(), now).view;
    // The accent changes with the configured brand, which shows that trevolan was just the
    // fallback.
    EXPECT_EQ(v["legacyBrandAccent"], "#C94335");
    // With a roster binding there is no fallback row.
    EXPECT_EQ(bindings_view(legacy, {e}, dir.path(), now).view["legacyOnly"], false);
    // Neither without the token.
    EXPECT_EQ(bindings_view(HubConfig{}, {}, dir.path(), now).view["legacyOnly"], false);
}

// ---- pairing code and setup ------------------------------------------------------------

TEST_F(StationViewsTest, PairingCodeIsRefilledWhenEmptyAndRegeneratedWithStandaloneOff) {
    test::LogCapture log;
    HubConfig cfg;
    cfg.hub.pairing_code = "";
    start(std::move(cfg));
    // Regenerating an empty code changes nothing, still saves and logs.
    fs::remove(config_path());
    EXPECT_EQ(call("cmd_regenerate_pairing_code"), (json{{"ok", ""}}));
    EXPECT_TRUE(fs::exists(config_path()));
    // The empty code is not kept as a previous one.
    EXPECT_EQ(state->config.snapshot().hub.pairing_code_prev, std::nullopt);

    // Reading is what fills an empty code: the command makes one, saves it with its rotation time
    // and returns it.
    const std::string code = call("cmd_get_pairing_code")["ok"];
    EXPECT_EQ(code.size(), 6u);
    // Each of the six characters must be a digit from 2 to 9.
    EXPECT_EQ(code.find_first_not_of("23456789"), std::string::npos) << code;
    EXPECT_EQ(saved().hub.pairing_code, code);
    EXPECT_EQ(saved().hub.pairing_code_rotated_at, clock->now());
    EXPECT_EQ(log.count("info 配对码为空，已自动生成新配对码"), 1u);
    EXPECT_EQ(log.count("debug 前端读取配对码"), 1u);
    EXPECT_EQ(call("cmd_get_pairing_code")["ok"], code);
    // The second read found a code and returned it unchanged, so the refill is still logged just
    // once.
    EXPECT_EQ(log.count("配对码为空"), 1u);

    const json next = call("cmd_regenerate_pairing_code");
    ASSERT_TRUE(next.contains("ok")) << next;
    EXPECT_EQ(saved().hub.pairing_code, next["ok"].get<std::string>());
    // The replaced code is kept beside the new one, with an expiry of 86,400 s, which is one day.
    EXPECT_EQ(saved().hub.pairing_code_prev, code);
    EXPECT_EQ(saved().hub.pairing_code_prev_expires_at, clock->now() + 86'400s);
    // With standalone mode off, a rotation leaves no standalone data behind.
    EXPECT_FALSE(fs::exists(config_dir() / "standalone"));
    // Two lines: one from regenerating the empty code at the start and one from the real rotation.
    EXPECT_EQ(log.count("info 用户点了重新生成配对码（换码与连接解耦，已连接网站不受影响）"), 2u);
    // Null rather than the hub's code, because standalone mode is off.
    EXPECT_EQ(call("cmd_get_standalone_pairing_code")["ok"], nullptr);
}

TEST_F(StationViewsTest, StandaloneRegenerationRecordsTheNewCodeOrRestoresTheOld) {
    test::LogCapture log;
    HubConfig cfg;
    cfg.hub.pairing_code = "234567";
    cfg.standalone.enabled = true;
    start(std::move(cfg));
    const fs::path dir = StandaloneSection::data_dir();

    for (const char* cmd :
         {"cmd_regenerate_pairing_code", "cmd_regenerate_standalone_pairing_code"}) {
        const json r = call(cmd);
        ASSERT_TRUE(r.contains("ok")) << cmd << r;
        // The standalone state holds a hash of the code and not the code itself, so the answer has
        // to be hashed for the comparison. Both commands must leave the state in step with the
        // code they just returned.
        auto st = pv_standalone::load_pairing_state(dir);
        ASSERT_TRUE(st) << cmd;
        EXPECT_EQ(st->pairing_code_hash, sha256_hex(r["ok"].get<std::string>())) << cmd;
    }
    // Each command logs its own line, so one run of both gives one of each.
    EXPECT_EQ(log.count("独立模式配对码缓存已随换码同步重盖（由同一码值派生）"), 1u);
    EXPECT_EQ(log.count("独立模式配对码已重新生成（码值收敛：config 单源＋缓存派生）"), 1u);

    // The state cannot be written: the old fields come back in memory and in the file.
    for (const char* cmd :
         {"cmd_regenerate_pairing_code", "cmd_regenerate_standalone_pairing_code"}) {
        // A plain file in place of the data folder blocks the standalone state while the
        // configuration can still be saved. The new code is therefore made first and must then be
        // taken back.
        fs::remove_all(dir);
        test::write_all(dir, "not a folder");
        // Taken after earlier rotations, so the section also holds a previous code and its expiry.
        // Comparing the whole section shows that none of these fields stays changed, on disk or in
        // memory.
        const HubSection before = saved().hub;
        const json r = call(cmd);
        ASSERT_TRUE(r.contains("err")) << cmd << r;
        EXPECT_TRUE(r["err"].get<std::string>().starts_with(
            "配对码已生成但独立模式缓存同步失败，已恢复旧码："))
            << r;
        EXPECT_EQ(saved().hub, before) << cmd;
        EXPECT_EQ(state->config.snapshot().hub, before) << cmd;
        fs::remove(dir);
    }
}

TEST_F(StationViewsTest, AFailedSaveRevertsTheRotationAndTheSetupFlag) {
    HubConfig cfg;
    cfg.hub.pairing_code = "234567";
    cfg.standalone.enabled = true;
    start(std::move(cfg));
    // Copied from memory, since the file cannot be read back once break_saves has put a folder in
    // its place.
    const HubSection before = state->config.snapshot().hub;
    break_saves();
    for (const char* cmd :
         {"cmd_regenerate_pairing_code", "cmd_regenerate_standalone_pairing_code"}) {
        const json r = call(cmd);
        ASSERT_TRUE(r.contains("err")) << cmd << r;
        // Here the configuration save itself fails, so the rotation must be undone in memory;
        // otherwise the running hub would hold a code that a restart loses.
        EXPECT_EQ(state->config.snapshot().hub, before) << cmd;
    }
    // The standalone state must not be written for a code that could not be saved.
    EXPECT_FALSE(fs::exists(StandaloneSection::data_dir() / pv_standalone::kPairingFile));

    const json done = call("cmd_complete_setup");
    ASSERT_TRUE(done.contains("err")) << done;
    // If the flag stayed set in memory, setup would seem done until the next start read the file.
    EXPECT_FALSE(state->config.snapshot().hub.setup_done);
    mend_saves();
    // The same command succeeds once saving works again, so the failed attempt left nothing in the
    // way.
    EXPECT_EQ(call("cmd_complete_setup"), (json{{"ok", nullptr}}));
    EXPECT_TRUE(saved().hub.setup_done);
}

TEST_F(StationViewsTest, StandaloneCodeIsRecordedAtMostOnceInTenMinutes) {
    HubConfig cfg;
    cfg.hub.pairing_code = "345678";
    cfg.standalone.enabled = true;
    start(std::move(cfg));
    const fs::path dir = StandaloneSection::data_dir();
    // The first read also records the code's hash and the issue time in the standalone folder.
    EXPECT_EQ(call("cmd_get_standalone_pairing_code")["ok"], "345678");
    const auto first = pv_standalone::load_pairing_state(dir);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->issued_at, clock->now());
    // At 599 s the recorded state must stay as it was, issue time included. One second more
    // reaches the ten minutes, and the next read records the same code again with a new time.
    clock->advance(599s);
    EXPECT_EQ(call("cmd_get_standalone_pairing_code")["ok"], "345678");
    EXPECT_EQ(pv_standalone::load_pairing_state(dir), first);
    clock->advance(1s);
    EXPECT_EQ(call("cmd_get_standalone_pairing_code")["ok"], "345678");
    EXPECT_EQ(pv_standalone::load_pairing_state(dir)->issued_at, clock->now());
}

TEST(PvStandalonePairing, EnsureKeepsAFreshStateForTheSameCodeOnly) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "standalone";
    const UtcTime t0{std::chrono::seconds{1'700'000'000}};
    // The result has two levels: the outer one says whether the call worked, the inner one holds a
    // value only when a state was issued. The folder does not exist yet, so the first call also
    // has to create it.
    auto first = pv_standalone::ensure_pairing_code(dir, "222333", t0);
    ASSERT_TRUE(first && *first);
    struct Case {
        const char* why;
        std::string code;
        std::chrono::nanoseconds later;
        bool issues;
    };
    // A state is kept while the code matches and its age is below 600 s. At exactly 600 s, or with
    // another code, a new one is issued. An offset of -30 s puts the issue time ahead of the
    // clock, and that counts as fresh.
    const std::vector<Case> cases{
        {"same code, 599 s", "222333", 599s, false},
        {"same code, issued in the future", "222333", -30s, false},
        {"same code, 600 s", "222333", 600s, true},
        {"another code at once", "444555", 0s, true},
    };
    for (const auto& c : cases) {
        // Puts the same starting state back, because the case before may have issued a new one.
        ASSERT_TRUE(pv_standalone::issue_pairing_code(dir, "222333", t0));
        auto r = pv_standalone::ensure_pairing_code(dir, c.code, t0 + c.later);
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(r->has_value(), c.issues) << c.why;
        const auto now = pv_standalone::load_pairing_state(dir);
        ASSERT_TRUE(now) << c.why;
        EXPECT_EQ(now->pairing_code_hash, sha256_hex(c.code)) << c.why;
        // The time moves only when a state is issued: by 600 s in the third case, and by nothing
        // in the last, where just the hash changes.
        EXPECT_EQ(now->issued_at, c.issues ? t0 + c.later : t0) << c.why;
    }
    // A partial file is no state; the next ensure writes a full one.
    test::write_all(dir / pv_standalone::kPairingFile,
                    "{\"pairing_code_hash\": \"" + sha256_hex("222333") + "\"}");
    // The file holds a matching hash but no issue time, so its age could not be judged.
    EXPECT_FALSE(pv_standalone::load_pairing_state(dir));
    auto again = pv_standalone::ensure_pairing_code(dir, "222333", t0);
    ASSERT_TRUE(again && *again);
    pv_standalone::clear_pairing_state(dir);
    // The second call finds nothing left to remove, and clearing twice must be allowed.
    pv_standalone::clear_pairing_state(dir);
    EXPECT_FALSE(pv_standalone::load_pairing_state(dir));
}

// ---- local binding commands -------------------------------------------------------------

TEST_F(StationViewsTest, UnbindMarksOrRemovesAndForceRemovalLogsOneLine) {
    auto cloud_row = binding("row-1", BindingState::Active, "row-1");
    // An older id already in the list shows below that unbinding replaces the list with the
    // binding's current row id instead of adding to it.
    cloud_row.pending_revoke_row_ids = {"old"};
    auto local_only = binding("tmp_2", BindingState::Pending);
    local_only.origin = "https://other.example";
    start(HubConfig{}, {cloud_row, local_only});

    EXPECT_EQ(call("cmd_unbind_binding", {{"unbindKey", "nope"}}),
              (json{{"err", "绑定条目不存在"}}));
    EXPECT_EQ(call("cmd_force_remove_binding", {{"unbindKey", "nope"}}),
              (json{{"err", "绑定条目不存在"}}));
    // tmp_2 has no cloud row and is removed at once. The next one has a row, so it stays in the
    // roster as revoking, with that row's id noted for the revocation.
    EXPECT_EQ(call("cmd_unbind_binding", {{"unbindKey", "tmp_2"}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(call("cmd_unbind_binding", {{"unbindKey", "row-1"}}), (json{{"ok", nullptr}}));
    // Opened again from disk, so the checks cover what was written and not just the state in
    // memory.
    auto reopened = BindingsStore::open(config_dir());
    ASSERT_TRUE(reopened);
    ASSERT_EQ(reopened->entries().size(), 1u);
    EXPECT_EQ(reopened->entries()[0].state, BindingState::Revoking);
    EXPECT_EQ(reopened->entries()[0].pending_revoke_row_ids, std::vector<std::string>{"row-1"});
    EXPECT_EQ(call("cmd_get_bindings_view")["ok"]["bindings"][0]["state"], "revoking");

    // Capturing starts only now, so lines() holds what the forced removal logs and nothing from
    // the calls before it.
    test::LogCapture log;
    EXPECT_EQ(call("cmd_force_remove_binding", {{"unbindKey", "row-1"}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "warning 强制移除本地绑定：origin=https://wms.trevolan.example "
                               "brand=trevolan state=revoking（只清本机，云端行不动）"});
    EXPECT_TRUE(BindingsStore::open(config_dir())->entries().empty());
    // Gives background work up to 10 s to finish before the fixture and its sandbox are torn down.
    state->tasks.wait_idle(10s);
}

TEST_F(StationViewsTest, OpenSiteTrimsAndChecksTheScheme) {
    struct Case {
        const char* url;
        json answer;
    };
    // The scheme is checked on the trimmed text and is case-sensitive, so HTTPS in capitals is
    // refused. Text that is blank after trimming gets its own message about a missing address.
    const std::vector<Case> cases{
        {"  https://wms.example/orders  ", {{"ok", nullptr}}},
        {"http://127.0.0.1:8080/", {{"ok", nullptr}}},
        {"HTTPS://wms.example/", {{"err", "网站地址不对，打不开"}}},
        {"javascript:alert(1)", {{"err", "网站地址不对，打不开"}}},
        {"file:///etc/passwd", {{"err", "网站地址不对，打不开"}}},
        {"   ", {{"err", "这个绑定没有网站地址，打不开"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("cmd_open_binding_site", {{"url", c.url}}), c.answer) << c.url;
    // The opener sees the two accepted addresses, already trimmed; the refused ones do not reach
    // it.
    EXPECT_EQ(opened,
              (std::vector<std::string>{"https://wms.example/orders", "http://127.0.0.1:8080/"}));
}

TEST_F(StationViewsTest, RowsHaveTheTablesNamesModesAndArguments) {
    struct Want {
        CommandKind kind;
        std::vector<std::string> args;
        std::vector<std::string> context;
    };
    // Lists, for each command, its mode, its argument names in order and the context it asks for.
    // The argument names are the JSON keys that callers must send, so renaming one here means
    // changing its callers as well.
    const std::map<std::string, Want> want{
        {"cmd_get_pairing_code", {CommandKind::Sync, {}, {"state"}}},
        {"cmd_regenerate_pairing_code", {CommandKind::Sync, {}, {"state"}}},
        {"cmd_get_standalone_pairing_code", {CommandKind::Sync, {}, {"state"}}},
        {"cmd_complete_setup", {CommandKind::Sync, {}, {"state"}}},
        {"cmd_get_hub_info", {CommandKind::Async, {}, {"state"}}},
        {"cmd_get_host_info", {CommandKind::Async, {}, {}}},
        {"cmd_get_identity_view", {CommandKind::Async, {}, {"state"}}},
        {"cmd_get_bindings_view", {CommandKind::Async, {}, {"state"}}},
        {"cmd_rename_hub", {CommandKind::Async, {"bindingKey", "displayName"}, {"state"}}},
        {"cmd_unbind_binding", {CommandKind::Async, {"unbindKey"}, {"state"}}},
        {"cmd_force_remove_binding", {CommandKind::Async, {"unbindKey"}, {"state"}}},
        {"cmd_open_binding_site", {CommandKind::Sync, {"url"}, {}}},
    };
    // The equal size and the lookup of each wanted name together show that the table has no row
    // missing and none to spare.
    ASSERT_EQ(rows.size(), want.size());
    for (const auto& [name, w] : want) {
        const auto& row = rows.at(name);
        EXPECT_EQ(row.kind, w.kind) << name;
        std::vector<std::string> args;
        for (const auto& a : row.args) args.push_back(a.name);
        EXPECT_EQ(args, w.args) << name;
        EXPECT_EQ(row.context, w.context) << name;
    }
    // Both rename arguments may be left out, so the argument check must let such a call through to
    // the command.
    EXPECT_TRUE(rows.at("cmd_rename_hub").args[0].optional);
    EXPECT_TRUE(rows.at("cmd_rename_hub").args[1].optional);
}

}  // namespace
}  // namespace plenwarth::commands

// The binding commands against the fake cloud over HTTPS (test CA), with the
// roster and configuration files in a sandbox HOME, and the site opener as a
// fake xdg-open on PATH.
#include "commands/binding_commands.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bindings/binding_logo.hpp"
#include "commands/bindings_view.hpp"
#include "commands/station_view_rows.hpp"
#include "config/paths.hpp"
#include "fakecloud/fake_bindings.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "state/hub_state.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::commands {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeCloud;

// Runs the rename, bindings view and site opening commands against a fake cloud, with
// configuration and roster as real files in a sandbox. A test calls start() once to save the
// configuration, create the state and fill the roster, then runs a command. It checks the request
// the cloud received and the names read back from disk, so a rename has to agree in the cloud, the
// roster and, for the single slot's row, the configuration.
class BindingCommandsTest : public test::SandboxTest {
protected:
    FakeCloud cloud;
    test::ScopedEnv ca{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    std::shared_ptr<HubState> state;
    MachineHttpOptions quick{.timeout = 3000ms};

    // The row id doubles as local key, so one string serves as both. The proof has the form SetUp
    // gives the cloud, which makes row-A and row-P acceptable unless a test changes them.
    BindingEntry entry(std::string row, BindingState st) {
        BindingEntry e;
        e.local_key = row;
        e.hub_row_id = row;
        e.state = st;
        e.origin = "https://wms.trevolan.example";
        e.brand = "trevolan";
        e.org_id = "org-" + row;  // the roster merges bindings of one origin and organisation
        e.org_name = "Org";
        e.api_base = cloud.base_url();
        e.device_token_hash = "proof-" + row;
        return e;
    }

    // Saves the file before the state is created, so both begin with the same settings. Bindings
    // are added one by one in the given order, which the rename tests use to place a pending entry
    // ahead of an active one.
    void start(HubConfig cfg, std::vector<BindingEntry> roster) {
        cfg.hub.hub_id = "9f1c2e3d-aaaa-4bbb-8ccc-123456789abc";
        cfg.hub.token_salt = "salt";
        cfg.hub.pairing_code = "234567";
        cfg.cloud.supabase_anon_key = "anon-key";
        ASSERT_TRUE(cfg.save());
        state = HubState::create(std::move(cfg));
        for (auto& e : roster)
            ASSERT_TRUE(state->bindings.write([&](BindingsStore& s) { return s.upsert(e); }));
    }

    // Opens the roster from disk again, so it shows what was persisted and not what the running
    // state holds. A missing entry is recorded as a failure and answered like an entry without a
    // name.
    std::optional<std::string> snapshot_name(const std::string& key) {
        auto store = BindingsStore::open(config_dir());
        EXPECT_TRUE(store);
        const BindingEntry* e = store->find_by_key(key);
        EXPECT_NE(e, nullptr) << key;
        return e ? e->display_name : std::nullopt;
    }

    // Reads the configuration file anew for the same reason.
    HubConfig saved() {
        auto c = HubConfig::load_or_init();
        EXPECT_TRUE(c) << c.error();
        return std::move(*c);
    }

    void SetUp() override {
        // Gives the cloud three rows with matching proofs. row-B and tmp_1 are not among them.
        for (const char* row : {"row-A", "row-P", "row-S"})
            cloud.bindings().put_row(
                row, {"active", "org-1", nullptr, "anon-key", std::string("proof-") + row});
    }
};

TEST_F(BindingCommandsTest, RenameChoosesTheBindingSendsItsProofAndMirrorsTheCloudsName) {
    HubConfig cfg;
    cfg.hub.display_name = "Old";
    start(std::move(cfg),
          {entry("row-P", BindingState::Pending), entry("row-A", BindingState::Active)});

    // No key (and a blank one): the active binding, not the earlier pending one.
    for (std::optional<std::string> key :
         {std::optional<std::string>{}, std::optional<std::string>{"  "}}) {
        // Both rounds expect exactly one request, so the previous round's must go.
        cloud.clear_requests();
        auto r = rename_hub(*state, key, "  打包台 1 ", quick);
        ASSERT_TRUE(r) << r.error();
        // A blank key counts as no key, but the display name is passed on with its outer spaces.
        EXPECT_EQ(*r, (json{{"id", "row-A"}, {"display_name", "  打包台 1 "}}));
        auto reqs = cloud.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "PATCH");
        EXPECT_EQ(reqs[0].path, "/api/wms/plenwarths/row-A");
        EXPECT_EQ(reqs[0].header("authorization"), "Bearer anon-key");
        // The proof comes from the chosen binding, so a rename that picked the wrong entry would
        // show here as well as in the path.
        EXPECT_EQ(reqs[0].header("x-hub-device-proof"), "proof-row-A");
        EXPECT_EQ(reqs[0].json(), (json{{"display_name", "  打包台 1 "}}));
    }
    EXPECT_EQ(snapshot_name("row-A"), "  打包台 1 ");
    EXPECT_EQ(snapshot_name("row-P"), std::nullopt);
    // Not the single slot's row: the configuration's name stays.
    EXPECT_EQ(saved().hub.display_name, "Old");

    // The key picks the pending one.
    ASSERT_TRUE(rename_hub(*state, std::string("row-P"), "P", quick));
    EXPECT_EQ(snapshot_name("row-P"), "P");
}

TEST_F(BindingCommandsTest, RenameOfTheSingleSlotsRowClearsBothNamesOnANullName) {
    HubConfig cfg;
    cfg.hub.display_name = "Old";
    // The slot and the binding now name the same row, so a rename has to reach the roster and the
    // configuration.
    cfg.cloud.hub_row_id = "row-A";
    start(std::move(cfg), {entry("row-A", BindingState::Active)});
    // Sets a name first, so that the null name below has something to clear.
    ASSERT_TRUE(rename_hub(*state, std::string("row-A"), "Named", quick));
    EXPECT_EQ(saved().hub.display_name, "Named");
    auto r = rename_hub(*state, std::nullopt, std::nullopt, quick);
    ASSERT_TRUE(r) << r.error();
    // The key is sent with an explicit null; leaving it out would not tell the cloud to clear the
    // name.
    EXPECT_EQ(cloud.requests().back().json(), (json{{"display_name", nullptr}}));
    EXPECT_EQ(snapshot_name("row-A"), std::nullopt);
    EXPECT_EQ(saved().hub.display_name, std::nullopt);
    // The running state's copy has to change along with the file.
    EXPECT_EQ(state->config.snapshot().hub.display_name, std::nullopt);
}

// The slot supplies row id, address and proof in place of a binding; its token hash is the proof
// the cloud holds for row-S. A key that matches no binding still ends up here, while without a
// slot the same kind of key is refused, as "zzz" is in the next test.
TEST_F(BindingCommandsTest, RenameWithoutABindingUsesTheSingleCloudSlot) {
    HubConfig cfg;
    cfg.cloud.hub_row_id = "row-S";
    cfg.cloud.api_base = cloud.base_url();
    cfg.hub.token_hash = "proof-row-S";
    start(std::move(cfg), {});
    auto r = rename_hub(*state, std::string("no-such-key"), "Slot", quick);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(cloud.requests().back().path, "/api/wms/plenwarths/row-S");
    EXPECT_EQ(saved().hub.display_name, "Slot");
}

TEST_F(BindingCommandsTest, RenameRefusalsLeaveEveryLocalNameAlone) {
    // Three entries, each with one defect: no cloud row, no address, and a proof the cloud does
    // not accept. The first two can be refused from local data; the third needs the cloud's 403.
    auto unregistered = entry("tmp_1", BindingState::Pending);
    unregistered.hub_row_id.reset();
    auto no_base = entry("row-B", BindingState::Active);
    no_base.api_base.clear();
    auto wrong_proof = entry("row-A", BindingState::Active);
    wrong_proof.device_token_hash = "not-the-proof";
    HubConfig cfg;
    cfg.hub.display_name = "Keep";
    start(std::move(cfg), {unregistered, no_base, wrong_proof});

    struct Case {
        const char* why;
        std::optional<std::string> key;
        std::string error_prefix;
    };
    const std::vector<Case> cases{
        {"no cloud row yet", "tmp_1", "该条目尚未落册完成（无云端行/凭证），不能改名"},
        {"no api_base", "row-B", "该条目缺 api_base，无法调云端改名服务"},
        {"unknown key, no single slot", "zzz", "绑定条目不存在"},
        {"the cloud refuses", "row-A", "改名被拒 403"},
    };
    for (const auto& c : cases) {
        auto r = rename_hub(*state, c.key, "New", quick);
        ASSERT_FALSE(r) << c.why;
        // Compares the beginning only, as a message may go on with details.
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.why << ": " << r.error();
    }
    // Here the request goes out but no answer comes back, and the local names still have to stay
    // as they were.
    cloud.set_fault("PATCH /api/wms/plenwarths/{id}", {.drop = true});
    auto dropped = rename_hub(*state, std::string("row-A"), "New", quick);
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().starts_with("改名请求失败（网络不可达，本地未改动）"))
        << dropped.error();
    for (const char* key : {"tmp_1", "row-B", "row-A"})
        EXPECT_EQ(snapshot_name(key), std::nullopt) << key;
    EXPECT_EQ(saved().hub.display_name, "Keep");
}

TEST_F(BindingCommandsTest, RowsRunTheRenameAndAnswerTheReply) {
    start(HubConfig{}, {entry("row-A", BindingState::Active)});
    StationViewDeps deps;
    deps.state = state;
    deps.machine_http = quick;
    std::map<std::string, CommandSpec> rows;
    // std::move is only a cast, so r.name is still intact when it is used as the index; the row is
    // moved afterwards by the assignment.
    for (auto& r : station_view_commands(std::move(deps))) rows[r.name] = std::move(r);
    // Runs the work on the calling thread, so the reply is complete when async returns.
    struct Inline final : CommandExecutor {
        std::expected<void, std::string> run_blocking(std::function<void()> w) override {
            w();
            return {};
        }
    } exec;
    // A null bindingKey acts like a missing one and selects the active binding, row-A.
    auto r =
        rows.at("cmd_rename_hub").async(exec, json{{"bindingKey", nullptr}, {"displayName", "D"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"display_name":"D","id":"row-A"})");
}

TEST_F(BindingCommandsTest, BindingsViewStartsOneIconDownloadAndThenHonoursTheMissMarker) {
    const std::string prefix = "/downloads/hub/brand-icons/";
    // Points the icon download at the fake cloud; it has to be set before the first view is
    // requested.
    test::ScopedEnv base{"PLENWARTH_LOGO_PACK_BASE", cloud.base_url() + prefix};
    start(HubConfig{}, {entry("row-A", BindingState::Active)});
    auto manifest_requests = [&] {
        std::size_t n = 0;
        // The comparison adds 1 for a manifest request and 0 for others.
        for (const auto& r : cloud.requests()) n += r.path == prefix + "manifest.json";
        return n;
    };
    // Keeps the first download busy for 300 ms, so the second view is requested while it is still
    // running.
    cloud.set_fault("GET " + prefix + "manifest.json", {.delay = 300ms});
    for (int i = 0; i < 2; ++i) {
        const json v = get_bindings_view(*state);
        EXPECT_EQ(v["bindings"].size(), 1u);
    }
    ASSERT_TRUE(state->tasks.wait_idle(10s));
    // Two quick calls, one download; it failed (no manifest), so the marker holds the next.
    EXPECT_EQ(manifest_requests(), 1u);
    EXPECT_TRUE(fs::exists(cache_dir(config_dir()) / "pack.miss"));
    (void)get_bindings_view(*state);
    // Waiting again gives a wrongly started download time to show up in the count.
    ASSERT_TRUE(state->tasks.wait_idle(10s));
    EXPECT_EQ(manifest_requests(), 1u);
}

TEST_F(BindingCommandsTest, OpenSiteStartsXdgOpenWithTheTrimmedAddressAlone) {
    start(HubConfig{}, {});
    test::TempDir bin;
    const fs::path record = bin.path() / "args.txt";
    // Records the number of arguments and the first one. The text goes to a temporary name and is
    // then moved, so the file is complete as soon as it exists. The final sleep keeps the tool
    // alive for the timing check.
    test::make_fake_tool(bin.path(), "xdg-open",
                         "printf '%s\\n' \"$#\" \"$1\" > " + record.string() + ".tmp && mv " +
                             record.string() + ".tmp " + record.string() + "; sleep 1");
    // The fake comes first on the path; the system folders stay because the script needs mv and
    // sleep.
    test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    const auto t0 = std::chrono::steady_clock::now();
    // The outer spaces go, the inner one stays, and the address must still arrive as a single
    // argument: the record reads 1, then the address.
    ASSERT_TRUE(open_binding_site("  https://wms.example/a b?x=1  "));
    // Not waited for: the fake browser is still sleeping.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
    // Waits at most 5 seconds, 500 rounds of 10 ms, for the tool to write its record.
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(test::read_all(record), "1\nhttps://wms.example/a b?x=1\n");

    // This folder does not exist, so no xdg-open can be found and the start itself fails.
    test::ScopedEnv nothing("PATH", bin.path().string() + "/none");
    auto r = open_binding_site("https://wms.example/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "打开网站失败：No such file or directory");
}

}  // namespace
}  // namespace plenwarth::commands

// The station settings panel's commands on the inline executor: the cloud
// unbind against the fake cloud over HTTPS (test CA), the settings record,
// scene type, retention and factory reset on station files written by the
// station's own writers in a sandbox HOME.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "commands/station_settings.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "dimensioning/capture_files.hpp"
#include "dimensioning/desk_commands.hpp"
#include "dimensioning/dim_commands/calibration_log.hpp"
#include "dimensioning/dim_commands/flush.hpp"
#include "dimensioning/dim_commands/history.hpp"
#include "dimensioning/dim_commands/station_settings.hpp"
#include "dimensioning/dim_dispatch.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/dim_stats.hpp"
#include "dimensioning/status_snapshot.hpp"
#include "dimensioning/sync_state.hpp"
#include "fakecloud/fake_bindings.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/held_answer.hpp"
#include "state/hub_state.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "support/devices/printer_entry.hpp"
#include "unit/commands/inline_executor.hpp"

namespace plenwarth::commands {
namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test::FakeCloud;
using test::FakeRequest;
using test::Fault;

// Names the fake cloud's route by its pattern, not by a concrete path, so one fault covers the
// unbind of any row.
constexpr const char* kUnbindRoute = "POST /api/plenwarths/{id}/{action}";

// Zero-padded year-month-day text, such as "2026-03-07". The width matters because the history
// lines and the checks on them carry dates in this form.
std::string date_text(chr::year_month_day d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// Counts back from the station's own idea of today, so the seeded dates and the sweep start from
// the same calendar. Going through sys_days carries over month and year ends: one day before 1
// March is the last day of February.
std::string days_ago(int n) {
    return date_text(
        chr::year_month_day(chr::sys_days(dim_commands::station_today_local()) - chr::days(n)));
}

// Returns the keys in the order the object holds them, so a test can compare the order as well as
// the set.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

// Each test builds a station with start(), calls commands by name through run(), and then compares
// three places: the configuration in memory, the one on disk, and what the fake cloud saw. Until
// start() has run, state is null and rows is empty, so run() and roster() must come after it.
class StationCommands : public test::SandboxTest {
protected:
    FakeCloud cloud;
    test::ScopedEnv ca{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    // Bounds each cloud call of the commands to three seconds, so a call that gets no answer
    // cannot hang the test.
    MachineHttpOptions quick{.timeout = 3000ms};
    std::shared_ptr<HubState> state;
    std::map<std::string, CommandSpec> rows;

    fs::path dir() const { return config_dir(); }

    // A fresh station: the data folder emptied, the configuration saved, the
    // roster filled.
    void start(HubConfig cfg, const std::vector<BindingEntry>& roster = {}) {
        // The error code is taken and ignored: on a first start there may be no folder to remove.
        std::error_code ec;
        fs::remove_all(dir(), ec);
        // These values replace whatever the caller put in cfg. The factory reset test relies on
        // the fixed pairing code to show that it survives.
        cfg.hub.hub_id = "9f1c2e3d-aaaa-4bbb-8ccc-123456789abc";
        cfg.hub.token_salt = "salt";
        cfg.hub.pairing_code = "234567";
        cfg.cloud.supabase_anon_key = "anon-key";
        // Saving comes before the next step, which moves cfg away. A failed ASSERT leaves only
        // this helper, not the calling test.
        ASSERT_TRUE(cfg.save());
        state = HubState::create(std::move(cfg));
        for (const auto& e : roster)
            ASSERT_TRUE(state->bindings.write([&](BindingsStore& s) { return s.upsert(e); }));
        rows.clear();
        // The key is copied from r.name before r is moved from, because the map's pair builds its
        // first member before its second.
        for (auto& r : station_settings_commands(state, quick)) rows.emplace(r.name, std::move(r));
        // Clearing comes last, so a test must set its faults after start(). Rows put into the fake
        // cloud beforehand with accept_row() stay.
        cloud.clear_requests();
        cloud.clear_faults();
    }

    // The row as the dispatcher calls it: arguments checked first.
    CommandResult run(const std::string& name, json args = json::object()) {
        // A name that was not registered makes at() throw, so a misspelt command fails the test
        // instead of being skipped.
        const auto& row = rows.at(name);
        for (const auto& a : row.args) {
            const json* v = args.contains(a.name) ? &args[a.name] : nullptr;
            // The prefix sets an argument refused here apart from an error the command itself
            // returns; the scene type cases depend on the difference.
            if (!arg_fits(a, v)) return std::unexpected("refused: " + arg_misfit(a, v));
        }
        // The inline executor finishes the command before async returns, so its effects can be
        // checked straight away.
        test::InlineExecutor exec;
        return row.async(exec, args);
    }

    // An active station binding served by the fake cloud. Passing no row gives a binding that
    // cannot be revoked in the cloud. The local key follows the organization, so tests holding
    // several stations give each its own org.
    BindingEntry station(std::optional<std::string> row, std::optional<std::string> name,
                         std::string org = "org-m") {
        BindingEntry e;
        e.local_key = "local-" + org;
        e.hub_row_id = row;
        e.state = BindingState::Active;
        e.origin = "https://wms.morvanta.example";
        e.brand = "morvanta";
        e.org_id = org;
        e.api_base = cloud.base_url();
        // For row "row-M" this is "proof-row-M", the text tests hand to accept_row() when the
        // cloud is to accept the unbind.
        e.device_token_hash = "proof-" + row.value_or("none");
        e.display_name = std::move(name);
        return e;
    }

    // A binding of another brand that the station commands must pass over. It is otherwise
    // complete, address and proof included, so being left alone cannot be put down to missing
    // data.
    BindingEntry other_binding() {
        BindingEntry e = station("row-T", "Shop", "org-t");
        e.brand = "trevolan";
        e.origin = "https://wms.trevolan.example";
        return e;
    }

    // Puts an active row into the fake cloud. The key equals the one start() writes into the
    // configuration, so the proof is what decides whether an unbind is accepted.
    void accept_row(const std::string& row, const std::string& proof) {
        cloud.bindings().put_row(row, {"active", "org-1", nullptr, "anon-key", proof});
    }

    std::vector<BindingEntry> roster() const {
        // The lambda returns by value, so the caller gets a copy that later changes to the store
        // do not touch.
        return state->bindings.read([](const BindingsStore& s) { return s.entries(); });
    }

    // The pointer leads into the vector passed in, so that vector has to outlive it. Tests
    // therefore keep the result of roster() in a variable before they use the entry found.
    const BindingEntry* find(const std::vector<BindingEntry>& entries, std::string_view key) {
        for (const auto& e : entries)
            if (e.key() == key) return &e;
        return nullptr;
    }

    // Reads the configuration back from disk, to set against the copy in memory. If loading fails,
    // the test is marked failed and a default configuration is returned, so the remaining checks
    // still run.
    HubConfig saved() {
        auto c = HubConfig::load_or_init();
        EXPECT_TRUE(c) << c.error();
        return c ? std::move(*c) : HubConfig{};
    }

    std::vector<FakeRequest> unbind_requests() const {
        std::vector<FakeRequest> out;
        // Filters by path ending, so other traffic to the fake cloud does not disturb the counts.
        for (auto& r : cloud.requests())
            if (r.path.ends_with("/unbind")) out.push_back(r);
        return out;
    }

    // Every later configuration save fails: a folder with content stands
    // where the file belongs.
    void break_config_saves() {
        // Must come after start(), which needs a working save. Afterwards saved() has no file to
        // read either, so the tests look at the snapshot in memory instead.
        fs::remove(config_path());
        fs::create_directories(config_path() / "taken");
    }

    void write_history(const std::vector<std::string>& dates) {
        // Numbering restarts with each call, so two calls both write an "r0". The retention tests
        // tell lines apart by date, not by reference.
        int n = 0;
        for (const auto& d : dates)
            ASSERT_TRUE(dim_commands::append_jsonl(dim_commands::history_path(dir()),
                                                   {{"client_ref", "r" + std::to_string(n++)},
                                                    {"local_date", d},
                                                    {"state", "measured"}}));
    }

    // Every station file, the captures and a CSV output file, each written
    // by the station's own writers.
    void seed_station_files() {
        write_history({days_ago(0)});
        dim_commands::log_station_calibration_in(dir(), {{"at", days_ago(0) + "T08:00:00+08:00"}});
        // A damaged line in each queue: the writers set it aside in the
        // queue's quarantine file (the measurement queue's at its next
        // compaction, the evidence queue's too; an append rewrites nothing).
        ASSERT_TRUE(write_file_atomic(dimensioning::queue_path(), "not json\n"));
        ASSERT_TRUE(write_file_atomic(dimensioning::evidence_queue_path(), "not json\n"));
        const auto q = queue_entry(1);
        ASSERT_TRUE(dimensioning::queue_append(dimensioning::queue_path(), q));
        dimensioning::queue_bump_attempts(dimensioning::queue_path(), q.client_ref);
        ASSERT_TRUE(dimensioning::queue_compact(dimensioning::queue_path()));
        // Adding to the dead letters does not take the entry out of the queue: it is still there
        // when the settings record reports one queued upload.
        dimensioning::deadletter_append(dimensioning::queue_path(), q, "rejected");
        dimensioning::EvidenceQueueEntry ev;
        ev.client_ref = q.client_ref;
        ev.queued_at = q.queued_at;
        ev.items = {{"rgb", "", "", "AAAA", false}};
        ASSERT_TRUE(dimensioning::evidence_queue_append(dimensioning::evidence_queue_path(), ev));
        ASSERT_TRUE(dimensioning::evidence_queue_compact(dimensioning::evidence_queue_path()));
        dimensioning::evidence_deadletter_append(dimensioning::evidence_queue_path(), ev, "gone");
        // Checked here because the storage list and the reset list both expect these two files;
        // without them the later failures would point at the wrong code.
        for (const char* name :
             {"dimensioning-queue.bad.jsonl", "dimensioning-evidence-queue.bad.jsonl"})
            ASSERT_TRUE(fs::exists(dir() / name)) << name;
        dim_dispatch::bump_monthly_count(dimensioning::stats_file(), "measured");
        ASSERT_TRUE(dimensioning::record_upload_success_at(dimensioning::sync_state_path(),
                                                           "2026-03-07T10:00:00+00:00", true));
        ASSERT_TRUE(dim_commands::save_station_settings(dir(), {90}));
        // The 100 bytes come back as the size of the captures folder in the settings record.
        write_capture("a.ply", 100);
        write_csv();
    }

    // The number shows up in both the reference and the payload, so entry 1 is "r1" with n = 1.
    // The fixed time keeps entries the same from run to run.
    static dimensioning::QueueEntry queue_entry(int n) {
        dimensioning::QueueEntry q;
        q.client_ref = "r" + std::to_string(n);
        q.payload = {{"n", n}};
        q.queued_at = "2026-03-07T10:00:00+00:00";
        return q;
    }

    void write_capture(const std::string& name, std::size_t bytes) {
        // The file sits one folder deeper than the captures folder, so measuring and deleting have
        // to go down the tree.
        fs::create_directories(dimensioning::captures_dir() / "run");
        ASSERT_TRUE(write_file_atomic(dimensioning::captures_dir() / "run" / name,
                                      std::string(bytes, 'x')));
    }

    void write_csv() {
        // No output folder is set in the section, so csv_dir_for() picks the default one, where
        // csv_files() looks.
        DimDispatchSection csv;
        csv.csv_enabled = true;
        const auto record = dim_dispatch::dispatch_test_payload("2026-03-07T10:00:00+00:00", "S");
        ASSERT_EQ(dim_dispatch::dispatch_one(csv, "csv", record, dim_dispatch::csv_dir_for(csv)),
                  "ok");
    }

    std::size_t csv_files() const {
        std::size_t n = 0;
        // A missing folder sets ec and gives 0 instead of throwing.
        std::error_code ec;
        for (fs::directory_iterator it(dir() / "morvanta-csv", ec), end; !ec && it != end;
             it.increment(ec))
            ++n;
        return n;
    }
};

// ---- cloud unbind ------------------------------------------------------------------

TEST_F(StationCommands, UnbindAcceptedRemovesTheBindingAndClearsTheCloudIdentity) {
    accept_row("row-M", "proof-row-M");
    HubConfig cfg;
    cfg.dimensioning.enabled = true;
    // This address differs from the binding's. The request still reaches the fake cloud, which
    // shows that the binding's address is the one used.
    cfg.dimensioning.api_base = "https://dim.example";
    cfg.dimensioning.device_token = "tok";
    cfg.dimensioning.station_code = "ST-1";
    start(cfg, {station("row-M", "Desk 1"), other_binding()});

    auto r = run("cmd_station_unbind");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"cloud_revoked":true,"pending_revoke":false,"unbound":true})");
    auto reqs = unbind_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/plenwarths/row-M/unbind");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer anon-key");
    EXPECT_EQ(reqs[0].header("x-hub-row-id"), "row-M");
    EXPECT_EQ(reqs[0].header("x-hub-device-proof"), "proof-row-M");
    EXPECT_EQ(cloud.bindings().row("row-M")->state, "revoked");

    const auto entries = roster();
    EXPECT_EQ(find(entries, "row-M"), nullptr);
    EXPECT_NE(find(entries, "row-T"), nullptr);
    // Memory and disk must agree. The station code stays: an unbind drops the cloud address, the
    // token and the enabled flag, not the station's own settings.
    for (const HubConfig& c : {state->config.snapshot(), saved()}) {
        EXPECT_EQ(c.dimensioning.api_base, std::nullopt);
        EXPECT_EQ(c.dimensioning.device_token, std::nullopt);
        EXPECT_FALSE(c.dimensioning.enabled);
        EXPECT_EQ(c.dimensioning.station_code, "ST-1");
    }
}

TEST_F(StationCommands, UnbindThatTheCloudDoesNotConfirmLeavesTheRowPending) {
    struct Case {
        const char* what;
        std::optional<Fault> fault;
        std::string proof;  // the binding's
    };
    // Three ways to get no confirmation: the server answers with an error, the connection drops,
    // and the cloud itself turns down the proof. The last needs no fault, just a binding whose
    // hash differs from the row's.
    const std::vector<Case> cases{
        {"503", Fault{.status = 503, .body = std::string("busy")}, "proof-row-M"},
        {"dropped", Fault{.drop = true}, "proof-row-M"},
        {"wrong proof", std::nullopt, "not-the-proof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Put again in each round, so no case starts from a row an earlier one changed.
        accept_row("row-M", "proof-row-M");
        HubConfig cfg;
        cfg.dimensioning.enabled = true;
        cfg.dimensioning.device_token = "tok";
        auto b = station("row-M", "Desk 1");
        b.device_token_hash = c.proof;
        start(cfg, {b});
        // Set after start(), which would clear it.
        if (c.fault) cloud.set_fault(kUnbindRoute, *c.fault);

        auto r = run("cmd_station_unbind");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), R"({"cloud_revoked":false,"pending_revoke":true,"unbound":true})");
        // One request even on failure: the command does not try again by itself but leaves the row
        // id on the binding.
        EXPECT_EQ(unbind_requests().size(), 1u);
        const auto entries = roster();
        const BindingEntry* kept = find(entries, "row-M");
        ASSERT_NE(kept, nullptr);
        // The binding stays as Revoking and remembers which row is still to be revoked, while the
        // local configuration is cleared just as after a confirmed unbind.
        EXPECT_EQ(kept->state, BindingState::Revoking);
        EXPECT_EQ(kept->pending_revoke_row_ids, std::vector<std::string>{"row-M"});
        EXPECT_EQ(saved().dimensioning.device_token, std::nullopt);
        EXPECT_FALSE(saved().dimensioning.enabled);
    }
}

TEST_F(StationCommands, UnbindMakesNoCloudCallWithoutCompleteCredentials) {
    // The fake cloud would accept the digest of "tok" for this row, so a call made by mistake
    // would reach it and show up in the request list.
    accept_row("row-S", sha256_hex("tok"));
    struct Case {
        const char* what;
        std::function<void(HubConfig&)> edit;
        std::vector<BindingEntry> roster;
    };
    auto rowless = station(std::nullopt, "Desk 1");
    const std::vector<Case> cases{
        {"binding without a row",
         [&](HubConfig& c) {
             // The configuration alone would be enough for a call, with row, address and token.
             // The binding without a row still wins, so there is no falling back to the configured
             // values.
             c.cloud.hub_row_id = "row-S";
             c.cloud.api_base = cloud.base_url();
             c.dimensioning.device_token = "tok";
         },
         {rowless}},
        {"blank device token",
         [&](HubConfig& c) {
             c.cloud.hub_row_id = "row-S";
             c.dimensioning.api_base = cloud.base_url();
             // Spaces alone count as no token, although the optional holds a value.
             c.dimensioning.device_token = "  ";
         },
         {}},
        {"no row",
         [&](HubConfig& c) {
             c.dimensioning.api_base = cloud.base_url();
             c.dimensioning.device_token = "tok";
         },
         {}},
        // An empty dimensioning address is taken as it is: no fallback.
        {"empty address",
         [&](HubConfig& c) {
             c.cloud.hub_row_id = "row-S";
             c.dimensioning.api_base = "";
             c.cloud.api_base = cloud.base_url();
             c.dimensioning.device_token = "tok";
         },
         {}},
        {"nothing at all", [](HubConfig&) {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HubConfig cfg;
        cfg.dimensioning.enabled = true;
        c.edit(cfg);
        start(cfg, c.roster);
        auto r = run("cmd_station_unbind");
        ASSERT_TRUE(r) << r.error();
        // The answer says pending even though nothing was sent: the flag reports that the cloud
        // has not confirmed, not that a retry is stored.
        EXPECT_EQ(r->dump(), R"({"cloud_revoked":false,"pending_revoke":true,"unbound":true})");
        EXPECT_TRUE(cloud.requests().empty());
        // A binding without a row is dropped outright, unlike one with a row, which stays as
        // Revoking when the cloud does not confirm.
        EXPECT_TRUE(roster().empty());
        EXPECT_FALSE(saved().dimensioning.enabled);
        EXPECT_EQ(saved().dimensioning.device_token, std::nullopt);
    }
}

TEST_F(StationCommands, UnbindWithoutABindingUsesTheConfiguredAddressRowAndTokenDigest) {
    // The proof is the digest of the token as stored, spaces included.
    accept_row("row-S", sha256_hex(" tok "));
    struct Case {
        const char* what;
        std::optional<std::string> dim_base, cloud_base;
    };
    // In the second case the cloud address leads to loopback port 9 instead of the fake cloud, so
    // the test passes only if the dimensioning address is chosen.
    const std::vector<Case> cases{
        {"cloud address when the dimensioning one is absent", std::nullopt, cloud.base_url()},
        {"dimensioning address first", cloud.base_url(), "https://127.0.0.1:9/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HubConfig cfg;
        cfg.cloud.hub_row_id = "row-S";
        cfg.cloud.api_base = c.cloud_base;
        cfg.dimensioning.api_base = c.dim_base;
        cfg.dimensioning.device_token = " tok ";
        start(cfg);
        auto r = run("cmd_station_unbind");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["cloud_revoked"], true);
        auto reqs = unbind_requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].path, "/api/plenwarths/row-S/unbind");
        // A trimmed token would give another digest, and the fake cloud would not accept it.
        EXPECT_EQ(reqs[0].header("x-hub-device-proof"), sha256_hex(" tok "));
        // The configuration keeps its cloud slot; only the station's identity goes.
        EXPECT_EQ(saved().cloud.hub_row_id, "row-S");
        EXPECT_EQ(saved().dimensioning.api_base, std::nullopt);
    }
}

TEST_F(StationCommands, UnbindClearsTheHubNameOnlyWhenItIsTheStationName) {
    struct Case {
        const char* what;
        std::optional<std::string> binding_name;  // no binding when "-"
        std::optional<std::string> hub_name;
        std::optional<std::string> after;
    };
    // The station's name is the binding's when it has one, else the hub's own. So a nameless
    // binding, or none, makes "Pack-01" the station name and clears it, while "Other" beside "Desk
    // 1" stays. A name of spaces is no name and is left exactly as stored.
    const std::vector<Case> cases{
        {"equal to the binding's", "Desk 1", "Desk 1", std::nullopt},
        {"different from the binding's", "Desk 1", "Other", "Other"},
        {"binding without a name", std::nullopt, "Pack-01", std::nullopt},
        {"no binding", "-", "Pack-01", std::nullopt},
        {"blank", "-", "   ", "   "},
        {"absent", "-", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HubConfig cfg;
        cfg.hub.display_name = c.hub_name;
        std::vector<BindingEntry> roster;
        // An empty optional also differs from "-", so the nameless case does add a binding. These
        // bindings have no row, which keeps the cloud out of the test.
        if (c.binding_name != "-") roster.push_back(station(std::nullopt, c.binding_name));
        start(cfg, roster);
        ASSERT_TRUE(run("cmd_station_unbind"));
        EXPECT_EQ(saved().hub.display_name, c.after);
        EXPECT_EQ(state->config.snapshot().hub.display_name, c.after);
    }
}

TEST_F(StationCommands, UnbindTouchesOnlyTheFirstStationBinding) {
    // Both rows would accept an unbind, so the second staying active shows that it was not asked.
    // The other brand's binding comes first in the roster, so simply taking the first entry would
    // fail.
    accept_row("row-M1", "proof-row-M1");
    accept_row("row-M2", "proof-row-M2");
    start({},
          {other_binding(), station("row-M1", "One", "org-1"), station("row-M2", "Two", "org-2")});
    auto r = run("cmd_station_unbind");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["cloud_revoked"], true);
    auto reqs = unbind_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/plenwarths/row-M1/unbind");
    const auto entries = roster();
    EXPECT_EQ(find(entries, "row-M1"), nullptr);
    ASSERT_NE(find(entries, "row-M2"), nullptr);
    // Its local state is checked as well as the cloud row: a change on one side alone would leave
    // them disagreeing.
    EXPECT_EQ(find(entries, "row-M2")->state, BindingState::Active);
    EXPECT_NE(find(entries, "row-T"), nullptr);
    EXPECT_EQ(cloud.bindings().row("row-M2")->state, "active");
}

TEST_F(StationCommands, UnbindWhoseSaveFailsReportsItAfterTheCloudHalf) {
    accept_row("row-M", "proof-row-M");
    HubConfig cfg;
    cfg.dimensioning.enabled = true;
    start(cfg, {station("row-M", "Desk 1")});
    // Broken only now, because start() has to save the configuration first.
    break_config_saves();
    auto r = run("cmd_station_unbind");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("解绑本地清场保存失败：写入配置失败: ")) << r.error();
    // The cloud revoke, the roster and the configuration in memory are done by the time the save
    // fails, and none of it is rolled back. Only the file is left behind.
    EXPECT_EQ(cloud.bindings().row("row-M")->state, "revoked");
    EXPECT_TRUE(roster().empty());
    EXPECT_FALSE(state->config.snapshot().dimensioning.enabled);
}

// ---- settings record --------------------------------------------------------------

TEST_F(StationCommands, SettingsRecordOfARealStation) {
    HubConfig cfg;
    cfg.hub.display_name = "Pack-01";
    cfg.cloud.org_name = "Org";
    cfg.dimensioning.station_code = "ST-1";
    cfg.dimensioning.scene_type = "dock";
    cfg.printers = {test::printer_entry("p1", "P1", "network", "10.0.0.1"),
                    test::printer_entry("p2", "P2", "network", "10.0.0.2")};
    ScaleEntry scale;
    scale.device_id = "scale-ser:/dev/ttyS0";
    scale.name = "S";
    scale.port = "/dev/ttyS0";
    cfg.scales = {scale};
    // The binding has no name, so the label falls back to the hub's display name.
    start(cfg, {station("row-M", std::nullopt)});
    seed_station_files();
    // Without this file the default retention applies and the storage list has to show a missing
    // file as 0 bytes.
    fs::remove(dir() / dim_commands::kStationSettingsFile);
    // One line beyond the default retention.
    write_history({"2001-01-01"});

    // Starts after the seeding, so only lines logged by the commands are counted.
    test::LogCapture log;
    auto r = run("cmd_station_settings");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(keys_of(*r),
              (std::vector<std::string>{
                  "calibration_state", "camera_mode", "capture_serial_set", "organization_name",
                  "printers_count", "queued_uploads", "retention_choices", "retention_days",
                  "scales_count", "scene_type", "scene_types", "sidecar_found", "station_code",
                  "station_label", "storage", "storage_total"}));
    // Calibration state and sidecar are compared with the status snapshot instead of fixed values,
    // so the two views must agree whatever the machine running the test gives.
    const json snapshot = dimensioning::status_snapshot(state->config.snapshot());
    EXPECT_EQ((*r)["station_label"], "Pack-01");
    EXPECT_EQ((*r)["organization_name"], "Org");
    EXPECT_EQ((*r)["station_code"], "ST-1");
    EXPECT_EQ((*r)["scene_type"], "dock");
    EXPECT_EQ((*r)["scene_types"], json({"packing_station", "dock", "wrapping"}));
    EXPECT_EQ((*r)["camera_mode"], "single");
    EXPECT_EQ((*r)["capture_serial_set"], false);
    EXPECT_EQ((*r)["calibration_state"], snapshot["calibration_state"]);
    EXPECT_EQ((*r)["sidecar_found"], snapshot["sidecar_found"]);
    // The one good entry. The damaged line went to quarantine, and neither it nor the dead letter
    // counts as queued.
    EXPECT_EQ((*r)["queued_uploads"], 1);
    EXPECT_EQ((*r)["printers_count"], 2);
    EXPECT_EQ((*r)["scales_count"], 1);
    EXPECT_EQ((*r)["retention_days"], 90);
    EXPECT_EQ((*r)["retention_choices"], json({30, 90, 180, 365}));

    // The sweep ran first: the old line is gone, the others stay.
    const std::string history = read_file(dim_commands::history_path(dir())).value_or("");
    EXPECT_EQ(history.find("2001-01-01"), std::string::npos) << history;
    EXPECT_NE(history.find(days_ago(0)), std::string::npos) << history;
    EXPECT_EQ(log.count("Station 保留期 sweep：记录删 1 条、标定日志删 0 条（保留期 90 天）"), 1u)
        << testing::PrintToString(log.lines());

    // The order is part of the answer. The checks on places 10, 11 and 12 below depend on it:
    // settings file, captures, CSV folder.
    const std::vector<std::string> names{"dimensioning-history.jsonl",
                                         "dimensioning-calibration-log.jsonl",
                                         "dimensioning-queue.jsonl",
                                         "dimensioning-queue.bad.jsonl",
                                         "dimensioning-deadletter.jsonl",
                                         "dimensioning-evidence-queue.jsonl",
                                         "dimensioning-evidence-queue.bad.jsonl",
                                         "dimensioning-evidence-deadletter.jsonl",
                                         "dimensioning-stats.json",
                                         "dimensioning-sync-state.json",
                                         "dimensioning-station-settings.json",
                                         "dimensioning-captures/",
                                         "morvanta-csv/"};
    const auto& storage = (*r)["storage"];
    ASSERT_EQ(storage.size(), names.size());
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        // Comparing the dumped text fixes the shape as well: an extra field in a row would fail,
        // although its size is read from that same row.
        EXPECT_EQ(storage[i].dump(),
                  fmt::format(R"({{"bytes":{},"name":"{}"}})",
                              storage[i]["bytes"].get<std::uint64_t>(), names[i]));
        sum += storage[i]["bytes"].get<std::uint64_t>();
        // Single files are checked against their size on disk, a missing one counting 0. Folder
        // names end in a slash and are checked by place below.
        if (names[i].ends_with(".json") || names[i].ends_with(".jsonl")) {
            std::error_code ec;
            const auto size = fs::file_size(dir() / names[i], ec);
            EXPECT_EQ(storage[i]["bytes"], ec ? 0 : size);
        }
    }
    EXPECT_EQ(storage[10]["bytes"], 0);  // the settings file is missing
    EXPECT_EQ(storage[11]["bytes"], 100);
    EXPECT_GT(storage[12]["bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ((*r)["storage_total"], sum);

    // A second read sweeps again, removes nothing and logs nothing.
    auto again = run("cmd_station_settings");
    ASSERT_TRUE(again) << again.error();
    // The count matches part of a line, so this short prefix still finds the line of the first
    // sweep, and a second one would make it 2.
    EXPECT_EQ(log.count("Station 保留期 sweep"), 1u) << testing::PrintToString(log.lines());
    EXPECT_EQ(read_file(dim_commands::history_path(dir())).value_or(""), history);
}

TEST_F(StationCommands, SettingsRecordLabelAndRetention) {
    struct Case {
        const char* what;
        std::optional<std::string> hub_name;
        std::vector<BindingEntry> roster;
        // Two layers: the outer one unset means no settings file, the inner one empty means a file
        // saved without a number of days.
        std::optional<std::optional<std::int64_t>> retention;  // no file when unset
        json label;
        std::int64_t days;
    };
    // 0 and -5 can be saved but read back as the default 90, while 180 is taken as it stands. The
    // label keeps its spaces: " Desk 1 " is returned untrimmed. A binding of another brand gives
    // no label.
    const std::vector<Case> cases{
        {"nothing", std::nullopt, {}, std::nullopt, nullptr, 90},
        {"binding without a name",
         "Pack-01",
         {station("row-M", std::nullopt)},
         std::optional<std::int64_t>{0},
         "Pack-01",
         90},
        {"binding's name",
         "Pack-01",
         {station("row-M", " Desk 1 ")},
         std::optional<std::int64_t>{180},
         " Desk 1 ",
         180},
        {"first station binding",
         std::nullopt,
         {other_binding(), station("row-1", "One", "org-1"), station("row-2", "Two", "org-2")},
         std::optional<std::int64_t>{},
         "One",
         90},
        {"other brands only",
         std::nullopt,
         {other_binding()},
         std::optional<std::int64_t>{-5},
         nullptr,
         90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HubConfig cfg;
        cfg.hub.display_name = c.hub_name;
        start(cfg, c.roster);
        if (c.retention) {
            ASSERT_TRUE(dim_commands::save_station_settings(dir(), {*c.retention}));
        }
        auto r = run("cmd_station_settings");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["station_label"], c.label);
        EXPECT_EQ((*r)["retention_days"], c.days);
        // The settings file is the only station file.
        std::error_code ec;
        const auto settings_size = fs::file_size(dir() / dim_commands::kStationSettingsFile, ec);
        // Zero when no file was written, as in the first case.
        EXPECT_EQ((*r)["storage_total"], ec ? 0 : settings_size);
        EXPECT_EQ((*r)["queued_uploads"], 0);
        EXPECT_TRUE((*r)["organization_name"].is_null());
        EXPECT_TRUE((*r)["scene_type"].is_null());
    }
}

// ---- scene type and retention -------------------------------------------------------

TEST_F(StationCommands, SceneType) {
    struct Case {
        const char* what;
        json args;
        std::optional<std::string> stored;  // "dock" before each case
        std::string error;                  // empty: accepted
    };
    // Values are trimmed and then compared by exact case, so " wrapping " is stored as "wrapping"
    // but "Dock" is refused. Null, empty, blank or missing clears the setting; another JSON type
    // is an error and does not clear it. The last case never reaches the command: the argument
    // check in run() stops it.
    const std::vector<Case> cases{
        {"padded", {{"params", {{"scene_type", " wrapping "}}}}, "wrapping", ""},
        {"exact", {{"params", {{"scene_type", "packing_station"}}}}, "packing_station", ""},
        {"capital", {{"params", {{"scene_type", "Dock"}}}}, "dock", kSceneTypeInvalid},
        {"unknown", {{"params", {{"scene_type", "pallet"}}}}, "dock", kSceneTypeInvalid},
        {"null", {{"params", {{"scene_type", nullptr}}}}, std::nullopt, ""},
        {"empty", {{"params", {{"scene_type", ""}}}}, std::nullopt, ""},
        {"blank", {{"params", {{"scene_type", " \t "}}}}, std::nullopt, ""},
        {"missing key", {{"params", json::object()}}, std::nullopt, ""},
        {"null params", {{"params", nullptr}}, std::nullopt, ""},
        {"number", {{"params", {{"scene_type", 5}}}}, "dock", kSceneTypeInvalid},
        {"list", {{"params", {{"scene_type", {"dock"}}}}}, "dock", kSceneTypeInvalid},
        {"params a text", {{"params", "dock"}}, "dock", kSceneTypeInvalid},
        {"no params", json::object(), "dock", "refused: missing required key params"},
    };
    HubConfig cfg;
    cfg.dimensioning.scene_type = "dock";
    start(cfg);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts "dock" back both in memory and on disk, so a refused case can show that neither was
        // touched.
        EXPECT_TRUE(state->config.write([](HubConfig& h) {
            h.dimensioning.scene_type = "dock";
            return h.save();
        }));
        auto r = run("cmd_station_set_scene_type", c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            // The answer gives the value as stored, trimmed, or null once cleared.
            const json answer{{"scene_type", c.stored ? json(*c.stored) : json()}};
            EXPECT_EQ(r->dump(), answer.dump());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(saved().dimensioning.scene_type, c.stored);
        EXPECT_EQ(state->config.snapshot().dimensioning.scene_type, c.stored);
    }

    // A failed save: the error, and the new value already in memory.
    break_config_saves();
    auto r = run("cmd_station_set_scene_type", {{"params", {{"scene_type", "wrapping"}}}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("保存场景类型失败：写入配置失败: ")) << r.error();
    // Memory runs ahead of the file here: the write is not undone when the save fails.
    EXPECT_EQ(state->config.snapshot().dimensioning.scene_type, "wrapping");
}

TEST_F(StationCommands, Retention) {
    start({});
    const auto settings_file = dir() / dim_commands::kStationSettingsFile;
    struct Case {
        const char* what;
        json params;
    };
    // The value has to be a JSON integer out of the listed choices: 90.0 is refused although it
    // equals 90, and 18446744073709551615 does not fit a signed 64-bit number, so it must not wrap
    // into something valid.
    const std::vector<Case> refused{
        {"fraction", json::parse(R"({"days": 90.0})")},
        {"half", {{"days", 90.5}}},
        {"text", {{"days", "90"}}},
        {"zero", {{"days", 0}}},
        {"not a choice", {{"days", 60}}},
        {"negative", {{"days", -90}}},
        {"huge", json::parse(R"({"days": 18446744073709551615})")},
        {"boolean", {{"days", true}}},
        {"null", {{"days", nullptr}}},
        {"missing", json::object()},
        {"null params", nullptr},
        {"list params", json::array({90})},
    };
    write_history({days_ago(100)});
    const std::string before = read_file(dim_commands::history_path(dir())).value_or("");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto r = run("cmd_station_set_retention", {{"params", c.params}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kRetentionDaysInvalid);
        EXPECT_FALSE(fs::exists(settings_file));
        EXPECT_EQ(read_file(dim_commands::history_path(dir())).value_or(""), before);
    }

    // Accepted: saved, then swept with the new days.
    fs::remove(dim_commands::history_path(dir()));
    // Ages around the limit of 30 days. With 90 only the line of 200 days goes; with 30 the line
    // of exactly 30 days goes too and the one of 29 stays, so 30 days means today and the 29 days
    // before it.
    write_history({days_ago(0), days_ago(29), days_ago(30), days_ago(200)});
    dim_commands::log_station_calibration_in(dir(), {{"at", days_ago(45) + "T10:00:00+00:00"}});
    dim_commands::log_station_calibration_in(dir(), {{"at", days_ago(1) + "T10:00:00+00:00"}});
    struct Accepted {
        std::int64_t days;
        std::string answer;
    };
    // The steps build on each other, so the order matters. The first removes the oldest history
    // line; the second removes one more and the calibration entry of 45 days. The third finds
    // nothing to remove, and widening the period brings nothing back.
    const std::vector<Accepted> accepted{
        {90, R"({"removed_calibration":0,"removed_history":1,"retention_days":90})"},
        {30, R"({"removed_calibration":1,"removed_history":1,"retention_days":30})"},
        {365, R"({"removed_calibration":0,"removed_history":0,"retention_days":365})"},
    };
    for (const auto& a : accepted) {
        SCOPED_TRACE(a.days);
        auto r = run("cmd_station_set_retention", {{"params", {{"days", a.days}}}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), a.answer);
        EXPECT_EQ(dim_commands::load_station_settings(dir()).history_retention_days, a.days);
    }
    const std::string kept = read_file(dim_commands::history_path(dir())).value_or("");
    EXPECT_NE(kept.find(days_ago(29)), std::string::npos) << kept;
    EXPECT_EQ(kept.find(days_ago(30)), std::string::npos) << kept;
}

TEST_F(StationCommands, RetentionFailures) {
    start({});
    write_history({days_ago(100)});
    const auto history = dim_commands::history_path(dir());
    const std::string before = read_file(history).value_or("");

    // The settings file cannot be replaced: nothing is swept.
    const auto settings_file = dir() / dim_commands::kStationSettingsFile;
    // A folder with content in the file's place makes the replacing fail.
    fs::create_directories(settings_file / "taken");
    auto r = run("cmd_station_set_retention", {{"params", {{"days", 30}}}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("替换设置失败: ")) << r.error();
    // The line of 100 days would not survive a 30-day sweep, so the save has to succeed before
    // anything is deleted.
    EXPECT_EQ(read_file(history).value_or(""), before);
    fs::remove_all(settings_file);

    // The sweep fails after the save: its error, and the new days stay.
    fs::remove(history);
    // The history path is now a folder, so the sweep cannot read it, while the settings file can
    // be written again.
    fs::create_directories(history / "taken");
    r = run("cmd_station_set_retention", {{"params", {{"days", 180}}}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("读取日志失败: ")) << r.error();
    // The command reports an error although the new period is already stored; the save is not
    // taken back.
    EXPECT_EQ(dim_commands::load_station_settings(dir()).history_retention_days, 180);

    // The settings record still answers, and the failure is only logged.
    test::LogCapture log;
    auto rec = run("cmd_station_settings");
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ((*rec)["retention_days"], 180);
    EXPECT_EQ(log.count("Station 保留期 sweep 失败（不阻断页面）: 读取日志失败: "), 1u)
        << testing::PrintToString(log.lines());
}

// ---- factory reset -----------------------------------------------------------------

TEST_F(StationCommands, FactoryResetConfirmation) {
    struct Case {
        const char* what;
        std::optional<std::string> hub_name;
        std::vector<BindingEntry> roster;
        json params;
        std::string error;  // empty: accepted
    };
    const json checked{{"confirm_checked", true}};
    // A station with a label must have it typed, trimmed but in exact case, and a ticked box does
    // not replace it. The label is the binding's name before the hub's. Without a label, or with
    // one made of spaces, the box must be ticked with the JSON value true: 1 and "true" do not
    // count.
    const std::vector<Case> cases{
        {"label padded", "Pack-01", {}, {{"confirm_label", " Pack-01 "}}, ""},
        {"label of the binding",
         "Pack-01",
         {station(std::nullopt, "Desk 1")},
         {{"confirm_label", "Desk 1"}},
         ""},
        {"hub name while the binding has a name",
         "Pack-01",
         {station(std::nullopt, "Desk 1")},
         {{"confirm_label", "Pack-01"}},
         kResetLabelMismatch},
        {"lower case", "Pack-01", {}, {{"confirm_label", "pack-01"}}, kResetLabelMismatch},
        {"empty label, box ticked",
         "Pack-01",
         {},
         {{"confirm_label", ""}, {"confirm_checked", true}},
         kResetLabelMismatch},
        {"no label given, box ticked", "Pack-01", {}, checked, kResetLabelMismatch},
        {"label a number", "Pack-01", {}, {{"confirm_label", 1}}, kResetLabelMismatch},
        {"no label, ticked", std::nullopt, {}, checked, ""},
        {"no label, ticked as text",
         std::nullopt,
         {},
         {{"confirm_checked", "true"}},
         kResetNotConfirmed},
        {"no label, ticked as 1", std::nullopt, {}, {{"confirm_checked", 1}}, kResetNotConfirmed},
        {"no label, not ticked",
         std::nullopt,
         {},
         {{"confirm_checked", false}, {"confirm_label", "x"}},
         kResetNotConfirmed},
        {"no label, nothing", std::nullopt, {}, json::object(), kResetNotConfirmed},
        {"no label, null params", std::nullopt, {}, nullptr, kResetNotConfirmed},
        {"three spaces, ticked", "   ", {}, checked, ""},
        {"three spaces typed", "   ", {}, {{"confirm_label", "   "}}, kResetNotConfirmed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HubConfig cfg;
        cfg.hub.display_name = c.hub_name;
        cfg.dimensioning.enabled = true;
        cfg.dimensioning.station_code = "ST-1";
        start(cfg, c.roster);
        // One station file, so an accepted reset has something to report and a refused one
        // something to leave alone.
        write_history({days_ago(0)});
        auto r = run("cmd_station_factory_reset", {{"params", c.params}});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            // No binding here has a row and no token is configured, so no cloud call is possible
            // and the revoke is reported as pending. The list names only files that were there to
            // remove.
            EXPECT_EQ(r->dump(), R"({"cloud_revoked":false,"pending_cloud_revoke":true,)"
                                 R"("removed_files":["dimensioning-history.jsonl"],"reset":true})");
            EXPECT_EQ(saved().dimensioning.station_code, std::nullopt);
            EXPECT_TRUE(roster().empty());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            // Nothing changed.
            EXPECT_TRUE(fs::exists(dim_commands::history_path(dir())));
            EXPECT_EQ(saved().dimensioning.station_code, "ST-1");
            EXPECT_EQ(saved().hub.display_name, c.hub_name);
            // A refused reset must not have unbound the station either, so the confirmation has to
            // come before the unbind.
            EXPECT_EQ(roster().size(), c.roster.size());
        }
        EXPECT_TRUE(cloud.requests().empty());
    }
}

TEST_F(StationCommands, FactoryResetRemovesTheStationsFilesInOrderAndKeepsTheRest) {
    accept_row("row-M", "proof-row-M");
    HubConfig cfg;
    cfg.hub.display_name = "Desk 1";
    cfg.cloud.org_name = "Org";
    cfg.dimensioning.enabled = true;
    cfg.dimensioning.device_token = "tok";
    cfg.dimensioning.scene_type = "dock";
    // Set to something other than the default, like the fields around it, so the comparison with
    // an empty section below would notice any of them left over.
    cfg.dimensioning.camera_mode = "dual_diag";
    cfg.printers = {test::printer_entry("p1", "P1", "network", "10.0.0.1")};
    start(cfg, {station("row-M", "Desk 1"), other_binding()});
    seed_station_files();
    // A folder the station does not own: the reset must work from its list of names and not empty
    // the data folder.
    fs::create_directories(dir() / "elsewhere");

    auto r = run("cmd_station_factory_reset", {{"params", {{"confirm_label", "Desk 1"}}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"cloud_revoked", "pending_cloud_revoke",
                                                     "removed_files", "reset"}));
    EXPECT_EQ((*r)["cloud_revoked"], true);
    EXPECT_EQ((*r)["pending_cloud_revoke"], false);
    EXPECT_EQ((*r)["reset"], true);
    // The same order as in the storage list, without the CSV folder: the settings record counts
    // its size, but the reset leaves it alone.
    EXPECT_EQ(
        (*r)["removed_files"],
        json({"dimensioning-history.jsonl", "dimensioning-calibration-log.jsonl",
              "dimensioning-queue.jsonl", "dimensioning-queue.bad.jsonl",
              "dimensioning-deadletter.jsonl", "dimensioning-evidence-queue.jsonl",
              "dimensioning-evidence-queue.bad.jsonl", "dimensioning-evidence-deadletter.jsonl",
              "dimensioning-stats.json", "dimensioning-sync-state.json",
              "dimensioning-station-settings.json", "dimensioning-captures/"}));
    EXPECT_EQ(unbind_requests().size(), 1u);
    for (const auto& name : (*r)["removed_files"]) {
        std::string n = name.get<std::string>();
        // The slash only marks a folder in the answer and is taken off before the path is looked
        // up.
        if (n.ends_with('/')) n.pop_back();
        EXPECT_FALSE(fs::exists(dir() / n)) << n;
    }
    EXPECT_EQ(csv_files(), 1u);
    EXPECT_TRUE(fs::is_directory(dir() / "elsewhere"));

    const HubConfig after = saved();
    // The whole dimensioning section goes back to its defaults, station code included, which an
    // unbind alone would keep.
    EXPECT_EQ(after.dimensioning, DimensioningSection{});
    // Cleared because it equals the binding's name.
    EXPECT_EQ(after.hub.display_name, std::nullopt);
    EXPECT_EQ(after.cloud.org_name, "Org");
    EXPECT_EQ(after.printers.size(), 1u);
    EXPECT_EQ(after.hub.pairing_code, "234567");
    const auto entries = roster();
    EXPECT_EQ(find(entries, "row-M"), nullptr);
    EXPECT_NE(find(entries, "row-T"), nullptr);

    // Only the history and the captures: exactly those two, the CSV folder kept.
    start({});
    write_history({days_ago(0)});
    write_capture("b.ply", 10);
    write_csv();
    r = run("cmd_station_factory_reset", {{"params", {{"confirm_checked", true}}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["removed_files"],
              json({"dimensioning-history.jsonl", "dimensioning-captures/"}));
    EXPECT_EQ(csv_files(), 1u);
}

TEST_F(StationCommands, FactoryResetFailures) {
    // A file that cannot be removed: its error; the files before it are
    // gone, the configuration is not saved, the cloud unbind happened.
    accept_row("row-M", "proof-row-M");
    HubConfig cfg;
    cfg.dimensioning.station_code = "ST-1";
    // Neither the hub nor the binding has a name, so ticking the box is enough to confirm. cfg is
    // passed by value and can be used again below.
    start(cfg, {station("row-M", std::nullopt)});
    write_history({days_ago(0)});
    ASSERT_TRUE(dimensioning::queue_append(dimensioning::queue_path(), queue_entry(1)));
    // A folder with content where the stats file belongs cannot be removed as a file, which stops
    // the deletion partway down the list.
    fs::create_directories(dimensioning::stats_file() / "taken");
    write_capture("c.ply", 10);
    auto r = run("cmd_station_factory_reset", {{"params", {{"confirm_checked", true}}}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("删除 dimensioning-stats.json 失败: ")) << r.error();
    EXPECT_FALSE(fs::exists(dim_commands::history_path(dir())));
    EXPECT_FALSE(fs::exists(dimensioning::queue_path()));
    // History and queue come before the stats file in the list and are gone; the captures come
    // last and are never reached.
    EXPECT_TRUE(fs::exists(dimensioning::captures_dir()));
    // Disk and memory differ after this failure: the station code is cleared in memory, but the
    // save comes after the deletions and did not happen.
    EXPECT_EQ(saved().dimensioning.station_code, "ST-1");
    EXPECT_EQ(state->config.snapshot().dimensioning.station_code, std::nullopt);
    EXPECT_EQ(cloud.bindings().row("row-M")->state, "revoked");
    EXPECT_TRUE(roster().empty());

    // The configuration cannot be saved: the files are gone all the same.
    start(cfg);
    write_history({days_ago(0)});
    break_config_saves();
    r = run("cmd_station_factory_reset", {{"params", {{"confirm_checked", true}}}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("恢复出厂保存失败：写入配置失败: ")) << r.error();
    // Files are deleted before the configuration is saved, so a failed save does not bring them
    // back.
    EXPECT_FALSE(fs::exists(dim_commands::history_path(dir())));
}

// A flush pass running when the reset comes (held inside its upload) ends
// before the reset clears: it cannot write the old station's queue or sync
// state back afterwards.
TEST_F(StationCommands, FactoryResetWaitsForARunningFlushPass) {
    HubConfig cfg;
    cfg.dimensioning.api_base = cloud.base_url();
    cfg.dimensioning.device_token = "dim-token";
    start(cfg);
    cloud.route("POST", "/api/dim/measurements", [](const FakeRequest&, const test::RouteParams&) {
        return test::FakeResponse::json(200, {{"ok", true}, {"data", {{"id", "dim-1"}}}});
    });
    ASSERT_TRUE(dimensioning::queue_append(dimensioning::queue_path(), queue_entry(1)));
    // Holds the upload's answer back until release(), which keeps the flush pass running for as
    // long as the test needs.
    test::HeldAnswer held;
    cloud.set_fault("POST /api/dim/measurements", held.fault());

    // The pass works from a copy of the old configuration, so it still has the old address and
    // token whatever the reset changes meanwhile.
    const HubConfig snapshot = state->config.snapshot();
    // launch::async is needed: a deferred task would not begin before get(), and no pass would be
    // running when the reset comes.
    auto pass = std::async(std::launch::async, [&] {
        return dim_commands::flush_pass(snapshot, dimensioning::queue_path());
    });
    // Makes sure the pass is inside its upload before the reset starts; otherwise the reset could
    // go first and there would be nothing to wait for.
    ASSERT_TRUE(held.wait_entered());
    auto reset = std::async(std::launch::async, [&] {
        return run("cmd_station_factory_reset", {{"params", {{"confirm_checked", true}}}});
    });
    // The reset waits for the pass (a bounded wait: it must not end while
    // the pass is held).
    EXPECT_EQ(reset.wait_for(300ms), std::future_status::timeout)
        << "the reset cleared while a pass was running";
    // Has to come before either get(): the pass cannot end while its answer is held, and the reset
    // waits for the pass.
    held.release();
    // The held upload still succeeds. The pass therefore ends normally, and what it wrote to the
    // queue and the sync state must be cleared by the reset after it.
    EXPECT_EQ(pass.get().sent, 1u);
    const auto r = reset.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(dimensioning::queue_path()));
    EXPECT_FALSE(fs::exists(dimensioning::sync_state_path())) << "no mark of the old station";
}

// A measurement written while the reset deletes lands in the old file
// (deleted with it) or in a new one, whole.
TEST_F(StationCommands, FactoryResetBesideAnAppendingMeasurement) {
    start({});
    const auto history = dim_commands::history_path(dir());
    const auto queue = dimensioning::queue_path();
    // Eight kilobytes of padding make each history line long, so a line written only in part would
    // be noticed.
    const std::string pad(8192, 'p');
    const std::string today = days_ago(0);
    // The flag is atomic because both threads use it while running. last and write_error are plain
    // and may be read by the test only after the join.
    std::atomic<bool> reset_done{false};
    std::promise<void> first;
    int last = -1;
    std::string write_error;
    std::thread writer([&] {
        constexpr int kMax = 20000;
        int after_reset = 0;
        // Goes on until five rounds have been written after the reset, so the new files have
        // content to check. The upper limit ends the loop if the reset never returns.
        for (int i = 0; i < kMax && after_reset < 5; ++i) {
            // Read before the appends, so a round counted as after the reset also began after it.
            const bool done = reset_done.load();
            auto h = dim_commands::append_jsonl(history,
                                                {{"n", i}, {"pad", pad}, {"local_date", today}});
            // If the history append fails, its error is handed on and the queue is not tried, so
            // one check below covers both writes.
            auto q = h ? dimensioning::queue_append(queue, queue_entry(i)) : h;
            if (!q) {
                write_error = q.error();
                break;
            }
            last = i;
            if (i == 0) first.set_value();
            if (done) ++after_reset;
        }
        // Releases the waiting test when the first round already failed. After a good first round
        // last is at least 0, so the promise is set exactly once; a second set_value would throw.
        if (last < 0) first.set_value();
    });
    // The reset starts only once both files exist, so it has something to delete while the writer
    // goes on.
    first.get_future().wait();
    auto r = run("cmd_station_factory_reset", {{"params", {{"confirm_checked", true}}}});
    reset_done = true;
    // Joined before any ASSERT, since returning with a joinable std::thread would end the whole
    // program.
    writer.join();
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(write_error, "");
    ASSERT_GE(last, 0);

    // Whatever is in the files now is whole and ends with the last write,
    // the numbers running on without a gap.
    const auto text = read_file(history);
    ASSERT_TRUE(text) << "the appends after the reset made a new file";
    std::vector<int> numbers;
    std::size_t at = 0;
    while (at < text->size()) {
        const auto end = text->find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a line without its end";
        // Parsing without exceptions turns a broken line into a discarded value, which the next
        // check reports as a test failure.
        const json line = json::parse(text->substr(at, end - at), nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << "a torn line";
        EXPECT_EQ(line["pad"], pad);
        numbers.push_back(line["n"].get<int>());
        at = end + 1;
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), last);
    // The first number need not be 0, because lines before the deletion are gone. From there on
    // each must follow the one before; a gap would mean an append was lost.
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);

    // The queue likewise. It is deleted after the history, so it may hold
    // fewer; or one more, when both deletions fell between one measurement's
    // history line (into the old file) and its queue line (into the new one).
    const auto queued = dimensioning::queue_load_raw(queue);
    // The queue loader sets lines it cannot read apart, so an empty list means no entry was torn.
    EXPECT_TRUE(queued.unreadable.empty());
    ASSERT_FALSE(queued.entries.empty());
    EXPECT_LE(queued.entries.size(), numbers.size() + 1);
    // References are counted back from the last write: with last = 12 and three entries they must
    // be r10, r11 and r12.
    for (std::size_t i = 0; i < queued.entries.size(); ++i)
        EXPECT_EQ(queued.entries[i].client_ref,
                  "r" + std::to_string(last - int(queued.entries.size()) + 1 + int(i)));
}

}  // namespace
}  // namespace plenwarth::commands

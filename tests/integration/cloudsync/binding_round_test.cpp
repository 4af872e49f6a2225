// The binding round's own steps against the fake cloud's machine API over
// HTTPS: pairing-code rotation with its enrolment report, and the re-report
// of revoked rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cloudsync/binding_sync.hpp"
#include "config/paths.hpp"
#include "fakecloud/fake_bindings.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "logging/env.hpp"
#include "state/hub_state.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeCloud;
using test::LogCapture;

constexpr const char* kKey = "anon-SECRET-51c2";
constexpr std::chrono::hours kDay{24};

class BindingRoundTest : public test::SandboxTest {
protected:
    BindingRoundTest() {
        cloud_.set_clock(clock_);
        HubConfig cfg;
        cfg.hub.hub_id = "3f2a9c1e-0000-4000-8000-000000000001";
        cfg.hub.pairing_code = "234567";
        cfg.hub.token_salt = "salt";
        cfg.hub.pairing_code_rotated_at = clock_->now();
        cfg.cloud.supabase_anon_key = kKey;
        cfg.cloud.api_base = cloud_.base_url();
        EXPECT_TRUE(cfg.save());
        state_ = HubState::with_base_dir(std::move(cfg), home() / "data", clock_);
    }
    HubSection hub() {
        return state_->config.read([](const HubConfig& c) { return c.hub; });
    }
    void set_hub(const std::function<void(HubSection&)>& edit) {
        state_->config.write([&](HubConfig& c) { edit(c.hub); });
    }
    // The enrolment bodies sent since the last call, as sent (keys in order).
    std::vector<std::string> take_enrol_bodies() {
        std::vector<std::string> out;
        for (const auto& r : cloud_.requests()) {
            if (r.path != "/api/plenwarths/enroll") continue;
            EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey);
            out.push_back(r.body);
        }
        cloud_.clear_requests();
        return out;
    }

    // The data service holds the station rows row-a and row-b, both active,
    // and no device rows.
    void two_active_rows_in_the_cloud() {
        cloud_.set_credentials({.key = kKey});
        state_->config.write([&](HubConfig& c) { c.cloud.supabase_url = cloud_.base_url(); });
        cloud_.put_table("plenwarths",
                         json::array({{{"id", "row-a"}, {"binding_state", "active"}},
                                      {{"id", "row-b"}, {"binding_state", "active"}}}));
        cloud_.put_table("devices", json::array());
    }

    void put_binding(const std::string& org, std::optional<std::string> row, BindingState st,
                     std::vector<std::string> revoke_rows, std::optional<std::string> proof,
                     std::string base = "") {
        auto e = BindingEntry::new_pending("https://" + org + ".example", "trevolan", org, "", row,
                                           BindingKind::Web, *clock_);
        e.state = st;
        e.api_base = base.empty() ? cloud_.base_url() : base;
        e.device_token_hash = std::move(proof);
        e.pending_revoke_row_ids = std::move(revoke_rows);
        auto r = state_->bindings.write([&](BindingsStore& s) { return s.upsert(e); });
        ASSERT_TRUE(r) << r.error();
    }
    std::optional<BindingEntry> entry(const std::string& key) {
        return state_->bindings.read([&](const BindingsStore& s) -> std::optional<BindingEntry> {
            if (auto* e = s.find_by_key(key)) return *e;
            return std::nullopt;
        });
    }
    std::vector<std::string> posted_paths() {
        std::vector<std::string> out;
        for (const auto& r : cloud_.requests())
            if (r.method == "POST") out.push_back(r.path);
        return out;
    }
    void no_key_in_log() {
        for (const auto& l : log_.lines()) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
    }

    FakeCloud cloud_;
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    test::ScopedEnv host_{"COMPUTERNAME", "desk-7"};
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<HubState> state_;
    LogCapture log_;
};

TEST_F(BindingRoundTest, RotationIsDueAfterNinetyDaysAndItsOldCodeIsReportedThroughItsGrace) {
    struct Case {
        std::optional<std::chrono::hours> age;  // of the current code; none: never rotated
        bool rotates;
    };
    const std::vector<Case> cases{{89 * kDay, false}, {90 * kDay, true}, {std::nullopt, true}};
    for (const auto& c : cases) {
        set_hub([&](HubSection& h) {
            h.pairing_code = "234567";
            h.pairing_code_prev.reset();
            h.pairing_code_prev_expires_at.reset();
            h.pairing_code_rotated_at.reset();
            if (c.age) h.pairing_code_rotated_at = clock_->now() - *c.age;
        });
        pairing_rotation_and_enroll_round(state_);
        const auto now_hub = hub();
        const auto bodies = take_enrol_bodies();
        ASSERT_EQ(bodies.size(), 1U);
        const auto sent = json::parse(bodies[0]);
        EXPECT_EQ(sent["pairing_code"], now_hub.pairing_code);
        if (!c.rotates) {
            EXPECT_EQ(now_hub.pairing_code, "234567");
            EXPECT_EQ(sent["rotated"], false);
            EXPECT_FALSE(sent.contains("prev_pairing_code"));
            continue;
        }
        EXPECT_NE(now_hub.pairing_code, "234567");
        EXPECT_EQ(now_hub.pairing_code_rotated_at, clock_->now());
        EXPECT_EQ(sent["rotated"], true);
        EXPECT_EQ(sent["prev_pairing_code"], "234567");
        // What is in memory was saved.
        auto stored = HubConfig::load_or_init(*clock_);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(stored->hub, now_hub);
    }
    EXPECT_EQ(log_.count("配对码定期轮换完成：旧码进入 24h 双码宽限，随本轮 enroll 上报云端"), 2U);

    // The last rotation's old code rides along in every report of its 24 h,
    // and not a moment longer.
    const auto code = hub().pairing_code;
    clock_->advance(kDay - 1s);
    pairing_rotation_and_enroll_round(state_);
    clock_->advance(1s);
    pairing_rotation_and_enroll_round(state_);
    const auto bodies = take_enrol_bodies();
    ASSERT_EQ(bodies.size(), 2U);
    const auto in_grace = json::parse(bodies[0]);
    EXPECT_EQ(in_grace["rotated"], true);
    EXPECT_EQ(in_grace["prev_pairing_code"], "234567");
    const auto after = json::parse(bodies[1]);
    EXPECT_EQ(after["rotated"], false);
    EXPECT_FALSE(after.contains("prev_pairing_code"));
    EXPECT_EQ(after["pairing_code"], code);

    // The report as sent: the station's facts, keys in ascending order.
    EXPECT_EQ(after["hub_local_id"], "3f2a9c1e-0000-4000-8000-000000000001");
    EXPECT_EQ(after["name"], "desk-7");
    EXPECT_EQ(after["platform"], "linux");
    EXPECT_TRUE(after["hub_version"].is_string() && after["os_version"].is_string());
    std::vector<std::string> keys;
    const auto as_sent = nlohmann::ordered_json::parse(bodies[1]);
    for (const auto& [k, v] : as_sent.items()) keys.push_back(k);
    EXPECT_TRUE(std::ranges::is_sorted(keys)) << bodies[1];
    no_key_in_log();
}

TEST_F(BindingRoundTest, AFailedSaveRevertsTheRotationAndTheReportCarriesNoReplacedCode) {
    struct Case {
        std::optional<std::string> earlier_prev;  // a previous code still in its grace
    };
    for (const auto& c : std::vector<Case>{{std::nullopt}, {"111111"}}) {
        set_hub([&](HubSection& h) {
            h.pairing_code_rotated_at.reset();  // due at once
            h.pairing_code_prev = c.earlier_prev;
            h.pairing_code_prev_expires_at.reset();
            if (c.earlier_prev) h.pairing_code_prev_expires_at = clock_->now() + 1h;
        });
        const auto before = state_->config.read([](const HubConfig& cfg) { return cfg; });
        // The file's place is taken by a folder: the atomic rename fails.
        std::filesystem::remove(config_path());
        std::filesystem::create_directories(config_path() / "taken");

        pairing_rotation_and_enroll_round(state_);

        EXPECT_EQ(state_->config.read([](const HubConfig& cfg) { return cfg; }), before);
        const auto bodies = take_enrol_bodies();
        ASSERT_EQ(bodies.size(), 1U);
        const auto sent = json::parse(bodies[0]);
        EXPECT_EQ(sent["pairing_code"], "234567");
        EXPECT_EQ(sent["rotated"], c.earlier_prev.has_value());
        if (c.earlier_prev)
            EXPECT_EQ(sent["prev_pairing_code"], *c.earlier_prev);
        else
            EXPECT_FALSE(sent.contains("prev_pairing_code"));
        std::filesystem::remove_all(config_path());
    }
    EXPECT_EQ(log_.count("配对码定期轮换落盘失败，内存码值已 revert 与磁盘一致，本轮不轮换: "), 2U);
    EXPECT_EQ(log_.count("配对码定期轮换完成"), 0U);

    // Once the file can be written again, the next round rotates.
    pairing_rotation_and_enroll_round(state_);
    EXPECT_NE(hub().pairing_code, "234567");
}

TEST_F(BindingRoundTest, ARefusedEnrolmentIsOnlyLoggedAndTheRoundGoesOn) {
    cloud_.set_fault("POST /api/plenwarths/enroll", {.status = 503, .times = 1});
    cloud_.bindings().put_row("row-5", {"pending", "org-5", json(nullptr), ""});
    cloud_.bindings().add_delivery({{"bindingId", "row-5"},
                                    {"organizationId", "org-5"},
                                    {"deviceToken", "tok-5"},
                                    {"orgName", "Org"}});
    bindings_sync_round(state_, [](auto&&...) {});
    EXPECT_EQ(log_.count("enroll 领册上报失败（只记日志，下轮重试）: "), 1U);
    // The claim round of the same round still ran.
    auto e = entry("row-5");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->state, BindingState::Active);
    no_key_in_log();
}

TEST_F(BindingRoundTest, RevokedRowsAreReportedUntilAcknowledgedThenTheEntryGoes) {
    const std::string proof_a(64, 'a'), proof_b(64, 'b');
    // "row-a" holds its own row and one of binding b's.
    put_binding("org-a", "row-a", BindingState::Revoking, {"row-a", "row-b"}, proof_a);
    put_binding("org-b", "row-b", BindingState::Active, {}, proof_b);
    // Rows nobody here can prove, and a base outside the machine-API rule.
    put_binding("org-c", "row-c", BindingState::Revoking, {"row-unknown", "row-d"}, proof_a);
    put_binding("org-d", "row-d", BindingState::Active, {}, std::nullopt);
    put_binding("org-e", "row-e", BindingState::Revoking, {"row-e"}, proof_a, "http://10.0.0.9");
    cloud_.bindings().put_row("row-a", {"active", "org-a", json(nullptr), "", proof_a});
    cloud_.bindings().put_row("row-b", {"active", "org-b", json(nullptr), "", proof_b});
    cloud_.set_fault("POST /api/plenwarths/row-b/unbind", {.status = 500, .times = 1});

    bindings_process_revoking(state_);
    EXPECT_EQ(posted_paths(), (std::vector<std::string>{"/api/plenwarths/row-a/unbind",
                                                        "/api/plenwarths/row-b/unbind"}));
    // Each row went out with the proof of the entry that holds it.
    const auto reqs = cloud_.requests();
    EXPECT_EQ(reqs[1].header("x-hub-device-proof"), proof_b);
    EXPECT_EQ(reqs[1].header("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(log_.count("revoking 补报：行 row-a 已吊销"), 1U);
    EXPECT_EQ(log_.count("revoking 补报吊销失败（行 row-b，保留下轮重试）: "), 1U);
    EXPECT_EQ(
        log_.count(
            "revoking 补报：行 row-unknown 无本地条目/凭证可自证，保留待网站侧解绑＋墓碑对账收敛"),
        1U);
    EXPECT_EQ(log_.count("revoking 补报：行 row-d 缺设备凭证，保留待网站侧解绑＋墓碑对账收敛"), 1U);
    EXPECT_EQ(log_.count("revoking 补报吊销失败（行 row-e，保留下轮重试）: api_base 不可用"), 1U);
    auto a = entry("row-a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->pending_revoke_row_ids, (std::vector<std::string>{"row-b"}));
    EXPECT_EQ(cloud_.bindings().row("row-a")->state, "revoked");

    // The next round acknowledges the last row and removes the entry; the
    // ones nobody can prove stay as they were.
    cloud_.clear_requests();
    bindings_process_revoking(state_);
    EXPECT_EQ(posted_paths(), (std::vector<std::string>{"/api/plenwarths/row-b/unbind"}));
    EXPECT_EQ(log_.count("revoking 补报完成：条目 row-a 待吊销行已全清，条目已删（§7.4）"), 1U);
    EXPECT_FALSE(entry("row-a"));
    EXPECT_EQ(entry("row-c")->pending_revoke_row_ids,
              (std::vector<std::string>{"row-unknown", "row-d"}));
    EXPECT_EQ(entry("row-e")->pending_revoke_row_ids, (std::vector<std::string>{"row-e"}));
    no_key_in_log();
}

TEST_F(BindingRoundTest, AnAcknowledgedRowThatCannotBeStoredLogsTheStoreError) {
    const std::string proof(64, 'a');
    put_binding("org-a", "row-a", BindingState::Revoking, {"row-a"}, proof);
    cloud_.bindings().put_row("row-a", {"active", "org-a", json(nullptr), "", proof});
    // While the request is in flight the roster's folder becomes a plain file.
    const auto data = home() / "data";
    cloud_.set_fault("POST /api/plenwarths/row-a/unbind", {.times = 1, .before_answer = [&] {
                                                               std::filesystem::remove_all(data);
                                                               std::ofstream(data)
                                                                   << "not a folder";
                                                           }});
    bindings_process_revoking(state_);
    EXPECT_EQ(log_.count("revoking 补报落盘失败（行 row-a）: "), 1U);
    EXPECT_EQ(log_.count("已吊销"), 0U);
    EXPECT_EQ(log_.count("已全清"), 0U);
}

TEST_F(BindingRoundTest, TheLedgerSyncsOfSuccessiveRoundsShareTheirConnections) {
    two_active_rows_in_the_cloud();
    put_binding("org-a", "row-a", BindingState::Active, {}, std::string(64, 'a'));
    put_binding("org-b", "row-b", BindingState::Active, {}, std::string(64, 'b'));
    SbClientCache clients;
    // The environment report is probed once per process: a test before this
    // one in the same program may have probed it already.
    invalidate_env_cache();
    cloud_.reset_traffic();
    for (int round = 0; round < 3; ++round) bindings_ledger_sync(state_, &clients);
    const auto t = cloud_.traffic();
    // Each sync writes the row's status and reads its device rows; one
    // connection per binding's client serves every round. Once per process
    // the environment report probes the data service on a connection of its own.
    EXPECT_EQ(t.rest_requests, 13U);
    EXPECT_EQ(t.tls_connections, 3U);
    std::size_t probes = 0;
    for (const auto& r : cloud_.requests()) probes += r.method == "GET" && r.path == "/rest/v1/";
    EXPECT_EQ(probes, 1U);
    EXPECT_EQ(clients.size(), 2U);
    EXPECT_TRUE(entry("row-a")->last_seen_at);
    EXPECT_EQ(log_.count("名册台账同步失败"), 0U);
}

// A binding whose ledger fails round after round is told when its failure
// starts, changes and ends, each binding apart; the rounds between go to
// debug.
TEST_F(BindingRoundTest, ALedgerFailingEveryRoundIsToldWhenItStartsChangesAndEnds) {
    two_active_rows_in_the_cloud();
    put_binding("org-a", "row-a", BindingState::Active, {}, std::string(64, 'a'));
    put_binding("org-b", "row-b", BindingState::Active, {}, std::string(64, 'b'));
    // A round that goes well first: what an earlier test of this program
    // left failing has ended.
    bindings_ledger_sync(state_);
    test::LogCapture log;
    const auto told = [&] { return log.count("warning 名册台账同步失败"); };
    cloud_.set_fault("GET /rest/v1/devices", {.status = 503});
    for (int round = 0; round < 3; ++round) bindings_ledger_sync(state_);
    EXPECT_EQ(told(), 2U) << "one line per binding, not per round";
    EXPECT_EQ(log.count("debug 名册台账同步失败"), 4U);
    cloud_.set_fault("GET /rest/v1/devices", {.status = 500});
    for (int round = 0; round < 2; ++round) bindings_ledger_sync(state_);
    EXPECT_EQ(told(), 4U) << "another failure is told";
    cloud_.clear_faults();
    for (int round = 0; round < 2; ++round) bindings_ledger_sync(state_);
    EXPECT_EQ(log.count("info 名册台账同步已恢复（条目 row-a，此前失败持续 "), 1U);
    EXPECT_EQ(log.count("info 名册台账同步已恢复（条目 row-b，此前失败持续 "), 1U);
    EXPECT_EQ(told(), 4U);
}

TEST_F(BindingRoundTest, TheLedgerSyncsOfARoundStoreTheirStampsInOneRosterCommit) {
    two_active_rows_in_the_cloud();
    // A sync ends with its device rows: each read of them moves the clock on
    // 7 s before it is answered, so each binding's stamp tells its own sync.
    const auto t0 = clock_->now();
    const auto tick = [&] { clock_->advance(7s); };
    struct Case {
        const char* name;
        std::optional<int> devices_status;         // the answer to the device rows
        int failing;                               // how many syncs it fails, from the first
        std::optional<std::chrono::seconds> a, b;  // the stamps on disk after the round
    };
    const Case cases[] = {
        {"both synced", std::nullopt, 0, 7s, 14s},
        {"the first failed", 500, 1, std::nullopt, 7s},
        {"neither synced", 500, 2, std::nullopt, std::nullopt},
    };
    const auto data = state_->bindings.read([](const BindingsStore& s) { return s.dir(); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bindings never seen yet, the clock at t0.
        clock_->set_now(t0);
        for (const char* row : {"row-a", "row-b"})
            ASSERT_TRUE(state_->bindings.write([&](BindingsStore& s) { return s.remove(row); }));
        put_binding("org-a", "row-a", BindingState::Active, {}, std::string(64, 'a'));
        put_binding("org-b", "row-b", BindingState::Active, {}, std::string(64, 'b'));
        const auto failures = log_.count("名册台账同步失败");
        const auto before = BindingsStore::open(data);
        ASSERT_TRUE(before) << before.error();
        const auto text_before = test::read_all(data / BindingsStore::kFileName);
        cloud_.clear_faults();
        if (c.devices_status)
            cloud_.set_fault(
                "GET /rest/v1/devices",
                {.status = c.devices_status, .times = c.failing, .before_answer = tick});
        else
            cloud_.set_fault("GET /rest/v1/devices", {.before_answer = tick});
        bindings_ledger_sync(state_);
        // What a station started after a crash right after the round finds.
        const auto after = BindingsStore::open(data);
        ASSERT_TRUE(after) << after.error();
        const bool any = c.a || c.b;
        EXPECT_EQ(after->roster_epoch(), before->roster_epoch() + (any ? 1 : 0));
        if (!any) EXPECT_EQ(test::read_all(data / BindingsStore::kFileName), text_before);
        const auto stamp = [](const std::optional<std::chrono::seconds>& s,
                              UtcTime t) -> std::optional<UtcTime> {
            if (!s) return std::nullopt;
            return t + *s;
        };
        EXPECT_EQ(after->find_by_key("row-a")->last_seen_at, stamp(c.a, t0));
        EXPECT_EQ(after->find_by_key("row-b")->last_seen_at, stamp(c.b, t0));
        // Memory and disk agree.
        EXPECT_EQ(state_->bindings.read([](const BindingsStore& s) { return s.file(); }),
                  after->file());
        EXPECT_EQ(log_.count("名册台账同步失败") - failures, static_cast<std::size_t>(c.failing));
    }
}

}  // namespace
}  // namespace plenwarth::cloud

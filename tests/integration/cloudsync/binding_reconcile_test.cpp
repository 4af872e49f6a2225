// The reconcile round against the fake cloud's machine API over HTTPS.
#include "cloudsync/binding_reconcile.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "bindings/bindings.hpp"
#include "fakecloud/fake_bindings.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "state/hub_state.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeCloud;
using test::LogCapture;

// Each test fills the binding store and the fake cloud's rows, calls the round directly and checks
// the store, the recorded requests and the log straight afterwards, with no waiting. Ages and the
// roster's snapshot time come from one manual clock that no test here advances, so a binding's age
// stays exactly what the test gave it.
class ReconcileRoundTest : public test::SandboxTest {
protected:
    ReconcileRoundTest() {
        // The count of rounds refused for authentication is reached through a free function,
        // outside the fixture's state, so it would carry over into the next test of the same
        // process. It is zeroed before and after each test.
        roster_auth_fail_rounds().store(0);
        HubConfig cfg;
        cfg.hub.hub_id = "3f2a9c1e-0000-4000-8000-000000000001";
        cfg.cloud.supabase_anon_key = "anon-key";
        state_ = HubState::with_base_dir(std::move(cfg), home() / "data", clock_);
        cloud_.bindings().set_snapshot_at(format_rfc3339(clock_->now()));
    }
    ~ReconcileRoundTest() override { roster_auth_fail_rounds().store(0); }

    // An active binding bound `age` before the clock's now.
    void add_binding(const std::string& row, std::chrono::minutes age,
                     BindingState st = BindingState::Active, std::string base = "") {
        BindingEntry e =
            BindingEntry::new_pending("https://o-" + row + ".example", "trevolan", "org-" + row, "",
                                      row, BindingKind::Web, *clock_);
        // Replaces the time given at creation, so a binding can be older or younger than the
        // roster's grace period without moving the clock.
        e.bound_at = clock_->now() - age;
        e.state = st;
        e.api_base = base.empty() ? cloud_.base_url() : base;
        e.device_token_hash = std::string(64, 'a');
        auto r = state_->bindings.write([&](BindingsStore& s) { return s.upsert(e); });
        // A fatal assertion in a helper leaves only the helper: the test that called it runs on
        // with the failure recorded.
        ASSERT_TRUE(r) << r.error();
    }
    std::vector<std::string> keys() {
        return state_->bindings.read([](const BindingsStore& s) {
            std::vector<std::string> k;
            for (const auto& e : s.entries()) k.push_back(e.key());
            return k;
        });
    }
    // The paths of the POST requests in the order recorded; the roster reads are GETs and stay
    // out, so what remains is what the round asked the cloud to change.
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (const auto& r : cloud_.requests())
            if (r.method == "POST") out.push_back(r.path);
        return out;
    }

    FakeCloud cloud_;
    // Points TLS verification at the fake's own CA, so that HTTPS requests to it can succeed.
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<HubState> state_;
    LogCapture log_;
};

// With a grace of 10 minutes, r-gone (60 minutes old, no row) and r-revoked (row revoked) go.
// r-live has an active row. r-young and r-pending have no row either, but one is only 5 minutes
// old and the other is not active, so both stay.
TEST_F(ReconcileRoundTest, DeletesOnlyOldBindingsWhoseRowIsGoneOrRevokedAndAcksTheRevoked) {
    add_binding("r-live", 60min);
    add_binding("r-gone", 60min);
    add_binding("r-revoked", 60min);
    add_binding("r-young", 5min);
    add_binding("r-pending", 60min, BindingState::Pending);
    cloud_.bindings().put_row("r-live", {"active", "org-r-live", json(nullptr), ""});
    cloud_.bindings().put_row("r-revoked", {"revoked", "org-r-revoked", json(nullptr), ""});
    cloud_.bindings().set_roster_extra(
        {{"config", {{"roster_grace_minutes", 10}, {"pair_pending_ttl_minutes", 7}}}});

    bindings_reconcile_round(state_);

    EXPECT_EQ(keys(), (std::vector<std::string>{"r-live", "r-young", "r-pending"}));
    // The order matters here: detach-ack comes before revoke-ack. The binding whose row is simply
    // gone is deleted without any POST.
    EXPECT_EQ(actions(), (std::vector<std::string>{"/api/plenwarths/r-revoked/detach-ack",
                                                   "/api/plenwarths/r-revoked/revoke-ack"}));
    EXPECT_EQ(log_.count("对账删除本地条目 r-gone（云端已无此绑定/已吊销，§7.4 三重守卫通过）"),
              1U);
    EXPECT_EQ(log_.count("step=detach_ack"), 1U);
    // The roster's answer also carries settings: the 7 set above must end up in the shared state.
    EXPECT_EQ(state_->pair_pending_ttl_minutes.get(), 7);
    // Checked before the dereference below; with no peers the stored value is an empty array, not
    // an unset one.
    ASSERT_TRUE(state_->roster_org_peers.get());
    EXPECT_EQ(*state_->roster_org_peers.get(), json::array());
    // The acknowledgement woke the next binding round and the camera rounds.
    EXPECT_TRUE(state_->roster_wake.try_take());
    EXPECT_TRUE(state_->vision_sync_wake.try_take());
    // Every request carried the anon key, the row id and the device proof.
    for (const auto& r : cloud_.requests()) {
        EXPECT_EQ(r.header("authorization"), "Bearer anon-key");
        EXPECT_EQ(r.header("x-hub-device-proof"), std::string(64, 'a'));
    }
}

// The count runs 1, 1, 2, 0 over the four rounds: refused, server error, refused, answered.
TEST_F(ReconcileRoundTest, AuthOnlyRoundsNoteBindingsFromTheSecondOnAndNeverDelete) {
    add_binding("r-1", 60min);
    // The fake refuses a bearer that no row accepts.
    cloud_.bindings().put_row("r-1", {"active", "org-r-1", json(nullptr), "other-key"});
    bindings_reconcile_round(state_);
    EXPECT_EQ(roster_auth_fail_rounds().load(), 1U);
    EXPECT_EQ(log_.count("对账鉴权皆被拒（第 1 轮）"), 1U);
    // A round that fails for another reason does not count.
    cloud_.set_fault("GET /api/plenwarths/roster", {.status = 500, .times = 1});
    // The 500 is served once; it neither raises the count nor resets it, so the next refusal makes
    // it 2.
    bindings_reconcile_round(state_);
    EXPECT_EQ(roster_auth_fail_rounds().load(), 1U);
    bindings_reconcile_round(state_);
    EXPECT_EQ(roster_auth_fail_rounds().load(), 2U);
    auto e = state_->bindings.read([](const BindingsStore& s) { return s.entries().at(0); });
    EXPECT_EQ(e.cloud_missing_note, "cloud_missing_pending_cleanup");
    // At 60 minutes the binding is old, yet a refusal says nothing about whether its row exists,
    // so it is marked and kept.
    EXPECT_EQ(keys(), (std::vector<std::string>{"r-1"}));
    // A good answer resets the count and clears the note of a live row.
    cloud_.bindings().put_row("r-1", {"active", "org-r-1", json(nullptr), "anon-key"});
    bindings_reconcile_round(state_);
    EXPECT_EQ(roster_auth_fail_rounds().load(), 0U);
    // The entry read earlier is a copy, so it has to be read again to see what the last round
    // changed.
    e = state_->bindings.read([](const BindingsStore& s) { return s.entries().at(0); });
    EXPECT_FALSE(e.cloud_missing_note);
}

// One base is plain http, the other is https with a user part before the host. Both bindings stay
// in the store, and a round that sends nothing does not count as an authentication failure.
TEST_F(ReconcileRoundTest, ABaseOutsideTheMakersRuleGetsNoRequest) {
    add_binding("r-1", 60min, BindingState::Active, "http://10.0.0.1:1");
    add_binding("r-2", 60min, BindingState::Active, "https://user@127.0.0.1:1");
    bindings_reconcile_round(state_);
    EXPECT_TRUE(cloud_.requests().empty());
    EXPECT_EQ(keys(), (std::vector<std::string>{"r-1", "r-2"}));
    EXPECT_EQ(roster_auth_fail_rounds().load(), 0U);
}

// r-gone alone would be deleted in the first round. Storing r-live's new name in that same round
// makes the second review differ from the first, which drops every deletion of the round.
TEST_F(ReconcileRoundTest, AStoreChangeBetweenTheReviewsCancelsTheDeletion) {
    add_binding("r-gone", 60min);
    add_binding("r-live", 60min);
    // The live row's new name is a store commit inside the round.
    cloud_.bindings().put_row("r-live", {"active", "org-r-live", json("New name"), ""});
    bindings_reconcile_round(state_);
    EXPECT_EQ(log_.count("对账删除整轮放弃：二次复核不一致"), 1U);
    EXPECT_EQ(keys().size(), 2U);
    // Entries keep the order they were added in, so index 1 is r-live. Its rename stands even
    // though the deletion was given up.
    auto live = state_->bindings.read([](const BindingsStore& s) { return s.entries()[1]; });
    EXPECT_EQ(live.display_name, "New name");
    // The next round, with nothing changing, deletes.
    bindings_reconcile_round(state_);
    // The name already matches the cloud's by now, so no commit falls between the reviews and
    // r-gone is removed.
    EXPECT_EQ(keys(), (std::vector<std::string>{"r-live"}));
}

}  // namespace
}  // namespace plenwarth::cloud

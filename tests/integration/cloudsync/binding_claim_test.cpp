// The claim round against the fake cloud's machine API over HTTPS.
#include "cloudsync/binding_claim.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.hpp"
#include "config/paths.hpp"
#include "fakecloud/fake_bindings.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "selfcheck/report.hpp"
#include "state/hub_state.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeCloud;
using test::LogCapture;

// Drives the claim round directly against an in-process fake cloud and checks three traces of it:
// the roster entry, the requests the cloud recorded and the log lines. A round posts the hub id
// and pairing code, stores what is delivered as a pending binding, then calls activate for that
// row with the token's digest as proof, and an accepted answer turns the entry active. Tests stage
// a delivery first, then run the round, which has settled the entry by the time it returns. The
// follow-up cloud check runs on the state's task pool instead, so a test must wait for that to go
// idle before reading the report.
class ClaimRoundTest : public test::SandboxTest {
protected:
    ClaimRoundTest() {
        HubConfig cfg;
        cfg.hub.hub_id = "3f2a9c1e-0000-4000-8000-000000000001";
        cfg.hub.pairing_code = "234567";
        cfg.hub.token_salt = "salt";
        cfg.cloud.supabase_anon_key = "anon-key";
        cfg.cloud.api_base = cloud_.base_url();
        state_ = HubState::with_base_dir(std::move(cfg), data_, clock_);
    }
    // Returns a copy made inside the read callback, so a test can hold it across later rounds;
    // fetch it again to see a change. The spelled-out return type is needed because the lambda
    // returns both an entry and nullopt, the latter for an unknown row.
    std::optional<BindingEntry> entry(const std::string& row) {
        return state_->bindings.read([&](const BindingsStore& s) -> std::optional<BindingEntry> {
            for (const auto& e : s.entries())
                if (e.hub_row_id == row) return e;
            return std::nullopt;
        });
    }
    // Row and delivery must name the same organization, here "org-" plus the row id. Calling it
    // again for the same row stages a fresh delivery with another token, which is how a retry is
    // set up.
    void deliver(const std::string& row, const std::string& token) {
        cloud_.bindings().put_row(row, {"pending", "org-" + row, json(nullptr), ""});
        cloud_.bindings().add_delivery({{"bindingId", row},
                                        {"organizationId", "org-" + row},
                                        {"deviceToken", token},
                                        {"orgName", "Org"}});
    }

    FakeCloud cloud_;
    // The client verifies the fake cloud's certificate against this CA file, so it has to be in
    // place before the first round connects.
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::filesystem::path data_ = home() / "data";
    // Declared after cloud_ and therefore destroyed before it, so the server outlives the state
    // that talks to it.
    std::shared_ptr<HubState> state_;
    LogCapture log_;
};

TEST_F(ClaimRoundTest, ADeliveryBecomesAnActiveBindingThatKeepsOnlyTheTokensDigest) {
    deliver("row-5", "device-token-5");
    bindings_claim_round(state_);
    auto e = entry("row-5");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->state, BindingState::Active);
    EXPECT_EQ(e->device_token_hash, sha256_hex("device-token-5"));
    EXPECT_EQ(e->api_base, cloud_.base_url());
    EXPECT_EQ(e->org_id, "org-row-5");
    EXPECT_TRUE(e->last_seen_at);
    EXPECT_EQ(log_.count("claim 转正：hub_row_id=row-5 已 active"), 1U);
    const auto reqs = cloud_.requests();
    ASSERT_EQ(reqs.size(), 2U);
    EXPECT_EQ(reqs[0].json(), (json{{"hub_local_id", "3f2a9c1e-0000-4000-8000-000000000001"},
                                    {"pairing_code", "234567"}}));
    EXPECT_EQ(reqs[1].path, "/api/plenwarths/row-5/activate");
    // The proof header carries the same digest the entry stores, not the raw token.
    EXPECT_EQ(reqs[1].header("x-hub-device-proof"), sha256_hex("device-token-5"));
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer anon-key");
    // The token itself is nowhere on disk.
    std::ifstream in(data_ / "bindings.toml");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("device-token-5"), std::string::npos);
}

TEST_F(ClaimRoundTest, ARefusedActivateLeavesTheBindingPending) {
    deliver("row-6", "tok-6");
    // One refusal is enough: the fault is used up by the first round, so the second activate goes
    // through.
    cloud_.set_fault("POST /api/plenwarths/{id}/{action}", {.status = 401, .times = 1});
    bindings_claim_round(state_);
    auto e = entry("row-6");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->state, BindingState::Pending);
    const auto warn = log_.matching("claim activate 未成（保持 pending 待重试）: ");
    ASSERT_EQ(warn.size(), 1U);
    EXPECT_NE(warn[0].find("AUTH: activate 被拒"), std::string::npos) << warn[0];
    // The same delivery again refreshes the proof and activates.
    deliver("row-6", "tok-6b");
    bindings_claim_round(state_);
    e = entry("row-6");
    EXPECT_EQ(e->state, BindingState::Active);
    EXPECT_EQ(e->device_token_hash, sha256_hex("tok-6b"));
    // The wording differs from a first activation because the row was already in the roster as
    // pending; its digest was replaced before the retry.
    EXPECT_EQ(log_.count("claim 转正（凭证刷新后重试）：hub_row_id=row-6 已 active"), 1U);
}

TEST_F(ClaimRoundTest, AFailedLocalWriteAfterActivateLogsTheErrorNotSuccess) {
    deliver("row-7", "tok-7");
    // While the activate request is in flight the roster's folder becomes a
    // plain file, so the state change cannot be stored.
    cloud_.set_fault("POST /api/plenwarths/{id}/{action}", {.times = 1, .before_answer = [&] {
                                                                std::filesystem::remove_all(data_);
                                                                std::ofstream(data_)
                                                                    << "not a folder";
                                                            }});
    bindings_claim_round(state_);
    // The pending entry was written before the activate request went out, so that write succeeded;
    // the later one, to active, is what hits the plain file.
    EXPECT_EQ(log_.count("claim 落册：hub_row_id=row-7（state=pending，待 activate 转正）"), 1U);
    // This text does not match the failure line below, which has other words between the row id
    // and "activate".
    EXPECT_EQ(log_.count("claim 转正：hub_row_id=row-7 已 active"), 0U);
    EXPECT_EQ(log_.count("claim 转正：hub_row_id=row-7 云端已 activate，本地落盘失败: "), 1U);
}

TEST_F(ClaimRoundTest, NoCodeOrNoDeliveriesSendsNothingFurther) {
    state_->config.write([](HubConfig& c) { c.hub.pairing_code.clear(); });
    bindings_claim_round(state_);
    EXPECT_TRUE(cloud_.requests().empty());
    state_->config.write([](HubConfig& c) { c.hub.pairing_code = "234567"; });
    bindings_claim_round(state_);
    // The single request is the claim itself; an empty answer leads to no activate call.
    ASSERT_EQ(cloud_.requests().size(), 1U);
    EXPECT_TRUE(state_->bindings.read([](const BindingsStore& s) { return s.entries().empty(); }));
}

// A report made before the station had a cloud says the cloud is missing;
// once a binding is active its cloud checks run again and only their items
// change. Without a saved report nothing is checked (the next full run is).
TEST_F(ClaimRoundTest, AnActivatedBindingBringsTheSavedCloudVerdictsUpToDate) {
    state_->config.write([&](HubConfig& c) { c.cloud.supabase_url = cloud_.base_url(); });
    const auto rest_gets = [&] {
        std::size_t n = 0;
        for (const auto& r : cloud_.requests())
            if (r.method == "GET" && r.path.starts_with("/rest/v1")) ++n;
        return n;
    };

    deliver("row-8", "tok-8");
    bindings_claim_round(state_);
    // The cloud check would run in the background after the round returns, so a count taken
    // without this wait could be zero merely because it was early.
    ASSERT_TRUE(state_->tasks.wait_idle(30s));
    EXPECT_FALSE(load_state(config_dir()));
    EXPECT_EQ(rest_gets(), 0U);

    SelfCheckReport before;
    before.ran_at = "2026-12-01T07:30:00+00:00";
    before.hub_version = "0.1.17";
    before.items = {
        SelfCheckItem::make("os_baseline", "pass", true, "global").with_detail("Linux 12"),
        SelfCheckItem::make("cloud_link", "fail", true, "cloud").with_detail("not_configured"),
        SelfCheckItem::make("printer:p1", "warn", true, "printing").with_detail("enum_unavailable"),
    };
    before.overall = overall_verdict(before.items);
    ASSERT_EQ(before.overall, "fail");
    ASSERT_TRUE(save_state(config_dir(), before));

    deliver("row-9", "tok-9");
    bindings_claim_round(state_);
    ASSERT_EQ(entry("row-9")->state, BindingState::Active);
    ASSERT_TRUE(state_->tasks.wait_idle(30s));
    const auto after = load_state(config_dir());
    ASSERT_TRUE(after);
    // Counted over both rounds: the first added none, so this one GET belongs to the round that
    // found a saved report.
    EXPECT_EQ(rest_gets(), 1U);
    // The time and version still describe the full run, since a partial recheck does not replace
    // them.
    EXPECT_EQ(after->ran_at, before.ran_at);
    EXPECT_EQ(after->hub_version, before.hub_version);
    ASSERT_EQ(after->items.size(), 4U);
    EXPECT_EQ(after->items[0], before.items[0]);
    // Whole items are compared, so the old "not_configured" detail must be gone as well.
    EXPECT_EQ(after->items[1], SelfCheckItem::make("cloud_link", "pass", true, "cloud"));
    EXPECT_EQ(after->items[2], before.items[2]);
    // Packing video is off here: the relay check does not apply.
    EXPECT_EQ(after->items[3].key, "cloud_relay");
    EXPECT_FALSE(after->items[3].applicable);
    // The verdict moves from fail to warn: cloud_link now passes, the printer's warn remains, and
    // the inapplicable relay item does not count.
    EXPECT_EQ(after->overall, "warn");
}

}  // namespace
}  // namespace plenwarth::cloud

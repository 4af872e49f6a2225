/*
 * Checks how the binding roster in the hub state drives cloud channels and how pending entries age
 * out. The fixture builds a state on a manual clock, and tests seed entries with put before
 * calling bindings_reconcile_channels or bindings_expire_pending. The spawner starts no work: it
 * records the key and the task, so a test ends a channel by setting the task's done flag and reads
 * its token to see a stop request.
 */
#include "cloudsync/binding_sync.hpp"

#include <gtest/gtest.h>

#include <map>

#include "state/hub_state.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

class BindingSyncTest : public test::SandboxTest {
protected:
    BindingSyncTest() {
        HubConfig cfg;
        cfg.cloud.enabled = true;
        // The first test puts a binding with this same organization and row and expects no channel
        // for it, so the values must match there.
        cfg.cloud.organization_id = "org-legacy";
        cfg.cloud.hub_row_id = "row-legacy";
        state_ = HubState::with_base_dir(std::move(cfg), home() / "data", clock_);
        spawn_ = [this](const std::shared_ptr<HubState>&, const std::string& key,
                        const ChannelTask& task) { spawned_.emplace_back(key, task); };
    }
    // The age is taken back from the manual clock, which no test here advances, so it is exact. A
    // failed ASSERT_TRUE leaves only this helper; the calling test goes on.
    void put(const std::string& org, const std::string& row, BindingState st,
             std::string base = "https://127.0.0.1:9", std::chrono::minutes age = 0min) {
        auto e = BindingEntry::new_pending("https://" + org + ".example", "trevolan", org, "", row,
                                           BindingKind::Web, *clock_);
        e.state = st;
        e.api_base = std::move(base);
        e.device_token_hash = std::string(64, 'b');
        e.bound_at = clock_->now() - age;
        ASSERT_TRUE(state_->bindings.write([&](BindingsStore& s) { return s.upsert(e); }));
    }
    std::map<std::string, std::string> channels() {
        return state_->binding_channels.with([](auto& m) {
            std::map<std::string, std::string> out;
            for (const auto& [k, v] : m) out[k] = v.second;
            return out;
        });
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<HubState> state_;
    std::vector<std::pair<std::string, ChannelTask>> spawned_;
    ChannelSpawner spawn_;
    LogCapture log_;
};

TEST_F(BindingSyncTest, OneChannelPerCloudReadyBindingButTheLegacySlotsOwn) {
    put("org-a", "row-a", BindingState::Active);
    put("org-b", "row-b", BindingState::Pending);
    put("org-c", "row-c", BindingState::Active, "http://10.0.0.9");  // base outside the rule
    put("org-legacy", "row-legacy", BindingState::Active);           // the legacy slot's own
    bindings_reconcile_channels(state_, spawn_);
    EXPECT_EQ(channels(), (std::map<std::string, std::string>{{"row-a", "row-a"}}));
    ASSERT_EQ(spawned_.size(), 1U);
    EXPECT_EQ(log_.count("名册通道拉起：条目 row-a（行 row-a）"), 1U);

    // A round that still wants it keeps it; an ended one is started again.
    bindings_reconcile_channels(state_, spawn_);
    EXPECT_EQ(spawned_.size(), 1U);
    // Nothing runs the recorded task, so the test sets the flag itself. While it was unset, the
    // repeated round above left the count at 1.
    spawned_[0].second.done_flag()->store(true);
    bindings_reconcile_channels(state_, spawn_);
    EXPECT_EQ(spawned_.size(), 2U);

    // A binding no longer cloud-ready loses its channel: asked to stop.
    ASSERT_TRUE(state_->bindings.write(
        [](BindingsStore& s) { return s.set_state("row-a", BindingState::Revoking); }));
    bindings_reconcile_channels(state_, spawn_);
    EXPECT_TRUE(channels().empty());
    // Index 1 is the restarted task; index 0 had already ended, so it no longer held the channel.
    EXPECT_TRUE(spawned_[1].second.token().stop_requested());
}

TEST_F(BindingSyncTest, PendingBindingsExpireAfterTheirTimeToLive) {
    struct Case {
        std::optional<std::int64_t> ttl;
        std::chrono::minutes age;
        bool removed;
    };
    // With no value the limit is ten minutes, inclusive: age 10 goes, age 9 stays. A negative
    // value does not expire a 9 minute old entry at once. The largest int64 must not overflow into
    // a short or negative limit, so a 60 minute old entry stays.
    const std::vector<Case> cases{
        {std::nullopt, 10min, true},
        {std::nullopt, 9min, false},
        {0, 10min, true},
        {-5, 9min, false},
        {30, 29min, false},
        {30, 30min, true},
        {std::numeric_limits<std::int64_t>::max(), 60min, false},
    };
    for (const auto& c : cases) {
        put("org-p", "row-p", BindingState::Pending, "https://127.0.0.1:9", c.age);
        // Age counts for pending entries only: this active one is far older than the ten and
        // thirty minute limits, yet must survive each round.
        put("org-q", "row-q", BindingState::Active, "https://127.0.0.1:9", 600min);
        state_->pair_pending_ttl_minutes.set(c.ttl);
        bindings_expire_pending(state_);
        const auto keys = state_->bindings.read([](const BindingsStore& s) {
            std::vector<std::string> k;
            for (const auto& e : s.entries()) k.push_back(e.key());
            return k;
        });
        EXPECT_EQ(std::ranges::count(keys, "row-p"), c.removed ? 0 : 1)
            << c.ttl.value_or(-1) << " " << c.age.count();
        EXPECT_EQ(std::ranges::count(keys, "row-q"), 1);
        (void)state_->bindings.write([](BindingsStore& s) { return s.remove("row-p"); });
    }
}

}  // namespace
}  // namespace plenwarth::cloud

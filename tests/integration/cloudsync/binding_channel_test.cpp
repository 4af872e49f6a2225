// The per-binding print channels against the fake cloud's data service over
// HTTPS: started by the binding round, stopped when the binding goes,
// started again when it comes back, degraded while its ledger fails.
#include "cloudsync/binding_channel.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "cloudsync/binding_sync.hpp"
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

constexpr const char* kKey = "anon-SECRET-9d0e";

class BindingChannelTest : public test::SandboxTest {
protected:
    BindingChannelTest() {
        cloud_.set_credentials({.key = kKey});
        cloud_.set_clock(clock_);
        // Realtime is down: the channels serve their jobs by polling.
        FakeCloud::RealtimeFault down;
        down.refuse_upgrade = true;
        cloud_.set_realtime_fault(down);
        set_row_state("active");
        cloud_.put_table("devices",
                         json::array({{{"id", "dev-1"}, {"hub_id", "row-a"}, {"name", "zebra"}}}));
        HubConfig cfg;
        cfg.hub.hub_id = "3f2a9c1e-0000-4000-8000-000000000001";
        cfg.cloud = cloud_.section({.key = kKey, .organization_id = ""});
        state_ = HubState::with_base_dir(std::move(cfg), home() / "data", clock_);
        set_binding(BindingState::Active);
        spawn_ = [this](const std::shared_ptr<HubState>& s, const std::string& key,
                        const ChannelTask& task) {
            tasks_.push_back(task);
            spawn_binding_channel(s, key, task);
        };
    }
    ~BindingChannelTest() override {
        for (auto& t : tasks_) t.abort();
        for (auto& t : tasks_) EXPECT_TRUE(test::eventually([&] { return t.finished(); }));
        // The detached threads let go of the state right after their flag.
        std::this_thread::sleep_for(20ms);
    }

    void set_row_state(const std::string& st) {
        cloud_.put_table(
            "plenwarths",
            json::array({{{"id", "row-a"}, {"organization_id", "org-a"}, {"binding_state", st}}}));
    }
    void set_binding(BindingState st) {
        auto e = BindingEntry::new_pending("https://org-a.example", "trevolan", "org-a", "",
                                           std::string("row-a"), BindingKind::Web, *clock_);
        e.state = st;
        e.api_base = cloud_.base_url();
        e.device_token_hash = std::string(64, 'a');
        auto r = state_->bindings.write([&](BindingsStore& s) { return s.upsert(e); });
        ASSERT_TRUE(r) << r.error();
    }
    void remove_binding() {
        ASSERT_TRUE(state_->bindings.write([](BindingsStore& s) { return s.remove("row-a"); }));
    }
    std::size_t count(const std::string& method, const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : cloud_.requests())
            if (r.method == method && r.path == path) ++n;
        return n;
    }
    std::size_t heartbeats() {
        std::size_t n = 0;
        for (const auto& r : cloud_.requests())
            if (r.method == "PATCH" && r.path == "/rest/v1/plenwarths" && r.query.contains("id") &&
                r.query.at("id") == "eq.row-a")
                ++n;
        return n;
    }
    // Ledger syncs of the binding's row that completed.
    std::size_t synced() { return log_.count("台账同步完成：hub=row-a"); }
    std::size_t channels() {
        return state_->binding_channels.with([](auto& m) { return m.size(); });
    }
    // Waits for what the channel does over real loopback HTTPS (its first
    // ledger sync and realtime probe), with room for a loaded machine.
    static bool settles(const std::function<bool()>& pred) { return test::eventually(pred, 30s); }
    // Moves the clock a second at a time until `pred` holds.
    bool advance_until(const std::function<bool()>& pred, int max_secs = 900) {
        return test::advance_until(*clock_, 1s, pred, max_secs);
    }

    FakeCloud cloud_;
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<HubState> state_;
    std::vector<ChannelTask> tasks_;
    ChannelSpawner spawn_;
    LogCapture log_;
};

TEST_F(BindingChannelTest, StartsWithTheRoundStopsWhenUnboundAndStartsAgain) {
    bindings_reconcile_channels(state_, spawn_);
    EXPECT_EQ(log_.count("名册通道拉起：条目 row-a（行 row-a）"), 1U);
    // The channel syncs its ledger, finds realtime unavailable and polls,
    // sending the hub row's heartbeat.
    ASSERT_TRUE(settles([&] { return log_.count("转轮询兜底（10s 后探针重试") == 1; }));
    EXPECT_EQ(synced(), 1U);
    // The heartbeat refreshes the device rows' last-seen time.
    ASSERT_TRUE(advance_until([&] { return count("PATCH", "/rest/v1/devices") >= 1; }));
    EXPECT_GE(heartbeats(), 2U);  // the ledger's status write, then the heartbeat

    // Unbound: the next round stops it at its wait, and nothing more goes out.
    ASSERT_TRUE(state_->bindings.write(
        [](BindingsStore& s) { return s.set_state("row-a", BindingState::Revoking); }));
    bindings_reconcile_channels(state_, spawn_);
    EXPECT_EQ(channels(), 0U);
    ASSERT_TRUE(test::eventually([&] { return tasks_[0].finished(); }));
    // A request under way when the stop came (its answer no longer awaited)
    // may still reach the service after the task has ended; a channel still
    // running would send at least one heartbeat every 30 s of these two minutes.
    const auto sent = cloud_.requests().size();
    for (int i = 0; i < 120; ++i) clock_->advance(1s);
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(cloud_.requests().size(), sent + 1);

    // Bound again: a round starts a new channel.
    ASSERT_TRUE(state_->bindings.write(
        [](BindingsStore& s) { return s.set_state("row-a", BindingState::Active); }));
    bindings_reconcile_channels(state_, spawn_);
    EXPECT_EQ(log_.count("名册通道拉起：条目 row-a（行 row-a）"), 2U);
    ASSERT_EQ(tasks_.size(), 2U);
    ASSERT_TRUE(settles([&] { return synced() == 2; }));
    for (const auto& l : log_.lines()) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
}

TEST_F(BindingChannelTest, AChannelWhoseBindingVanishesEndsByItselfAndComesBackWithIt) {
    bindings_reconcile_channels(state_, spawn_);
    ASSERT_TRUE(settles([&] { return log_.count("转轮询兜底") == 1; }));
    // No round in between: the channel's own scope check notices.
    remove_binding();
    ASSERT_TRUE(advance_until([&] { return tasks_[0].finished(); }));
    EXPECT_EQ(log_.count("云配置变更，重新同步"), 1U);
    EXPECT_EQ(log_.count("名册通道退出：条目 row-a 已消失或未就绪"), 1U);

    // A round while it is gone starts nothing; the first one after it is
    // back replaces the ended task.
    bindings_reconcile_channels(state_, spawn_);
    EXPECT_EQ(tasks_.size(), 1U);
    EXPECT_EQ(channels(), 0U);
    set_binding(BindingState::Active);
    bindings_reconcile_channels(state_, spawn_);
    ASSERT_EQ(tasks_.size(), 2U);
    EXPECT_EQ(channels(), 1U);
    ASSERT_TRUE(settles([&] { return log_.count("转轮询兜底") == 2; }));
}

TEST_F(BindingChannelTest, DegradedRunsGrowWhileTheLedgerFailsAndStartOverAfterASuccess) {
    set_row_state("suspended");
    bindings_reconcile_channels(state_, spawn_);
    const std::string head = "名册通道台账同步失败（条目 row-a）: ";
    auto limits = [&] {
        std::vector<std::string> out;
        for (const auto& l : log_.matching(head)) {
            const auto at = l.rfind("只读兜底降级运行，");
            out.push_back(at == std::string::npos ? l : l.substr(at));
        }
        return out;
    };
    ASSERT_TRUE(advance_until([&] { return limits().size() >= 3; }));
    EXPECT_EQ(limits(), (std::vector<std::string>{"只读兜底降级运行，10s 后重试",
                                                  "只读兜底降级运行，20s 后重试",
                                                  "只读兜底降级运行，40s 后重试"}));
    EXPECT_NE(log_.matching(head)[0].find("云端 Hub 行状态为 suspended（非 active）"),
              std::string::npos);
    // Told when it starts; the cycles that fail the same way go to debug.
    EXPECT_EQ(log_.count("error " + head), 1U);
    // Each degraded run rebuilt the read-only mapping first.
    EXPECT_TRUE(test::eventually([&] { return log_.count("兜底恢复：台账同步降级中") >= 3; }));

    // The ledger recovers: the synced run has no bound, so no further
    // failure is logged however long it runs.
    set_row_state("active");
    ASSERT_TRUE(advance_until([&] { return synced() >= 1 && limits().size() == 3; }));
    const auto after_success = cloud_.requests().size();
    for (int i = 0; i < 120; ++i) clock_->advance(1s);
    EXPECT_TRUE(test::eventually([&] { return cloud_.requests().size() > after_success; }));
    EXPECT_EQ(limits().size(), 3U);
    EXPECT_EQ(log_.count("info 名册通道台账同步已恢复（条目 row-a，此前失败持续 "), 1U);

    // The binding leaves and comes back within the channel's pause, and its
    // ledger fails again: the bound starts over from 10 s.
    set_row_state("suspended");
    ASSERT_TRUE(state_->bindings.write(
        [](BindingsStore& s) { return s.set_state("row-a", BindingState::Pending); }));
    ASSERT_TRUE(advance_until([&] { return log_.count("云配置变更，重新同步") == 1; }));
    ASSERT_TRUE(state_->bindings.write(
        [](BindingsStore& s) { return s.set_state("row-a", BindingState::Active); }));
    ASSERT_TRUE(advance_until([&] { return limits().size() >= 4; }));
    EXPECT_EQ(limits().back(), "只读兜底降级运行，10s 后重试");
    EXPECT_EQ(log_.count("error " + head), 2U) << "a failure after the recovery is told again";
    EXPECT_FALSE(tasks_[0].finished());
}

TEST_F(BindingChannelTest, AnUnusableDataServiceAddressIsNotedOncePerAddress) {
    auto set_base = [&](std::string base) {
        state_->config.write([&](HubConfig& c) { c.cloud.supabase_url = std::move(base); });
    };
    const std::string note = "名册通道（条目 row-a）：数据服务地址不可用（";
    set_base("http://db.example");
    bindings_reconcile_channels(state_, spawn_);
    ASSERT_TRUE(advance_until([&] { return log_.count(note) == 1; }));
    EXPECT_EQ(log_.matching(note)[0],
              "warning 名册通道（条目 row-a）：数据服务地址不可用（http://db.example），5s 后重查");
    // A minute of cycles on the same address adds no line and sends nothing.
    test::advance_until(
        *clock_, 1s, [] { return false; }, 60);
    EXPECT_EQ(log_.count(note), 1U);
    EXPECT_EQ(log_.count("名册通道台账同步失败"), 0U);
    EXPECT_TRUE(cloud_.requests().empty());
    // Another unusable address is noted once more; a usable one syncs.
    set_base("https://user@db.example");
    ASSERT_TRUE(advance_until([&] { return log_.count(note) == 2; }));
    set_base(cloud_.base_url());
    ASSERT_TRUE(advance_until([&] { return synced() == 1; }));
    EXPECT_EQ(log_.count(note), 2U);
    EXPECT_FALSE(tasks_[0].finished());
}

TEST_F(BindingChannelTest, ARunKeepsOneConnectionThroughItsHeartbeatsAndResyncs) {
    cloud_.reset_traffic();
    bindings_reconcile_channels(state_, spawn_);
    // Polling spells of 10, 20, 40, 80 and 160 s, then one of 300 s that
    // ends with the ledger re-sync.
    ASSERT_TRUE(test::advance_until(
        *clock_, 3s, [&] { return synced() >= 2; }, 400, 200ms));
    ASSERT_TRUE(test::eventually([&] { return count("GET", "/rest/v1/devices") >= 2; }));
    EXPECT_GE(heartbeats(), 5U);
    const auto t = cloud_.traffic();
    // The realtime probes (refused here) open connections of their own.
    std::size_t realtime = 0;
    for (const auto& r : cloud_.requests()) realtime += r.path == "/realtime/v1/websocket";
    EXPECT_GE(realtime, 1U);
    EXPECT_EQ(t.rest_requests + realtime, cloud_.requests().size());
    // One connection for the run; the environment report's probe of the data
    // service (once per service) has its own.
    std::size_t probes = 0;
    for (const auto& r : cloud_.requests()) probes += r.method == "GET" && r.path == "/rest/v1/";
    EXPECT_EQ(t.tls_connections, 1U + probes + realtime);
}

}  // namespace
}  // namespace plenwarth::cloud

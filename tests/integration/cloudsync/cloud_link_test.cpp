// The print channel runner and the signal session against the fake cloud's
// data service over HTTPS and WSS (test CA via SSL_CERT_FILE).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/stop_wait.hpp"
#include "cloud/sb_client.hpp"
#include "cloudsync/channel_runner.hpp"
#include "cloudsync/orchestrator.hpp"
#include "cloudsync/sync_table_signal.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "state/hub_state.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "upgrade/upgrade_handle.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::FakeCloud;
using test::LogCapture;

constexpr const char* kKey = "anon-SECRET-7f3a";

TEST(UncutJob, ACancelledRunStillWritesBackTheJobItClaimed) {
    FakeCloud cloud;
    test::ScopedEnv ca{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    cloud.set_credentials({.key = kKey});
    cloud.put_table("print_jobs", json::array({{{"id", "j1"}, {"status", "queued"}}}));
    auto client = SbClient::make(cloud.base_url(), kKey, "org-1");
    ASSERT_TRUE(client) << client.error();
    auto other = client->clone();

    auto clock = std::make_shared<ManualClock>();
    test::ClockDriver driver(clock, 1s, 2000us);
    std::atomic<int> claims{0};
    std::atomic<int> lost_races{0};
    ChannelOps ops;
    ops.realtime_loop = [](std::stop_token) -> std::optional<std::string> {
        return "Realtime 连接失败: refused";
    };
    ops.poll_once = [&] {
        const auto queued = RestQuery().eq("id", "j1").eq("status", "queued").str();
        auto claimed = client->patch("print_jobs", queued, json{{"status", "printing"}});
        if (!claimed || !claimed->is_array() || claimed->empty()) return;
        ++claims;
        // A second station racing for the same row gets nothing.
        auto raced = other.patch("print_jobs", queued, json{{"status", "printing"}});
        if (raced && raced->is_array() && raced->empty()) ++lost_races;
        // The print takes 30 s and cannot be interrupted.
        std::stop_source never;
        sleep_for(*clock, 30s, never.get_token());
        (void)client->patch("print_jobs", RestQuery().eq("id", "j1").str(),
                            json{{"status", "done"}});
    };
    ops.scope_exited = [] { return false; };
    ops.heartbeat = [] {};
    ops.resync = []() -> std::optional<std::string> { return std::nullopt; };

    // A degraded run bounded by 10 s, cancelled in the middle of the print.
    std::stop_source outer;
    const auto started = clock->mono();
    run_bounded(
        *clock, 10s, [&](std::stop_token s) { run_channels(*clock, ops, {}, "row-1", s); },
        outer.get_token());
    EXPECT_GE(clock->mono() - started, 30s);
    EXPECT_EQ(claims.load(), 1);
    EXPECT_EQ(lost_races.load(), 1);
    EXPECT_EQ(cloud.table("print_jobs"), json::array({{{"id", "j1"}, {"status", "done"}}}));
}

class SignalSessionTest : public test::SandboxTest {
protected:
    SignalSessionTest() {
        cloud_event_gate().clear();
        cloud_.set_credentials({.key = kKey});
        HubConfig cfg;
        cfg.cloud = cloud_.section({.key = kKey, .hub_row_id = "row-1", .enabled = true});
        state_ = HubState::with_base_dir(std::move(cfg), home() / "data", clock_);
    }
    ~SignalSessionTest() override {
        task_.request_stop();
        if (task_.joinable()) task_.join();
        cloud_event_gate().clear();
    }
    void start() {
        task_ = std::jthread([this](std::stop_token s) {
            sync_table_signal::run_sync_table_signal_task(
                state_, sync_table_signal::realtime_signal_connector(), {}, s);
        });
    }
    bool joined() { return cloud_.realtime_joined() == 1 && state_->wake_healthy.load(); }

    FakeCloud cloud_;
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<HubState> state_;
    LogCapture log_;
    std::jthread task_;
};

TEST_F(SignalSessionTest, JoinsRoutesInsertsAndRejoinsAfterADrop) {
    start();
    ASSERT_TRUE(eventually(([&] { return joined(); })));
    // The join asked for the hub row's inserts; a heartbeat "2" followed it.
    ASSERT_TRUE(eventually([&] { return cloud_.realtime_received().size() >= 2; }));
    const auto received = cloud_.realtime_received();
    EXPECT_EQ(received[0]["payload"]["config"]["postgres_changes"][0]["filter"], "hub_id=eq.row-1");
    EXPECT_EQ(received[1]["event"], "heartbeat");
    EXPECT_EQ(received[1]["ref"], "2");
    (void)state_->upgrade_handle->poll_wake.try_take();  // the join's own wake

    cloud_.insert_row("plenwarth_sync_signals",
                      {{"hub_id", "row-1"}, {"domain", "hub.upgrade"}, {"trace_id", "t-1"}});
    ASSERT_TRUE(eventually([&] { return state_->upgrade_handle->poll_wake.try_take(); }));
    // The wake may come a moment before the record's log line.
    EXPECT_TRUE(eventually([&] {
        return log_.count("step=sync_table_signal org=org-1 hub=row-1 dev=- trace=t-1") == 1;
    }));

    cloud_.drop_realtime_connections();
    ASSERT_TRUE(eventually([&] {
        return log_.count("信号表通道中断: 信号表连接关闭；5s 后重连（30s 轮询兜底不受影响）") == 1;
    }));
    EXPECT_FALSE(state_->wake_healthy.load());
    ASSERT_TRUE(test::advance_until(*clock_, 1s, [&] { return joined(); }));
    for (const auto& l : log_.lines()) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
}

TEST_F(SignalSessionTest, RefusedAndSilentSessionsEndWithTheirTexts) {
    test::FakeCloud::RealtimeFault refuse;
    refuse.refuse_join = true;
    cloud_.set_realtime_fault(refuse);
    start();
    ASSERT_TRUE(eventually([&] {
        return log_.count(
                   R"(信号表通道中断: 信号表订阅被拒绝（topic realtime:plenwarth_sync_signals）: {"reason":"denied"}；5s 后重连)") ==
               1;
    }));
    // The next session joins and then hears nothing: it ends 60 s after the
    // join, and its back-off keeps growing.
    test::FakeCloud::RealtimeFault silent;
    silent.silent = true;
    cloud_.set_realtime_fault(silent);
    // The task sleeps its 5 s back-off on the clock; the clock then stands
    // still while the session connects and joins (silence counts from the
    // join) until the session sleeps in its read.
    ASSERT_TRUE(test::parked(*clock_));
    clock_->advance(5s);
    ASSERT_TRUE(eventually([&] { return joined() && clock_->pending_waits() == 1; }, 30s));
    clock_->advance(59s);
    // A heartbeat went out at 25 s; at 59 s the session sleeps again, joined.
    ASSERT_TRUE(test::parked(*clock_));
    EXPECT_TRUE(state_->wake_healthy.load());
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] {
        return log_.count("信号表通道中断: 信号表读取失败: 60s 内未收到任何数据；10s 后重连") == 1;
    }));
    for (const auto& l : log_.lines()) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
}

}  // namespace
}  // namespace plenwarth::cloud

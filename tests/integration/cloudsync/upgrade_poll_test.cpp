// The remote upgrade command poll over HTTPS against the fake machine API:
// rejected commands answered with receipts, the first valid command handed
// over with its "acked" receipt, an occupied slot, failed fetches, the
// response's blocked versions and the task's wake-up.
#include "upgrade/upgrade_poll.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cloudsync/log_pull_task.hpp"
#include "cloudsync/upgrade_poll_task.hpp"
#include "config/paths.hpp"
#include "fakecloud/fake_upgrade.hpp"
#include "state/hub_state.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "upgrade/receipts.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::upgrade {
namespace {

using nlohmann::json;
using test::FakeCloud;
using test::FakeResponse;
using test::FakeUpgrade;
using Strings = std::vector<std::string>;

constexpr const char* kProof = "proof-1";
constexpr const char* kRowA = "row-a";
constexpr const char* kRowB = "row-b";

class UpgradePollTest : public test::SandboxTest {
protected:
    UpgradePollTest() {
        state_ =
            HubState::with_base_dir(test::upgrade_station_config(cloud_), home() / "data", clock_);
        state_->upgrade_handle->set_manifest_endpoint(upgrade_.hub_manifest_url());
        upgrade_.set_hub_manifest(FakeResponse::json(200, {{"version", "0.9.0"}}));
    }
    void add_binding(const std::string& row) {
        const BindingEntry e = test::upgrade_binding(cloud_, row, kProof);
        ASSERT_TRUE(state_->bindings.write([&](BindingsStore& s) { return s.upsert(e); }));
    }
    void commands(const std::string& row, json list) {
        upgrade_.set_commands(row, FakeResponse::json(200, std::move(list)));
    }
    // "row:command:stage:reason" of every receipt delivered.
    Strings delivered() {
        Strings out;
        for (const auto& r : upgrade_.receipts())
            out.push_back(
                r.row + ":" + r.body.value("command_id", "?") + ":" + r.body.value("stage", "?") +
                ":" + r.body["detail"].value("reason_code", r.body["detail"].value("kind", "")));
        return out;
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    FakeCloud cloud_;
    FakeUpgrade upgrade_{cloud_, {.key = "anon-key", .device_proof = kProof}};
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    std::shared_ptr<HubState> state_;
    test::LogCapture log_;
};

TEST_F(UpgradePollTest, NoTargetFetchesNothing) {
    poll_upgrade_once(state_);
    EXPECT_EQ(upgrade_.hub_manifest_requests(), 0u);
    EXPECT_TRUE(upgrade_.command_rows().empty());
}

TEST_F(UpgradePollTest, RejectsAnswerPerTargetAndTheFirstValidOneIsHandedOver) {
    add_binding(kRowA);
    add_binding(kRowB);
    // Row A: the response blocks 0.9.0, so its upgrade is refused; then a
    // rollback without a last good version; then an expired command.
    upgrade_.set_commands(
        kRowA, FakeResponse::json(200, json::parse(R"({"data":{"blocked_versions":["0.9.0"],
            "commands":[{"id":"a1","target_version":"0.9.0"},
                        {"id":"a2","kind":"rollback","target_version":"0.1.0"},
                        {"id":"a3","target_version":"0.9.0","expires_at":"2000-01-01T00:00:00Z"}]}})")));
    // Row B: two valid commands; only the first is handed over.
    commands(kRowB,
             json::parse(R"({"commands":[{"id":"b1","targetVersion":"0.9.0","origin":"console"},
                                                {"id":"b2","targetVersion":"0.9.0"}]})"));
    poll_upgrade_once(state_);

    EXPECT_EQ(upgrade_.hub_manifest_requests(), 1u) << "one manifest per round";
    EXPECT_EQ(upgrade_.command_rows(), (Strings{kRowA, kRowB}));
    EXPECT_EQ(delivered(), (Strings{"row-a:a1:failed:version_blocked",
                                    "row-a:a2:failed:rollback_target_mismatch",
                                    "row-a:a3:expired:expired", "row-b:b1:acked:upgrade"}));
    EXPECT_EQ(upgrade_.receipts()[0].body["detail"],
              (json{{"reason_code", "version_blocked"}, {"target_version", "0.9.0"}}));
    EXPECT_EQ(log_.count("远程升级指令 a1 校验不过（version_blocked），回执 failed"), 1u);
    EXPECT_EQ(log_.count("远程升级指令 a3 校验不过（expired），回执 expired"), 1u);
    EXPECT_TRUE(load_receipt_queue(receipt_queue_path(config_dir())).empty());

    const auto status = state_->upgrade_handle->current();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->command_id, "b1");
    EXPECT_EQ(status->stage, "acked");
    EXPECT_EQ(status->origin, "console");

    // Next round: b1 still waits in the slot, so b1 (listed first again) is
    // skipped with a warning and no receipt.
    poll_upgrade_once(state_);
    EXPECT_EQ(log_.count("远程升级指令 b1 执行槽被占，本轮跳过（不发 acked、下轮重试）"), 1u);
    EXPECT_EQ(upgrade_.receipts().size(), 7u) << "the three rejections of row A again, no ack";
    const auto taken = state_->upgrade_handle->take_execution();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->hub_row_id, kRowB);
}

TEST_F(UpgradePollTest, AFailedFetchMovesOnAndAnUnreadableManifestMovesEveryUpgrade) {
    add_binding(kRowA);
    add_binding(kRowB);
    upgrade_.set_hub_manifest(FakeResponse{200, "<html>", "text/html", {}});
    upgrade_.set_commands(kRowA, FakeResponse{404, std::string(300, 'y'), "text/plain", {}});
    commands(kRowB, json::array({{{"id", "b1"}, {"target_version", "0.9.0"}}}));
    poll_upgrade_once(state_);
    const auto warn =
        log_.matching("远程升级指令拉取失败（下轮再试）: upgrade-commands 被拒 404 Not Found: ");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find(std::string(200, 'y')), std::string::npos);
    EXPECT_EQ(warn[0].find(std::string(201, 'y')), std::string::npos);
    EXPECT_EQ(delivered(), Strings{"row-b:b1:failed:manifest_moved"});

    upgrade_.set_commands(kRowA, FakeResponse{200, "{oops", "application/json", {}});
    poll_upgrade_once(state_);
    EXPECT_EQ(log_.count("远程升级指令拉取失败（下轮再试）: upgrade-commands JSON 解析失败: "), 1u);
}

TEST_F(UpgradePollTest, ReceiptsQueuedForATargetGoOutAtTheStartOfItsTurn) {
    add_binding(kRowA);
    ASSERT_TRUE(enqueue_receipt_to(receipt_queue_path(config_dir()), "old", "succeeded",
                                   json::object(), kRowA));
    cloud_.set_fault(FakeUpgrade::kCommandsRoute, {.status = 500, .times = 1});
    poll_upgrade_once(state_);
    EXPECT_EQ(delivered(), Strings{"row-a:old:succeeded:"});
}

TEST_F(UpgradePollTest, TheTaskWaitsThirtySecondsOrThePollRequest) {
    add_binding(kRowA);
    std::jthread task([this](std::stop_token s) { run_upgrade_poll_task(state_, s); });
    ASSERT_TRUE(test::parked(*clock_));
    EXPECT_TRUE(upgrade_.command_rows().empty()) << "the first round waits 30 s";
    clock_->advance(std::chrono::seconds(29));
    ASSERT_TRUE(test::parked(*clock_));
    EXPECT_TRUE(upgrade_.command_rows().empty());
    clock_->advance(std::chrono::seconds(1));
    ASSERT_TRUE(test::eventually([&] { return upgrade_.command_rows().size() == 1; }));

    // Requests end the wait at once, without the clock. The wake holds one
    // request: those that land before the task wakes make one round, and one
    // that lands after it woke makes one more, so three requests in a row
    // make one to three early rounds, each logged, and leave none behind.
    ASSERT_TRUE(test::parked(*clock_));
    for (int i = 0; i < 3; ++i) state_->upgrade_handle->request_poll();
    ASSERT_TRUE(test::eventually([&] { return upgrade_.command_rows().size() >= 2; }));
    ASSERT_TRUE(test::parked(*clock_));
    const auto early = upgrade_.command_rows().size() - 1;
    EXPECT_GE(early, 1u);
    EXPECT_LE(early, 3u);
    EXPECT_EQ(log_.count("远程升级领取轮被 hub.upgrade 信号唤醒（提前一轮）"), early);
    clock_->advance(std::chrono::seconds(29));
    ASSERT_TRUE(test::parked(*clock_));
    EXPECT_EQ(upgrade_.command_rows().size(), early + 1) << "no request is left to wake it";
    task.request_stop();
}

}  // namespace
}  // namespace plenwarth::upgrade

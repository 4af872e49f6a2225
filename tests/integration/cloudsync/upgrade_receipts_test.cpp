// Remote upgrade receipts delivered from the queue file to the fake machine
// API over HTTPS: which target gets which receipt, refusals that keep the
// queue in order, receipts queued while a flush is sending, and the station
// form that mirrors the stage into the hand-over.
#include <gtest/gtest.h>

#include <fstream>

#include "cloudsync/log_pull_task.hpp"
#include "cloudsync/upgrade_poll_task.hpp"
#include "config/paths.hpp"
#include "fakecloud/fake_upgrade.hpp"
#include "state/hub_state.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "upgrade/receipts.hpp"

namespace plenwarth::upgrade {
namespace {

using nlohmann::json;
using test::FakeCloud;
using test::FakeResponse;
using test::FakeUpgrade;

// Puts upgrade receipts into the queue file, flushes them over HTTPS to a fake cloud and compares
// what arrived with what is still queued. The fixture builds one station state with two bindings,
// and both bindings and the fake share the same device proof. The tests read the queue back from
// its file, so they see what a flush saved. Faults and scripted answers are set before the flush
// they are meant for.
constexpr const char* kProof = "proof-1";
constexpr const char* kRowA = "row a/1";  // percent-encoded on the wire
constexpr const char* kRowB = "row-b";

class UpgradeReceiptsTest : public test::SandboxTest {
protected:
    UpgradeReceiptsTest() {
        // This runs in the constructor body, after the members below are initialised, so the fake
        // cloud exists and the CA variable is set before the state is built.
        state_ = HubState::with_base_dir(test::upgrade_station_config(cloud_), home() / "data",
                                         std::make_shared<ManualClock>());
        // The order matters: row A becomes the first target, which is the one that receives
        // receipts without a row.
        add_binding(kRowA);
        add_binding(kRowB);
    }
    // Returns void because ASSERT_TRUE leaves the function with a bare return, which a constructor
    // could not use directly.
    void add_binding(const std::string& row) {
        const BindingEntry e = test::upgrade_binding(cloud_, row, kProof);
        ASSERT_TRUE(state_->bindings.write([&](BindingsStore& s) { return s.upsert(e); }));
    }
    UpgradeTarget target(const std::string& row) {
        for (auto& t : upgrade_targets(state_))
            if (t.hub_row_id == row) return t;
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
        // the test goes on with an empty target.
        ADD_FAILURE() << "no target " << row;
        return {};
    }
    std::filesystem::path queue() { return receipt_queue_path(config_dir()); }
    void enqueue(const std::string& id, const std::string& stage,
                 std::optional<std::string> row = std::nullopt) {
        // Without a row the receipt is open, bound to no target. The version ends up in the body's
        // detail.
        ASSERT_TRUE(enqueue_receipt_to(queue(), id, stage, {{"version", "0.2.33"}}, row));
    }
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        for (const auto& r : load_receipt_queue(queue())) out.push_back(r.command_id);
        return out;
    }
    std::vector<std::string> delivered() {
        std::vector<std::string> out;
        // Row and command are joined in order of arrival, so one comparison checks both address
        // and order. A body without the key shows as "?".
        for (const auto& r : upgrade_.receipts())
            out.push_back(r.row + ":" + r.body.value("command_id", std::string("?")));
        return out;
    }

    // Must be declared before upgrade_, which is constructed from it.
    FakeCloud cloud_;
    FakeUpgrade upgrade_{cloud_, {.key = "anon-key", .device_proof = kProof}};
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    std::shared_ptr<HubState> state_;
    test::LogCapture log_;
};

using Strings = std::vector<std::string>;

TEST_F(UpgradeReceiptsTest, AReceiptForARowGoesOnlyToThatRowAndAnOpenOneToTheFirstTarget) {
    enqueue("open", "succeeded");
    enqueue("for-b", "acked", kRowB);
    enqueue("for-a", "acked", kRowA);

    // for-b lies between the two matching receipts: the flush steps over it, sends open and for-a,
    // and leaves for-b in the file.
    flush_receipts_for(queue(), target(kRowA));
    EXPECT_EQ(delivered(), (Strings{"row a/1:open", "row a/1:for-a"}));
    EXPECT_EQ(queued(), Strings{"for-b"});

    flush_all_receipts(state_);
    EXPECT_EQ(delivered(), (Strings{"row a/1:open", "row a/1:for-a", "row-b:for-b"}));
    EXPECT_TRUE(queued().empty());

    // The wire: the encoded row in the path, the body's three keys in order.
    const auto reqs = upgrade_.receipt_requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/api/plenwarths/row%20a%2F1/upgrade-receipt");
    // Compared as text, so key order and spacing count as well.
    EXPECT_EQ(reqs[0].body,
              R"({"command_id":"open","detail":{"version":"0.2.33"},"stage":"succeeded"})");
    EXPECT_EQ(log_.count("远程升级回执已补发：command=for-b stage=acked"), 1u);
}

TEST_F(UpgradeReceiptsTest, ARefusalKeepsItAndTheLaterOnesQueuedInOrder) {
    enqueue("c1", "acked");
    enqueue("c2", "acked");
    enqueue("c3", "acked");
    // Longer than the excerpt kept in the log, so that the cut can be seen.
    const std::string long_body(300, 'x');
    upgrade_.script_receipt(FakeResponse{503, long_body, "text/plain", {}});
    flush_receipts_for(queue(), target(kRowA));
    EXPECT_EQ(upgrade_.receipt_requests().size(), 1u) << "nothing more is sent after a refusal";
    EXPECT_EQ(queued(), (Strings{"c1", "c2", "c3"}));
    const auto warn = log_.matching("远程升级回执发送失败（保留待发）: upgrade-receipt 被拒 503: ");
    ASSERT_EQ(warn.size(), 1u);
    // Together the two searches fix the excerpt at exactly 200 characters: a run of 200 is found,
    // a run of 201 is not.
    EXPECT_NE(warn[0].find(std::string(200, 'x')), std::string::npos);
    EXPECT_EQ(warn[0].find(std::string(201, 'x')), std::string::npos);

    // A dropped connection is a transport failure; a 204 without a body delivers.
    cloud_.set_fault(FakeUpgrade::kReceiptRoute, {.drop = true, .times = 1});
    flush_receipts_for(queue(), target(kRowA));
    EXPECT_EQ(queued(), (Strings{"c1", "c2", "c3"}));
    EXPECT_EQ(log_.count("远程升级回执发送失败（保留待发）: upgrade-receipt 请求失败: "), 1u);
    // Scripts one answer, which c1 takes; c2 and c3 get the fake's own reply.
    upgrade_.script_receipt(FakeResponse{204, "", "application/json", {}});
    flush_receipts_for(queue(), target(kRowA));
    EXPECT_TRUE(queued().empty());
    const auto reqs = upgrade_.receipt_requests();
    ASSERT_EQ(reqs.size(), 5u) << "c1 refused, c1 dropped, then c1, c2 and c3";
    Strings sent;
    // Skips the refused and the dropped attempt at c1, indexes 0 and 1.
    for (std::size_t i = 2; i < reqs.size(); ++i)
        sent.push_back(reqs[i].json().value("command_id", std::string("?")));
    EXPECT_EQ(sent, (Strings{"c1", "c2", "c3"}));
}

TEST_F(UpgradeReceiptsTest, AReceiptQueuedWhileAFlushSendsStaysQueued) {
    enqueue("old", "acked");
    // The callback runs while the request is still open, so both receipts reach the file after the
    // flush has read "old" and before it removes it.
    cloud_.set_fault(FakeUpgrade::kReceiptRoute,
                     {.times = 1, .before_answer = [&] {
                          // Same command, another stage; and the same stage as the
                          // one being delivered, for another command.
                          ASSERT_TRUE(enqueue_receipt_file(config_dir(), "old", "failed", {}));
                          ASSERT_TRUE(enqueue_receipt_file(config_dir(), "new", "acked", {}));
                      }});
    flush_receipts_for(queue(), target(kRowA));
    EXPECT_EQ(delivered(), Strings{"row a/1:old"});
    const auto q = load_receipt_queue(queue());
    // Removal has to match command and stage together. By command alone old/failed would be lost,
    // by stage alone new/acked would be, and writing back the list read earlier would lose both.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].command_id, "old");
    EXPECT_EQ(q[0].stage, "failed");
    EXPECT_EQ(q[1].command_id, "new");
}

TEST_F(UpgradeReceiptsTest, TheStationFormMirrorsTheStageAndFlushesOrStopsOnAFailedQueueing) {
    // The stage is mirrored into the current execution, so there has to be one first.
    ASSERT_TRUE(state_->upgrade_handle->submit_execution(
        {.command_id = "c1", .kind = "upgrade", .target_version = "0.2.33", .origin = "console"}));
    enqueue_receipt(state_, "c1", "downloading", {{"reason_code", "x"}}, kRowB);
    EXPECT_EQ(state_->upgrade_handle->current()->stage, "downloading");
    EXPECT_EQ(delivered(), Strings{"row-b:c1"});
    EXPECT_TRUE(queued().empty());

    // A folder where the queue file belongs: the save fails, nothing else happens.
    std::filesystem::remove(queue());
    // The child keeps the folder non-empty, so it cannot simply be replaced by the new queue file.
    std::filesystem::create_directories(queue() / "x");
    enqueue_receipt(state_, "c1", "failed", json::object(), std::nullopt);
    // Still the earlier stage: "failed" is mirrored only once its receipt has been queued.
    EXPECT_EQ(state_->upgrade_handle->current()->stage, "downloading");
    EXPECT_EQ(upgrade_.receipt_requests().size(), 1u);
    EXPECT_EQ(log_.count("远程升级回执入队失败（回执可能丢失）: 回执队列替换失败: "), 1u);
}

}  // namespace
}  // namespace plenwarth::upgrade

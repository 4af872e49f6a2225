// The hand-over of remote upgrade commands: the one-slot mailbox, the status
// the window shows, the wake-ups and the manifest address.
#include "upgrade/upgrade_handle.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

// Drives UpgradeHandle, which passes a remote command from the side that submits it to the updater
// that carries it out, and keeps the status of the last accepted command for display. A submission
// fills the single slot, sets the status to "acked" and stores a wake-up. Taking the request
// empties the slot but leaves the status, which later stage updates and clearing change only if
// they name the same command id. The requests built here differ only in id and kind, so whole
// records can be compared.
UpgradeExecutionRequest request(std::string id, std::string kind = "upgrade") {
    return {.command_id = std::move(id),
            .kind = std::move(kind),
            .target_version = "0.2.33",
            .origin = "console",
            .hub_row_id = "row-1",
            .force = false};
}

// The status expected right after a submission is accepted. It takes four texts from the request;
// hub_row_id and force are not part of it.
RemoteUpgradeStatus acked(const UpgradeExecutionRequest& r) {
    return {r.command_id, r.kind, r.target_version, r.origin, "acked", std::nullopt};
}

TEST(UpgradeHandle, MailboxHoldsOneRequestAndTheStatusFollowsTheAcceptedOne) {
    UpgradeHandle h;
    EXPECT_FALSE(h.current());
    ASSERT_TRUE(h.submit_execution(request("A")));
    EXPECT_FALSE(h.submit_execution(request("B"))) << "the mailbox is full";
    // The refused B must leave no trace: the status still belongs to A.
    EXPECT_EQ(h.current(), acked(request("A")));
    EXPECT_EQ(h.take_execution(), request("A"));
    EXPECT_FALSE(h.take_execution());

    // A carries on while B is accepted: B's status replaces A's at once, and
    // A's later stage updates and clearing are ignored.
    h.update_current_stage("A", "downloading", "macos_manual_install_required");
    ASSERT_TRUE(h.submit_execution(request("B", "rollback")));
    EXPECT_EQ(h.current(), acked(request("B", "rollback")));
    h.update_current_stage("A", "failed", std::nullopt);
    h.clear_current_if("A");
    EXPECT_EQ(h.current(), acked(request("B", "rollback")));

    h.update_current_stage("B", "downloading", "macos_manual_install_required");
    EXPECT_EQ(h.current()->detail, "macos_manual_install_required");
    h.update_current_stage("B", "installing", std::nullopt);
    EXPECT_EQ(h.current()->stage, "installing");
    EXPECT_EQ(h.current()->detail, std::nullopt) << "a stage without detail clears it";
    h.clear_current_if("B");
    EXPECT_FALSE(h.current());
    // A late update for a command already cleared must not bring its status back.
    h.update_current_stage("B", "failed", std::nullopt);  // nothing to update
    EXPECT_FALSE(h.current());
}

TEST(UpgradeHandle, WakeUpsCollapseIntoOneStoredPermit) {
    UpgradeHandle h;
    for (int i = 0; i < 3; ++i) h.request_poll();
    // Three requests leave one permit, so the first take succeeds and the second finds nothing.
    EXPECT_TRUE(h.poll_wake.try_take());
    EXPECT_FALSE(h.poll_wake.try_take());
    // A submission made while the updater is busy leaves its wake-up stored.
    ASSERT_TRUE(h.submit_execution(request("A")));
    // Submissions signal through execution_notify, apart from poll_wake, which serves the polling.
    EXPECT_TRUE(h.execution_notify.try_take());
}

TEST(UpgradeHandle, AwaitExecutionTakesRequestsInOrderAndEndsOnStop) {
    auto h = UpgradeHandle::create();
    ManualClock clock;
    std::stop_source stop;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> taken;  // guarded by m
    const auto taken_count = [&](std::size_t n) {
        std::unique_lock lock(m);
        // The predicate is checked before waiting, so a notification sent earlier is not missed.
        // The limit of ten seconds turns a hang into a failed assertion.
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return taken.size() >= n; });
    };
    // Submitted before the updater waits: its stored wake-up is not lost.
    ASSERT_TRUE(h->submit_execution(request("A")));
    std::thread updater([&] {
        // await_execution gives an empty result once stop is requested, which ends the loop and
        // lets the join below return.
        while (auto r = h->await_execution(clock, stop.get_token())) {
            std::lock_guard lock(m);
            taken.push_back(r->command_id);
            cv.notify_all();
        }
    });
    // A has to be out of the slot before B is submitted, or the submission could be refused as
    // full.
    ASSERT_TRUE(taken_count(1));
    ASSERT_TRUE(h->submit_execution(request("B")));
    ASSERT_TRUE(taken_count(2));
    stop.request_stop();
    updater.join();
    // Reading without the mutex is fine here, since the join has ended the only writer.
    EXPECT_EQ(taken, (std::vector<std::string>{"A", "B"}));
}

TEST(UpgradeHandle, StatusJsonKeepsItsKeyOrderAndWritesDetailNull) {
    RemoteUpgradeStatus s = acked(request("c-1"));
    EXPECT_EQ(remote_status_json(s),
              R"({"command_id":"c-1","kind":"upgrade","target_version":"0.2.33",)"
              R"("origin":"console","stage":"acked","detail":null})");
    s.detail = "macos_manual_install_required";
    // A byte that is not UTF-8 becomes U+FFFD, the bytes ef bf bd below, so one bad text does not
    // cost the window the whole status.
    s.origin = "bad \xff";
    EXPECT_EQ(remote_status_json(s),
              R"({"command_id":"c-1","kind":"upgrade","target_version":"0.2.33",)"
              "\"origin\":\"bad \xef\xbf\xbd\",\"stage\":\"acked\","
              R"("detail":"macos_manual_install_required"})");
}

TEST(UpgradeHandle, ManifestEndpointDefaultsToTheDownloadHost) {
    // The base ends in a slash, yet the address must hold just one slash before "downloads".
    test::ScopedEnv base("PLENWARTH_DOWNLOAD_BASE", "http://127.0.0.1:4431/");
    UpgradeHandle h;
    EXPECT_EQ(h.manifest_endpoint(), "http://127.0.0.1:4431/downloads/hub/latest.json");
    // A set address replaces the default as a whole and is not joined to the base.
    h.set_manifest_endpoint("https://download.trevolan.example/downloads/hub/latest.json");
    EXPECT_EQ(h.manifest_endpoint(), "https://download.trevolan.example/downloads/hub/latest.json");
    h.set_manifest_endpoint("http://127.0.0.1:9/m.json");
    EXPECT_EQ(h.manifest_endpoint(), "http://127.0.0.1:9/m.json");
}

}  // namespace
}  // namespace plenwarth

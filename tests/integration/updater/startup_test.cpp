// The updater's start-up: what it restores and reports from the previous
// process, the yielded form, and the timing of its background tasks on a
// manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "base/atomic_file.hpp"
#include "config/paths.hpp"
#include "state/hub_state.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "updater/updater.hpp"
#include "upgrade/receipts.hpp"
#include "upgrade/service_result.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Accepts events and drops them, and refuses a restart, so start-up runs without a desktop and
// without replacing the test process.
struct QuietApp : UpdaterApp {
    Status emit(std::string_view, const nlohmann::ordered_json&) override { return {}; }
    std::string restart_into(const fs::path&) override { return "not here"; }
};

// Counts the ticks and health attempts; settles the health after `settle_at` attempts.
struct CountingInstall : InstallSide {
    // Weak, so the fixture's install side does not keep the service alive once the started updater
    // is gone.
    std::weak_ptr<UpdaterService> service;
    // Atomic because the background tasks count while the test's thread reads.
    std::atomic<int> ticks{0}, confirms{0};
    int settle_at = 3;
    Result<std::optional<upgrade::ReleaseUpdate>> do_check() override {
        return std::optional<upgrade::ReleaseUpdate>{};
    }
    Result<PendingInstall> download(const upgrade::ReleaseUpdate&, const Progress&) override {
        return std::unexpected("not here");
    }
    Result<std::string> download_and_install() override { return std::string("deferred"); }
    void try_confirm_health() override {
        // The count is raised before it is compared: attempts 1 and 2 leave the health open, and
        // attempt 3 reaches settle_at and sets health_settled.
        if (++confirms >= settle_at)
            if (auto s = service.lock()) s->health_settled = true;
    }
    HealthCheck self_check() override { return {}; }
    void scheduled_check() override { ++ticks; }
    Status rollback(const std::function<void()>&) override { return std::unexpected("no"); }
};

// Keeps the install side and the clock in the fixture, so a test can read the counters and move
// time while the updater's tasks run.
class StartupTest : public test::SandboxTest {
protected:
    StartupTest() { state_ = HubState::with_base_dir(HubConfig{}, home() / "data", clock_); }
    // The callback stores the service in install_ before handing it back, so the link exists
    // before start-up can use the install side for a first health attempt.
    StartedUpdater start(bool yielded) {
        return start_updater(std::make_shared<QuietApp>(), state_, yielded,
                             [this](const std::shared_ptr<UpdaterService>& s) {
                                 install_->service = s;
                                 return install_;
                             });
    }
    fs::path result_file() { return config_dir() / updater_service_client::kLastResultFileName; }
    // Leaves behind two commands: c7, whose pending version is the one now running, and c9, whose
    // service installation failed according to the result file.
    void previous_process() {
        // Taken from the build instead of written out, so the pending version equals the running
        // one whatever the build's version is.
        const std::string running = upgrade::current_version();
        upgrade::with_state([&](upgrade::UpdateState& s) {
            s.available_version = running;
            s.available_notes = "n";
            s.pending_version = running;
            s.pending_command_id = "c7";
        });
        // The error code holds a quotation mark, E"1 once parsed, which tests that the reports
        // carry and escape it correctly.
        ASSERT_TRUE(write_file_atomic(
            result_file(),
            R"({"ok":false,"installer_exit_code":3,"error_code":"E\"1","command_id":"c9"})"));
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<HubState> state_;
    std::shared_ptr<CountingInstall> install_ = std::make_shared<CountingInstall>();
    test::LogCapture log_;
};

// Starts from the same leftovers as the next test and expects them all untouched: state file,
// result file and an empty receipt queue. A service and an install side exist, but no tasks.
TEST_F(StartupTest, TheYieldedFormTouchesNothing) {
    previous_process();
    const auto before = upgrade::UpdateState::load();
    auto started = start(true);
    ASSERT_TRUE(started.service && started.install);
    EXPECT_FALSE(started.tasks);
    EXPECT_EQ(log_.count("让行态（§11.5）：updater 只装空壳"), 1u);
    EXPECT_EQ(upgrade::UpdateState::load(), before);
    EXPECT_FALSE(started.service->last_check.get());
    EXPECT_TRUE(fs::exists(result_file()));
    EXPECT_TRUE(upgrade::load_receipt_queue(upgrade::receipt_queue_path(config_dir())).empty());
    EXPECT_EQ(state_->upgrade_handle->manifest_endpoint(), default_hub_manifest_url());
}

// The state file and the result file each lead to one receipt. The version found earlier is
// dropped from the state and the result file is removed.
TEST_F(StartupTest, ThePreviousProcessIsReportedOnce) {
    previous_process();
    // Start-up must put the default endpoint back, so another one is set first to make the change
    // visible.
    state_->upgrade_handle->set_manifest_endpoint("https://elsewhere.test/m.json");
    auto started = start(false);
    const std::string running = upgrade::current_version();
    const auto state = upgrade::UpdateState::load();
    EXPECT_FALSE(state.available_version || state.available_notes)
        << "the version found earlier is the one running";
    EXPECT_FALSE(started.service->last_check.get());
    EXPECT_EQ(state_->upgrade_handle->manifest_endpoint(), default_hub_manifest_url());

    const auto queue = upgrade::load_receipt_queue(upgrade::receipt_queue_path(config_dir()));
    // c7 is reported from the state file as "health_check", since its version is running. c9 is
    // reported from the result file as "failed", with the exit code and the service's own code in
    // separate fields.
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].command_id, "c7");
    EXPECT_EQ(queue[0].stage, "health_check");
    EXPECT_EQ(queue[0].detail, (nlohmann::json{{"version", running}}));
    EXPECT_EQ(queue[1].command_id, "c9");
    EXPECT_EQ(queue[1].stage, "failed");
    EXPECT_EQ(queue[1].detail, (nlohmann::json{{"installer_exit_code", 3},
                                               {"reason_code", "updater_service_install_failed"},
                                               {"service_error_code", "E\"1"}}));
    ASSERT_TRUE(state.last_install_failure);
    EXPECT_EQ(state.last_install_failure->code, "updater_service_install_failed");
    // The code is quoted inside this text, so its quotation mark appears escaped, as E\"1.
    EXPECT_EQ(state.last_install_failure->error,
              R"(installer_exit_code=Some(3) service_error_code=Some("E\"1"))");
    // The result file names no version; the one expected here is the running version, which
    // previous_process stored as pending.
    EXPECT_EQ(state.last_install_failure->version, running);
    // With the file gone, a later start has no result left to report a second time.
    EXPECT_FALSE(fs::exists(result_file()));
}

// Moves the manual clock through the schedule and checks the number of parked waits after every
// step, so the counters are read once the tasks have gone back to waiting.
TEST_F(StartupTest, TheTasksKeepTheirTimes) {
    auto started = start(false);
    // A fired wait leaves the count at once; its task parks again after its step.
    const auto step = [&](std::chrono::seconds d, std::size_t waits) {
        clock_->advance(d);
        return test::parked(*clock_, waits);
    };
    // The day-long waits of the remote task and the print-activity watch, the
    // health watch's 5 s and the timer's 30 s.
    ASSERT_TRUE(test::parked(*clock_, 4));
    EXPECT_EQ(install_->confirms.load(), 1) << "the first health attempt is made at once";
    ASSERT_TRUE(step(5s, 4));
    EXPECT_EQ(install_->confirms.load(), 2);
    ASSERT_TRUE(step(5s, 4));
    EXPECT_EQ(install_->confirms.load(), 3);
    // Settled at the third attempt: the watch ends at its next pass, without
    // a fourth attempt.
    ASSERT_TRUE(step(5s, 3));
    EXPECT_EQ(install_->confirms.load(), 3);
    // 5 + 5 + 5 + 14 = 29 s since start, one second before the first tick.
    ASSERT_TRUE(step(14s, 3));
    EXPECT_EQ(install_->ticks.load(), 0);
    ASSERT_TRUE(step(1s, 3));
    EXPECT_EQ(install_->ticks.load(), 1) << "the first tick comes 30 s after start";
    // The next one 43,200 s after the first ended.
    ASSERT_TRUE(step(43199s, 3));
    EXPECT_EQ(install_->ticks.load(), 1);
    ASSERT_TRUE(step(1s, 3));
    EXPECT_EQ(install_->ticks.load(), 2);

    // A handed-over request reaches the remote task.
    ASSERT_TRUE(state_->upgrade_handle->submit_execution(
        {.command_id = "r1", .kind = "upgrade", .target_version = "9.9.9", .origin = "platform"}));
    ASSERT_TRUE(test::eventually([&] { return !state_->upgrade_handle->current(); }));
}

}  // namespace
}  // namespace plenwarth::updater

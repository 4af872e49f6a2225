// The scheduled check and its automatic attempts, and the manual
// download-and-install, against a loopback release server with packages
// signed by the test build's key; the service's clock is a manual one.
#include "updater/auto_install.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/atomic_file.hpp"
#include "config/paths.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "support/release/release_kit.hpp"
#include "updater/install.hpp"
#include "updater/launch.hpp"
#include "updater/status_commands.hpp"
#include "upgrade/update_state.hpp"
#include "upgrade/upgrade_poll.hpp"

namespace plenwarth::updater {
namespace {

namespace fs = std::filesystem;

// Takes the application's place and writes down what it is asked to do. restart_into returns to
// its caller, which the installation code treats as a restart that did not happen, so even a
// successful installation in these tests ends on the failed-restart path.
struct RecordingApp : UpdaterApp {
    // Attempts emit and restart from their own thread while the test reads, so both lists are
    // guarded; mutable lets the const restart_count take the lock.
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<fs::path> restarts;
    Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        // Progress events are dropped, so the exact event counts checked below do not depend on
        // how a download reports its progress.
        if (event != "update-progress") events.emplace_back(std::string(event), payload.dump());
        return {};
    }
    std::string restart_into(const fs::path& program) override {
        std::lock_guard lock(mutex);
        restarts.push_back(program);
        // This text comes back as the error of the "restart_failed" record in the manual command's
        // test.
        return "recorded";
    }
    std::size_t restart_count() const {
        std::lock_guard lock(mutex);
        return restarts.size();
    }
};

struct RecordingExecutor : SilentInstallExecutor {
    std::mutex mutex;
    std::vector<std::string> installed;
    // A default Status means success; a test assigns fail(...) to make the next installation
    // break.
    Status answer;
    Status install(const PendingInstall& update) override {
        std::lock_guard lock(mutex);
        installed.push_back(update.version);
        return answer;
    }
    std::string name() const override { return "recording"; }
};

class AutoInstallTest : public test::SandboxTest {
protected:
    // The download base can be set only once the server has its address, and the executor has to
    // be in place before the first attempt. The override ends with the fixture, before cloud_
    // goes, as members are destroyed in reverse order.
    AutoInstallTest() {
        base_.emplace("PLENWARTH_DOWNLOAD_BASE", cloud_.base_url());
        service_->executor = executor_;
    }

    // Offers `version` with its package (signed by the build's key).
    void publish(const std::string& version, std::optional<std::string> notes = "faster") {
        // The version is part of the package's path, so a fault can be aimed at one package and
        // package_requests can tell packages from the manifest. The manifest keeps one fixed path:
        // publishing 0.2.34 after 0.2.33 replaces the offer.
        const std::string bytes = test::release_package({.version = version});
        const std::string path = "/pkg/" + version + ".tar.gz";
        cloud_.put_object(path, bytes, "application/gzip");
        // The release is made from the same bytes the server hands out, so signature and package
        // agree; the URL is absolute because it goes into the manifest.
        auto release = test::ReleaseKey::build_key().release(version, upgrade::platform_key(),
                                                             bytes, cloud_.base_url() + path);
        release.notes = std::move(notes);
        cloud_.put_object("/downloads/plenwarth/latest.json",
                          test::manifest_json(release, upgrade::platform_key()),
                          "application/json");
    }
    std::size_t package_requests() const {
        std::size_t n = 0;
        // Adds 1 for a path under /pkg/ and 0 for another. Manifest requests therefore do not
        // count, while a package request answered with a fault does.
        for (const auto& r : cloud_.requests()) n += r.path.starts_with("/pkg/");
        return n;
    }
    void set_switches(bool full_auto, bool confirm) {
        service_->settings.write([&](upgrade::UpdateSettings& s) {
            s.auto_update = full_auto;
            s.confirm_before_install = confirm;
        });
    }
    // Stamps the activity with the manual clock's present time. It ages only when a test advances
    // the clock, so a test that must stay busy has to call this again before moving on.
    void printing() { service_->last_print_activity.set(clock_->mono()); }
    // For ticks that must start an attempt. The caller has to join the returned thread, both to
    // read settled results and because destroying a joinable std::thread ends the process.
    std::thread tick() {
        auto attempt = scheduled_check(service_);
        EXPECT_TRUE(attempt);
        return attempt ? std::move(*attempt) : std::thread();
    }

    // Declaration order matters from here on: the CA file is in the environment before the server
    // and the service are built, and service_ comes last because its initializer uses app_ and
    // clock_.
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::FakeCloud cloud_;
    std::optional<test::ScopedEnv> base_;
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
    std::shared_ptr<RecordingExecutor> executor_ = std::make_shared<RecordingExecutor>();
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    // Shared ownership, since scheduled_check hands the service to an attempt running on another
    // thread. The settings are the defaults, which allow an unattended installation, as the
    // first-try test shows.
    std::shared_ptr<UpdaterService> service_ =
        std::make_shared<UpdaterService>(app_, nullptr, clock_, upgrade::UpdateSettings{});
};

TEST_F(AutoInstallTest, ATickTellsTheWindowAndFollowsTheSwitches) {
    test::LogCapture log;
    // Nothing published: the check fails and the tick ends.
    EXPECT_FALSE(scheduled_check(service_));
    EXPECT_EQ(log.count("warning 定时检查更新失败: 检查更新失败，请确认网络通畅后重试。（"
                        "manifest request failed with status: 404）"),
              1u);
    // The running version again: nothing to do.
    publish("0.2.32");
    // 0.2.32 counts as the running version, so an offer of it is no update and no event goes out.
    EXPECT_FALSE(scheduled_check(service_));
    EXPECT_EQ(log.count("debug 定时检查更新：已是最新版本"), 1u);
    EXPECT_TRUE(app_->events.empty());
    // A newer one with full-auto off: the window hears of it, nothing starts.
    publish("0.2.33", std::nullopt);
    set_switches(false, false);
    EXPECT_FALSE(scheduled_check(service_));
    EXPECT_EQ(log.count("info 发现新版本 v0.2.33，全自动升级已关闭，等用户手动更新"), 1u);
    ASSERT_EQ(app_->events.size(), 1u);
    // Missing notes reach the window as an explicit null, not as an absent key.
    EXPECT_EQ(app_->events[0], (std::pair<std::string, std::string>{
                                   "update-available", R"({"notes":null,"version":"0.2.33"})"}));
    // An attempt takes a new generation number, so a generation still at 0 shows that none began,
    // not merely that none finished.
    EXPECT_EQ(service_->install_generation.load(), 0u);
    EXPECT_EQ(package_requests(), 0u);
    // The find is saved even with full-auto off, which lets a later start restore it.
    EXPECT_EQ(upgrade::UpdateState::load().available_version, "0.2.33");
}

TEST_F(AutoInstallTest, TheTimerTicksAfter30sThen12HoursAfterEachTickEnds) {
    test::LogCapture log;
    const std::string_view failed = "定时检查更新失败";  // nothing published: each tick fails
    // The log is declared before the jthread, so it outlives the timer: the jthread's destructor
    // joins while the log still exists.
    std::jthread timer([&](std::stop_token stop) { run_check_timer(service_, stop); });
    struct Step {
        std::chrono::seconds advance;
        std::size_t ticks;  // ticks done once the timer waits again
    };
    // Both edges are tested from both sides. At 29 s there is no tick, at 30 s the first; 43,199 s
    // later still one, and one second more makes 43,200 s, which is 12 hours, and the second.
    const Step steps[] = {{std::chrono::seconds{29}, 0},
                          {std::chrono::seconds{1}, 1},
                          {std::chrono::seconds{43'199}, 1},
                          {std::chrono::seconds{1}, 2}};
    for (const Step& s : steps) {
        // The clock may move only while the timer is waiting on it. Advancing earlier would let
        // the timer compute its deadline from the later time, and the tick would come late.
        ASSERT_TRUE(test::parked(*clock_, 1));
        clock_->advance(s.advance);
        // Waiting again means the tick that was due has ended, so its log line is already there to
        // be counted.
        ASSERT_TRUE(test::parked(*clock_, 1));
        EXPECT_EQ(log.count(failed), s.ticks) << s.advance.count();
    }
    timer.request_stop();
}

TEST_F(AutoInstallTest, AnIdleStationInstallsAtTheFirstTry) {
    test::LogCapture log;
    publish("0.2.33");
    // Joining first makes the assertions see the finished attempt, including its saved state.
    tick().join();
    EXPECT_EQ(executor_->installed, std::vector<std::string>{"0.2.33"});
    EXPECT_EQ(app_->restart_count(), 1u);
    // The word for printing appears in no log line, so the attempt was not put off even once.
    EXPECT_EQ(log.count("打印"), 0u);
    const auto s = upgrade::UpdateState::load();
    // The version stays pending although the restart returned: it is installed and waits for a
    // start. pending_auto marks it as unattended; the manual command leaves that flag false.
    EXPECT_EQ(s.pending_version, "0.2.33");
    EXPECT_TRUE(s.pending_auto);
    EXPECT_EQ(s.auto_updated_notes, "faster");
}

TEST_F(AutoInstallTest, ConfirmBeforeInstallStopsAtTheDownloadedPackage) {
    set_switches(true, true);
    publish("0.2.33");
    tick().join();
    // The attempt's thread has ended by now, yet the snapshot and the package stay with the
    // service until somebody confirms or a different version arrives.
    const auto waiting = service_->pending_snapshot();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->phase, "postponed");
    EXPECT_EQ(waiting->postpone_reason, "awaiting_confirm");
    EXPECT_EQ(waiting->version, "0.2.33");
    EXPECT_EQ(package_requests(), 1u);
    // The same version again: already waiting, nothing fetched.
    tick().join();
    EXPECT_EQ(package_requests(), 1u);
    // Another version replaces the waiting package.
    publish("0.2.34");
    tick().join();
    EXPECT_EQ(package_requests(), 2u);
    EXPECT_EQ(service_->pending_snapshot()->version, "0.2.34");
    // The replaced 0.2.33 must not take the newer file with it: 0.2.34 has to be on disk for a
    // later confirmation.
    auto held = service_->take_pending_install();
    ASSERT_TRUE(held);
    EXPECT_TRUE(fs::exists(held->package));
    EXPECT_TRUE(executor_->installed.empty());
}

TEST_F(AutoInstallTest, AFailedDownloadClearsTheAttempt) {
    test::LogCapture log;
    publish("0.2.33");
    // The manifest is still served, so the check succeeds and the attempt starts; the failure
    // comes at the package request.
    cloud_.set_fault("GET /pkg/0.2.33.tar.gz", {.status = 404, .body = "gone"});
    tick().join();
    EXPECT_EQ(log.count("error 自动更新下载失败: Download request failed with status: 404"), 1u);
    // A snapshot left at "downloading" would show the window a download that no longer runs.
    EXPECT_FALSE(service_->pending_snapshot());
    EXPECT_TRUE(executor_->installed.empty());
}

TEST_F(AutoInstallTest, PrintingThroughoutGivesUpAfterTwelveTries) {
    test::LogCapture log;
    publish("0.2.33");
    printing();
    std::thread attempt = tick();
    const MonoTime start = clock_->mono();
    // 720 steps make up the 3600 s checked below, so kSupersedeStep is 5 s. One retry wait of 300
    // s takes 60 steps, and twelve of those fill the hour.
    for (int step = 0; step < 12 * 60; ++step) {
        // The attempt has to be back in its wait before the clock moves, otherwise a step could be
        // lost and the tries would no longer fall on their times.
        ASSERT_TRUE(test::parked(*clock_, 1)) << step;
        // Renewed before each advance, so at any retry the last print activity is a single step
        // old and the station counts as busy.
        printing();
        clock_->advance(kSupersedeStep);
    }
    attempt.join();
    EXPECT_EQ(clock_->mono() - start, std::chrono::seconds{3600});
    // Each number from 1 to 12 must be logged exactly once, which catches both a skipped try and a
    // repeated one.
    for (int n = 1; n <= 12; ++n)
        EXPECT_EQ(log.count(fmt::format("info 全自动更新 v0.2.33：打印忙，第 {} 次推迟", n)), 1u);
    EXPECT_EQ(log.count("warning 全自动更新 v0.2.33：打印忙重试 12 次仍未空闲，本轮放弃"), 1u);
    EXPECT_FALSE(service_->pending_snapshot());
    EXPECT_TRUE(executor_->installed.empty());
}

TEST_F(AutoInstallTest, ANewerAttemptEndsAWaitingOneWithinFiveSeconds) {
    publish("0.2.33");
    printing();
    std::thread attempt = tick();
    // Once the attempt waits on the clock, its first try is over and the "print_busy" snapshot is
    // published.
    ASSERT_TRUE(test::parked(*clock_, 1));
    EXPECT_EQ(service_->pending_snapshot()->postpone_reason, "print_busy");
    // A newer attempt starts and publishes its own snapshot.
    const std::uint64_t newer = ++service_->install_generation;
    service_->set_pending_snapshot({.version = "0.2.34", .phase = "downloading"}, newer);
    // A single step is enough although the next try is 300 s away: the wait is cut into steps, and
    // the generation is compared between them.
    clock_->advance(kSupersedeStep);
    attempt.join();
    // The old attempt took its package away and left the newer one's snapshot.
    EXPECT_EQ(service_->pending_snapshot()->version, "0.2.34");
    // Snapshot and package are separate: the snapshot belongs to the newer attempt and stays, the
    // old attempt's package goes.
    EXPECT_FALSE(service_->take_pending_install());
    EXPECT_TRUE(executor_->installed.empty());
}

TEST_F(AutoInstallTest, TheVersionRolledBackFromComesBackOnlyByHand) {
    // The last process rolled back from 0.2.33; the window has shown the notice.
    ASSERT_TRUE(create_dirs(config_dir()));
    ASSERT_TRUE(write_file_atomic(config_dir() / "rollback-done", "0.2.33"));
    // Bookkeeping at launch picks up the marker file and turns it into a boot notice. The notice
    // can be taken once, so the second call yields nullopt, but the version stays remembered for
    // the checks that follow.
    launch_bookkeeping(*app_);
    EXPECT_EQ(take_boot_notice(), "0.2.33");
    EXPECT_EQ(take_boot_notice(), std::nullopt);

    test::LogCapture log;
    publish("0.2.33");
    // Called directly because tick() expects an attempt. The join below matters only if the
    // expectation fails: an unjoined thread would then abort the whole test program.
    auto attempt = scheduled_check(service_);
    EXPECT_FALSE(attempt);
    if (attempt) attempt->join();
    EXPECT_EQ(log.count("info 新版本 v0.2.33 曾健康检查未过并已回滚，不再自动安装"), 1u);
    EXPECT_EQ(package_requests(), 0u);
    // The remote command rule still knows it.
    EXPECT_EQ(upgrade::read_local_facts(config_dir(), std::nullopt, clock_->now()).rolled_back_from,
              "0.2.33");
    // A newer version is installed by itself.
    publish("0.2.34");
    tick().join();
    // Only 0.2.34 is listed, so the refusal is tied to the rolled-back version and does not switch
    // off automatic updates.
    EXPECT_EQ(executor_->installed, std::vector<std::string>{"0.2.34"});
    // The operator's own install brings the rolled-back version back.
    publish("0.2.33");
    // The answer is a failure because the recording app returned from the restart; the
    // installation itself went through, as the next line shows.
    EXPECT_EQ(download_and_install_update(*service_),
              fail("更新 v0.2.33 已装好，但没能自动重启，请退出后重新打开应用。"));
    EXPECT_EQ(executor_->installed, (std::vector<std::string>{"0.2.34", "0.2.33"}));
}

TEST_F(AutoInstallTest, TheManualCommandAnswersAsItsAttemptEnded) {
    // Nothing newer.
    publish("0.2.32");
    EXPECT_EQ(download_and_install_update(*service_), fail("现在已经是最新版本了"));

    // Printing at the check: nothing is fetched; the hour's snapshot.
    publish("0.2.33");
    printing();
    // Deferral is a successful result carrying a word, not an error, and the print check comes
    // before the download, so no package is requested.
    EXPECT_EQ(download_and_install_update(*service_), std::string("deferred"));
    EXPECT_EQ(package_requests(), 0u);
    EXPECT_EQ(service_->pending_snapshot()->seconds_left, 3600u);
    // After 121 s without new activity the station is idle again, and the cases below get past the
    // print check.
    clock_->advance(std::chrono::seconds{121});

    // A failed download clears its own "downloading" snapshot.
    cloud_.set_fault("GET /pkg/0.2.33.tar.gz", {.status = 404, .body = "gone", .times = 1});
    // The fault is limited to one request, so the same package path works again for the later
    // cases.
    EXPECT_EQ(download_and_install_update(*service_),
              fail("下载更新失败，请检查网络后重试。（Download request failed with status: 404）"));
    EXPECT_FALSE(service_->pending_snapshot());

    // A newer attempt starts while the package arrives.
    cloud_.set_fault("GET /pkg/0.2.33.tar.gz",
                     {.times = 1, .before_answer = [&] { ++service_->install_generation; }});
    // The hook raises the generation while the request is being answered. The attempt's own number
    // is then outdated, so it gives up the finished download and does not install.
    EXPECT_EQ(download_and_install_update(*service_), std::string("superseded"));
    EXPECT_TRUE(executor_->installed.empty());

    // Idle: installed and restarted; the recorder returns, as a failed
    // restart does, and that has its own answer and record.
    EXPECT_EQ(download_and_install_update(*service_),
              fail("更新 v0.2.33 已装好，但没能自动重启，请退出后重新打开应用。"));
    EXPECT_EQ(executor_->installed, std::vector<std::string>{"0.2.33"});
    EXPECT_EQ(app_->restart_count(), 1u);
    const auto s = upgrade::UpdateState::load();
    EXPECT_FALSE(s.pending_auto);
    EXPECT_EQ(s.pending_version, "0.2.33");
    ASSERT_TRUE(s.last_install_failure);
    // The record holds a code and the bare text from restart_into, while the operator gets a full
    // sentence.
    EXPECT_EQ(s.last_install_failure->code, "restart_failed");
    EXPECT_EQ(s.last_install_failure->error, "recorded");
    EXPECT_FALSE(service_->pending_snapshot());

    // A failed installation keeps the general answer.
    executor_->answer = fail("disk full");
    // The answer does not quote "disk full". The executor is asked again although 0.2.33 is still
    // pending, because this recorder does not report it as installed for the next start.
    EXPECT_EQ(download_and_install_update(*service_),
              fail("安装没有完成，详情请看下方提示或运行日志。"));
}

}  // namespace
}  // namespace plenwarth::updater

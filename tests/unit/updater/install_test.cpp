// The service's installation step: attempts that lost to a newer one, the
// print guard of automatic and manual attempts, the bookkeeping of a start,
// a failed back end, and the restart into R/current/bin/plenwarth.
#include "updater/install.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/atomic_file.hpp"
#include "config/paths.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "updater/rollback.hpp"
#include "upgrade/package_check.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {
namespace {

namespace fs = std::filesystem;

// Keeps events as compact text, so a comparison covers the order of the payload's keys as well as
// their values. Because restart_into returns, a successful installation ends here as
// RestartFailed, with "recorded" as the error.
struct RecordingApp : UpdaterApp {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;  // name, compact payload
    std::vector<fs::path> restarts;
    Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload.dump());
        return {};
    }
    std::string restart_into(const fs::path& program) override {
        std::lock_guard lock(mutex);
        restarts.push_back(program);
        return "recorded";
    }
};

// Needs no mutex: the tests that use it run the installation step on their own thread. The
// threaded test brings GateExecutor instead.
struct RecordingExecutor : SilentInstallExecutor {
    Status answer;
    std::vector<std::string> installed;
    std::optional<std::string> next_start;  // what installed_for_next_start names
    Status install(const PendingInstall& update) override {
        installed.push_back(update.version);
        return answer;
    }
    bool installed_for_next_start(const std::string& version) const override {
        // An empty optional equals no string, so unless a test sets next_start the answer is false
        // for every version.
        return next_start == version;
    }
    std::string name() const override { return "recording"; }
};

class InstallStepTest : public test::SandboxTest {
protected:
    InstallStepTest() {
        service_.executor = executor_;
        // With the service at 4, an attempt numbered 3 is an older one that lost, and 4 is the
        // current one.
        service_.install_generation = 4;
    }
    // The package path names a file that is not created here, which the recording executor does
    // not mind. A test with the real executor has to write the file and set its digest.
    PendingInstall held(std::string version = "0.2.33") const {
        return PendingInstall{.snapshot = {.version = version, .phase = "installing"},
                              .version = version,
                              .notes = "faster",
                              .package = home() / "p.tar.gz",
                              .sha256 = std::string(64, 'a'),
                              .size = 10};
    }
    void printing() { service_.last_print_activity.set(clock_->mono()); }

    // An installation refreshes the rollback cache from the release
    // manifest: a closed loopback port, never a lookup of the maker's
    // default download host.
    test::ScopedEnv download_base_{"PLENWARTH_DOWNLOAD_BASE", test::closed_loopback_url()};
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
    std::shared_ptr<RecordingExecutor> executor_ = std::make_shared<RecordingExecutor>();
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    // Built after app_ and clock_, which it is given; the executor is added in the constructor
    // body.
    UpdaterService service_{app_, nullptr, clock_, upgrade::UpdateSettings{}};
};

TEST_F(InstallStepTest, AnOlderAttemptClearsOnlyWhatItStored) {
    // Stored under 3 while the service is at 4: the package of an attempt overtaken between its
    // download and its installation.
    service_.store_pending_install(held(), 3);
    // Across these tests the flags true, true stand for an automatic attempt and false, false for
    // a manual one.
    EXPECT_EQ(service_.install_pending_inner_ex(3, true, true), InstallOutcome::Superseded);
    EXPECT_FALSE(service_.pending_snapshot());
    // The newer attempt's download survives the older one's end.
    service_.set_pending_snapshot({.version = "0.2.34", .phase = "downloading"}, 4);
    // The same call as above, but now the snapshot belongs to generation 4, so the losing attempt
    // must leave it in place.
    EXPECT_EQ(service_.install_pending_inner_ex(3, true, true), InstallOutcome::Superseded);
    EXPECT_EQ(service_.pending_snapshot()->version, "0.2.34");
    // Nothing held for the current attempt: superseded too.
    EXPECT_EQ(service_.install_pending_inner_ex(4, true, true), InstallOutcome::Superseded);
    EXPECT_TRUE(executor_->installed.empty());
    EXPECT_TRUE(app_->events.empty());
    // The state file does not even exist: a superseded attempt leaves before any bookkeeping, so
    // it cannot mark a version as pending.
    EXPECT_FALSE(fs::exists(config_dir() / "update-state.json"));
}

TEST_F(InstallStepTest, PrintingDefersAndTheSnapshotSaysUntilWhen) {
    // The manual clock's starting time in Unix seconds. It is 2023-11-14T22:13:20Z, the text the
    // other tests expect in their records.
    const std::int64_t now = 1'700'000'000;
    test::LogCapture log;
    printing();
    // Automatic: the package stays for the next try, 300 s later.
    service_.store_pending_install(held(), 4);
    EXPECT_EQ(service_.install_pending_inner_ex(4, true, true), InstallOutcome::Deferred);
    // resume_at is the wall clock plus the wait, 1,700,000,000 + 300 = 1,700,000,300, so the
    // window can show a time of day as well as a countdown.
    EXPECT_EQ(service_.pending_snapshot(), (PendingSnapshot{.version = "0.2.33",
                                                            .phase = "postponed",
                                                            .seconds_left = 300,
                                                            .postpone_reason = "print_busy",
                                                            .resume_at = now + 300}));
    // Besides proving that the package was kept, this empties the service for the manual case that
    // follows.
    ASSERT_TRUE(service_.take_pending_install());
    // Manual: the package goes, an hour's snapshot of its version stays.
    service_.store_pending_install(held(), 4);
    EXPECT_EQ(service_.install_pending_inner_ex(4, false, false), InstallOutcome::Deferred);
    EXPECT_FALSE(service_.take_pending_install());
    // The manual wait is 3600 s, giving 1,700,003,600. The package is already gone here, so the
    // snapshot is information for the window and not a promise of another try.
    EXPECT_EQ(service_.pending_snapshot(), (PendingSnapshot{.version = "0.2.33",
                                                            .phase = "postponed",
                                                            .seconds_left = 3600,
                                                            .postpone_reason = "print_busy",
                                                            .resume_at = now + 3600}));
    // Manual with nothing held: nothing is stored.
    service_.clear_pending();
    // Deferred, not Superseded: the print guard answers before the lack of a package matters.
    // Without printing, an empty service gave Superseded in the test above.
    EXPECT_EQ(service_.install_pending_inner_ex(4, false, false), InstallOutcome::Deferred);
    EXPECT_FALSE(service_.pending_snapshot());

    // Three calls, three log lines and three events: the window is told of a deferral even when no
    // package was held.
    EXPECT_EQ(log.count("安装前发现打印活动，本次自动安装取消"), 3u);
    ASSERT_EQ(app_->events.size(), 3u);
    for (const auto& [name, payload] : app_->events) {
        EXPECT_EQ(name, "update-deferred");
        EXPECT_EQ(payload, R"({"reason":"printing"})");
    }
    EXPECT_TRUE(executor_->installed.empty());
}

TEST_F(InstallStepTest, AStartIsRecordedThenTheStationRestartsIntoTheNewRelease) {
    // The seeded values are there to be changed by the start: a failure from an earlier try, a
    // notice of an earlier automatic update, and a last good version.
    upgrade::with_state([](upgrade::UpdateState& s) {
        s.last_good_version = "0.2.31";
        s.last_install_failure = upgrade::LastInstallFailure{"0.2.33", "install_failed", "x", "t"};
        s.auto_updated_to = "0.2.31";
    });
    test::LogCapture log;
    service_.store_pending_install(held(), 4);
    EXPECT_EQ(service_.install_pending_inner_ex(4, true, true), InstallOutcome::RestartFailed);
    EXPECT_EQ(executor_->installed, std::vector<std::string>{"0.2.33"});
    const auto s = upgrade::UpdateState::load();
    // The pending keys are what the next start works from. The count of boot attempts begins at 0
    // for the new version, and pending_from carries the seeded 0.2.31.
    EXPECT_EQ(s.pending_version, "0.2.33");
    EXPECT_EQ(s.boot_attempts, 0u);
    EXPECT_EQ(s.pending_from, "0.2.31");
    EXPECT_EQ(s.pending_since, "2023-11-14T22:13:20Z");
    EXPECT_TRUE(s.pending_auto);
    EXPECT_EQ(s.auto_updated_notes, "faster");
    // The notice of the earlier automatic update is withdrawn, while the notes of the new one are
    // already saved beside it.
    EXPECT_EQ(s.auto_updated_to, std::nullopt);
    // The earlier failure went at the start; the failed restart is recorded.
    EXPECT_EQ(s.last_install_failure, (upgrade::LastInstallFailure{.version = "0.2.33",
                                                                   .code = "restart_failed",
                                                                   .error = "recorded",
                                                                   .at = "2023-11-14T22:13:20Z"}));
    // Cleared although the restart failed: the installation is over, and the failure lives on in
    // the saved state.
    EXPECT_FALSE(service_.pending_snapshot());
    // Not running from an installation: no backup, and the program as started.
    EXPECT_EQ(log.count("备份当前 .app 失败（回滚将不可用）"), 1u);
    EXPECT_EQ(log.count("开始安装更新 v0.2.33"), 1u);
    EXPECT_EQ(log.count("更新 v0.2.33 安装完成，重启应用"), 1u);
    ASSERT_EQ(app_->restarts.size(), 1u);
    // The link leads to the running test program itself. Outside an installation there is no
    // `current` to start through, so the program's own path is used.
    EXPECT_EQ(app_->restarts[0], fs::read_symlink("/proc/self/exe"));
}

TEST_F(InstallStepTest, AFailedBackEndIsRecordedReportedAndCleared) {
    executor_->answer = fail("disk full");
    test::LogCapture log;
    service_.store_pending_install(held(), 4);
    EXPECT_EQ(service_.install_pending_inner_ex(4, false, false), InstallOutcome::Failed);
    const auto s = upgrade::UpdateState::load();
    // A failed installation must not leave pending keys, or the next start would count launches of
    // a version that was not installed.
    EXPECT_EQ(s.pending_version, std::nullopt);
    EXPECT_EQ(s.pending_from, std::nullopt);
    EXPECT_EQ(s.pending_since, std::nullopt);
    ASSERT_TRUE(s.last_install_failure);
    EXPECT_EQ(s.last_install_failure->version, "0.2.33");
    EXPECT_EQ(s.last_install_failure->code, "install_failed");
    // The record keeps the executor's text as it came; the event below puts a readable prefix
    // before the same text.
    EXPECT_EQ(s.last_install_failure->error, "disk full");
    EXPECT_EQ(s.last_install_failure->at, "2023-11-14T22:13:20Z");
    EXPECT_EQ(log.count("安装更新 v0.2.33 失败: disk full"), 1u);
    ASSERT_EQ(app_->events.size(), 1u);
    EXPECT_EQ(app_->events[0].first, "update-install-failed");
    EXPECT_EQ(app_->events[0].second, R"({"version":"0.2.33","error":"安装失败：disk full"})");
    EXPECT_FALSE(service_.pending_snapshot());
    // With the new release not in place there is nothing to restart into, so the running program
    // carries on.
    EXPECT_TRUE(app_->restarts.empty());
}

// An earlier attempt installed 0.2.33 and switched `current` to it, but its
// restart failed: 0.2.32 still runs and 0.2.33 is pending. Installing 0.2.33
// again retries the restart and keeps the pending keys, so the next start
// still counts its launches (and can roll back).
TEST_F(InstallStepTest, AnInstalledPendingVersionIsRestartedIntoNotInstalledAgain) {
    const fs::path root = home() / "R";
    const fs::path running = root / "releases" / "0.2.32";
    ASSERT_TRUE(create_dirs(running / "bin"));
    ASSERT_TRUE(create_dirs(root / "releases" / "0.2.33" / "bin"));
    // The target is relative, so it is resolved from the directory that holds the link. It already
    // names 0.2.33 while 0.2.32 runs, the state that a failed restart leaves behind.
    fs::create_directory_symlink("releases/0.2.33", root / "current");
    // The real executor is used because it has to recognise, from the running release and the
    // link, that 0.2.33 will be the next to start.
    service_.executor = std::make_shared<PluginInstallExecutor>(PluginInstallExecutor::Options{
        .running_release = [&] { return std::optional(running); }, .clock = clock_});
    // The times lie before the manual clock's 22:13:20, so a key that was kept can be told from
    // one that was written anew.
    upgrade::with_state([](upgrade::UpdateState& s) {
        s.pending_version = "0.2.33";
        s.pending_from = "0.2.32";
        s.pending_since = "2023-11-14T20:00:00Z";
        s.pending_auto = true;
        s.boot_attempts = 0;
        s.last_install_failure = upgrade::LastInstallFailure{"0.2.33", "restart_failed", "recorded",
                                                             "2023-11-14T20:00:00Z"};
    });
    // A package as a new download leaves it: what it holds proves itself.
    PendingInstall again = held();
    ASSERT_TRUE(write_file_atomic(again.package, "bytes"));
    // The digest is taken from the file just written, so this package would pass the check and a
    // refusal cannot explain why it is not installed.
    again.sha256 = *upgrade::file_sha256_hex(again.package);
    test::LogCapture log;
    service_.store_pending_install(again, 4);

    EXPECT_EQ(service_.install_pending_inner_ex(4, false, false), InstallOutcome::RestartFailed);
    const auto s = upgrade::UpdateState::load();
    EXPECT_EQ(s.pending_version, "0.2.33");
    EXPECT_EQ(s.pending_from, "0.2.32");
    // Still 20:00:00, so the start was not recorded a second time. The failure further down moves
    // to 22:13:20 because the restart was really tried again.
    EXPECT_EQ(s.pending_since, "2023-11-14T20:00:00Z");
    // This was a manual call, yet the flag stays true: the keys describe the attempt that
    // installed the release, not the one that retries the restart.
    EXPECT_TRUE(s.pending_auto);
    EXPECT_EQ(s.boot_attempts, 0u);
    EXPECT_EQ(s.last_install_failure, (upgrade::LastInstallFailure{.version = "0.2.33",
                                                                   .code = "restart_failed",
                                                                   .error = "recorded",
                                                                   .at = "2023-11-14T22:13:20Z"}));
    ASSERT_EQ(app_->restarts.size(), 1u);
    for (const auto& [name, payload] : app_->events) EXPECT_NE(name, "update-install-failed");
    EXPECT_EQ(log.count("开始安装更新 v0.2.33"), 0u);
    EXPECT_EQ(log.count("更新 v0.2.33 已安装，尚未重启，重新尝试重启应用"), 1u);
    // The fresh download is not needed and is removed, so repeated retries do not pile up
    // packages.
    EXPECT_FALSE(fs::exists(again.package));
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("releases/0.2.33"));
    EXPECT_FALSE(service_.pending_snapshot());

    // Installed but no longer pending (the keys gone another way): the
    // installer is asked as ever.
    upgrade::with_state([](upgrade::UpdateState& st) { st.pending_version.reset(); });
    auto recording = std::make_shared<RecordingExecutor>();
    // The executor claims that 0.2.33 starts next, but with no pending version that claim alone
    // must not skip the installation; both conditions are needed.
    recording->next_start = "0.2.33";
    service_.executor = recording;
    service_.store_pending_install(held(), 4);
    EXPECT_EQ(service_.install_pending_inner_ex(4, false, false), InstallOutcome::RestartFailed);
    EXPECT_EQ(recording->installed, std::vector<std::string>{"0.2.33"});
}

// Holds every installation until the test opens it, and counts how many are
// inside at once.
struct GateExecutor : SilentInstallExecutor {
    // Guards all the fields below, and `changed` signals in both directions: the executor
    // announces an arrival, the test announces the opening.
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0, most = 0;
    // rollback_returned is set by the test, not by the executor. Keeping it here lets a single
    // wait watch for a second installation and a finished rollback together.
    bool open = false, rollback_returned = false;
    std::vector<std::string> installed;
    Status install(const PendingInstall& update) override {
        std::unique_lock lock(mutex);
        // `most` keeps the peak, so an overlap would show even after both installations have left.
        most = std::max(most, ++inside);
        installed.push_back(update.version);
        changed.notify_all();
        // Waiting gives up the mutex, so a second installation could enter and be counted if the
        // service did not hold it back.
        changed.wait(lock, [&] { return open; });
        --inside;
        // Failing on purpose ends the attempt without a restart, and gives the second attempt a
        // definite outcome to compare.
        return fail("disk full");
    }
    std::string name() const override { return "gate"; }
};

TEST_F(InstallStepTest, OneInstallationOrRollbackAtATime) {
    auto gate = std::make_shared<GateExecutor>();
    service_.executor = gate;
    service_.store_pending_install(held("0.2.33"), 4);
    std::jthread first([&] { (void)service_.install_pending_inner_ex(4, true, true); });
    std::unique_lock lock(gate->mutex);
    // The other two threads may start only when the first installation is known to be inside;
    // otherwise either could get there first and the order checked at the end would be open.
    ASSERT_TRUE(
        gate->changed.wait_for(lock, std::chrono::seconds{30}, [&] { return gate->inside == 1; }));
    // Released so that the executor and the rollback thread can take the mutex while the test goes
    // on.
    lock.unlock();
    // The window's install and a rollback while the automatic one is inside.
    std::optional<InstallOutcome> second;
    std::jthread manual([&] {
        // Makes the manual attempt the newest, with generation 5. The automatic one has already
        // passed its own check and is inside, so it is not superseded.
        const std::uint64_t g = ++service_.install_generation;
        service_.store_pending_install(held("0.2.34"), g);
        // Written on this thread and read by the test after manual.join(), so it needs no lock.
        second = service_.install_pending_inner_ex(g, false, false);
    });
    std::jthread rollback([&] {
        (void)rollback_release(*app_, std::nullopt, {});
        // Reached once the rollback has returned, whatever its result; the test is about when it
        // gets through and not about what it does.
        std::lock_guard l(gate->mutex);
        gate->rollback_returned = true;
        gate->changed.notify_all();
    });
    // Neither gets in while the first is inside (a bounded look: they would
    // be there at once).
    lock.lock();
    // wait_for returns the predicate's value at the end, so false means that for the whole 500 ms
    // neither event was seen.
    EXPECT_FALSE(gate->changed.wait_for(lock, std::chrono::milliseconds{500}, [&] {
        return gate->inside > 1 || gate->rollback_returned;
    }));
    // The gate stays open, so the second installation passes straight through when its turn comes.
    gate->open = true;
    gate->changed.notify_all();
    lock.unlock();
    first.join();
    manual.join();
    rollback.join();
    EXPECT_EQ(gate->most, 1);
    // The order is certain, as 0.2.33 was inside before 0.2.34 was even stored. Where the rollback
    // ran relative to the second installation is left open.
    EXPECT_EQ(gate->installed, (std::vector<std::string>{"0.2.33", "0.2.34"}));
    EXPECT_EQ(second, InstallOutcome::Failed);
}

TEST(PluginInstallExecutorTest, RefusesWithoutAnInstallationOrWithAChangedPackage) {
    test::TempDir tmp;
    const fs::path package = tmp.path() / "p.tar.gz";
    ASSERT_TRUE(write_file_atomic(package, "bytes"));
    // The digest does not belong to the file's contents, so this update is unfit in both cases
    // below.
    PendingInstall update{.version = "0.2.33", .package = package, .sha256 = std::string(64, '0')};

    // With no running release the refusal names the missing installation and not the wrong digest,
    // which shows that this check comes first.
    PluginInstallExecutor outside({.running_release = [] { return std::nullopt; }});
    EXPECT_EQ(outside.install(update), fail("not running from an installation"));
    EXPECT_EQ(outside.name(), "plugin");
    EXPECT_FALSE(outside.needs_command_context());
    EXPECT_FALSE(fs::exists(package));  // a refused package does not stay

    // Written again because the first refusal deleted it; without the file the second case would
    // not test the digest.
    ASSERT_TRUE(write_file_atomic(package, "bytes"));
    // The release directory is only named, not created: the digest is rejected before the
    // installation could need it.
    PluginInstallExecutor inside(
        {.running_release = [&] { return std::optional(tmp.path() / "R/releases/0.2.32"); }});
    EXPECT_EQ(inside.install(update), fail("package digest mismatch"));
    EXPECT_FALSE(fs::exists(package));
}

TEST(StartProgramTest, AnInstallationStartsThroughCurrent) {
    test::TempDir tmp;
    const fs::path root = tmp.path() / "R";
    ASSERT_TRUE(create_dirs(root / "releases" / "0.2.32" / "bin"));
    // Only the directories exist, not the program: the answer depends on the path's layout and on
    // the `current` link.
    const fs::path exe = root / "releases" / "0.2.32" / "bin" / "plenwarth";
    // No `current` link yet: not an installation.
    EXPECT_EQ(start_program(exe), exe);
    fs::create_directory_symlink("releases/0.2.32", root / "current");
    // Starting through the link instead of the numbered directory means that a later start follows
    // whichever release `current` names by then.
    EXPECT_EQ(start_program(exe), root / "current" / "bin" / "plenwarth");
    // A program outside a releases directory is returned unchanged.
    EXPECT_EQ(start_program("/usr/bin/plenwarth"), fs::path("/usr/bin/plenwarth"));
}

}  // namespace
}  // namespace plenwarth::updater

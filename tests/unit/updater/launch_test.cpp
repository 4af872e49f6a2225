// The launch bookkeeping of a pending version (counting, a version that
// never took effect, a finished or failed rollback) and the health
// confirmation, which clears the pending keys once however many race for it.
#include "updater/launch.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <thread>

#include "base/atomic_file.hpp"
#include "config/paths.hpp"
#include "state/hub_state.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {
namespace {

namespace fs = std::filesystem;
using upgrade::UpdateState;

// Both calls are stubs: emit reports success and restart_into returns an error text, so a rollback
// that got as far as the restart would come back as a failure instead of replacing the test
// process.
struct NoRestart : UpdaterApp {
    Status emit(std::string_view, const nlohmann::ordered_json&) override { return {}; }
    std::string restart_into(const fs::path&) override { return "not here"; }
};

// A queue file that cannot be read counts as an empty array, so a test that expects one receipt
// fails on its size check and not on a parse error.
nlohmann::json receipts() {
    auto text = read_file(config_dir() / "upgrade-receipt-queue.json");
    return text ? nlohmann::json::parse(*text) : nlohmann::json::array();
}

class LaunchTest : public test::SandboxTest {};

TEST_F(LaunchTest, EachLaunchIsCountedUntilTheRollback) {
    // The expected log lines below spell out v0.2.32 while the states use this value, so both have
    // to change together when the build's version does.
    const std::string running = upgrade::current_version();
    struct Case {
        const char* name;
        UpdateState before;
        // Contents of the rollback-done file placed before the launch; nullopt leaves the file
        // out.
        std::optional<std::string> rollback_done;
        UpdateState after;
        // Text the log must hold exactly once. Null skips the log check; it does not demand an
        // empty log.
        const char* line;
    };
    UpdateState pending{.pending_version = running, .last_good_version = "0.2.31"};
    pending.pending_from = "0.2.31";
    pending.pending_since = "2025-03-01T08:00:00Z";
    pending.pending_auto = true;
    auto counted = [&](std::uint32_t n) {
        UpdateState s = pending;
        s.boot_attempts = n;
        return s;
    };
    // Giving up a pending version also drops pending_from, pending_since, pending_auto and the
    // attempt count; last_good_version is what remains.
    UpdateState cleared{.last_good_version = "0.2.31"};
    UpdateState rolled_back{.last_good_version = "0.2.30", .rolled_back_from = "0.2.32"};
    rolled_back.mac_backup_version = "0.2.30";
    rolled_back.held_back_version = "0.2.32";
    // Last good is 0.2.31 here but the backup is 0.2.30, so the 0.2.30 expected in rolled_back
    // shows that a finished rollback takes the last good version from mac_backup_version. The
    // 0.2.32 in rolled_back_from and held_back_version is the text of rollback-done without its
    // line feed, and auto_updated_to is dropped.
    UpdateState before_rollback = counted(1);
    before_rollback.mac_backup_version = "0.2.30";
    before_rollback.auto_updated_to = "0.2.32";
    const std::vector<Case> cases = {
        {"first launch ever", {}, std::nullopt, {.last_good_version = running}, nullptr},
        {"first launch of the pending version", pending, std::nullopt, counted(1),
         "warning 新版本 v0.2.32 第 1 次启动，等待健康确认（上限 3 次）"},
        {"second launch", counted(1), std::nullopt, counted(2), "第 2 次启动"},
        {"a pending version that never took effect",
         [&] {
             UpdateState s = counted(1);
             // The running program is still 0.2.32, so a pending 0.2.33 cannot have been switched
             // in, and this launch must not count against it.
             s.pending_version = "0.2.33";
             return s;
         }(),
         std::nullopt, cleared, "info 更新 v0.2.33 未生效（当前仍是 v0.2.32），清除待确认状态"},
        {"a finished rollback", before_rollback, "0.2.32\n", rolled_back,
         "info 已确认回滚完成（从 v0.2.32 回滚），回滚状态已落盘"},
        {"a blank rollback-done", cleared, " \n", cleared, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one sandbox, so the state file and rollback-done of the case before have
        // to go first.
        fs::remove_all(config_dir());
        ASSERT_TRUE(create_dirs(config_dir()));
        c.before.save();
        if (c.rollback_done) {
            ASSERT_TRUE(write_file_atomic(config_dir() / "rollback-done", *c.rollback_done));
        }
        test::LogCapture log;
        NoRestart app;
        launch_bookkeeping(app);
        EXPECT_EQ(UpdateState::load(), c.after);
        // The marker is used up by one launch, the blank one included, which leaves the state as
        // it was. A marker that stayed would report the same rollback again at the next launch.
        EXPECT_FALSE(fs::exists(config_dir() / "rollback-done"));
        if (c.line) {
            EXPECT_EQ(log.count(c.line), 1u) << c.line;
        }
    }
}

TEST_F(LaunchTest, AThirdLaunchWhoseRollbackFailsGoesOnWithThisVersion) {
    const std::string running = upgrade::current_version();
    // Two launches are already counted, so this one is the third and reaches the limit of 3 that
    // sends it into the rollback.
    UpdateState s{.pending_version = running, .boot_attempts = 2, .last_good_version = "0.2.31"};
    s.pending_command_id = "cmd-7";
    s.pending_origin = "remote";
    s.save();
    test::LogCapture log;
    NoRestart app;
    launch_bookkeeping(app);  // not from an installation: the rollback cannot run
    EXPECT_EQ(log.count("error 新版本 v0.2.32 连续 3 次启动未通过健康检查，自动回滚"), 1u);
    // The failure message is matched by its head and its tail, which leaves the reason in between
    // open.
    EXPECT_EQ(log.count("error 自动回滚失败: "), 1u);
    EXPECT_EQ(log.count("；清除待确认状态，继续以当前版本启动"), 1u);
    // The command id is gone from the state by now, so the queued receipt below is the place where
    // the outcome for cmd-7 survives.
    EXPECT_EQ(UpdateState::load(), (UpdateState{.last_good_version = "0.2.31"}));
    const auto queued = receipts();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["command_id"], "cmd-7");
    EXPECT_EQ(queued[0]["stage"], "failed");
    EXPECT_EQ(queued[0]["detail"],
              (nlohmann::json{{"reason_code", "rollback_failed"}, {"version", running}}));
    // The next launch counts nothing.
    test::LogCapture next;
    launch_bookkeeping(app);
    EXPECT_TRUE(next.lines().empty());
}

// Starts from a pending version on its first counted launch, with a config file and a running
// local service, so that readiness and elapsed time are what a test still has to supply.
class HealthTest : public test::SandboxTest {
protected:
    HealthTest() {
        // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
        // used in a constructor.
        EXPECT_TRUE(create_dirs(config_dir()));
        EXPECT_TRUE(write_file_atomic(config_path(), "# config\n"));
        hub_->set_ws_status(WsStatus::Running);
        UpdateState s{.pending_version = upgrade::current_version(), .boot_attempts = 1};
        s.pending_from = "0.2.31";
        s.pending_command_id = "cmd-9";
        // Installed again by hand after a rollback from it.
        s.held_back_version = upgrade::current_version();
        s.save();
    }
    // Declaration order matters: the hub takes the clock and the service takes both, and the
    // constructor body already uses the hub.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<HubState> hub_ = HubState::create(HubConfig{}, clock_);
    UpdaterService service_{std::make_shared<NoRestart>(), hub_, clock_, upgrade::UpdateSettings{}};
};

TEST_F(HealthTest, NothingIsConfirmedBeforeTheWindowIsReadyAnd45Seconds) {
    service_.try_confirm_health();  // not ready
    service_.ui_ready = true;
    clock_->advance(std::chrono::seconds{44});
    service_.try_confirm_health();  // too early
    EXPECT_EQ(UpdateState::load().pending_version, upgrade::current_version());
    EXPECT_FALSE(service_.last_health.get());
    // A local service that does not run: the answers are kept, nothing confirmed.
    clock_->advance(std::chrono::seconds{1});
    hub_->set_ws_status(WsStatus::PortInUseOther);
    service_.try_confirm_health();
    EXPECT_EQ(service_.last_health.get(),
              (HealthCheck{.config_ok = true, .local_service_ok = false, .cloud_ok = true}));
    EXPECT_FALSE(service_.health_settled.load());
    EXPECT_EQ(UpdateState::load().pending_version, upgrade::current_version());
}

TEST_F(HealthTest, TheReceiptIsQueuedBeforeThePendingKeysGo) {
    service_.ui_ready = true;
    clock_->advance(kHealthGrace);
    // Both files are replaced by a rename; the order of the renames is the
    // order a crash would cut.
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(fd, config_dir().c_str(), IN_MOVED_TO), 0);
    service_.try_confirm_health();
    std::vector<std::string> renamed;
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->len > 0) renamed.emplace_back(e->name);
            // Records vary in length: len counts the name with its padding, and the next header
            // starts right after it.
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(fd);
    // In this order a crash between the renames leaves the pending keys beside a queued receipt.
    // The other way round the keys would be gone and the command would have no receipt.
    EXPECT_EQ(renamed,
              (std::vector<std::string>{"upgrade-receipt-queue.json", "update-state.json"}));
    EXPECT_EQ(UpdateState::load().pending_version, std::nullopt);
    ASSERT_EQ(receipts().size(), 1u);
    EXPECT_EQ(receipts()[0]["stage"], "succeeded");
}

TEST_F(HealthTest, RacingConfirmationsGiveOneReceipt) {
    service_.ui_ready = true;
    clock_->advance(kHealthGrace);
    test::LogCapture log;
    {
        // The jthreads join when the block ends, so all four calls have returned before the state,
        // log and queue are examined.
        std::vector<std::jthread> callers;
        for (int i = 0; i < 4; ++i) callers.emplace_back([&] { service_.try_confirm_health(); });
    }
    EXPECT_TRUE(service_.health_settled.load());
    const UpdateState s = UpdateState::load();
    EXPECT_EQ(s.pending_version, std::nullopt);
    EXPECT_EQ(s.last_good_version, upgrade::current_version());
    EXPECT_EQ(s.auto_updated_to, upgrade::current_version());
    // The held-back version equals the one just confirmed, so confirming it lifts the hold.
    EXPECT_EQ(s.held_back_version, std::nullopt);
    EXPECT_EQ(
        log.count("info 升级后自检通过：配置 OK / 本地服务 OK / 云端 OK（v0.2.31 → v0.2.32）"), 1u);
    EXPECT_EQ(log.count("健康确认通过，已记为稳定版本"), 1u);
    const auto queued = receipts();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["stage"], "succeeded");
    EXPECT_EQ(queued[0]["detail"], (nlohmann::json{{"version", upgrade::current_version()}}));
}

}  // namespace
}  // namespace plenwarth::updater

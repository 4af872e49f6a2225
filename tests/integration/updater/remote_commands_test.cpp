// The updater's side of remote upgrade commands against the fake machine API
// (a command listed, handed over, carried out, its receipts delivered), and
// the self-update's desktop commands through the dispatcher.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cloudsync/upgrade_poll_task.hpp"
#include "config/paths.hpp"
#include "fakecloud/fake_upgrade.hpp"
#include "shell/dispatcher.hpp"
#include "state/hub_state.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "unit/shell/main_loop.hpp"
#include "updater/remote.hpp"
#include "updater/rollback.hpp"
#include "updater/status_commands.hpp"
#include "upgrade/receipts.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeCloud;
using test::FakeResponse;
using test::FakeUpgrade;
using Strings = std::vector<std::string>;

// The fake API and the station's binding are both built with this value, so the two sides agree on
// it through one constant.
constexpr const char* kProof = "proof-1";
// The binding, the listed command and the receipt check all use this row, which ties a receipt
// back to the station the command was listed for.
constexpr const char* kRow = "row-a";

// Stands in for the application. Emitted events are kept in order as name and JSON text, and a
// restart answers with an error text instead of replacing the test process.
struct RecordingApp : UpdaterApp {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    // The payload is stored as dumped text, so comparing it also checks key order and number
    // format, such as 100.0 for a percentage.
    Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mu);
        events.emplace_back(std::string(event), payload.dump());
        return {};
    }
    std::string restart_into(const fs::path&) override { return "exec failed"; }
};

// The install side as scripted by a test; it counts what it is asked.
struct ScriptedInstall : InstallSide {
    // The default is a successful check that found nothing: a good result holding an empty
    // optional. A failed check is the error side of the result instead.
    Result<std::optional<upgrade::ReleaseUpdate>> check_answer =
        std::optional<upgrade::ReleaseUpdate>{};
    Result<std::uint64_t> download_answer = std::uint64_t{0};  // package size, or the error
    Result<std::string> install_answer = std::string("deferred");
    // Mixed on purpose: with one value false among true ones, a status reply that swaps two health
    // fields shows up in the comparison.
    HealthCheck health{.config_ok = true, .local_service_ok = false, .cloud_ok = true};
    std::string rollback_error = "exec failed";
    std::function<void()> on_rollback;  // runs when the rollback is asked for
    int checks = 0, downloads = 0, confirms = 0, self_checks = 0, rollbacks = 0;

    Result<std::optional<upgrade::ReleaseUpdate>> do_check() override {
        ++checks;
        return check_answer;
    }
    // Progress is reported before the scripted answer is looked at, so even a failing download has
    // reported 40 of 100. The first argument is the size of a chunk, not a running total: 40 and
    // then 60 add up to the 100 that the upgrade test expects in its second event.
    Result<PendingInstall> download(const upgrade::ReleaseUpdate& u,
                                    const Progress& progress) override {
        ++downloads;
        progress(40, 100);
        if (!download_answer) return std::unexpected(download_answer.error());
        progress(60, 100);
        // The path is just filled in and no file is written. The size comes from download_answer,
        // not from the size in the release.
        PendingInstall p;
        p.version = u.version;
        p.package = config_dir() / "updates" / ("plenwarth-" + u.version + ".tar.gz");
        p.size = *download_answer;
        return p;
    }
    Result<std::string> download_and_install() override { return install_answer; }
    void try_confirm_health() override { ++confirms; }
    HealthCheck self_check() override {
        ++self_checks;
        return health;
    }
    void scheduled_check() override {}
    // The order matters to the tests: the hook runs before after_switch, so it sees the state as
    // the caller left it when asking. The caller's step after the switch then runs although the
    // call ends in an error, which plays a switch that worked followed by a start that failed.
    Status rollback(const std::function<void()>& after_switch) override {
        ++rollbacks;
        if (on_rollback) on_rollback();
        after_switch();
        return std::unexpected(rollback_error);
    }
};

// The size of 100 matches the total that ScriptedInstall::download reports. The scripted download
// does not use the URL.
upgrade::ReleaseUpdate release(std::string version) {
    return {.version = std::move(version), .url = "https://x/p.tar.gz", .size = 100};
}

// Joins a real UpdaterService and HubState to a fake cloud, a manual clock and a scripted install
// side. A test scripts the answers, sends a command through run_command and then compares the
// receipts, the handle's current status, the pending package and the state file.
class RemoteTest : public test::SandboxTest {
protected:
    // The members below are initialized before this body runs, so the fake cloud, the certificate
    // variable and the log capture are in place when the state is built. The service comes last
    // because it takes the finished state.
    RemoteTest() {
        state_ =
            HubState::with_base_dir(test::upgrade_station_config(cloud_), home() / "data", clock_);
        const BindingEntry e = test::upgrade_binding(cloud_, kRow, kProof);
        // A gtest ASSERT cannot be used in a constructor because it returns from the function,
        // hence EXPECT here.
        EXPECT_TRUE(state_->bindings.write([&](BindingsStore& s) { return s.upsert(e); }));
        // Points the release manifest at the fake, so the version a test sets with
        // set_hub_manifest is the one served for this station.
        state_->upgrade_handle->set_manifest_endpoint(upgrade_.hub_manifest_url());
        service_ =
            std::make_shared<UpdaterService>(app_, state_, clock_, upgrade::UpdateSettings{});
    }

    // The cloud lists one command; the poll hands it over; the updater runs it.
    void run_command(json command) {
        // The inner braces make a JSON array with one element, so the cloud's answer is a list
        // even for a single command.
        upgrade_.set_commands(kRow, FakeResponse::json(200, {{"commands", {std::move(command)}}}));
        // Poll, handover and execution run one after another on the test's thread. When this
        // helper returns the command has been carried out, and the tests can compare receipts
        // without waiting.
        upgrade::poll_upgrade_once(state_);
        auto request = state_->upgrade_handle->take_execution();
        // A failed ASSERT leaves this helper but not the calling test, whose own checks then still
        // run.
        ASSERT_TRUE(request) << "the poll handed nothing over";
        execute_remote(*service_, *install_, *request);
    }
    // "command:stage" of the receipts the cloud got, with their details.
    Strings stages() {
        // A receipt for command c1 at stage acked becomes "c1:acked". A missing field shows as "?"
        // in the comparison instead of throwing.
        Strings out;
        for (const auto& r : upgrade_.receipts())
            out.push_back(r.body.value("command_id", "?") + ":" + r.body.value("stage", "?"));
        return out;
    }
    // The index counts receipts from 0 over the whole test. With at(), a receipt that did not
    // arrive raises an exception instead of reading past the end.
    json detail(std::size_t i) { return upgrade_.receipts().at(i).body["detail"]; }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    FakeCloud cloud_;
    // Takes cloud_ in its initializer, so it has to stay declared after it. It is also destroyed
    // before it.
    FakeUpgrade upgrade_{cloud_, {.key = "anon-key", .device_proof = kProof}};
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    std::shared_ptr<HubState> state_;
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
    std::shared_ptr<ScriptedInstall> install_ = std::make_shared<ScriptedInstall>();
    std::shared_ptr<UpdaterService> service_;
    // Capturing starts before the constructor's body and lasts for the whole test, so a count
    // covers setup and all commands of that test.
    test::LogCapture log_;
};

// The command asks for the version the check finds, so the download goes ahead. There is no
// receipt after "downloading": the package stays parked, and the reason for that is given in the
// receipt, the handle's status and the pending snapshot alike.
TEST_F(RemoteTest, AnUpgradeParksTheVerifiedPackageForAManualInstall) {
    upgrade_.set_hub_manifest(FakeResponse::json(200, {{"version", "0.3.0"}}));
    install_->check_answer = std::optional{release("0.3.0")};
    install_->download_answer = std::uint64_t{100};
    run_command({{"id", "c1"}, {"target_version", "0.3.0"}, {"origin", "console"}});

    EXPECT_EQ(stages(), (Strings{"c1:acked", "c1:downloading"}));
    // Index 1 is the second receipt, the one for "downloading"; index 0 is the acknowledgement.
    EXPECT_EQ(detail(1), (json{{"downloaded", true},
                               {"reason_code", "macos_manual_install_required"},
                               {"target_version", "0.3.0"}}));
    EXPECT_EQ(upgrade_.receipts()[1].row, kRow);
    // Unlike a failed command, a parked one stays current on the handle, with the reason as its
    // detail.
    const auto status = state_->upgrade_handle->current();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->stage, "downloading");
    EXPECT_EQ(status->detail, "macos_manual_install_required");
    EXPECT_EQ(service_->pending_snapshot(),
              (PendingSnapshot{.version = "0.3.0",
                               .phase = "postponed",
                               .postpone_reason = "macos_manual_install_required"}));
    // The size of 100 is the value scripted in download_answer, which shows that the held package
    // is the one this command downloaded.
    auto held = service_->take_pending_install();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->size, 100u);
    EXPECT_EQ(service_->install_generation.load(), 1u);
    // The scripted download reports twice, which gives two events. The second carries the sum, 40
    // + 60 = 100 of 100 bytes, and so 100.0 percent.
    ASSERT_EQ(app_->events.size(), 2u);
    EXPECT_EQ(app_->events[1].second,
              R"({"downloadedBytes":100,"percent":100.0,"totalBytes":100,"version":"0.3.0"})");
}

// Runs four failing commands through one fixture. The first three end at the check and must not
// download; the last ends in the download itself. All are acknowledged first and then answered
// with "failed".
TEST_F(RemoteTest, FailedUpgradesAnswerWithTheirReasonAndLeaveNothingPending) {
    upgrade_.set_hub_manifest(FakeResponse::json(200, {{"version", "0.3.0"}}));
    struct Case {
        const char* what;
        Result<std::optional<upgrade::ReleaseUpdate>> check;
        // In the first three cases this would succeed if it were asked for, so a download count of
        // 0 there comes from the updater's decision and not from the script.
        Result<std::uint64_t> download;
        json detail;
        int downloads;
    };
    // Finding nothing and finding 0.3.1 when 0.3.0 was asked for give the same answer,
    // manifest_moved. Its target_version is the requested version, not the one found.
    const Case cases[] = {
        {"the check fails",
         std::unexpected("检查更新失败: boom"),
         std::uint64_t{1},
         {{"error", "检查更新失败: boom"}, {"reason_code", "check_failed"}},
         0},
        {"no newer version",
         std::optional<upgrade::ReleaseUpdate>{},
         std::uint64_t{1},
         {{"reason_code", "manifest_moved"}, {"target_version", "0.3.0"}},
         0},
        {"another version",
         std::optional{release("0.3.1")},
         std::uint64_t{1},
         {{"reason_code", "manifest_moved"}, {"target_version", "0.3.0"}},
         0},
        {"a 404 download",
         std::optional{release("0.3.0")},
         std::unexpected("Download request failed with status: 404 Not Found"),
         {{"fail_detail", "Download request failed with status: 404 Not Found"},
          {"reason_code", "download_failed"}},
         1},
    };
    int n = 0;
    for (const auto& c : cases) {
        // An earlier command's package waits for its installation.
        PendingInstall earlier;
        earlier.snapshot = {.version = "0.2.99", .phase = "postponed"};
        service_->store_pending_install(earlier, 0);
        install_->check_answer = c.check;
        install_->download_answer = c.download;
        // The counter adds up over the cases, so it is reset to compare one command at a time.
        install_->downloads = 0;
        // Receipts pile up in the fake over the loop. The ids f1 to f4 keep the commands apart,
        // and the checks below look at the last two receipts.
        const std::string id = "f" + std::to_string(++n);
        run_command({{"id", id}, {"target_version", "0.3.0"}});
        const auto got = upgrade_.receipts();
        // Stops before the index size() - 2 can wrap around, since the size is unsigned.
        ASSERT_GE(got.size(), 2u) << c.what;
        EXPECT_EQ(got[got.size() - 2].body["stage"], "acked") << c.what;
        EXPECT_EQ(got.back().body["command_id"], id) << c.what;
        EXPECT_EQ(got.back().body["stage"], "failed") << c.what;
        EXPECT_EQ(got.back().body["detail"], c.detail) << c.what;
        EXPECT_EQ(install_->downloads, c.downloads) << c.what;
        // A failed command frees the handle, which lets the next round hand over its own.
        EXPECT_FALSE(state_->upgrade_handle->current()) << c.what;
        // The earlier package is checked just where a download was started; the other cases make
        // no claim about it.
        if (c.downloads > 0) {
            EXPECT_FALSE(service_->pending_snapshot())
                << c.what << ": the earlier package goes too";
        }
        // Starts the next round without a leftover package, whatever this case did with it.
        service_->clear_pending();
    }
    // Counted over all four commands: the failed download logs this line once and the failures at
    // the check do not.
    EXPECT_EQ(log_.count("远程升级下载失败: Download request failed with status: 404 Not Found"),
              1u);
}

// The target equals last_good_version, 1.2.0, but the backup is recorded as 1.2.1. The recorded
// backup version decides, so the command is refused before the install side is asked.
TEST_F(RemoteTest, ARollbackToAnotherVersionThanTheBackupIsRefused) {
    upgrade::with_state([](upgrade::UpdateState& s) { s.last_good_version = "1.2.0"; });
    // The backup folder exists, so the refusal cannot come from a missing backup.
    fs::create_directories(backup_path());
    upgrade::with_state([](upgrade::UpdateState& s) { s.mac_backup_version = "1.2.1"; });
    run_command({{"id", "r1"}, {"kind", "rollback"}, {"target_version", "1.2.0"}});
    // The start is reported before the versions are compared, so even a refused rollback has an
    // "installing" receipt.
    EXPECT_EQ(stages(), (Strings{"r1:acked", "r1:installing", "r1:failed"}));
    EXPECT_EQ(detail(1), (json{{"kind", "rollback"}, {"target_version", "1.2.0"}}));
    EXPECT_EQ(detail(2), (json{{"reason_code", "rollback_target_mismatch"}}));
    EXPECT_EQ(install_->rollbacks, 0);
    // A refused command is not written to the state file, in contrast to one whose rollback was
    // started, as in the next test.
    EXPECT_FALSE(upgrade::UpdateState::load().pending_command_id);
    EXPECT_FALSE(state_->upgrade_handle->current());
}

// Here the backup matches the target, so the rollback is started. The hook looks at the cloud and
// the state file from inside the call, which is the one moment that shows what was already done
// before it.
TEST_F(RemoteTest, ARollbackRecordsTheCommandBeforeItStartsAndAnswersAFailedStart) {
    upgrade::with_state([](upgrade::UpdateState& s) {
        s.last_good_version = "1.2.0";
        s.mac_backup_version = "1.2.0";
    });
    fs::create_directories(backup_path());
    // The start's receipt reaches the cloud, and the command is recorded,
    // before the rollback runs.
    Strings before;
    std::optional<std::string> recorded;
    // Capturing the locals by reference works because run_command carries out the rollback before
    // it returns.
    install_->on_rollback = [&] {
        before = stages();
        recorded = upgrade::UpdateState::load().pending_command_id;
    };
    // The whole text is expected unchanged in the "error" field of the failure receipt.
    install_->rollback_error = "启动回滚脚本失败: exec failed";
    run_command(
        {{"id", "r2"}, {"kind", "rollback"}, {"target_version", "1.2.0"}, {"origin", "platform"}});
    EXPECT_EQ(install_->rollbacks, 1);
    EXPECT_EQ(before, (Strings{"r2:acked", "r2:installing"}));
    EXPECT_EQ(recorded, "r2");
    EXPECT_EQ(stages(), (Strings{"r2:acked", "r2:installing", "r2:failed"}));
    EXPECT_EQ(detail(2), (json{{"error", "启动回滚脚本失败: exec failed"},
                               {"reason_code", "rollback_failed"}}));
    // The command and its origin stay in the state file after the failed start; the failure
    // receipt does not clear them.
    const auto state = upgrade::UpdateState::load();
    EXPECT_EQ(state.pending_command_id, "r2");
    EXPECT_EQ(state.pending_origin, "platform");
    // The line is logged although the start then fails, because the scripted rollback calls
    // after_switch before it returns its error.
    EXPECT_EQ(log_.count("远程回滚已启动，退出当前进程完成回滚"), 1u);
}

// Runs the background task itself instead of execute_remote. The check finds no update, so each
// request ends quickly in "failed" without a download.
TEST_F(RemoteTest, TheTaskRunsHandedOverRequestsInOrder) {
    install_->check_answer = std::optional<upgrade::ReleaseUpdate>{};
    // The thread uses members of the fixture. It is a local jthread, so it is stopped and joined
    // at the end of the test, before those members are destroyed.
    std::jthread task([this](std::stop_token s) { remote_upgrade_task(*service_, *install_, s); });
    for (const char* id : {"t1", "t2"}) {
        // Takes the place of the poll: it hands the request over and puts its "acked" receipt into
        // the queue file.
        ASSERT_TRUE(upgrade::submit_and_enqueue_ack(*state_->upgrade_handle,
                                                    upgrade::receipt_queue_path(config_dir()),
                                                    {.command_id = id,
                                                     .kind = "upgrade",
                                                     .target_version = "0.3.0",
                                                     .origin = "platform",
                                                     .hub_row_id = kRow},
                                                    kRow));
        // The second request is submitted once the first has left the handle, so the two cannot
        // overlap and the receipt order is fixed.
        ASSERT_TRUE(test::eventually([&] { return !state_->upgrade_handle->current(); }));
    }
    EXPECT_EQ(install_->checks, 2);
    // Delivers what is still queued, so the list below holds the receipts of both commands.
    upgrade::flush_all_receipts(state_);
    EXPECT_EQ(stages(), (Strings{"t1:acked", "t1:failed", "t2:acked", "t2:failed"}));
    task.request_stop();
}

// Adds a dispatcher over the same service and scripted install side, so the desktop commands are
// called by name with JSON arguments and answered with JSON.
class UpdateCommandsTest : public RemoteTest {
protected:
    // The command table is the same either way; with_service decides just whether the key
    // "service" is managed. Passing false plays the time before the service is registered.
    void open(bool with_service) {
        shell::ManagedKeys keys{{"state"}};
        if (with_service) keys.keys.push_back("service");
        auto d = shell::Dispatcher::create(status_commands({service_, install_}), keys, 2);
        ASSERT_TRUE(d) << d.error();
        dispatcher_ = std::move(*d);
    }
    // The reply arrives through a callback, so the main loop is pumped until it is there or 60 s
    // have passed. After a timeout the result is a null JSON value, which matches neither an "ok"
    // nor an "err" reply.
    json call(const std::string& name, json args = json::object()) {
        std::optional<std::string> reply;
        dispatcher_->invoke(name, std::move(args), {},
                            [&](std::string t) { reply = std::move(t); });
        EXPECT_TRUE(test::pump_until([&] { return reply.has_value(); }, std::chrono::seconds(60)));
        return reply ? json::parse(*reply) : json();
    }
    // Builds the success reply: ok(nullptr) is {"ok":null}, the answer of a command that returns
    // no value.
    static json ok(json v) { return {{"ok", std::move(v)}}; }

    std::unique_ptr<shell::Dispatcher> dispatcher_;
};

// Fixes the mode and the needed context of the commands, then calls them without a service. A
// command that needs the service must be refused by name, and one with an empty context must
// answer.
TEST_F(UpdateCommandsTest, RowsModesAndTheServiceContext) {
    open(false);
    const std::map<std::string, std::pair<std::string, Strings>> want{
        {"cmd_get_update_status", {"sync", {"service"}}},
        {"cmd_mark_app_ready", {"sync", {"service"}}},
        {"cmd_get_rollback_info", {"sync", {}}},
        {"cmd_clear_auto_update_notice", {"sync", {}}},
        {"cmd_dismiss_update_banner", {"sync", {}}},
        {"cmd_set_confirm_before_install", {"sync", {"service"}}},
        {"cmd_set_update_settings", {"sync", {"service"}}},
        {"cmd_get_update_settings", {"sync", {"service"}}},
        {"cmd_get_boot_notice", {"sync", {}}},
        {"cmd_check_update", {"async", {"service"}}},
        {"cmd_download_and_install_update", {"async", {"service"}}},
        {"cmd_do_rollback", {"async", {"service"}}},
    };
    std::map<std::string, std::pair<std::string, Strings>> got;
    // Keyed by name, so the order of the rows does not matter to the comparison.
    for (const auto& r : dispatcher_->rows()) got[r.name] = {r.mode, r.context};
    EXPECT_EQ(got, want);
    // Before the service is registered only the four file commands answer.
    for (const auto& [name, row] : want) {
        // The setters that need the service also get an empty object here. They are expected to
        // report the missing service, so that check has to come before the one of the arguments.
        const json reply = call(
            name, name == "cmd_dismiss_update_banner" ? json{{"version", "1"}} : json::object());
        if (row.second.empty())
            EXPECT_TRUE(reply.contains("ok")) << name << reply.dump();
        else
            EXPECT_EQ(
                reply,
                (json{{"err", "state `service` is not registered for command `" + name + "`"}}));
    }
}

TEST_F(UpdateCommandsTest, StatusRightAfterStartAndWithAPendingVersion) {
    open(true);
    const json status = call("cmd_get_update_status");
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    const std::string keys[] = {"currentVersion",     "autoUpdate",        "pendingInstall",
                                "availableUpdate",    "rollback",          "dismissedVersion",
                                "printBusy",          "pendingHealth",     "autoUpdatedTo",
                                "autoUpdatedNotes",   "autoUpdatedOrigin", "remoteUpgrade",
                                "lastInstallFailure", "checkUnavailable"};
    // The type json sorts its keys, so a reply parsed by call() has lost the order. The order is
    // therefore checked on update_status directly, parsed into ordered_json.
    nlohmann::ordered_json ordered =
        nlohmann::ordered_json::parse(update_status(*service_, *install_).dump());
    Strings order;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, Strings(std::begin(keys), std::end(keys)));
    const json& s = status["ok"];
    EXPECT_EQ(s["currentVersion"], upgrade::current_version());
    EXPECT_EQ(s["autoUpdate"], true);
    for (const char* k : {"pendingInstall", "availableUpdate", "pendingHealth", "remoteUpgrade",
                          "lastInstallFailure", "dismissedVersion", "checkUnavailable"})
        EXPECT_TRUE(s[k].is_null()) << k;
    EXPECT_EQ(s["rollback"]["available"], false);
    // Status has been built twice by now, but without a pending version there is nothing to check.
    EXPECT_EQ(install_->self_checks, 0);

    // A pending version without a recorded health result: checked on the
    // spot at every status call, never stored.
    upgrade::with_state([](upgrade::UpdateState& st) {
        st.pending_version = "0.3.0";
        st.pending_from = "0.2.32";
        st.boot_attempts = 2;
        st.last_install_failure =
            upgrade::LastInstallFailure{std::nullopt, "x", "boom", "2026-01-01T00:00:00Z"};
    });
    // Puts a request on the handle without running it, so the next status shows it as
    // remoteUpgrade at stage "acked".
    ASSERT_TRUE(state_->upgrade_handle->submit_execution(
        {.command_id = "c1", .kind = "upgrade", .target_version = "0.3.0", .origin = "console"}));
    const json again = call("cmd_get_update_status")["ok"];
    // The scripted health appears under other names: local_service_ok, which is false, is reported
    // as wsOk.
    EXPECT_EQ(again["pendingHealth"], (json{{"version", "0.3.0"},
                                            {"fromVersion", "0.2.32"},
                                            {"bootAttempts", 2},
                                            {"configOk", true},
                                            {"wsOk", false},
                                            {"cloudOk", true}}));
    EXPECT_EQ(again["lastInstallFailure"], (json{{"version", nullptr},
                                                 {"code", "x"},
                                                 {"error", "boom"},
                                                 {"at", "2026-01-01T00:00:00Z"}}));
    EXPECT_EQ(again["remoteUpgrade"]["stage"], "acked");
    (void)call("cmd_get_update_status");
    // Two status calls since the version became pending, hence two checks.
    EXPECT_EQ(install_->self_checks, 2);
    EXPECT_FALSE(service_->last_health.get());
    // A recorded result takes precedence: wsOk turns true although the script still says false,
    // and the count of checks stays at 2.
    service_->last_health.set(HealthCheck{true, true, true});
    EXPECT_EQ(call("cmd_get_update_status")["ok"]["pendingHealth"]["wsOk"], true);
    EXPECT_EQ(install_->self_checks, 2);
}

TEST_F(UpdateCommandsTest, SwitchesAndStateFileCommands) {
    open(true);
    const fs::path settings = config_dir() / upgrade::kSettingsFileName;
    const fs::path state = config_dir() / upgrade::kStateFileName;
    EXPECT_EQ(call("cmd_set_confirm_before_install", {{"enabled", true}}), ok(nullptr));
    EXPECT_EQ(call("cmd_set_update_settings", {{"autoUpdate", false}}), ok(nullptr));
    // Both switches were set by separate commands, so the second write must have kept the first
    // one's value.
    EXPECT_EQ(call("cmd_get_update_settings"),
              ok({{"autoUpdate", false}, {"confirmBeforeInstall", true}, {"settingsV", 2}}));
    EXPECT_EQ(json::parse(std::ifstream(settings)),
              (json{{"autoUpdate", false}, {"confirmBeforeInstall", true}, {"settingsV", 2}}));
    EXPECT_EQ(log_.count("全自动升级开关已设置为: false"), 1u);
    EXPECT_EQ(log_.count("安装前确认已设置为: true"), 1u);
    // The wrong type is refused with an error that names the argument. If the call succeeded,
    // value() would give an empty string and the comparison would fail.
    EXPECT_EQ(call("cmd_set_update_settings", {{"autoUpdate", "no"}}).value("err", ""),
              "invalid args `autoUpdate` for command `cmd_set_update_settings`: expected a "
              "boolean, got a string");

    // Nothing to clear and no notice: nothing is written.
    EXPECT_EQ(call("cmd_clear_auto_update_notice"), ok(nullptr));
    EXPECT_EQ(call("cmd_get_boot_notice"), ok(nullptr));
    EXPECT_FALSE(fs::exists(state));

    // The text is kept as given, without being parsed as a version, and comes back unchanged in
    // the status.
    EXPECT_EQ(call("cmd_dismiss_update_banner", {{"version", "not a version"}}), ok(nullptr));
    EXPECT_EQ(call("cmd_get_update_status")["ok"]["dismissedVersion"], "not a version");
    EXPECT_EQ(log_.count("用户关掉了 vnot a version 的更新提示横幅"), 1u);

    upgrade::with_state([](upgrade::UpdateState& s) {
        s.rolled_back_from = "0.3.0";
        s.auto_updated_to = "0.3.0";
        s.auto_updated_origin = "auto";
    });
    EXPECT_EQ(call("cmd_get_boot_notice"), ok("0.3.0"));
    fs::remove(state);
    EXPECT_EQ(call("cmd_get_boot_notice"), ok(nullptr));
    EXPECT_FALSE(fs::exists(state)) << "the second call writes nothing";
    upgrade::with_state([](upgrade::UpdateState& s) { s.auto_updated_notes = "n"; });
    EXPECT_EQ(call("cmd_clear_auto_update_notice"), ok(nullptr));
    const auto cleared = upgrade::UpdateState::load();
    // All three fields must be empty afterwards, whichever of them were set before.
    EXPECT_FALSE(cleared.auto_updated_to || cleared.auto_updated_notes ||
                 cleared.auto_updated_origin);
}

// Follows the replies of the scripted install side out to the desktop: results come back under
// "ok", errors under "err" with their text unchanged.
TEST_F(UpdateCommandsTest, CheckInstallReadyAndRollbackReachTheInstallSide) {
    open(true);
    install_->check_answer = std::optional{release("0.3.0")};
    const json checked = call("cmd_check_update");
    EXPECT_EQ(checked["ok"]["available"], true);
    EXPECT_EQ(checked["ok"]["version"], "0.3.0");
    install_->check_answer = std::unexpected("检查更新失败: x");
    EXPECT_EQ(call("cmd_check_update"), (json{{"err", "检查更新失败: x"}}));

    // Three different outcomes of an installation are all successes to the caller and are passed
    // on as plain text.
    for (const char* answer : {"deferred", "superseded", "installing"}) {
        install_->install_answer = std::string(answer);
        EXPECT_EQ(call("cmd_download_and_install_update"), ok(answer));
    }
    install_->install_answer = std::unexpected("download truncated: 1 of 2 bytes");
    EXPECT_EQ(call("cmd_download_and_install_update"),
              (json{{"err", "download truncated: 1 of 2 bytes"}}));

    // Marking the application ready sets the flag and also makes one attempt to confirm health
    // right away.
    EXPECT_EQ(call("cmd_mark_app_ready"), ok(nullptr));
    EXPECT_TRUE(service_->ui_ready.load());
    EXPECT_EQ(install_->confirms, 1);

    EXPECT_EQ(call("cmd_get_rollback_info"),
              ok({{"available", false},
                  {"version", nullptr},
                  {"reason", "还没有上一版本的备份（更新过一次之后就会自动保留）"}}));
    // The reason shown by the info command is also the error of the refused rollback.
    EXPECT_EQ(call("cmd_do_rollback"),
              (json{{"err", "还没有上一版本的备份（更新过一次之后就会自动保留）"}}));
    fs::create_directories(backup_path());
    // Sets the last print to the clock's present time, so the rollback falls within the two
    // minutes named in the refusal.
    service_->last_print_activity.set(clock_->mono());
    EXPECT_EQ(call("cmd_do_rollback"),
              (json{{"err", "刚有打印任务，怕打断出纸，请等 2 分钟后再回滚。"}}));
    EXPECT_EQ(install_->rollbacks, 0);
    // 121 s is one second past the two minutes, so the same call now reaches the install side.
    clock_->advance(std::chrono::seconds(121));
    EXPECT_EQ(call("cmd_do_rollback"), (json{{"err", "exec failed"}}));
    EXPECT_EQ(install_->rollbacks, 1);
    // The counter is 1 after two refused rollbacks and one that was started, so the refusals did
    // not raise it.
    EXPECT_EQ(service_->install_generation.load(), 1u) << "an installation in progress gives up";
    EXPECT_EQ(log_.count("回滚已启动，退出当前进程完成回滚"), 1u);
}

}  // namespace
}  // namespace plenwarth::updater

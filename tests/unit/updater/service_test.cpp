// The updater service's pending slots, the "update-progress" event and the
// tray hints.
#include "updater/service.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

#include "commands/brand.hpp"
#include "logging/logging.hpp"
#include "support/core/sandbox.hpp"
#include "updater/updater.hpp"

namespace plenwarth::updater {
namespace {

// Keeps names and payloads in the order sent. There is no lock, so events have to be emitted on
// the test's own thread.
struct RecordingApp : UpdaterApp {
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        events.emplace_back(std::string(event), payload);
        return {};
    }
    std::string restart_into(const std::filesystem::path&) override { return "not here"; }
};

// Works without a hub and without a sandbox, since these tests touch only the slots in memory and
// the emitted events.
class ServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    UpdaterService service{app, nullptr, clock, upgrade::UpdateSettings{}};
};

// Fields not named here keep their defaults: zero counts, and no total, reason or resume time.
PendingSnapshot downloading(std::string version) {
    return {.version = std::move(version), .phase = "downloading"};
}

TEST_F(ServiceTest, ProgressCountsChunksAndSendsTheEvent) {
    struct Step {
        std::uint64_t chunk;
        std::optional<std::uint64_t> length;
        const char* payload;
    };
    // Before any snapshot exists the event still goes out, with 0 bytes.
    service.on_download_progress("0.2.33", 10, 100);
    service.set_pending_snapshot(downloading("0.2.33"), 1);
    // The byte counts add up over the steps: 25, 30, 120, 121. The percentage is count over
    // length, capped at 100 when 120 of 100 bytes have arrived, and null when the length is
    // unknown or 0, where there is nothing to divide by. The earlier 10 bytes do not appear,
    // because there was no snapshot to hold them.
    const Step steps[] = {
        {25, 100, R"({"downloadedBytes":25,"percent":25.0,"totalBytes":100,"version":"0.2.33"})"},
        {5, std::nullopt,
         R"({"downloadedBytes":30,"percent":null,"totalBytes":null,"version":"0.2.33"})"},
        {90, 100, R"({"downloadedBytes":120,"percent":100.0,"totalBytes":100,"version":"0.2.33"})"},
        {1, 0, R"({"downloadedBytes":121,"percent":null,"totalBytes":0,"version":"0.2.33"})"},
    };
    for (const Step& s : steps) service.on_download_progress("0.2.33", s.chunk, s.length);
    ASSERT_EQ(app->events.size(), 1 + std::size(steps));
    EXPECT_EQ(app->events[0].second.dump(),
              R"({"downloadedBytes":0,"percent":0.0,"totalBytes":100,"version":"0.2.33"})");
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(app->events[i + 1].first, "update-progress");
        EXPECT_EQ(app->events[i + 1].second.dump(), steps[i].payload);
    }
    // A chunk without a length keeps the total the snapshot already had.
    EXPECT_EQ(service.pending_snapshot()->total_bytes, 0u);
}

// The service has two slots, one for progress and one for a held installation. While an
// installation is held, reads and updates go to its snapshot; the progress slot stays unchanged
// behind it and shows again once the installation is taken out.
TEST_F(ServiceTest, AHeldInstallationHidesTheProgressSlot) {
    service.set_pending_snapshot(downloading("0.2.33"), 1);
    PendingInstall install;
    install.snapshot = {.version = "0.2.33", .phase = "postponed", .postpones_left = 12};
    install.version = "0.2.33";
    service.store_pending_install(install, 1);
    EXPECT_EQ(service.pending_snapshot(), install.snapshot);

    // With an installation held, this replaces the snapshot inside it, which the phase of the
    // taken installation confirms below.
    service.set_pending_snapshot({.version = "0.2.33", .phase = "installing"}, 1);
    service.update_pending_snapshot([](PendingSnapshot& s) { s.seconds_left = 7; });
    EXPECT_EQ(service.pending_snapshot(),
              (PendingSnapshot{.version = "0.2.33", .phase = "installing", .seconds_left = 7}));
    // The progress slot was left as it was.
    auto taken = service.take_pending_install();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->snapshot.phase, "installing");
    EXPECT_EQ(service.pending_snapshot(), downloading("0.2.33"));

    service.store_pending_install(install, 1);
    // Clears both slots. If only the installation went, the downloading snapshot behind it would
    // reappear.
    service.clear_pending();
    EXPECT_FALSE(service.pending_snapshot());
    // Updating with both slots empty does nothing; it must not create a snapshot, or a cancelled
    // update would seem to be running again.
    service.update_pending_snapshot([](PendingSnapshot& s) { s.phase = "x"; });  // nothing there
    EXPECT_FALSE(service.pending_snapshot());
}

// Each slot remembers the attempt number it was stored with, and clear_pending_if empties only a
// slot with that number. A slow attempt 1 can therefore finish its cleanup without wiping what
// attempt 2 put there.
TEST_F(ServiceTest, ASupersededAttemptClearsOnlyWhatItStored) {
    // Attempt 1 downloads; attempt 2 supersedes it and stores its package.
    service.set_pending_snapshot(downloading("0.2.33"), 1);
    service.set_pending_snapshot(downloading("0.2.34"), 2);
    service.clear_pending_if(1);  // attempt 1 winds up
    EXPECT_EQ(service.pending_snapshot(), downloading("0.2.34"));

    PendingInstall install;
    install.snapshot = downloading("0.2.34");
    service.store_pending_install(install, 2);
    service.clear_pending_if(1);
    EXPECT_TRUE(service.pending_snapshot());
    // Attempt 2 owns both the progress slot and the installation, so its own number empties both.
    service.clear_pending_if(2);
    EXPECT_FALSE(service.pending_snapshot());
}

TEST(PendingSnapshotJson, EveryKeyInOrderWithNulls) {
    EXPECT_EQ(pending_snapshot_json(downloading("0.2.33")).dump(),
              R"({"version":"0.2.33","phase":"downloading","secondsLeft":0,"postponesLeft":0,)"
              R"("downloadedBytes":0,"totalBytes":null,"postponeReason":null,"resumeAt":null})");
    // Filled by position, so the order of the struct's fields matters: the two byte counts sit
    // between the postponements left and the reason. The distinct numbers make swapped fields show
    // up in the text.
    const PendingSnapshot full{"0.2.33", "postponed", 300, 11, 5, 9, "print_busy", 1700000300};
    EXPECT_EQ(pending_snapshot_json(full).dump(),
              R"({"version":"0.2.33","phase":"postponed","secondsLeft":300,"postponesLeft":11,)"
              R"("downloadedBytes":5,"totalBytes":9,"postponeReason":"print_busy",)"
              R"("resumeAt":1700000300})");
}

struct RecordingIcon : TrayIcon {
    // Texts are recorded before a failure is returned, so refused calls appear here too.
    std::vector<std::string> tooltips;
    bool fail = false;
    Status set_title(std::string_view) override { return {}; }
    Status set_tooltip(std::string_view text) override {
        tooltips.emplace_back(text);
        if (fail) return fail_status("no tray");
        return {};
    }
    static Status fail_status(std::string text) { return std::unexpected(std::move(text)); }
};

class TrayTest : public test::SandboxTest {};

TEST_F(TrayTest, TooltipNamesTheAvailableVersionAndFollowsTheStateFile) {
    const std::string product = commands::build_edition_names().product_name;
    auto icon = std::make_shared<RecordingIcon>();
    // Registering sets the tooltip once by itself, which is why four texts are expected from three
    // refreshes.
    register_tray_icon(icon);
    upgrade::with_state([](upgrade::UpdateState& s) { s.available_version = "0.2.33"; });
    refresh_tray_tooltip();
    // The refresh reads the state anew, so removing the version brings back the plain product
    // name.
    upgrade::with_state([](upgrade::UpdateState& s) { s.available_version.reset(); });
    icon->fail = true;  // a failure is logged; the next refresh still tries
    refresh_tray_tooltip();
    refresh_tray_tooltip();
    EXPECT_EQ(icon->tooltips,
              (std::vector<std::string>{product, product + "（有新版本 0.2.33 可用）", product,
                                        product}));
}

}  // namespace
}  // namespace plenwarth::updater

namespace plenwarth::updater {
namespace {

// The service gets neither an app nor a hub; print_busy is judged from hub.log and the last print
// activity, both against the manual clock.
class PrintBusyTest : public test::SandboxTest {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    UpdaterService service{nullptr, nullptr, clock, upgrade::UpdateSettings{}};

    // A hub.log line stamped with the clock's local time `ago` before now.
    std::string line(std::chrono::seconds ago, std::string_view text) const {
        // The log stamp has whole seconds, so fractions are dropped before the conversion.
        const auto t = std::chrono::floor<std::chrono::seconds>(clock->now() - ago);
        const std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
        std::tm tm{};
        ::localtime_r(&secs, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        return std::string(stamp) + " [INFO] [localapi] " + std::string(text) + "\n";
    }
    void write_log(const std::string& text) const {
        std::filesystem::create_directories(log_dir());
        test::write_all(log_dir() / "hub.log", text);
    }
};

TEST_F(PrintBusyTest, AJobInFlightInHubLogHoldsUntilItsEndLine) {
    EXPECT_FALSE(service.print_busy()) << "no log, no event";
    // The stamp is fixed when this string is built. Writing the same text after the clock moves on
    // therefore gives an older line, not a fresh one.
    const std::string start =
        line(std::chrono::seconds(200), "收到打印任务：job_id=J1，打印机=P（usb），1 份，9 字节");
    write_log(start);
    EXPECT_TRUE(service.print_busy());
    // The end line carries the same job_id as the start line, and that is what ends the job before
    // its 600 seconds are up.
    write_log(start + line(std::chrono::seconds(150), "打印任务成功：job_id=J1，打印机=P"));
    EXPECT_FALSE(service.print_busy());
    clock->advance(std::chrono::seconds(1000));
    write_log(start);  // the start line is now older than 600 s
    EXPECT_FALSE(service.print_busy());
}

TEST_F(PrintBusyTest, ACompletedJobOnTheBusCountsForTwoMinutes) {
    auto bus = Broadcast<HubEvent>::create(8);
    // The subscription is made in the capture, on this thread, before the watch starts. An event
    // sent right afterwards is therefore in the receiver even if the thread is slow to run.
    std::thread watch(
        [&, rx = bus.subscribe()]() mutable { watch_print_activity(service, std::move(rx), {}); });
    bus.send(HubEvent{HubEvent::DeviceStatusChanged{"scale-1", "online"}});
    bus.close();
    watch.join();  // the watch drains the bus and ends when it closes
    EXPECT_FALSE(service.last_print_activity.get()) << "other events do not count";

    auto bus2 = Broadcast<HubEvent>::create(8);
    std::thread watch2(
        [&, rx = bus2.subscribe()]() mutable { watch_print_activity(service, std::move(rx), {}); });
    // The job failed with an offline printer and still counts, since what matters is that someone
    // was printing just now. No hub.log exists here, so the busy answer comes from the bus event
    // alone.
    bus2.send(HubEvent{HubEvent::PrintJobCompleted{"j1", false, "[PRINTER_OFFLINE] 离线", {}, {}}});
    bus2.close();
    watch2.join();
    EXPECT_TRUE(service.print_busy());
    // The window is open at its end: 119 seconds after the event is still busy, 120 is not.
    clock->advance(std::chrono::seconds(119));
    EXPECT_TRUE(service.print_busy());
    clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(service.print_busy());
}

// The bus stays open here and carries no event, so the stop token is the only thing that can end
// the watch. If a waiting receiver missed it, the join would hang.
TEST_F(PrintBusyTest, TheWatchEndsOnStop) {
    auto bus = Broadcast<HubEvent>::create(8);
    std::stop_source stop;
    std::thread watch([&, rx = bus.subscribe()]() mutable {
        watch_print_activity(service, std::move(rx), stop.get_token());
    });
    stop.request_stop();
    watch.join();
    EXPECT_FALSE(service.last_print_activity.get());
}

}  // namespace
}  // namespace plenwarth::updater

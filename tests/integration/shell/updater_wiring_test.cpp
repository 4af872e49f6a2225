// The station's updater as the start-up wires it: the window's update rows
// answer from the registered service, and its events reach the window's sink
// once the window attached one.
#include <gtest/gtest.h>

#include <mutex>

#include "fakecloud/fake_cloud.hpp"
#include "shell/command_rows.hpp"
#include "shell/dispatcher.hpp"
#include "shell/updater_app.hpp"
#include "state/hub_state.hpp"
#include "support/core/sandbox.hpp"
#include "unit/shell/main_loop.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

namespace plenwarth::shell {
namespace {

using json = nlohmann::json;

// Keeps each event as its name and its payload's compact JSON text. The mutex guards `events`, so
// a reader on another thread than the emitting one must hold it too.
struct RecordingSink : commands::EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    std::expected<void, std::string> emit(std::string_view event,
                                          const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload.dump());
        // Success on each call, so a failed emit cannot come from this sink.
        return {};
    }
};

class UpdaterWiring : public test::SandboxTest {
protected:
    std::unique_ptr<Dispatcher> table() {
        auto d = Dispatcher::create(
            station_command_rows(station_shell_deps(state_, std::make_shared<const StartupMode>()),
                                 std::make_shared<commands::ScalePreviews>()),
            station_managed_keys(), 4);
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded here and null goes back; callers assert the pointer before they use it.
        EXPECT_TRUE(d) << d.error();
        return d ? std::move(*d) : nullptr;
    }
    // The one reply of `cmd`, parsed.
    json call(Dispatcher& d, const std::string& cmd, json args = json::object()) {
        // The reply may come only while the main loop runs, so the loop is pumped until the first
        // one is in. With none in time the result is a null JSON value, which fails the caller's
        // comparison.
        std::vector<std::string> replies;
        d.invoke(cmd, std::move(args), {}, [&](std::string t) { replies.push_back(std::move(t)); });
        EXPECT_TRUE(test::pump_until([&] { return !replies.empty(); })) << cmd;
        return replies.empty() ? json() : json::parse(replies[0]);
    }

    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::FakeCloud cloud_;
    // Needs `cloud_` built first for its address, as `state_` below needs `clock_`: members are
    // initialised in the order they are declared.
    test::ScopedEnv base_{"PLENWARTH_DOWNLOAD_BASE", cloud_.base_url()};
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<HubState> state_ =
        HubState::with_base_dir(HubConfig{}, home() / "data", clock_);
};

// The service is registered once per process: one case covers the wiring.
TEST_F(UpdaterWiring, TheWindowsUpdateRowsAnswerFromTheStartedServiceAndItsEventsReachTheWindow) {
    {
        // Without the start-up's service the rows are refused.
        auto d = table();
        ASSERT_TRUE(d);
        EXPECT_EQ(
            call(*d, "cmd_get_update_settings"),
            (json{{"err",
                   "state `service` is not registered for command `cmd_get_update_settings`"}}));
    }
    const auto app = station_updater_app();
    updater::init(app, state_, false);
    const auto registered = updater::registered_service();
    ASSERT_TRUE(registered.service && registered.install);
    ASSERT_TRUE(registered.service->executor);
    EXPECT_EQ(registered.service->executor->name(), "plugin");
    // A second start-up changes nothing.
    updater::init(app, state_, false);
    // Compares the pointers: the same service object has to stay registered, not an equal one.
    EXPECT_EQ(updater::registered_service().service, registered.service);

    auto d = table();
    ASSERT_TRUE(d);
    const json settings = call(*d, "cmd_get_update_settings");
    ASSERT_TRUE(settings.contains("ok")) << settings.dump();
    EXPECT_TRUE(settings["ok"].contains("autoUpdate")) << settings.dump();
    const json status = call(*d, "cmd_get_update_status");
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_EQ(status["ok"]["currentVersion"], "0.2.32") << status.dump();
    EXPECT_EQ(call(*d, "cmd_mark_app_ready"), (json{{"ok", nullptr}}));
    // Read from the service itself, which shows that the row acted on the registered object.
    EXPECT_TRUE(registered.service->ui_ready);
    // The check goes to the release server (which publishes nothing).
    EXPECT_EQ(call(*d, "cmd_check_update"),
              (json{{"err",
                     "检查更新失败，请确认网络通畅后重试。（manifest request failed with status: "
                     "404）"}}));
    // A 404 alone does not tell which path was asked for, so the cloud's request list is searched
    // for the manifest.
    bool asked = false;
    for (const auto& r : cloud_.requests())
        asked = asked || r.path == "/downloads/plenwarth/latest.json";
    EXPECT_TRUE(asked);

    // Events: refused before the window exists, delivered after.
    EXPECT_FALSE(app->emit("update-progress", {}));
    auto sink = std::make_shared<RecordingSink>();
    app->attach_window(sink);
    // Called directly, with no download behind it. The loop is not pumped afterwards, so the event
    // must be in the sink when this call returns.
    registered.service->on_download_progress("0.2.33", 10, 40);
    // Held to the end of the case: an emit to this sink from this thread below here would
    // deadlock.
    std::lock_guard lock(sink->mutex);
    // Exactly one, so the emit refused earlier was not kept and delivered at the attach.
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].first, "update-progress");
    // Matches as plain text because `dump()` without an indent puts no space after the colon; the
    // payload's other fields are left open.
    EXPECT_NE(sink->events[0].second.find(R"("version":"0.2.33")"), std::string::npos)
        << sink->events[0].second;
}

}  // namespace
}  // namespace plenwarth::shell

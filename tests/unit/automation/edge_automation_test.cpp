// The edge automation engine with a device client of the test's own: its hub
// id and folder, the calls it makes, and an engine that is not there.
#include "automation/edge_automation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/core/automation_events.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;

AutomationEvent event(std::string id = "e1", std::string camera = "cam1") {
    return test::intrusion_event(std::move(id), std::move(camera));
}

AppliedActivations activations(std::vector<std::pair<std::string, std::string>> items) {
    return test::manifest_activations(std::move(items));
}

// Records the calls made of it and answers each with {"ok": true}.
class RecordingClient final : public ActionDeviceClient {
public:
    struct Call {
        std::string endpoint, code;
        json body;
        bool operator==(const Call&) const = default;
    };
    ActionOutcome execute(std::string_view endpoint, std::string_view code,
                          const json& body) const override {
        std::lock_guard lock(mu_);
        calls_.push_back({std::string(endpoint), std::string(code), body});
        return json{{"ok", true}};
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    mutable std::mutex mu_;
    mutable std::vector<Call> calls_;
};

// The hub id decides which devices are this station's; the engine is
// observed through its device client and its records.
TEST(EdgeAutomation, KeepsTheHubIdAndCallsItsOwnDevices) {
    test::TempDir dir;
    auto client = std::make_shared<RecordingClient>();
    auto engine = EdgeAutomation::with_client(dir.path(), "", client);
    EXPECT_EQ(engine->hub_id(), "");
    engine->set_hub_id("hub-9");
    EXPECT_EQ(engine->hub_id(), "hub-9");
    EXPECT_EQ(engine->folder(), dir.path());

    auto m = parse_applied_automations(R"({
        "rules": [{"id": "r1", "trigger_code": "intrusion",
                   "actions": [{"code": "open", "params": {"door": 2}}]}],
        "devices": [{"device_id": "d1", "capabilities": ["open"], "endpoint": "http://10.0.0.9",
                     "owner": {"kind": "edge_box", "hub_id": "hub-9"}}]})");
    ASSERT_TRUE(m);
    AutomationEvent ev = event();
    auto records =
        EdgeAutomation::on_event(engine, ev, *m, activations({{"cam1", "intrusion_v1"}}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, "succeeded");
    EXPECT_EQ(records[0].source_hub_id, "hubE");
    EXPECT_EQ(client->calls(),
              (std::vector<RecordingClient::Call>{{"http://10.0.0.9", "open", json{{"door", 2}}}}));
    EXPECT_EQ(engine->records()->pending().size(), 1u);

    // Activations for another detector: nothing runs.
    ev.event_id = "e2";
    EXPECT_TRUE(EdgeAutomation::on_event(engine, ev, *m, activations({{"cam1", "other"}})).empty());
    EXPECT_EQ(client->calls().size(), 1u);
    EXPECT_TRUE(EdgeAutomation::on_event(nullptr, ev, *m, std::nullopt).empty());
}

// Texts of the manifest (ids, codes, the endpoint) stay on their log line.
TEST(EdgeAutomation, ManifestTextsStayOnTheirLogLine) {
    test::TempDir dir;
    auto client = std::make_shared<RecordingClient>();
    auto engine = EdgeAutomation::with_client(dir.path(), "hub-9", client);
    auto m = parse_applied_automations(R"({
        "rules": [{"id": "r\n1", "trigger_code": "intrusion", "actions": [{"code": "op\ren"}]}],
        "devices": [{"device_id": "d\n1", "capabilities": ["op\ren"], "area_id": "A\n2",
                     "endpoint": "http://10.0.0.9/\nx",
                     "owner": {"kind": "edge_box", "hub_id": "hub-9"}}],
        "camera_areas": [{"camera_id": "cam1", "area_id": "A\n2"}]})");
    ASSERT_TRUE(m);
    test::LogCapture logs{spdlog::level::debug};
    EXPECT_EQ(EdgeAutomation::on_event(engine, event(), *m, std::nullopt).size(), 1u);
    ASSERT_FALSE(logs.lines().empty());
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
    EXPECT_EQ(logs.count("automation.executed: 设备 d\\n1 动作 op\\ren 执行成功"), 1u)
        << ::testing::PrintToString(logs.lines());
}

}  // namespace
}  // namespace plenwarth

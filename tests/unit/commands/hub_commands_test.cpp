#include "commands/hub_commands.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/toml_io.hpp"
#include "config/paths.hpp"
#include "state/hub_state.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth::commands {
namespace {

using json = nlohmann::json;

class HubCommandsTest : public test::SandboxTest {};

// The desktop window and the local API share one configuration: a command's
// change is what the state serves next, and it is saved.
TEST_F(HubCommandsTest, CommandsEditTheStatesConfigurationAndSaveIt) {
    auto state = HubState::create(HubConfig{});
    auto rows = device_commands(
        hub_device_deps(state, std::make_shared<ScalePreviews>(), [] { return nullptr; }));
    std::map<std::string, CommandSpec> by_name;
    for (auto& r : rows) by_name[r.name] = r;

    auto reg =
        by_name.at("cmd_register_printer")
            .sync({{"deviceId", "net:10.0.0.9:9100"}, {"name", "Pack 1"}, {"isDefault", true}});
    ASSERT_TRUE(reg) << reg.error();
    auto kind = by_name.at("cmd_set_printer_kind")
                    .sync({{"deviceId", "net:10.0.0.9:9100"}, {"kind", "document"}});
    ASSERT_TRUE(kind) << kind.error();

    auto live = state->config.read([](const HubConfig& c) { return c.printers; });
    ASSERT_EQ(live.size(), 1U);
    EXPECT_EQ(live[0].name, "Pack 1");
    EXPECT_EQ(live[0].kind, "document");

    auto saved = HubConfig::load_or_init();
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->printers.size(), 1U);
    EXPECT_EQ(saved->printers[0], live[0]);
}

TEST_F(HubCommandsTest, PrintServiceFollowsTheServerStatusAndOutlivesNoState) {
    auto state = HubState::create(HubConfig{});
    // The process's one preview registry is used, not a registry of its own.
    auto previews = std::make_shared<ScalePreviews>();
    auto deps = hub_device_deps(state, previews, [] { return nullptr; });
    EXPECT_EQ(deps.previews, previews);
    for (auto ws : {WsStatus::Starting, WsStatus::Running, WsStatus::PortInUseOwn,
                    WsStatus::PortInUseOther, WsStatus::Failed, WsStatus::Running}) {
        state->set_ws_status(ws);
        EXPECT_EQ(deps.print_service(), ws);
    }
    EXPECT_EQ(deps.engine, state->scale_engine);
    // The commands hold the state weakly: once it is gone the service reads as failed.
    deps.store.reset();
    state.reset();
    EXPECT_EQ(deps.print_service(), WsStatus::Failed);
}

}  // namespace
}  // namespace plenwarth::commands

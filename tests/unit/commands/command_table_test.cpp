/*
 * Checks the table that device_commands builds from its dependencies, without running a handler.
 * Each row is examined by itself for its name, handler and argument names, and the collected names
 * are then compared with a fixed set.
 */
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <set>

#include "devices/scale_engine.hpp"

namespace plenwarth::commands {
namespace {

TEST(CommandTable, EveryRowIsNamedOnceAndHasItsHandler) {
    DeviceCommandDeps deps;
    deps.store = std::make_shared<LockedConfigStore>(HubConfig{});
    deps.engine = ScaleEngine::create();
    deps.previews = std::make_shared<ScalePreviews>();
    auto rows = device_commands(deps);
    std::set<std::string> names;
    for (const auto& r : rows) {
        // The set alone would swallow a duplicate; the flag returned by insert reveals it.
        EXPECT_TRUE(names.insert(r.name).second) << r.name;
        EXPECT_TRUE(r.name.starts_with("cmd_")) << r.name;
        // Together these two lines demand that the handler matching the row's kind is filled and
        // the other one empty.
        EXPECT_EQ(static_cast<bool>(r.sync), r.kind == CommandKind::Sync) << r.name;
        EXPECT_EQ(static_cast<bool>(r.async), r.kind == CommandKind::Async) << r.name;
        // Only the first letter is checked. The cast matters because std::islower is undefined for
        // negative char values.
        for (const auto& a : r.args)
            EXPECT_TRUE(std::islower(static_cast<unsigned char>(a.name[0]))) << a.name;
    }
    std::set<std::string> want{"cmd_register_printer",          "cmd_set_printer_paper",
                               "cmd_set_printer_kind",          "cmd_remove_printer",
                               "cmd_prune_unselected_printers", "cmd_test_print",
                               "cmd_get_paper_change_impact",   "cmd_register_scale",
                               "cmd_set_default_scale",         "cmd_remove_scale",
                               "cmd_scale_test_read",           "cmd_scale_probe_read",
                               "cmd_read_scale_weight",         "cmd_discover_printers",
                               "cmd_start_scale_preview",       "cmd_stop_scale_preview"};
    // The packing-video rows.
    want.insert({"cmd_get_dezizidado_state", "cmd_open_dezizidado_folder",
                 "cmd_refresh_camera_discovery", "cmd_open_camera_privacy_settings",
                 "cmd_clear_dezizidado_rtsp_secret", "cmd_set_vision_rtsp_secret",
                 "cmd_clear_vision_rtsp_secret", "cmd_save_dezizidado_settings",
                 "cmd_remove_pack_camera"});
    // Equality works both ways: a command added to the table fails here just like one removed,
    // until the list follows.
    EXPECT_EQ(names, want);
}

}  // namespace
}  // namespace plenwarth::commands

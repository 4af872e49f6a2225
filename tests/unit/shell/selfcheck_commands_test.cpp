/*
 * Drives the two self-check commands through a real Dispatcher, running the GLib main loop to
 * collect replies. The run command performs the checks, answers with the report and saves it to
 * selfcheck-state.json in the config folder. The state command answers with that saved report, or
 * with null when there is no usable one. The tests cover the command rows, this round trip, a
 * damaged file and a save that fails.
 */
#include "commands/selfcheck_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/paths.hpp"
#include "selfcheck/report.hpp"
#include "shell/dispatcher.hpp"
#include "state/hub_state.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "unit/shell/main_loop.hpp"

namespace plenwarth::shell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The station's own checks, except the environment snapshot (its probes run
// the sidecar's interpreter, which takes long): an empty one stands in.
std::shared_ptr<const RunOptions> quick_options() {
    auto o = std::make_shared<RunOptions>();
    o->table.snapshot = [](const HubConfig&) {
        EnvSnapshot s;
        s.os_version = "Linux 12";
        // These values surface in the report: os_version becomes the detail of the os_baseline
        // row, and the offset of 1200 ms is shown as 1s in the fifth row.
        s.env_report = {{"os", {{"baseline_ok", true}}}, {"clock_offset_ms", 1200}};
        return s;
    };
    return o;
}

class SelfCheckCommands : public test::SandboxTest {
protected:
    void SetUp() override {
        HubConfig cfg;
        cfg.dezizidado.segments_dir = (home() / "segments").string();
        state_ = HubState::create(std::move(cfg));
        auto d = Dispatcher::create(commands::selfcheck_commands(state_, quick_options()),
                                    ManagedKeys{{"state"}}, 2);
        ASSERT_TRUE(d) << d.error();
        dispatcher_ = std::move(*d);
    }

    // One call through the dispatcher; its reply as JSON.
    json call(const std::string& name) {
        // Filled by the callback, so the main loop is pumped until it holds a value. After 60
        // seconds without one the expectation fails and a null JSON value is returned, leaving the
        // caller's own checks to fail instead of parsing an empty optional.
        std::optional<std::string> reply;
        dispatcher_->invoke(name, json::object(), {}, [&](std::string t) { reply = std::move(t); });
        EXPECT_TRUE(test::pump_until([&] { return reply.has_value(); }, std::chrono::seconds(60)));
        return reply ? json::parse(*reply) : json();
    }

    std::shared_ptr<HubState> state_;
    // Declared after state_, so it is destroyed first, while the fixture still holds the state its
    // commands were built with.
    std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(SelfCheckCommands, RowsHaveTheirModesAndContext) {
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> got;
    for (const auto& r : dispatcher_->rows()) got[r.name] = {r.mode, r.context};
    EXPECT_EQ(got["cmd_run_selfcheck"],
              (std::pair<std::string, std::vector<std::string>>{"async", {"state"}}));
    EXPECT_EQ(got["cmd_get_selfcheck_state"],
              (std::pair<std::string, std::vector<std::string>>{"sync", {}}));
}

TEST_F(SelfCheckCommands, NullUntilARunThenTheSavedReport) {
    EXPECT_EQ(call("cmd_get_selfcheck_state"), (json{{"ok", nullptr}}));
    const json run = call("cmd_run_selfcheck");
    ASSERT_TRUE(run.contains("ok")) << run.dump();
    const json& report = run["ok"];
    ASSERT_EQ(report["items"].size(), 12u) << report.dump();
    EXPECT_EQ(report["items"][0]["key"], "os_baseline");
    EXPECT_EQ(report["items"][0]["detail"], "Linux 12");
    EXPECT_EQ(report["items"][4]["detail"], "1s");
    // No cloud is configured: the link check fails without a request.
    EXPECT_EQ(report["overall"], "fail");
    EXPECT_TRUE(fs::exists(config_dir() / "selfcheck-state.json"));
    // Comparing whole replies shows that the saved file gives back the same report the run
    // answered with.
    EXPECT_EQ(call("cmd_get_selfcheck_state"), run);

    // A damaged file reads as none.
    test::write_all(config_dir() / "selfcheck-state.json",
                    R"({"ran_at":"x","overall":"pass","items":[]})");
    // The text above is well-formed JSON, so it is turned down for its contents and not for its
    // syntax.
    EXPECT_EQ(call("cmd_get_selfcheck_state"), (json{{"ok", nullptr}}));
}

TEST_F(SelfCheckCommands, FailedSaveStillAnswersAndKeepsTheOldFile) {
    const json first = call("cmd_run_selfcheck");
    ASSERT_TRUE(first.contains("ok"));
    const std::string old_text = test::read_all(config_dir() / "selfcheck-state.json");
    fs::create_directory(config_dir() / "selfcheck-state.json.new");  // the save cannot write
    // Capturing starts after the first run, so the count below covers the second run alone.
    test::LogCapture log;
    const json second = call("cmd_run_selfcheck");
    ASSERT_TRUE(second.contains("ok")) << second.dump();
    EXPECT_EQ(second["ok"]["items"].size(), 12u);
    EXPECT_EQ(test::read_all(config_dir() / "selfcheck-state.json"), old_text);
    int warnings = 0;
    for (const auto& l : log.lines())
        if (l.starts_with("warning 自检结果落盘失败（本轮结果仍回 UI）: 写入自检结果失败: "))
            ++warnings;
    EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace plenwarth::shell

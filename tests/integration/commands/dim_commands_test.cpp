// The window's measuring and calibrating commands on the inline executor,
// with the sidecar stand-in: the calibration block of the measure commands,
// `params` of any JSON value, and the handler's answer or message.
#include "commands/dim_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "base/time.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "localapi/dim_actions.hpp"
#include "state/hub_state.hpp"
#include "support/measure_sidecar.hpp"
#include "support/sandbox.hpp"
#include "unit/commands/inline_executor.hpp"

namespace plenwarth::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class DimCommands : public test::SandboxTest {
protected:
    DimCommands() : sidecar_(home() / "sidecar") {
        fs::create_directories(config_dir());
        HubConfig cfg;
        cfg.dimensioning = sidecar_.section();
        cfg.dimensioning.calibration.scale = 1.0;
        cfg.dimensioning.calibration.calibrated_at =
            format_rfc3339_offset(system_clock()->now() - 24h);
        state_ = HubState::create(cfg);
        for (auto& r : dim_commands(state_)) rows_.emplace(r.name, std::move(r));
        dim_action_options().sidecar.timeout = 20s;
    }

    // Background rounds (write-back, flush) end before the sandbox goes.
    ~DimCommands() override { state_->tasks.wait_idle(std::chrono::seconds(60)); }

    CommandResult run(const std::string& name, json args) {
        const auto& row = rows_.at(name);
        for (const auto& a : row.args) {
            const json* v = args.contains(a.name) ? &args[a.name] : nullptr;
            if (!arg_fits(a, v)) return std::unexpected("refused: " + arg_misfit(a, v));
        }
        test::InlineExecutor exec;
        return row.async(exec, args);
    }

    test::MeasureSidecar sidecar_;
    std::shared_ptr<HubState> state_;
    std::map<std::string, CommandSpec> rows_;
};

TEST_F(DimCommands, ParamsTakeAnyValueButMustBeThere) {
    EXPECT_EQ(rows_.size(), 6u);
    EXPECT_EQ(run("cmd_dimensioning_measure", json::object()).error(),
              "refused: missing required key params");
    // A present null reaches the handler, which finds every key absent.
    EXPECT_EQ(run("cmd_dimensioning_measure", {{"params", nullptr}}).error(),
              dim_params::kSubjectTypeBad);
    EXPECT_EQ(run("cmd_dimensioning_calibrate", {{"params", json::array()}}).error(),
              dim_params::kCalibrateCloudMissing);
    auto ok = run("cmd_dimensioning_measure",
                  {{"params", {{"subject_type", "item"}, {"simulate_scene", "box:60x40x20"}}}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["measured"], true);
}

TEST_F(DimCommands, InvalidCalibrationBlocksMeasuringOnly) {
    const auto now = system_clock()->now();
    struct Case {
        const char* what;
        std::function<void(CalibrationSection&)> edit;
        bool blocked;
    };
    const std::vector<Case> cases{
        {"scale 0", [](CalibrationSection& c) { c.scale = 0; }, true},
        {"check above the tolerance", [](CalibrationSection& c) { c.last_check_err_mm = 10.5; },
         true},
        {"no calibration time", [](CalibrationSection& c) { c.calibrated_at.reset(); }, true},
        {"stale",
         [&](CalibrationSection& c) { c.calibrated_at = format_rfc3339_offset(now - 24h * 400); },
         false},
    };
    const json measure{{"params", {{"subject_type", "item"}, {"simulate_scene", "box:60x40x20"}}}};
    const json live{{"params", {{"subject_type", "item"}, {"capture_scene", "box:60x40x20"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state_->config.write([&](HubConfig& cfg) {
            cfg.dimensioning.calibration.scale = 1.0;
            cfg.dimensioning.calibration.last_check_err_mm.reset();
            cfg.dimensioning.calibration.calibrated_at = format_rfc3339_offset(now - 24h);
            c.edit(cfg.dimensioning.calibration);
            return 0;
        });
        const auto runs = sidecar_.calls().size();
        auto m = run("cmd_dimensioning_measure", measure);
        auto l = run("cmd_dimensioning_measure_live", live);
        if (c.blocked) {
            EXPECT_EQ(m.error(), kCalibrationBlocked);
            EXPECT_EQ(l.error(), kCalibrationBlocked);
            EXPECT_EQ(sidecar_.calls().size(), runs);
        } else {
            EXPECT_TRUE(m) << m.error();
            EXPECT_TRUE(l) << l.error();
        }
        // Calibrating is never blocked.
        auto cal =
            run("cmd_dimensioning_calibrate_live",
                {{"params", {{"known_mm", {60, 40, 20}}, {"capture_scene", "box:60x40x20"}}}});
        EXPECT_TRUE(cal) << cal.error();
    }
}

}  // namespace
}  // namespace plenwarth::commands

// The window's measuring and calibrating commands on the inline executor,
// with the sidecar stand-in: the calibration block of the measure commands,
// `params` of any JSON value, and the handler's answer or message.
#include "commands/dim_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/jpeg.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "dimensioning/dim_commands/calibration_log.hpp"
#include "dimensioning/dim_commands/history.hpp"
#include "dimensioning/measure_flow.hpp"
#include "localapi/dim_actions.hpp"
#include "state/hub_state.hpp"
#include "support/core/sandbox.hpp"
#include "support/devices/measure_sidecar.hpp"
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
        // A scale of 1.0 and a calibration one day old let measuring through; without them the
        // measuring commands would be blocked.
        cfg.dimensioning.calibration.scale = 1.0;
        cfg.dimensioning.calibration.calibrated_at =
            format_rfc3339_offset(system_clock()->now() - 24h);
        state_ = HubState::create(cfg);
        // The name is copied into the key before the row itself is moved, since a pair builds its
        // first member first.
        for (auto& r : dim_commands(state_)) rows_.emplace(r.name, std::move(r));
        dim_action_options().sidecar.timeout = 20s;
    }

    // Background rounds (write-back, flush) end before the sandbox goes.
    ~DimCommands() override { state_->tasks.wait_idle(std::chrono::seconds(60)); }

    // Applies the argument check before the handler, as a caller of the command row has to. A
    // refusal gets the prefix "refused: ", which tells it from an error the handler returns. An
    // unknown command name throws.
    CommandResult run(const std::string& name, json args) {
        const auto& row = rows_.at(name);
        for (const auto& a : row.args) {
            // A null pointer stands for an absent key. A key that is present with the value null
            // gives a real pointer, and the check treats the two differently.
            const json* v = args.contains(a.name) ? &args[a.name] : nullptr;
            if (!arg_fits(a, v)) return std::unexpected("refused: " + arg_misfit(a, v));
        }
        // The inline executor finishes the work before async returns, so the result is final.
        test::InlineExecutor exec;
        return row.async(exec, args);
    }

    test::MeasureSidecar sidecar_;
    std::shared_ptr<HubState> state_;
    std::map<std::string, CommandSpec> rows_;
};

TEST_F(DimCommands, ParamsTakeAnyValueButMustBeThere) {
    // Fixes the size of the command table; adding or removing a command means changing this
    // number.
    EXPECT_EQ(rows_.size(), 14u);
    EXPECT_EQ(run("cmd_dimensioning_measure", json::object()).error(),
              "refused: missing required key params");
    // A present null reaches the handler, which finds every key absent.
    EXPECT_EQ(run("cmd_dimensioning_measure", {{"params", nullptr}}).error(),
              dim_params::kSubjectTypeBad);
    // An array has no keys either, so the handler answers with its first missing parameter and not
    // with a type error.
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
    // The first three cases make the calibration invalid. The last is 400 days old, and age alone
    // does not block measuring.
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
    // The live command takes its scene from capture_scene, the plain one from simulate_scene.
    const json live{{"params", {{"subject_type", "item"}, {"capture_scene", "box:60x40x20"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Goes back to a valid calibration before the case's edit, so that one case's fault does
        // not carry over into the next.
        state_->config.write([&](HubConfig& cfg) {
            cfg.dimensioning.calibration.scale = 1.0;
            cfg.dimensioning.calibration.last_check_err_mm.reset();
            cfg.dimensioning.calibration.calibrated_at = format_rfc3339_offset(now - 24h);
            c.edit(cfg.dimensioning.calibration);
            return 0;
        });
        // Taken before the commands run, so an unchanged count shows that a blocked command does
        // not even start the sidecar.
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
        // If a bad calibration also blocked calibrating, a station could not get out of that
        // state. The known size, 60 by 40 by 20, is that of the scene's box.
        EXPECT_TRUE(cal) << cal.error();
    }
}

// Joins the text of the files in the CSV output folder. A missing folder gives an empty string,
// which the tests take to mean that nothing was written. The order of the files is not defined, so
// callers search the text and do not rely on positions.
std::string csv_files_text() {
    std::string all;
    const auto dir = config_dir() / "morvanta-csv";
    if (!fs::is_directory(dir)) return all;
    for (const auto& f : fs::directory_iterator(dir)) all += read_file(f.path()).value_or("");
    return all;
}

TEST_F(DimCommands, OutputSettingsViewChangeAndTest) {
    state_->config.write([](HubConfig& c) {
        // A blank station address counts as unset, so the view falls back to the cloud's address,
        // shown with its spaces.
        c.dimensioning.api_base = "  ";
        c.cloud.api_base = " https://cloud.example ";
        return c.save();
    });
    auto view = run("cmd_dimensioning_dispatch_config", json::object());
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["api"]["api_base"], " https://cloud.example ");
    // Null stands for "not yet": nothing has been uploaded or flushed at this point.
    EXPECT_TRUE((*view)["api"]["last_upload_success_at"].is_null());
    EXPECT_TRUE((*view)["api"]["last_flush_at"].is_null());
    EXPECT_EQ((*view)["api"]["queued_uploads"], 0);
    // Checks the count and both ends of the list, so a column added, removed or moved to an end is
    // noticed.
    EXPECT_EQ((*view)["csv_columns_known"].size(), 14u);
    EXPECT_EQ((*view)["csv_columns_known"][0], "measured_at");
    EXPECT_EQ((*view)["csv_columns_known"][13], "flags");
    EXPECT_EQ((*view)["dispatch"]["csv_enabled"], false);

    // A refused patch changes nothing; an accepted one is saved and shown.
    EXPECT_EQ(
        run("cmd_dimensioning_set_dispatch", {{"params", {{"csv_columns", {"length_mm", "size"}}}}})
            .error(),
        "dispatch_csv_unknown_column:size");
    // The columns are kept in the order given, which is also their order in a CSV line.
    auto changed = run("cmd_dimensioning_set_dispatch",
                       {{"params", {{"csv_columns", {"client_ref", "weight_g"}}}}});
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ((*changed)["dispatch"]["csv_columns"], json({"client_ref", "weight_g"}));
    // Loads the file again, because the reply alone would not show that the change was saved.
    auto disk = HubConfig::load_or_init();
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->dimensioning.dispatch.csv_columns,
              (std::vector<std::string>{"client_ref", "weight_g"}));
    EXPECT_EQ((*run("cmd_dimensioning_dispatch_config", json::object()))["dispatch"],
              (*changed)["dispatch"]);
    // An empty patch rewrites the file with the same settings.
    fs::remove(config_path());
    ASSERT_TRUE(run("cmd_dimensioning_set_dispatch", {{"params", json::object()}}));
    EXPECT_TRUE(fs::exists(config_path()));

    // Channel names have to match exactly: capitals are refused, and so is an empty name.
    for (const char* name : {"CSV", "Serial", ""})
        EXPECT_EQ(run("cmd_dimensioning_dispatch_test", {{"params", {{"channel", name}}}}).error(),
                  "dispatch_unknown_channel")
            << name;
    EXPECT_EQ(run("cmd_dimensioning_dispatch_test", {{"params", nullptr}}).error(),
              "dispatch_unknown_channel");
    // The CSV output is off, and the test still writes the sample line.
    auto csv = run("cmd_dimensioning_dispatch_test", {{"params", {{"channel", "csv"}}}});
    ASSERT_TRUE(csv) << csv.error();
    EXPECT_EQ((*csv)["channel"], "csv");
    EXPECT_EQ((*csv)["result"], "ok");
    // The text searched for is one of the two columns chosen above.
    EXPECT_NE(csv_files_text().find("weight_g"), std::string::npos) << csv_files_text();
    // A serial output without a path fails, and the command still answers.
    auto serial = run("cmd_dimensioning_dispatch_test", {{"params", {{"channel", "serial"}}}});
    ASSERT_TRUE(serial) << serial.error();
    // The failure is reported inside the result; the command itself succeeds.
    EXPECT_TRUE((*serial)["result"].get<std::string>().starts_with("error: ")) << serial->dump();
}

TEST_F(DimCommands, RedispatchOfHistoryRows) {
    const auto history = dim_commands::history_path(config_dir());
    // Two rows share the key r1 with the same time, the first measured and the second rejected, so
    // the result shows which one was picked. The first also has a null dim_volume_cm3 beside a
    // true_volume_cm3 of 24000, to exercise the fallback.
    const json rows[] = {
        {{"client_ref", "r1"},
         {"at", "2026-03-07T10:00:00+00:00"},
         {"state", "measured"},
         {"length_mm", 400},
         {"true_volume_cm3", 24000},
         {"dim_volume_cm3", nullptr},
         {"weight_g", 1250},
         {"subject_type", "carton"}},
        {{"client_ref", "r1"}, {"at", "2026-03-07T10:00:00+00:00"}, {"state", "rejected"}},
        {{"client_ref", "r2"}, {"at", "2026-03-07T11:00:00+00:00"}, {"state", "rejected"}},
        {{"client_ref", "r3"}, {"at", "2026-03-07T12:00:00+00:00"}, {"state", "queued"}},
    };
    // Begins with a line that is not JSON and an empty one; the lookup has to pass over both and
    // still find the rows.
    std::string text = "not json\n\n";
    for (const auto& r : rows) text += r.dump() + "\n";
    ASSERT_TRUE(write_file_atomic(history, text));

    struct Case {
        const char* what;
        json params;
        std::string error;
    };
    // The time is compared as text: the Z form names the same instant as the stored +00:00 form,
    // yet finds no row. A rejected row is found but cannot be sent.
    const std::vector<Case> cases{
        {"at a number", {{"client_ref", "r1"}, {"at", 5}}, "redispatch_row_key_required"},
        {"empty ref", {{"client_ref", ""}, {"at", "x"}}, "redispatch_row_key_required"},
        {"null", nullptr, "redispatch_row_key_required"},
        {"at differs",
         {{"client_ref", "r1"}, {"at", "2026-03-07T10:00:00Z"}},
         "history_row_not_found"},
        {"rejected",
         {{"client_ref", "r2"}, {"at", "2026-03-07T11:00:00+00:00"}},
         "redispatch_not_applicable"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run("cmd_dimensioning_redispatch", {{"params", c.params}}).error(), c.error)
            << c.what;

    // All outputs off: nothing written.
    auto off = run("cmd_dimensioning_redispatch",
                   {{"params", {{"client_ref", "r3"}, {"at", "2026-03-07T12:00:00+00:00"}}}});
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ((*off)["results"], json({{"csv", "off"}, {"serial", "off"}, {"wedge", "off"}}));
    EXPECT_EQ(csv_files_text(), "");

    // The earlier of two equal keys is sent, the volume falling back, the
    // station code from the configuration; twice gives two lines.
    state_->config.write([](HubConfig& c) {
        c.dimensioning.station_code = "ST-9";
        c.dimensioning.dispatch.csv_enabled = true;
        // This order sets the order of the fields in the line expected below.
        c.dimensioning.dispatch.csv_columns = {"client_ref", "dim_volume_cm3", "weight_g",
                                               "station_code", "measured_at"};
        return 0;
    });
    const json key{{"client_ref", "r1"}, {"at", "2026-03-07T10:00:00+00:00"}};
    // Sending the same row again is allowed and is not treated as a duplicate.
    for (int i = 0; i < 2; ++i) {
        auto sent = run("cmd_dimensioning_redispatch", {{"params", key}});
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ((*sent)["results"]["csv"], "ok");
    }
    const std::string csv = csv_files_text();
    // Traced by column: client_ref r1, the volume 24000 taken from true_volume_cm3, weight 1250,
    // station code ST-9, and the row's "at" as measured_at. Had the later r1 row been picked, the
    // command would have refused it as it does r2.
    const std::string line = "r1,24000,1250,ST-9,2026-03-07T10:00:00+00:00\n";
    std::size_t count = 0;
    // Counts the occurrences by searching on from one character past the last hit.
    for (auto at = csv.find(line); at != std::string::npos; at = csv.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << csv;
    // Sending again leaves the history untouched, including its unreadable first line.
    EXPECT_EQ(read_file(history).value_or(""), text);
}

TEST_F(DimCommands, PreviewOfACaptureNow) {
    sidecar_.set_faults({{"devices", {{"cam", {{"scene", "box:400x300x200"}, {"seed", 2}}}}}});
    auto got = run("cmd_dimensioning_preview", json::object());
    ASSERT_TRUE(got) << got.error();
    // The picture comes from a capture, which the sidecar's last call confirms below.
    EXPECT_EQ((*got)["simulated"], false);
    EXPECT_GT((*got)["point_count"].get<std::size_t>(), 1000u);
    auto jpeg = base64_decode((*got)["jpeg_b64"].get<std::string>());
    ASSERT_TRUE(jpeg);
    // Reads the size from the decoded JPEG itself, so the base64 text has to hold a real image.
    EXPECT_EQ(read_jpeg_size(*jpeg), (JpegSize{320, 320}));
    EXPECT_EQ(sidecar_.call_args().back()[0], "capture");

    // Switches the station off in the running state; the same call must now be refused.
    state_->config.write([](HubConfig& c) {
        c.dimensioning.enabled = false;
        return 0;
    });
    EXPECT_EQ(run("cmd_dimensioning_preview", json::object()).error(),
              dimensioning::kStationDisabled);
}

TEST_F(DimCommands, RecordsPanelPageAndExport) {
    // The comma in the reference matters for the export: a CSV field containing one has to be
    // quoted.
    auto measured = run("cmd_dimensioning_measure", {{"params",
                                                      {{"subject_type", "item"},
                                                       {"subject_ref", "PO,1"},
                                                       {"simulate_scene", "box:60x40x20"}}}});
    ASSERT_TRUE(measured) << measured.error();
    auto page = run("cmd_dimensioning_history_page", {{"params", {{"page_size", 5}}}});
    ASSERT_TRUE(page) << page.error();
    // One measurement gives one history row, and the reference comes back there without quotes.
    EXPECT_EQ((*page)["matched"], 1);
    EXPECT_EQ((*page)["rows"][0]["subject_ref"], "PO,1");
    // Parameters of any value: a null page is the first page.
    auto null_page = run("cmd_dimensioning_history_page", {{"params", nullptr}});
    ASSERT_TRUE(null_page) << null_page.error();
    EXPECT_EQ((*null_page)["page"], 1);

    auto exported = run("cmd_dimensioning_export_csv", {{"params", json::object()}});
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ((*exported)["rows"], 1);
    const fs::path file = (*exported)["path"].get<std::string>();
    // Exports have a folder of their own, apart from the one for CSV output.
    EXPECT_EQ(file.parent_path(), config_dir() / "morvanta-exports");
    EXPECT_NE(read_file(file).value_or("").find("\"PO,1\""), std::string::npos);
}

TEST_F(DimCommands, StatusView) {
    // Taken before anything has been recorded: single values are null, the list is an empty array
    // and the count is 0, so the keys are present even then.
    auto empty = run("cmd_dimensioning_status", json::object());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE((*empty)["binding_state"].is_null());
    EXPECT_TRUE((*empty)["station_label"].is_null());
    EXPECT_TRUE((*empty)["last_calibration_log"].is_null());
    EXPECT_EQ((*empty)["calibration_log_recent"], json::array());
    EXPECT_EQ((*empty)["total_count"], 0);
    EXPECT_TRUE((*empty)["snapshot"].is_object());

    state_->config.write([](HubConfig& c) {
        c.hub.display_name = "Desk 7";
        c.cloud.org_name = "Org";
        return 0;
    });
    // Writes seven entries, 0 to 6, two more than the view shows.
    for (int i = 0; i < 7; ++i) dim_commands::log_station_calibration_in(config_dir(), {{"n", i}});
    ASSERT_TRUE(run("cmd_dimensioning_measure",
                    {{"params", {{"subject_type", "item"}, {"simulate_scene", "box:60x40x20"}}}}));
    auto got = run("cmd_dimensioning_status", json::object());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["station_label"], "Desk 7");
    EXPECT_EQ((*got)["organization_name"], "Org");
    EXPECT_EQ((*got)["total_count"], 1);
    EXPECT_EQ((*got)["today"]["measured"], 1);
    EXPECT_EQ((*got)["last_calibration_log"], json({{"n", 6}}));
    // The list is cut to five and runs from newest to oldest: 6, 5, 4, 3, 2. Entries 0 and 1 drop
    // out, and the newest equals last_calibration_log.
    ASSERT_EQ((*got)["calibration_log_recent"].size(), 5u);
    EXPECT_EQ((*got)["calibration_log_recent"][0], json({{"n", 6}}));
    EXPECT_EQ((*got)["calibration_log_recent"][4], json({{"n", 2}}));
    std::vector<std::string> keys;
    for (const auto& [k, v] : got->items()) keys.push_back(k);
    // The keys of the view have to come out in alphabetical order.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

}  // namespace
}  // namespace plenwarth::commands

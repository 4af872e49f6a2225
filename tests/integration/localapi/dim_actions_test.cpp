// The measuring and calibrating actions end to end: the sidecar stand-in
// measures and calibrates, the strict fake cloud takes the records, and the
// station's history, calibration log and config.toml show what each answer
// left behind. Handlers are called as the dispatcher calls them, and through
// the desktop window's road.
#include "localapi/dim_actions.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "dimensioning/dim_commands/calibration_log.hpp"
#include "dimensioning/dim_commands/history.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_dim.hpp"
#include "fakecloud/fake_dim_calibrations.hpp"
#include "state/hub_state.hpp"
#include "support/core/file_watch.hpp"
#include "support/core/sandbox.hpp"
#include "support/devices/measure_sidecar.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeCloud;

// Reads one JSON value per line. A missing file gives an empty list, blank lines are passed over
// and a last line without a newline still counts: in "{}\n\n{}" the pieces run from 0 to 2, an
// empty one at 3, and from 4 to 6, so two values come back. A line that is not JSON throws and
// fails the test.
std::vector<json> lines_of(const fs::path& file) {
    std::vector<json> out;
    const std::string text = read_file(file).value_or("");
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (nl > at) out.push_back(json::parse(text.substr(at, nl - at)));
        at = nl + 1;
    }
    return out;
}

class DimActions : public test::SandboxTest {
protected:
    DimActions() : sidecar_(home() / "sidecar") {
        fs::create_directories(config_dir());
        HubConfig cfg;
        // The whole section is replaced here, so the single fields have to be set after it or they
        // would be lost.
        cfg.dimensioning = sidecar_.section();
        cfg.dimensioning.api_base = cloud_.base_url();
        cfg.dimensioning.device_token = "dim-token";
        cfg.dimensioning.device_id = "cam-a";
        cfg.dimensioning.calibration.scale = 1.0;
        cfg.dimensioning.calibration.calibrated_at =
            format_rfc3339_offset(system_clock()->now() - 24h);
        // Saved before the hub state is made from the same object, so file and memory agree when a
        // test starts.
        EXPECT_TRUE(cfg.save());
        state_ = HubState::create(cfg);
        // This option outlives the fixture, so it is set again for each test;
        // NoConfigurationLockAcrossTheSidecar lowers it to 15 s.
        dim_action_options().sidecar.timeout = 20s;
    }

    // Background rounds (write-back, flush) end before the sandbox goes.
    ~DimActions() override { state_->tasks.wait_idle(std::chrono::seconds(60)); }

    Response call(Response (*handler)(const std::shared_ptr<HubState>&, const Request&,
                                      const RequestCtx&),
                  json params) {
        // The handler is called directly, so the action name "x" picks nothing; "r-1" must come
        // back as the answer's id.
        Request req{"r-1", "x", std::nullopt, std::move(params)};
        // Named objects rather than temporaries, because the context may refer to them until the
        // handler returns.
        const ConnectionResources conn;
        const std::optional<std::string> origin;
        return handler(state_, req, RequestCtx{conn, origin});
    }
    static std::string error_of(const Response& r) { return r.error ? r.error->message : ""; }
    static std::vector<json> history() {
        return lines_of(dim_commands::history_path(config_dir()));
    }
    static std::vector<json> cal_log() {
        return lines_of(dim_commands::calibration_log_path(config_dir()));
    }
    // Reads the configuration file afresh, which shows what was really saved;
    // `state_->config.snapshot()` shows what the running station holds in memory.
    static HubConfig on_disk() {
        auto c = HubConfig::load_or_init();
        EXPECT_TRUE(c);
        return *c;
    }

    // Declared first so that the fake cloud's CA file is in force before the other members exist
    // and until they are gone.
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeCloud cloud_;
    test::FakeDim dim_{cloud_};
    test::FakeDimCalibrations cals_{cloud_};
    test::MeasureSidecar sidecar_;
    std::shared_ptr<HubState> state_;
};

TEST_F(DimActions, MeasureAnswersAndHistory) {
    const auto box = sidecar_.write_cloud("box.npy", "box:400x300x200", 3);
    struct Case {
        const char* what;
        json params;
        std::string error;  // empty: an ok answer
        const char* state;  // history line's state, nullptr: no line
    };
    const std::vector<Case> cases{
        {"cloud file",
         {{"subject_type", "carton"}, {"cloud_path", box.string()}, {"weight_g", 900}},
         "",
         "measured"},
        {"simulated scene",
         {{"subject_type", "item"}, {"simulate_scene", "box:60x40x20"}},
         "",
         "measured"},
        {"rejected scene", {{"subject_type", "item"}, {"simulate_scene", "empty"}}, "", "rejected"},
        {"both sources",
         {{"subject_type", "item"}, {"cloud_path", box.string()}, {"simulate_scene", "empty"}},
         "测量来源须二选一：cloud_path（点云文件）或 simulate（模拟场景）",
         nullptr},
        {"no source, none configured",
         {{"subject_type", "item"}},
         dim_params::kCloudSourceMissing,
         nullptr},
        {"bad weight",
         {{"subject_type", "item"}, {"weight_g", 5.0}},
         dim_params::kWeightBad,
         nullptr},
    };
    // The cases share one history, so each is checked against counts taken just before it. The
    // weight case has no source either, yet gets the weight's sentence: the weight is checked
    // before the source.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = history().size();
        const auto calls = sidecar_.calls().size();
        auto r = call(&handle_dimensioning_measure, c.params);
        EXPECT_EQ(r.id, "r-1");
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok) << error_of(r);
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error->code, "BAD_REQUEST");
            EXPECT_EQ(error_of(r), c.error);
        }
        const auto h = history();
        if (!c.state) {
            EXPECT_EQ(h.size(), before);
            continue;
        }
        ASSERT_EQ(h.size(), before + 1);
        EXPECT_EQ(h.back()["state"], c.state);
        // An answer without the key reads as null here, and then the history line has to hold null
        // as well.
        EXPECT_EQ(h.back()["client_ref"], (*r.data).value("client_ref", json(nullptr)));
        EXPECT_GT(sidecar_.calls().size(), calls);
    }
    EXPECT_EQ(history().front()["weight_g"], 900);
    // The two measured cases reached the cloud; the rejected scene stays in the station's history
    // only.
    EXPECT_EQ(dim_.refs().size(), 2u);

    // The configured capture path, spaces kept.
    state_->config.write([&](HubConfig& c) {
        // Without c.save() the change stays in memory; the 0 is just a result for write() to hand
        // back.
        c.dimensioning.capture_cloud_path = box.string();
        return 0;
    });
    auto r = call(&handle_dimensioning_measure, {{"subject_type", "pallet"}});
    ASSERT_TRUE(r.ok) << error_of(r);
    EXPECT_EQ(sidecar_.call_args().back()[2], box.string());
}

TEST_F(DimActions, CalibrationsSaveLogAndTrial) {
    const auto block = sidecar_.write_cloud("block.npy", "box:300x200x100@1.02", 9);
    const json known = {300, 200, 100};

    // Through the window's road: the marker asks for the trial.
    auto got = ui_dimensioning_call(
        state_, "dimensioning.calibrate",
        {{"cloud_path", block.string()}, {"known_mm", known}, {"_station_ui", false}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["calibrated"], true);
    // These figures come from the trial. The caller passed `_station_ui` as false and gets them
    // all the same, so the window's road sets the marker itself.
    ASSERT_TRUE((*got)["err_after_by_side_mm"].is_array());
    for (const auto& e : (*got)["err_after_by_side_mm"]) EXPECT_LT(e.get<double>(), 2.0);
    const double scale = (*got)["scale"];
    // The file holds the scale as text, so it is compared with a small tolerance; the copy in
    // memory must be the very number of the answer.
    EXPECT_NEAR(on_disk().dimensioning.calibration.scale, scale, 1e-12);
    EXPECT_EQ(state_->config.snapshot().dimensioning.calibration.scale, scale);
    auto log = cal_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["route"], "a");
    EXPECT_EQ(log[0]["scale_persisted"], true);
    // Compared as text, because JSON numbers compare by value and 300 would equal 300.0. This
    // route writes the sides as floating-point numbers; the dual route below keeps the integers it
    // was given.
    EXPECT_EQ(log[0]["known_mm"].dump(), "[300.0,200.0,100.0]");
    // The saved calibration reaches the cloud in the background.
    ASSERT_TRUE(state_->tasks.wait_idle(30s));
    ASSERT_EQ(cals_.bodies().size(), 1u);
    EXPECT_FALSE(cals_.stored().empty());

    // A check: check fields only, no trial, still saved.
    auto check = call(&handle_dimensioning_calibrate, {{"cloud_path", block.string()},
                                                       {"known_mm", known},
                                                       {"check_only", true},
                                                       {"_station_ui", true}});
    ASSERT_TRUE(check.ok) << error_of(check);
    EXPECT_EQ((*check.data)["calibrated"], false);
    // The marker asked for a trial, but a check leaves the scale alone and so has none.
    EXPECT_FALSE(check.data->contains("err_after_by_side_mm"));
    const auto disk = on_disk().dimensioning.calibration;
    EXPECT_EQ(disk.scale, scale);
    EXPECT_TRUE(disk.last_check_at);
    EXPECT_EQ(cal_log().back()["check_only"], true);

    // A rejection: success, nothing saved, a log line.
    const auto empty = sidecar_.write_cloud("empty.npy", "empty", 1);
    const auto saved_before = read_file(config_path()).value_or("");
    auto rejected =
        call(&handle_dimensioning_calibrate, {{"cloud_path", empty.string()}, {"known_mm", known}});
    // A block that the sidecar rejects is a result, not an error: the answer is ok, and
    // `reject_message` goes with it.
    ASSERT_TRUE(rejected.ok) << error_of(rejected);
    EXPECT_EQ((*rejected.data)["calibrated"], false);
    EXPECT_TRUE(rejected.data->contains("reject_message"));
    EXPECT_EQ(read_file(config_path()).value_or(""), saved_before);
    EXPECT_EQ(cal_log().size(), 3u);
    EXPECT_EQ(cal_log().back()["scale_persisted"], false);

    // A sidecar failure: refused, no log line.
    sidecar_.set_faults({{"canned", {{"stdout", "not json"}, {"exit", 1}}}});
    auto failed =
        call(&handle_dimensioning_calibrate, {{"cloud_path", block.string()}, {"known_mm", known}});
    // Unlike a rejection, a sidecar that prints something other than JSON gives no result to log,
    // so the count stays at 3.
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error->code, "BAD_REQUEST");
    EXPECT_EQ(cal_log().size(), 3u);
    sidecar_.set_faults(json::object());

    // Refusals before any sidecar run.
    const auto runs = sidecar_.calls().size();
    // `known_mm` is wrong here too, but the missing cloud is reported, so the source is checked
    // first.
    EXPECT_EQ(error_of(call(&handle_dimensioning_calibrate, {{"known_mm", "x"}})),
              dim_params::kCalibrateCloudMissing);
    EXPECT_EQ(error_of(call(&handle_dimensioning_calibrate_live, {{"known_mm", {1, 2}}})),
              dim_params::kKnownShape);
    EXPECT_EQ(sidecar_.calls().size(), runs);
}

TEST_F(DimActions, SimulatedLiveCalibrationChangesNothing) {
    const auto saved_before = read_file(config_path()).value_or("");
    auto r = call(&handle_dimensioning_calibrate_live, {{"known_mm", {300, 200, 100}},
                                                        {"capture_scene", "box:300x200x100"},
                                                        {"capture_seed", -5},
                                                        {"_station_ui", true}});
    ASSERT_TRUE(r.ok) << error_of(r);
    // A scene in place of a camera marks the result as simulated. Its scale must not reach the
    // file, and no trial runs even though the marker is set.
    EXPECT_EQ((*r.data)["calibration_source"], "simulated");
    EXPECT_EQ((*r.data)["scale_persisted"], false);
    EXPECT_TRUE((*r.data)["note"].is_string());
    EXPECT_FALSE(r.data->contains("err_after_by_side_mm"));
    EXPECT_EQ(read_file(config_path()).value_or(""), saved_before);
    const auto log = cal_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["simulated"], true);
    EXPECT_EQ(log[0]["scale_persisted"], false);
    // Looks for "--seed" directly followed by "-5" in the arguments of some run, so the negative
    // seed must arrive as its own argument. The bound i + 1 < size also holds for an empty list,
    // where size - 1 would wrap around.
    bool seed_seen = false;
    for (const auto& args : sidecar_.call_args())
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--seed" && args[i + 1] == "-5") seed_seen = true;
    EXPECT_TRUE(seed_seen);
}

TEST_F(DimActions, NoConfigurationLockAcrossTheSidecar) {
    // While a calibration waits on a hung sidecar, a configuration save goes
    // through at once.
    sidecar_.set_faults({{"hang", true}});
    dim_action_options().sidecar.timeout = 15s;
    const auto block = sidecar_.write_cloud("block.npy", "box:300x200x100", 9);
    std::atomic<bool> answered{false};
    std::thread t([&] {
        (void)call(&handle_dimensioning_calibrate,
                   {{"cloud_path", block.string()}, {"known_mm", {300, 200, 100}}});
        answered = true;
    });
    // The newline at the end shows that the whole process number has been written; without it a
    // part of the number could be read.
    ASSERT_TRUE(test::wait_in_folder(
        sidecar_.dir(),
        [&] { return read_file(sidecar_.dir() / "standin-hang.pid").value_or("").ends_with('\n'); },
        10s));
    auto saved = state_->config.write([](HubConfig& c) {
        c.hub.display_name = "Desk 4";
        return c.save();
    });
    EXPECT_TRUE(saved);
    // Read straight after the save. Were the configuration lock held across the sidecar run, the
    // save would have returned only after the run, with the calibration about to be answered.
    EXPECT_FALSE(answered.load()) << "the save waited for the sidecar";
    // End the hung stand-in (its group goes with the run's clean-up).
    const auto pid = std::stoi(read_file(sidecar_.dir() / "standin-hang.pid").value_or("0"));
    // The test for a positive number matters: kill with 0 would signal this test's own process
    // group.
    if (pid > 0) ::kill(pid, SIGKILL);
    // The thread uses the fixture's state and sidecar, so it has to end before they are torn down.
    t.join();
}

TEST_F(DimActions, DualCalibrationStoresWhatPassed) {
    // Camera B stands 8 cm beside camera A; the boards and blocks it sees are
    // shifted by that much.
    const sidecar_standin::Vec3 shift{0.08, 0, 0};
    // Three boards per camera, 20, 30 and 40 high from 20 + 10 * i. Both clouds of a pair come
    // from the same scene, and the shift alone sets them apart.
    json clouds_a = json::array(), clouds_b = json::array();
    for (int i = 0; i < 3; ++i) {
        const std::string scene = "box:500x400x" + std::to_string(20 + 10 * i);
        clouds_a.push_back(
            sidecar_.write_cloud("ba" + std::to_string(i) + ".npy", scene, 4).string());
        clouds_b.push_back(sidecar_
                               .write_cloud("bb" + std::to_string(i) + ".npy", scene, 4,
                                            sidecar_standin::kIdentity, shift)
                               .string());
    }
    const auto block_a = sidecar_.write_cloud("ka.npy", "box:300x200x100", 6);
    const auto block_b =
        sidecar_.write_cloud("kb.npy", "box:300x200x100", 6, sidecar_standin::kIdentity, shift);
    const json base{{"clouds_a", clouds_a},
                    {"clouds_b", clouds_b},
                    {"marks", {{0, 0}, {0.3, 0.3}, {-0.3, -0.3}}}};
    auto with = [&](json extra) {
        json p = base;
        p.update(extra);
        return p;
    };

    // Trial clouds without known_mm: the alignment runs, then the refusal; nothing stored.
    const auto saved_before = read_file(config_path()).value_or("");
    auto refused =
        call(&handle_dimensioning_calibrate_dual,
             with({{"cloud_trial_a", block_a.string()}, {"cloud_trial_b", block_b.string()}}));
    EXPECT_EQ(error_of(refused), "融合试测（cloud_trial_a/b）须同时给 known_mm");
    // The last sidecar run is the alignment, so the refusal came after it and no trial was run.
    EXPECT_EQ(sidecar_.call_args().back()[0], "calibrate-dual");
    EXPECT_EQ(read_file(config_path()).value_or(""), saved_before);
    EXPECT_TRUE(cal_log().empty());

    // A trial that fails (B's block unshifted, so the fusion is off by 8 cm):
    // the block scales are stored, the alignment is not.
    state_->config.write([](HubConfig& c) {
        c.dimensioning.calibration_b.scale = 1.0;
        return 0;
    });
    auto failed =
        call(&handle_dimensioning_calibrate_dual, with({{"cloud_block_a", block_a.string()},
                                                        {"cloud_block_b", block_b.string()},
                                                        {"known_mm", {300, 200, 100}},
                                                        {"cloud_trial_a", block_a.string()},
                                                        {"cloud_trial_b", block_a.string()}}));
    ASSERT_TRUE(failed.ok) << error_of(failed);
    EXPECT_EQ((*failed.data)["alignment"]["aligned"], true);
    EXPECT_EQ((*failed.data)["trial"]["trial_passed"], false) << failed.data->dump();
    EXPECT_TRUE((*failed.data)["calibration_a"].is_object());
    auto disk = on_disk().dimensioning;
    EXPECT_TRUE(disk.calibration_b.calibrated_at);
    // The two parts are saved apart: B's block calibration has its time, while the alignment stays
    // unset because the trial did not pass.
    EXPECT_FALSE(disk.dual_alignment.aligned_at);
    auto log = cal_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["route"], "dual");
    EXPECT_EQ(log[0]["trial_passed"], false);
    EXPECT_EQ(log[0]["scale_persisted"], true);
    EXPECT_EQ(log[0]["known_mm"].dump(), "[300,200,100]");

    // A passing trial: the alignment is stored with the same time.
    auto passed =
        call(&handle_dimensioning_calibrate_dual, with({{"known_mm", {300, 200, 100}},
                                                        {"cloud_trial_a", block_a.string()},
                                                        {"cloud_trial_b", block_b.string()}}));
    ASSERT_TRUE(passed.ok) << error_of(passed);
    EXPECT_EQ((*passed.data)["trial"]["trial_passed"], true) << passed.data->dump();
    EXPECT_TRUE((*passed.data)["calibration_a"].is_null());
    disk = on_disk().dimensioning;
    ASSERT_TRUE(disk.dual_alignment.translation_ba);
    // B's points are shifted by +0.08 m, so the stored translation that brings them back to A is
    // -0.08.
    EXPECT_NEAR((*disk.dual_alignment.translation_ba)[0], -0.08, 1e-9);
    EXPECT_EQ(cal_log().back()["calibrated"], true);
    EXPECT_TRUE(cal_log().back()["reject_reason"].is_null());

    // Not aligned, no blocks, no trial: nothing saved, the log says so.
    state_->config.write([](HubConfig& c) {
        // No residual can be below zero, so a tolerance of -1 makes the same clouds that aligned
        // before fail.
        c.dimensioning.dual_residual_tolerance_mm = -1;
        return 0;
    });
    const auto saved = read_file(config_path()).value_or("");
    auto loose = call(&handle_dimensioning_calibrate_dual, base);
    ASSERT_TRUE(loose.ok) << error_of(loose);
    EXPECT_EQ((*loose.data)["alignment"]["aligned"], false);
    EXPECT_TRUE((*loose.data)["trial"].is_null());
    EXPECT_EQ(read_file(config_path()).value_or(""), saved);
    EXPECT_EQ(cal_log().back()["calibrated"], false);
    EXPECT_EQ(cal_log().back()["scale_persisted"], false);
    EXPECT_TRUE(cal_log().back()["known_mm"].is_null());
}

TEST_F(DimActions, FlushSendsWhatTheCloudRefusedBefore) {
    // Only the measurement post answers 503, so measuring works and sending does not.
    cloud_.set_fault(test::FakeDim::kPostRoute, test::Fault{.status = 503});
    auto queued = call(&handle_dimensioning_measure,
                       {{"subject_type", "item"}, {"simulate_scene", "box:60x40x20"}});
    // The cloud's refusal does not fail the measurement: the answer is ok and the record waits in
    // the queue.
    ASSERT_TRUE(queued.ok) << error_of(queued);
    ASSERT_EQ(history().back()["state"], "queued") << queued.data->dump();
    const std::string ref = (*queued.data)["client_ref"];

    cloud_.clear_faults();
    auto flushed = ui_dimensioning_flush_queue(state_, json::object());
    ASSERT_TRUE(flushed) << flushed.error();
    // The whole object is compared, so an added or missing key fails too. `first_error` is null
    // because nothing went wrong.
    EXPECT_EQ(*flushed,
              json({{"dead_letter", 0}, {"first_error", nullptr}, {"remaining", 0}, {"sent", 1}}));
    ASSERT_TRUE(dim_.stored(ref));
    EXPECT_EQ(dim_.stored(ref)->posts, 2);  // the refused post and the flushed one
    // A second pass has nothing left to send.
    auto again = call(&handle_dimensioning_flush_queue, nullptr);
    ASSERT_TRUE(again.ok);
    // `sent` counts this pass alone, and the post count stays at 2: a record that got through is
    // not sent again.
    EXPECT_EQ((*again.data)["sent"], 0);
    EXPECT_EQ(dim_.stored(ref)->posts, 2);
}

TEST_F(DimActions, WindowRoad) {
    EXPECT_EQ(ui_dimensioning_call(state_, "dimensioning.status", json::object()).error(),
              "未知 Station 量方动作: dimensioning.status");
    // Names are matched exactly: the capital letter and the trailing space are neither folded nor
    // trimmed, and the sentence repeats them.
    EXPECT_EQ(ui_dimensioning_call(state_, "Dimensioning.measure ", json::object()).error(),
              "未知 Station 量方动作: Dimensioning.measure ");
    EXPECT_EQ(ui_dimensioning_call(state_, "", json::object()).error(), "未知 Station 量方动作: ");
    // Null params pass unchanged: every key absent.
    EXPECT_EQ(ui_dimensioning_measure(state_, nullptr).error(), dim_params::kSubjectTypeBad);
    auto ok = ui_dimensioning_measure(
        state_, {{"subject_type", "item"}, {"simulate_scene", "box:60x40x20"}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["measured"], true);
    // The window's road returns the bare data, without the id that a dispatcher response carries.
    EXPECT_FALSE(ok->contains("id"));
}

}  // namespace
}  // namespace plenwarth

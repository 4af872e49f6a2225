// The sidecar commands and calibration against the measuring sidecar
// stand-in (tools/measure_sidecar), started as the section's "python".
#include "dimensioning/sidecar_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "dimensioning/capture_files.hpp"
#include "dimensioning/sidecar_calibration.hpp"
#include "sidecar_fixture.hpp"

namespace plenwarth::dimensioning {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sc = sidecar_standin;
using nlohmann::json;
using testing::run;

class SidecarCommandTest : public testing::SidecarFixture {};

// ---- commands: their command lines as the stand-in saw them --------------

TEST_F(SidecarCommandTest, MeasureCommandLines) {
    const fs::path cloud = sidecar_.write_cloud("c.npy", "box:400x300x200", 2);
    auto m = run(sidecar_measure_scaled(section_, cloud.string(), std::nullopt, 0, 1.0));
    ASSERT_TRUE(m) << m.error();
    m = run(sidecar_measure_scaled(section_, std::nullopt, "box:60x40x20", -3, 0.9803921568627451));
    ASSERT_TRUE(m) << m.error();
    const auto calls = sidecar_.call_args();
    ASSERT_EQ(calls.size(), 2u);
    // A whole scale such as 1.0 is written "1", without a fraction. No argument of the call
    // carries the threshold; it comes from the section.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"measure", "--cloud", cloud.string(), "--scale",
                                                  "1", "--threshold", "0.55"}));
    // The negative seed stays one argument with its sign, and 0.9803921568627451 (1/1.02) arrives
    // with all its digits, so the scale is not rounded on its way to the sidecar.
    EXPECT_EQ(calls[1],
              (std::vector<std::string>{"simulate", "--scene", "box:60x40x20", "--seed", "-3",
                                        "--scale", "0.9803921568627451", "--threshold", "0.55"}));
}

TEST_F(SidecarCommandTest, DualCommandLines) {
    const fs::path a = sidecar_.write_cloud("a.npy", "pallet:200x200x100", 1);
    // A copy, so the fixture's section keeps its own calibration. The dual command reads one scale
    // per camera, from calibration and calibration_b.
    auto section = section_;
    section.calibration.scale = 1;
    // Small enough that common number formatting would switch to an exponent (1e-07). The expected
    // argument is the plain decimal form.
    section.calibration_b.scale = 0.0000001;
    // The values probe how the extrinsics are turned into text: NaN has no JSON form and is dumped
    // as null, while -0.0 keeps its sign. The keys are listed out of order on purpose of the check
    // below, where they come out sorted.
    const json extrinsics = {{"translation_station", {0, 0, -0.0}},
                             {"rotation_ba", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
                             {"translation_ba", {0, 0, NAN}},
                             {"rotation_station", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}};
    // The stand-in refuses the null in the extrinsics; the command lines are what count here.
    (void)run(sidecar_measure_dual_with_ext(section, a.string(), a.string(), extrinsics));
    // Setting the region adds two flags with a value each, so the second command line grows from
    // 13 to 17 arguments.
    section.roi_half_m = std::array<double, 2>{0.5, 0.25};
    (void)run(sidecar_measure_dual_with_ext(section, a.string(), a.string(), extrinsics));
    auto calls = sidecar_.call_args();
    ASSERT_EQ(calls.size(), 2u);
    // Seven arguments up to and including the extrinsics at index 6, then three flags with a value
    // each: 7 + 6 = 13. The size is asserted first because the checks below index into the list.
    ASSERT_EQ(calls[0].size(), 13u);
    EXPECT_EQ(
        calls[0][6],
        R"({"rotation_ba":[[1,0,0],[0,1,0],[0,0,1]],"rotation_station":[[1,0,0],[0,1,0],[0,0,1]],"translation_ba":[0,0,null],"translation_station":[0,0,-0.0]})");
    EXPECT_EQ(std::vector<std::string>(calls[0].begin() + 7, calls[0].end()),
              (std::vector<std::string>{"--scale-a", "1", "--scale-b", "0.0000001", "--threshold",
                                        "0.55"}));
    ASSERT_EQ(calls[1].size(), 17u);
    EXPECT_EQ(std::vector<std::string>(calls[1].begin() + 13, calls[1].end()),
              (std::vector<std::string>{"--roi-x", "0.5", "--roi-y", "0.25"}));
}

TEST_F(SidecarCommandTest, RefusalsStartNoSidecar) {
    // Both sources at once and no source at all are the same mistake to the caller and share one
    // message.
    EXPECT_EQ(run(sidecar_measure_scaled(section_, "a.npy", "box", 1, 1)).error(),
              "测量来源须二选一：cloud_path（点云文件）或 simulate（模拟场景）");
    EXPECT_EQ(run(sidecar_measure_scaled(section_, std::nullopt, std::nullopt, 1, 1)).error(),
              "测量来源须二选一：cloud_path（点云文件）或 simulate（模拟场景）");
    // This call takes no extrinsics and depends on the alignment saved in the section, which the
    // fixture's section does not have.
    EXPECT_EQ(run(sidecar_measure_dual(section_, "a.npy", "b.npy")).error(),
              "双机对位未完成：请先完成标定向导的「双机对位」步再测");
    HubConfig config;
    config.dimensioning = section_;
    config.dimensioning.enabled = false;
    EXPECT_EQ(run(capture_station_cloud(config, "box:1x1x1", 1)).error(),
              "量方工位未启用（dimensioning.enabled=false），请先在工位设置里启用");
    config.dimensioning.enabled = true;
    // Either of two refusals will do: the section may fail its own check as a dual one, or the
    // capture may turn the mode down. The test holds only that one of them comes.
    config.dimensioning.camera_mode = "dual_diag";
    auto r = run(capture_station_cloud(config, "box:1x1x1", 1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("量方配置有误：") ||
                r.error().starts_with("双机工位暂不支持真机一键采集"))
        << r.error();
    EXPECT_TRUE(sidecar_.calls().empty());
}

TEST_F(SidecarCommandTest, CaptureWritesAFileAndKeepsTheNewest) {
    HubConfig config;
    config.dimensioning = section_;
    // Nine numbers for a 3x3 rotation, here the identity. They reach the sidecar as one
    // comma-separated --mount argument.
    config.dimensioning.capture_mount = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
    const fs::path dir = captures_dir();
    fs::create_directories(dir);
    // Twenty older captures, some stamped in the future (a clock set back).
    const auto now = fs::file_time_type::clock::now();
    // Files 0 to 3 are stamped 100 to 97 hours ago, files 4 to 19 from 5 to 20 hours ahead. Those
    // 16 future files all look newer than the capture about to be made, so pruning by time stamp
    // alone would delete the capture itself.
    for (int i = 0; i < 20; ++i) {
        const fs::path old = dir / ("old-" + std::to_string(i) + ".npy");
        std::ofstream(old) << "x";
        fs::last_write_time(old, now + std::chrono::hours(i < 4 ? -100 + i : 1 + i));
    }
    // Pruning may count and delete only .npy files; this one has to survive.
    std::ofstream(dir / "keep.json") << "{}";
    auto captured = run(capture_station_cloud(config, "box:400x300x200", -3));
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_TRUE(captured->simulated);
    // The file name carries a random version 4 UUID: the third group starts with 4 and the fourth
    // with 8, 9, a or b. A name that cannot be foreseen is why later checks take the path from the
    // result.
    EXPECT_TRUE(std::regex_match(
        fs::path(captured->path).filename().string(),
        std::regex(
            "cap-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.npy")));
    EXPECT_TRUE(fs::is_regular_file(captured->path));
    int npy = 0;
    for (const auto& e : fs::directory_iterator(dir)) npy += e.path().extension() == ".npy";
    // 20 old files and the new one make 21; five go and 16 stay, the new one among them.
    EXPECT_EQ(npy, 16);
    EXPECT_TRUE(fs::exists(dir / "keep.json"));
    ASSERT_EQ(sidecar_.call_args().size(), 1u);
    EXPECT_EQ(sidecar_.call_args()[0],
              (std::vector<std::string>{"capture", "--source", "synthetic", "--scene",
                                        "box:400x300x200", "--seed", "-3", "--mount",
                                        "1,0,0,0,1,0,0,0,1", "--out", captured->path}));
    // The captured cloud measures like the scene.
    auto m = run(sidecar_measure_scaled(section_, captured->path, std::nullopt, 0, 1));
    // The message asks m again because the assertion can fail in two ways, and error() is only
    // there when the command itself failed.
    ASSERT_TRUE(m && m->ok) << (m ? "rejected" : m.error());
    EXPECT_NEAR(*m->length_mm, 400, 2);
}

// The sidecar exits with 0 in each row, yet the capture must fail: the exit code alone does not
// make a capture good.
TEST_F(SidecarCommandTest, CaptureAnswersThatDoNotCount) {
    HubConfig config;
    config.dimensioning = section_;
    struct Row {
        const char* name;
        std::string stdout_text;
        std::string message;
    };
    // "true" as text is not the boolean true, but its error text is still shown. An error that is
    // not text (5) gives the general message. A true "ok" without a file on disk is a failure too.
    const Row rows[] = {
        {"ok_as_text", R"({"ok":"true","error":"相机忙"})", "采集失败：相机忙"},
        {"no_error_text", R"({"ok":false,"error":5})", "采集失败：未知采集错误"},
        {"ok_without_file", R"({"ok":true,"simulated":true})",
         "采集未产出点云文件：请检查摄像头连接后重试"},
    };
    fs::create_directories(captures_dir());
    // More files than the 16 a successful capture leaves, so any pruning after a failed one would
    // show in the count.
    for (int i = 0; i < 20; ++i)
        std::ofstream(captures_dir() / ("c" + std::to_string(i) + ".npy")) << "x";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sidecar_.set_faults({{"canned", {{"stdout", row.stdout_text + "\n"}, {"exit", 0}}}});
        EXPECT_EQ(run(capture_station_cloud(config, std::nullopt, 1)).error(), row.message);
    }
    int npy = 0;
    for (const auto& e : fs::directory_iterator(captures_dir()))
        npy += e.path().extension() == ".npy";
    EXPECT_EQ(npy, 20) << "a failed capture prunes nothing";
    // Without a scene the source is the real camera, and neither the scene nor the seed is passed
    // on. The path is random and the capture failed, so the last argument is compared with itself:
    // only its place after --out is checked.
    EXPECT_EQ(sidecar_.call_args()[0],
              (std::vector<std::string>{"capture", "--source", "orbbec", "--out",
                                        sidecar_.call_args()[0].back()}));
}

// ---- real numbers ---------------------------------------------------------

void expect_size(double got, double want) {
    // The tolerance is 2 mm or 0.5 % of the size, whichever is larger: 2 mm for 60 and for 400, 6
    // mm for 1200, 7 mm for 1400.
    EXPECT_NEAR(got, want, std::max(2.0, want * 0.005)) << "want " << want;
}

TEST_F(SidecarCommandTest, MeasuresScenesToWithinTolerance) {
    struct Row {
        const char* scene;
        double scale;
        double l, w, h;
    };
    // The last row is a scene that reads 2 % too large: 400 mm appears as 408, and the scale
    // 1/1.02 brings it back to 400. The others are measured as they are.
    const Row rows[] = {
        {"box:400x300x200", 1, 400, 300, 200},
        {"pallet:1200x1000x1400", 1, 1200, 1000, 1400},
        {"box:60x40x20", 1, 60, 40, 20},
        {"box:400x300x200@1.02", 1 / 1.02, 400, 300, 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scene);
        auto m = run(sidecar_measure_scaled(section_, std::nullopt, row.scene, 11, row.scale));
        ASSERT_TRUE(m) << m.error();
        // A run can succeed and still reject the object, so the result and its ok flag are
        // asserted apart. The sizes are optional and are read only after this line.
        ASSERT_TRUE(m->ok) << m->reject_reason.value_or("");
        expect_size(*m->length_mm, row.l);
        expect_size(*m->width_mm, row.w);
        expect_size(*m->height_mm, row.h);
        EXPECT_GE(m->confidence, section_.confidence_threshold);
        ASSERT_TRUE(m->evidence && m->evidence->rgb && m->evidence->depth);
        EXPECT_EQ(m->evidence->rgb->width, 160u);
        EXPECT_EQ(m->evidence->depth->height, 120u);
    }
}

// A rejection is an answer, not an error: the command succeeds, ok is false and reject_reason
// holds a code.
TEST_F(SidecarCommandTest, RejectsComeFromGeometry) {
    const std::pair<const char*, const char*> rows[] = {
        {"empty", "no_object_above_plane"},
        {"sparse:300", "too_few_points"},
        {"hollow:400x300", "hollow_footprint"},
        {"two_boxes", "clustering_failed"},
    };
    for (const auto& [scene, code] : rows) {
        SCOPED_TRACE(scene);
        auto m = run(sidecar_measure_scaled(section_, std::nullopt, scene, 5, 1));
        ASSERT_TRUE(m) << m.error();
        EXPECT_FALSE(m->ok);
        EXPECT_EQ(m->reject_reason, code);
    }
    // The box itself is measurable; only the raised threshold turns it into a rejection.
    auto section = section_;
    section.confidence_threshold = 0.99;
    auto m = run(sidecar_measure_scaled(section, std::nullopt, "box:400x300x200", 5, 1));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->reject_reason, "low_confidence");
}

// The camera's scene is turned by 10° about x. Without the mount in the config that turn shows up
// as tilt in the measurement; with it the capture is straightened and the tilt all but vanishes.
TEST_F(SidecarCommandTest, WrongMountShowsAsTilt) {
    const sc::Mat3 mount = sc::rotation_x(10);
    sidecar_.set_faults(
        {{"devices", {{"SN1", {{"scene", "box:400x300x200"}, {"seed", 4}, {"rotation", mount}}}}}});
    HubConfig config;
    config.dimensioning = section_;
    config.dimensioning.capture_serial = "SN1";
    // The order matters: the mount is set in the second round and never cleared, so the round
    // without it has to come first.
    for (bool right : {false, true}) {
        SCOPED_TRACE(right ? "true mount" : "no mount");
        if (right) config.dimensioning.capture_mount = mount;
        auto captured = run(capture_station_cloud(config, std::nullopt, 0));
        ASSERT_TRUE(captured) << captured.error();
        EXPECT_FALSE(captured->simulated);
        auto m = run(sidecar_measure_scaled(section_, captured->path, std::nullopt, 0, 1));
        ASSERT_TRUE(m) << m.error();
        ASSERT_TRUE(m->tilt_deg);
        if (right) {
            EXPECT_LT(*m->tilt_deg, 0.5);
            expect_size(*m->length_mm, 400);
            expect_size(*m->height_mm, 200);
        } else {
            EXPECT_NEAR(*m->tilt_deg, 10, 0.5);
        }
    }
}

// ---- calibration and trials ------------------------------------------------

TEST_F(SidecarCommandTest, CalibrationFitsAnOverReadingCamera) {
    // The block reads 2 % too large, about 306 x 204 x 102 mm. Before the fit the worst error is
    // therefore near 6 mm, on the length, and the fitted scale is near 1/1.02 = 0.9804.
    const fs::path block = sidecar_.write_cloud("block.npy", "box:300x200x100@1.02", 9);
    HubConfig config;
    config.dimensioning = section_;
    auto out = run(run_calibration(config, block.string(), {300, 200, 100}, false));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["calibrated"], true);
    EXPECT_NEAR((*out)["scale"].get<double>(), 0.9804, 0.002);
    EXPECT_LE((*out)["max_err_after_mm"].get<double>(), 1.5);
    EXPECT_GT((*out)["max_err_before_mm"].get<double>(), 4.0);
    EXPECT_EQ((*out)["known_mm"], json({300.0, 200.0, 100.0}));
    EXPECT_EQ(sidecar_.call_args().back(),
              (std::vector<std::string>{"calibrate", "--cloud", block.string(), "--known",
                                        "300x200x100", "--threshold", "0.55"}));

    // The last argument asks for a check only: errors are reported but the result never counts as
    // calibrated. The fraction in 300.5 must survive into --known, the fifth argument.
    auto check = run(run_calibration(config, block.string(), {300.5, 200, 100}, true));
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ((*check)["calibrated"], false);
    EXPECT_EQ((*check)["check_only"], true);
    EXPECT_EQ(sidecar_.call_args().back()[4], "300.5x200x100");

    // Same cloud and known size as the first run, which calibrated. Only the tolerance is tighter,
    // and missing it is reported in the answer rather than as an error.
    config.dimensioning.drift_tolerance_mm = 0.5;
    auto tight = run(run_calibration(config, block.string(), {300, 200, 100}, false));
    ASSERT_TRUE(tight) << tight.error();
    EXPECT_EQ((*tight)["calibrated"], false);
    EXPECT_EQ((*tight)["drift_within_tolerance"], false);

    const fs::path empty = sidecar_.write_cloud("empty.npy", "empty", 1);
    auto rejected = run(run_calibration(config, empty.string(), {300, 200, 100}, false));
    ASSERT_TRUE(rejected) << rejected.error();
    // The whole object is compared, so a rejected calibration must not carry a scale or error
    // figures that a caller could take for a result.
    EXPECT_EQ(*rejected, json({{"calibrated", false},
                               {"reject_reason", "no_object_above_plane"},
                               {"reject_message", "测量区里没测到物品——请把物品放进测量区再测"}}));

    // Here the sidecar's answer has the wrong type for "ok", which is an error and not a
    // rejection. The known size plays no part, as the output is fixed.
    sidecar_.set_faults({{"canned", {{"stdout", "{\"ok\":\"yes\"}\n"}}}});
    EXPECT_EQ(run(run_calibration(config, block.string(), {1, 2, 3}, false)).error(),
              "标定结果形状不符：invalid type: string \"yes\", expected a boolean");
}

// The last argument chooses the camera whose scale is applied: false takes calibration, true takes
// calibration_b. The same cloud is measured through both.
TEST_F(SidecarCommandTest, SingleTrialUsesTheCameraScale) {
    const fs::path block = sidecar_.write_cloud("block.npy", "box:300x200x100@1.02", 9);
    HubConfig config;
    config.dimensioning = section_;
    config.dimensioning.calibration.scale = 1 / 1.02;
    config.dimensioning.calibration_b.scale = 1;
    // The known size is given as 100, 300, 200, out of order, and the errors are still small, so
    // the sides are matched by size and not by position.
    auto a = run(run_single_trial(config, block.string(), {100, 300, 200}, false));
    ASSERT_TRUE(a);
    for (double e : *a) EXPECT_LE(e, 2.0);
    auto b = run(run_single_trial(config, block.string(), {100, 300, 200}, true));
    ASSERT_TRUE(b);
    // Unscaled, the 300 mm side reads about 306, hence the 6 mm. The first error is that of the
    // longest side.
    EXPECT_NEAR((*b)[0], 6.0, 1.5) << "camera B measures unscaled";
    const fs::path empty = sidecar_.write_cloud("empty.npy", "empty", 1);
    // An empty cloud makes a trial fail outright, unlike run_calibration, which answers with a
    // reject reason.
    EXPECT_FALSE(run(run_single_trial(config, empty.string(), {1, 1, 1}, false)));
}

TEST_F(SidecarCommandTest, DualTrialJudgesTheAlignment) {
    // Camera B sees the block turned by 20°; the fusion undoes that. Turning B by
    // 5° more widens the fused block by about 8.5 mm: inside the 10 mm
    // tolerance, but worse than either camera alone.
    const sc::Mat3 r_ba = sc::rotation_z(20);
    const sc::Vec3 t_ba{0, 0, 0};  // B looks at the block from above its middle
    // Same scene and seed as the file for camera A below, so both cameras see the same points and
    // any difference comes from the extrinsics.
    auto scene = sc::make_scene("pallet:200x200x100", 3);
    ASSERT_TRUE(scene);
    const fs::path a = sidecar_.write_cloud("a.npy", "pallet:200x200x100", 3);
    sc::Cloud seen_by_b = *scene;
    // Moves the points from A's frame into B's. Applying r_ba and t_ba to them, as the fusion
    // does, brings them back onto A's.
    sc::inverse_transform(seen_by_b, r_ba, t_ba);
    const fs::path b = sidecar_.dir() / "b.npy";
    ASSERT_TRUE(sc::write_npy(b, seen_by_b));
    // The rotation is held as nine numbers row by row; the sidecar's JSON wants three rows of
    // three.
    auto rows = [](const sc::Mat3& m) {
        return json{{m[0], m[1], m[2]}, {m[3], m[4], m[5]}, {m[6], m[7], m[8]}};
    };
    auto extrinsics = [&](const sc::Mat3& r) {
        return json{{"rotation_ba", rows(r)},
                    {"translation_ba", t_ba},
                    {"rotation_station", rows(sc::kIdentity)},
                    {"translation_station", {0, 0, 0}}};
    };
    HubConfig config;
    config.dimensioning = section_;
    // Both cameras read true to size, so the scale adds no error to the trial.
    config.dimensioning.calibration.scale = 1;
    config.dimensioning.calibration_b.scale = 1;

    auto good =
        run(run_dual_trial_full(config, a.string(), b.string(), {200, 200, 100}, extrinsics(r_ba)));
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ((*good)["trial_passed"], true) << good->dump();
    EXPECT_EQ((*good)["fusion_not_worse_than_singles"], true);
    EXPECT_TRUE((*good)["single_errors_a_mm"].is_array());

    // The clouds stay the same and only the extrinsics are 5° off. The trial still returns an
    // answer; the verdict and its reason are in the JSON.
    auto turned = run(run_dual_trial_full(config, a.string(), b.string(), {200, 200, 100},
                                          extrinsics(sc::rotation_z(25))));
    ASSERT_TRUE(turned) << turned.error();
    EXPECT_EQ((*turned)["trial_passed"], false) << turned->dump();
    EXPECT_EQ((*turned)["trial_fail_reason"], "fusion_worse_than_single") << turned->dump();

    // The saved alignment serves when no extrinsics are given.
    config.dimensioning.dual_alignment.rotation_ba = r_ba;
    // The same values as in the good trial, now from the config: with std::nullopt for the
    // extrinsics the trial has to pass on these alone.
    config.dimensioning.dual_alignment.translation_ba = t_ba;
    config.dimensioning.dual_alignment.rotation_station = sc::kIdentity;
    config.dimensioning.dual_alignment.translation_station = std::array<double, 3>{0, 0, 0};
    auto saved = run(run_dual_trial(config, a.string(), b.string(), {200, 200, 100}, std::nullopt));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["trial_passed"], true) << saved->dump();
}

}  // namespace
}  // namespace plenwarth::dimensioning

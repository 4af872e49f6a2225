// The probe's observe command: detectors built from the catalogue, run on
// JPEG files and frame-less ticks, with the scripted-rows models of
// tests/support/video/onnx_models.py standing in for the pinned models.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/jpeg.hpp"
#include "base/process.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/temp_dir.hpp"
#include "vision_fixtures.hpp"

namespace plenwarth::vision {
namespace {

// "event_type/subject:active" of every observation of a tick.
std::string summary(const nlohmann::json& line) {
    std::string out;
    // The observations keep the order in which the probe printed them, so a comparison with this
    // text also fixes their order. A tick with no observations gives an empty string.
    for (const auto& o : line["observations"]) {
        if (!out.empty()) out += " ";
        out += o["event_type"].get<std::string>() + "/" + o["subject"].get<std::string>() + ":" +
               (o["active"].get<bool>() ? "1" : "0");
    }
    return out;
}

TEST(VisionProbe, ObserveOneLinePerTick) {
    const auto& models = test::onnx_models();
    test::TempDir dir;
    // The scripted models are copied under the names the detectors ask for, into the directory
    // that VISION_MODEL_DIR gives the probe.
    std::filesystem::copy_file(models.path("yolox_rows.onnx"), dir.path() / "yolox_nano.onnx");
    std::filesystem::copy_file(models.path("yolox_s_rows.onnx"), dir.path() / "yolox_s.onnx");
    // A frame of one flat colour has no detail, which is what the occlusion case relies on. The
    // intrusion, zone, vehicle and counting cases take their objects from the scripted model rows,
    // so the picture's content does not matter to them.
    const auto grey = test::solid_frame(320, 240, 90, 90, 90);
    auto jpeg = encode_jpeg_rgb(grey.rgb, grey.width, grey.height, 80);
    ASSERT_TRUE(jpeg) << jpeg.error();
    const auto jpg = (dir.path() / "grey.jpg").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a child process opens the file.
    std::ofstream(jpg, std::ios::binary) << *jpeg;
    // A pin is a model name and the digest its file must have. The case without a pin reports
    // backend_unavailable although the file is in the directory, so presence alone is not enough.
    const std::string nano_pin = "yolox_nano=" + models.digests.at("yolox_rows.onnx");
    const std::string s_pin = "yolox_s=" + models.digests.at("yolox_s_rows.onnx");

    // One value to look up: the tick and the observation are indexes from 0, and the pointer is a
    // JSON pointer inside that observation.
    struct Check {
        std::size_t tick, observation;
        const char* pointer;
        nlohmann::json value;
    };
    struct Row {
        const char* why;
        std::vector<std::string> args;
        // The expected summary() text of each tick. Its length is also the number of output lines
        // expected.
        std::vector<std::string> ticks;
        std::vector<Check> checks;
    };
    // Each path or "-" at the end of the arguments is one tick, and "-" is a tick without a frame.
    // In the offline case the ticks are at 1000, 1030 and 1060, so the outage is 60 s at the third
    // and an outage equal to the threshold counts. Confidences are written as double(0.7f) because
    // the probe prints a float widened to double, which differs from the literal 0.7.
    const std::vector<Row> rows = {
        {"offline: frame-less ticks 30 s apart reach the threshold at 60",
         {"--detector", "camera_offline", "--params", R"({"threshold_s": 60})", "--start", "1000",
          "--step", "30", "-", "-", "-"},
         {"camera_offline/:0 link_unstable/:0", "camera_offline/:0 link_unstable/:0",
          "camera_offline/:1 link_unstable/:0"},
         {{2,
           0,
           "/detail",
           {{"cycle_count", 0}, {"jitter_count", 0}, {"outage_s", 60}, {"reason", "stream_down"}}},
          {0, 0, "/confidence", nullptr}}},
        {"occlusion: a grey JPEG, then the same picture frozen",
         {"--detector", "camera_occlusion", "--params", "{}", jpg, jpg},
         {"camera_occlusion/:1", "camera_occlusion/:0"},
         {{0, 0, "/confidence", 1.0}, {1, 0, "/detail/reason", "frozen_frame"}}},
        {"intrusion on the nano rows: the person at 0.7 is the only target",
         {"--detector", "intrusion", "--params", "{}", "--pin", nano_pin, jpg, "-"},
         {"intrusion/:1", "intrusion/:0"},
         {{0, 0, "/confidence", double(0.7f)},
          {0, 0, "/detail/backend", "yolox_nano_opencv"},
          {0, 0, "/detail/objects/0/class", "person"},
          {1, 0, "/detail/reason", "no_frame"}}},
        {"intrusion without a verified model",
         {"--detector", "intrusion", "--params", "{}", jpg},
         {"intrusion/:0"},
         {{0, 0, "/detail/reason", "backend_unavailable"}}},
        {"zone activity on the s rows: the person is reported from its second frame",
         {"--detector", "zone_activity", "--params",
          R"({"zones": [{"id": "R", "kind": "restricted"}]})", "--pin", s_pin, "--start", "50", jpg,
          jpg},
         {"sec_1/:0 sec_2/R:0", "sec_1/:1 sec_2/R:1 sec_3/track:1:0"},
         {{1, 0, "/detail/backend", "yolox_s_opencv"},
          {1, 0, "/confidence", double(0.6f)},
          {1, 1, "/detail/person_tracks", {1}}}},
        {"vehicle presence: the bus at 0.5 never starts a track",
         {"--detector", "vehicle_presence", "--params",
          R"({"zones": [{"id": "D", "kind": "dock"}]})", "--pin", s_pin, jpg, jpg},
         {"ops_6/D:0 ops_3/D:0", "ops_6/D:0 ops_3/D:0"},
         {{1, 0, "/detail/transition", "none"}}},
        {"flow counting on the s rows",
         {"--detector", "flow_counting", "--params",
          R"({"lines": [{"id": "L", "a": [0, 0.5], "b": [1, 0.5]}]})", "--pin", s_pin, jpg, jpg},
         {"count_person/:0 count_vehicle/:0", "count_person/:0 count_vehicle/:0"},
         {{1, 0, "/detail/tracks_active", 1}, {1, 1, "/detail/model_id", "yolox_s"}}},
    };
    const std::string probe = (test::binary_dir() / "app/plenwarth_vision_probe").string();
    for (const auto& row : rows) {
        ProcessOptions opts;
        opts.argv = {probe, "observe"};
        opts.argv.insert(opts.argv.end(), row.args.begin(), row.args.end());
        // Leak checking is turned off in the child so that, in a build with AddressSanitizer, a
        // leak report cannot change the exit code tested below.
        opts.env_set = {{"VISION_MODEL_DIR", dir.path().string()},
                        {"ASAN_OPTIONS", "detect_leaks=0"}};
        opts.timeout = std::chrono::seconds{120};
        auto run = run_process(opts);
        // A failure here means the process could not be run to its end. The exit code of a process
        // that did run is checked separately, together with its error output.
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->exit_code, 0) << row.why << ": " << run->err;
        std::istringstream out(run->out);
        std::vector<nlohmann::json> lines;
        // Parsing without exceptions turns a bad line into a discarded value, which the loop below
        // reports with the name of the case. The limit of 10 lines bounds the work if the probe
        // prints far too much.
        for (std::string line; std::getline(out, line) && lines.size() < 10;)
            lines.push_back(nlohmann::json::parse(line, nullptr, false));
        // This must stop the test on a mismatch, because the loops below index the expected ticks
        // and the output lines by the same numbers.
        ASSERT_EQ(lines.size(), row.ticks.size()) << row.why << ": " << run->out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            ASSERT_FALSE(lines[i].is_discarded()) << row.why;
            EXPECT_EQ(summary(lines[i]), row.ticks[i]) << row.why << " tick " << i;
        }
        for (const auto& c : row.checks) {
            const auto& o = lines[c.tick]["observations"][c.observation];
            // A missing pointer gives the default, null. The expected null confidence in the
            // offline case therefore matches an absent key as well as an explicit null.
            EXPECT_EQ(o.value(nlohmann::json::json_pointer(c.pointer), nlohmann::json()), c.value)
                << row.why << " " << c.pointer << " in " << o.dump();
        }
    }
}

TEST(VisionProbe, ObserveTicksAreSpacedByStep) {
    const std::string probe = (test::binary_dir() / "app/plenwarth_vision_probe").string();
    ProcessOptions opts;
    // Three ticks from 1700000000 in steps of 5 s: two without a frame and one that names a file
    // that does not exist.
    opts.argv = {probe,
                 "observe",
                 "--detector",
                 "camera_offline",
                 "--params",
                 "{}",
                 "--start",
                 "1700000000",
                 "--step",
                 "5",
                 "-",
                 "-",
                 "/nonexistent/frame.jpg"};
    opts.env_set = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    opts.timeout = std::chrono::seconds{60};
    auto run = run_process(opts);
    ASSERT_TRUE(run) << run.error();
    std::istringstream out(run->out);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(out, line) && lines.size() < 10;)
        lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["at"], 1700000000);
    // Two steps after the start, so the tick whose file cannot be read still takes its place in
    // the timeline.
    EXPECT_EQ(lines[2]["at"], 1700000010);
    EXPECT_EQ(lines[1]["frame"], nullptr);
    EXPECT_TRUE(lines[2]["frame_error"].get<std::string>().starts_with("读取帧失败："));
    // The outage runs from the first tick to the third, 2 * 5 = 10 s. Had the unreadable file
    // counted as a frame, the outage would have ended there.
    EXPECT_EQ(lines[2]["observations"][0]["detail"]["outage_s"], 10)
        << "an unreadable file is no frame";

    struct Bad {
        std::vector<std::string> args;
        int exit_code;
    };
    // An unknown detector name is a failure with exit code 1. A missing --detector, broken JSON in
    // --params and a step that is not a whole number are usage errors with exit code 2.
    const Bad bad[] = {
        {{"observe", "--detector", "no_such", "--params", "{}", "-"}, 1},
        {{"observe", "--params", "{}", "-"}, 2},
        {{"observe", "--detector", "camera_offline", "--params", "{", "-"}, 2},
        {{"observe", "--detector", "camera_offline", "--step", "1.5", "-"}, 2},
    };
    for (const auto& b : bad) {
        // The options are reused for their environment and timeout, so the arguments of the
        // previous run have to be replaced first.
        opts.argv = {probe};
        opts.argv.insert(opts.argv.end(), b.args.begin(), b.args.end());
        auto r = run_process(opts);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_code, b.exit_code) << b.args[2];
    }
}

}  // namespace
}  // namespace plenwarth::vision

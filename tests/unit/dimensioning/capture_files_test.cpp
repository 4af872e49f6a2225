// Capture arguments, float lists and the pruning of the capture folder.
#include "dimensioning/capture_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "config/dimensioning_section.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/segment_files.hpp"

namespace plenwarth::dimensioning {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(CaptureFiles, Arguments) {
    struct Row {
        const char* name;
        std::function<void(DimensioningSection&)> edit;
        // An empty value asks for the real device; a set one names the scene and seed of a
        // simulated capture.
        std::optional<SimulatedCapture> sim;
        // Holds either the argument list or the error text, so one comparison covers accepted and
        // refused rows.
        Result<Args> want;
    };
    const std::array<double, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Argument order is part of the expectation. A serial or address made up of spaces is left
    // out, but any other text is passed on untrimmed, as " SN1 " shows. The mode must match
    // exactly, so "Single" is refused, and two cameras are refused even when a simulation is asked
    // for.
    const Row rows[] = {
        {"camera with serial", [](auto& s) { s.capture_serial = "SN123"; }, std::nullopt,
         Args{"capture", "--source", "orbbec", "--serial", "SN123"}},
        {"blank serial", [](auto& s) { s.capture_serial = "  "; }, std::nullopt,
         Args{"capture", "--source", "orbbec"}},
        {"serial kept as stored", [](auto& s) { s.capture_serial = " SN1 "; }, std::nullopt,
         Args{"capture", "--source", "orbbec", "--serial", " SN1 "}},
        {"mount", [&](auto& s) { s.capture_mount = identity; }, std::nullopt,
         Args{"capture", "--source", "orbbec", "--mount", "1,0,0,0,1,0,0,0,1"}},
        {"simulated ignores the serial, keeps the mount",
         [&](auto& s) {
             // Both are set so that one row shows the serial being dropped and the mount being
             // kept.
             s.capture_serial = "SN123";
             s.capture_mount = identity;
         },
         SimulatedCapture{"box", -3},
         Args{"capture", "--source", "synthetic", "--scene", "box", "--seed", "-3", "--mount",
              "1,0,0,0,1,0,0,0,1"}},
        {"scanner",
         [](auto& s) {
             s.camera_mode = "hiprec";
             s.hiprec.adapter = "zivid";
             s.hiprec.address = "  ";
             // The three numbers pin the text form: the sign of -0.0 survives as "-0", and 1e-7 is
             // spelled out instead of using an exponent.
             s.hiprec.translation = std::array<double, 3>{0.25, -0.0, 1e-7};
         },
         std::nullopt,
         Args{"capture-vendor", "--adapter", "zivid", "--translation", "0.25,-0,0.0000001"}},
        {"scanner with address, serial and rotation",
         [&](auto& s) {
             s.camera_mode = "hiprec";
             s.hiprec.adapter = "gocator";
             s.hiprec.address = "10.0.0.5";
             s.hiprec.serial = "G1";
             s.hiprec.rotation = identity;
         },
         std::nullopt,
         Args{"capture-vendor", "--adapter", "gocator", "--address", "10.0.0.5", "--serial", "G1",
              "--rotation", "1,0,0,0,1,0,0,0,1"}},
        {"simulated scanner",
         [](auto& s) {
             // Simulation replaces the configured adapter name and drops the serial, but the
             // translation still applies. The seed 9007199254740993 is 2^53 + 1, which a double
             // cannot hold, so it has to stay an integer all the way to the text.
             s.camera_mode = "hiprec";
             s.hiprec.adapter = "zivid";
             s.hiprec.serial = "G1";
             s.hiprec.translation = std::array<double, 3>{1, 2, 3};
         },
         SimulatedCapture{"pallet", 9'007'199'254'740'993},
         Args{"capture-vendor", "--adapter", "simulated", "--simulate-scene", "pallet", "--seed",
              "9007199254740993", "--translation", "1,2,3"}},
        {"two cameras", [](auto& s) { s.camera_mode = "dual_diag"; }, SimulatedCapture{"box", 1},
         fail("双机工位暂不支持真机一键采集：请用 dimensioning.measure_dual "
              "传入两路点云（双路真机同步采集待第二台摄像头到货另行排）")},
        {"unknown mode", [](auto& s) { s.camera_mode = "Single"; }, std::nullopt,
         fail("未知 camera_mode Single：请检查 [dimensioning] 配置")},
    };
    for (const auto& r : rows) {
        DimensioningSection s;
        r.edit(s);
        EXPECT_EQ(capture_args(s, r.sim), r.want) << r.name;
    }
    // The extremes stay in plain decimal notation: 1e21 gets all its 21 zeros, and the smallest
    // positive double, 5e-324, gets 323 zeros after the point before its 5.
    const double values[] = {1.0, 0.25, 1e-7, -0.0, 123456789.5, 1e21, 5e-324};
    EXPECT_EQ(fmt_floats(values),
              "1,0.25,0.0000001,-0,123456789.5,1000000000000000000000,"
              "0." +
                  std::string(323, '0') + "5");
    EXPECT_EQ(fmt_floats({}), "");
}

class CapturePrune : public ::testing::Test {
protected:
    // Sets the file time explicitly, so the age order does not depend on how fast the files are
    // written. The stream is a temporary that closes at the end of its own statement; a write
    // after set_file_time would replace the chosen time.
    fs::path put(const std::string& name, UtcTime mtime) {
        const fs::path p = tmp_.path() / name;
        std::ofstream(p) << name;
        test::set_file_time(p, mtime);
        return p;
    }
    // A sorted set, because directory iteration has no guaranteed order.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp_.path()))
            out.insert(e.path().filename().string());
        return out;
    }
    // Each test gets its own fixture object and so starts with an empty folder.
    test::TempDir tmp_;
    const UtcTime t0_{std::chrono::seconds{1'750'000'000}};
};

TEST_F(CapturePrune, KeepsTheNewestNpyFilesOnly) {
    std::set<std::string> want;
    // Each file is one minute newer than the last. With 20 files and a limit of 16, numbers 0 to 3
    // are the oldest and go, and 4 to 19 stay.
    for (int i = 0; i < 20; ++i) {
        const std::string name = "cap-" + std::to_string(i) + ".npy";
        put(name, t0_ + std::chrono::minutes(i));
        if (i >= 4) want.insert(name);
    }
    // These are a day older than the captures, so they would be removed first if they counted. The
    // extension must be exactly .npy: upper case does not match, and a file named just ".npy" has
    // no extension by the rules of std::filesystem.
    for (const char* other : {"a.json", "b.json", "c.json", "x.NPY", ".npy", "y.npy.tmp"}) {
        put(other, t0_ - 24h);
        want.insert(other);
    }
    prune_captures(tmp_.path(), 16);
    EXPECT_EQ(names(), want);
    prune_captures(tmp_.path(), 16);
    EXPECT_EQ(names(), want) << "nothing more to prune";
    // A folder that does not exist must be passed over without an exception, which would fail the
    // test.
    prune_captures(tmp_.path() / "missing", 0);
}

TEST_F(CapturePrune, TheNewCaptureSurvivesFutureStampedOlderOnes) {
    // The clock was set back: the earlier captures carry later times.
    for (int i = 0; i < 3; ++i) put("old-" + std::to_string(i) + ".npy", t0_ + 24h * (i + 1));
    // By its time stamp this is the oldest file, so sorting by time alone would remove it first.
    // Passing its path exempts it.
    const fs::path fresh = put("cap-new.npy", t0_);
    // The exempt file takes up one of the two places, leaving one for the newest of the others,
    // old-2.
    prune_captures(tmp_.path(), 2, fresh);
    EXPECT_EQ(names(), (std::set<std::string>{"cap-new.npy", "old-2.npy"}));
    prune_captures(tmp_.path(), 1, fresh);
    EXPECT_EQ(names(), (std::set<std::string>{"cap-new.npy"}));
    // Even a limit of 0 leaves the capture just taken.
    prune_captures(tmp_.path(), 0, fresh);
    EXPECT_EQ(names(), (std::set<std::string>{"cap-new.npy"}));
}

}  // namespace
}  // namespace plenwarth::dimensioning

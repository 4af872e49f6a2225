/*
 * Checks two parts of the recorder's stop and disk handling: the conversion of a cap in gibibytes
 * to bytes, and the sweep that deletes segment files too small to keep. The sweep looks in the
 * segments folder and in one folder per configured camera, and logs how many files it removed. The
 * fixture places the segments folder inside a sandbox home, and the tests compare the files left
 * and the exact log line.
 */
#include "packvideo/dezizidado/recorder_stop.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "config/dezizidado_section.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& file, std::size_t n) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(n, 'x');
}

// One gibibyte is 2^30 bytes, so 2^34 of them would be 2^64, one more than 64 bits can hold. 2^34
// - 1 is the last value converted exactly; from 2^34 on the result is the maximum instead of a
// wrapped small number.
TEST(DiskCap, GibibytesSaturatingAtTwoToTheThirtyFour) {
    struct Case {
        std::uint64_t gb;
        std::uint64_t bytes;
    };
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (const Case& c : {Case{0, 0}, Case{1, 1073741824ULL}, Case{100, 107374182400ULL},
                          Case{(1ULL << 34) - 1, ((1ULL << 34) - 1) << 30}, Case{1ULL << 34, kMax},
                          Case{kMax, kMax}}) {
        EXPECT_EQ(disk_cap_bytes(c.gb), c.bytes) << c.gb;
    }
}

class StubSweep : public test::SandboxTest {
protected:
    DeziZidadoSection section() const {
        DeziZidadoSection s;
        s.segments_dir = "  " + root().string() + " ";  // trimmed, as the recorder reads it
        return s;
    }
    fs::path root() const { return home() / "pv"; }
};

TEST_F(StubSweep, RootOnlyWithoutCamerasAndOnlySmallSegmentFiles) {
    struct File {
        const char* name;
        std::size_t bytes;
        bool deleted;
    };
    // The size limit is exclusive: 4095 bytes go and 4096 stay. Names must start with "seg-" and
    // end in lower-case ".mp4".
    const File files[] = {
        {"seg-20261217T010000.mp4", 4095, true},
        {"seg-20261217T010100.mp4", 4096, false},
        {"seg-20261217T010200.mp4", 0, true},
        {"seg-20261217T010300-2.mp4", 12, true},  // any "seg-…mp4" name
        {"snapshot.jpg", 10, false},
        {"seg-20261217T010400.mp4.tmp", 10, false},
        {"xseg-20261217T010500.mp4", 10, false},
        {"seg-20261217T010600.MP4", 10, false},
        {"cam1/seg-20261217T010700.mp4", 10, false},  // no cameras: the root alone
    };
    for (const auto& f : files) write_bytes(root() / f.name, f.bytes);
    // Not regular files: a link to a stub and a folder with a segment's name.
    fs::create_symlink(root() / "seg-20261217T010200.mp4.tmp", root() / "seg-link.mp4");
    // Gives the link above a real one-byte target. A sweep that followed links would see a small
    // regular file under a segment's name and delete the link.
    write_bytes(root() / "seg-20261217T010200.mp4.tmp", 1);
    fs::create_directories(root() / "seg-dir.mp4");

    test::LogCapture logs;
    sweep_stop_stub_segments(section());
    for (const auto& f : files) EXPECT_EQ(fs::exists(root() / f.name), !f.deleted) << f.name;
    EXPECT_TRUE(fs::is_symlink(root() / "seg-link.mp4"));
    EXPECT_TRUE(fs::is_directory(root() / "seg-dir.mp4"));
    // The three are the files of 4095, 0 and 12 bytes.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"info dezizidado: 停机收尾删除 3 个在写残段"});
}

TEST_F(StubSweep, CameraFoldersOneLevelDeep) {
    DeziZidadoSection s = section();
    s.cameras.push_back({.local_key = "cloud:c/1", .camera_id = "c/1"});  // folder "c_1"
    s.cameras.push_back({.local_key = "usb-2"});                          // folder "usb-2"
    const char* deleted[] = {"seg-20261217T010000.mp4", "c_1/seg-20261217T010000.mp4",
                             "usb-2/seg-20261217T010000.mp4"};
    // Kept for three reasons: one level too deep, a folder that belongs to no configured camera,
    // and a name that is not a segment's.
    const char* kept[] = {"c_1/deeper/seg-20261217T010000.mp4", "other/seg-20261217T010000.mp4",
                          "c_1/snapshot.jpg"};
    for (auto* name : deleted) write_bytes(root() / name, 100);
    for (auto* name : kept) write_bytes(root() / name, 100);

    test::LogCapture logs;
    sweep_stop_stub_segments(s);
    for (auto* name : deleted) EXPECT_FALSE(fs::exists(root() / name)) << name;
    for (auto* name : kept) EXPECT_TRUE(fs::exists(root() / name)) << name;
    EXPECT_EQ(logs.count("info dezizidado: 停机收尾删除 3 个在写残段"), 1U);
}

// Neither the segments folder nor the camera's folder was made. That is no error, and the summary
// line is still logged, with a count of zero.
TEST_F(StubSweep, MissingFoldersCountZero) {
    DeziZidadoSection s = section();
    s.cameras.push_back({.local_key = "usb-2"});
    test::LogCapture logs;
    sweep_stop_stub_segments(s);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"info dezizidado: 停机收尾删除 0 个在写残段"});
}

}  // namespace
}  // namespace plenwarth

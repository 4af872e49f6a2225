// Ending real captures at exit: SIGINT first, so every capture closes its
// segment with an index, and one shared grace for all of them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "base/clock.hpp"
#include "logging/procutil.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/capture_children.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CaptureExit, RealCapturesCloseTheirSegmentsAndADeafOneIsKilledAfterTheGrace) {
    for (auto pid : registered_capture_pids()) unregister_capture_pid(pid);
    test::TempDir dir;
    const fs::path cam1 = dir.path() / "cam1";
    const fs::path cam2 = dir.path() / "cam2";
    fs::create_directories(cam1);
    fs::create_directories(cam2);
    Child a = test::spawn_lavfi_capture(cam1);
    Child b = test::spawn_lavfi_capture(cam2);
    Child deaf = test::spawn_sigint_deaf((cam1 / "seg-x.mp4").string());
    ASSERT_TRUE(test::ignores_sigint(deaf.pid()));
    for (Child* c : {&a, &b, &deaf}) register_capture_pid(static_cast<std::uint32_t>(c->pid()));
    ASSERT_TRUE(test::wait_for_segment_bytes(cam1));
    ASSERT_TRUE(test::wait_for_segment_bytes(cam2));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(end_all_registered_captures(*system_clock()), 3u);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, kCaptureGrace) << "the deaf capture had its grace first";
    EXPECT_TRUE(registered_capture_pids().empty());

    for (Child* c : {&a, &b}) {
        auto st = c->wait_for(10s);
        ASSERT_TRUE(st);
        // The video tool ends on SIGINT by itself, after writing the index.
        EXPECT_FALSE(st->signal == SIGKILL);
    }
    auto st = deaf.wait_for(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    for (const auto& folder : {cam1, cam2}) {
        const fs::path last = test::newest_segment(folder);
        ASSERT_FALSE(last.empty()) << folder;
        EXPECT_TRUE(test::segment_plays(last)) << last;
    }
}

}  // namespace
}  // namespace plenwarth

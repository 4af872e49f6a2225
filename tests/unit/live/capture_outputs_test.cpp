/*
 * Checks how a live view taps a capture: the port derived from an id, the arguments appended for
 * the extra output, and the local address that output goes to. The port must be a pure function of
 * the id, and the fork arguments must follow the caller's own without changing them. The address
 * functions put the id in as it stands.
 */
#include "live/capture_outputs.hpp"

#include <gtest/gtest.h>

#include <set>

namespace plenwarth {
namespace {

using Args = std::vector<std::string>;

TEST(LiveTapPort, FollowsFromTheIdAloneInsideTheRange) {
    EXPECT_EQ(live::live_tap_port("cam1"), 51066);
    // The range is 49152 to 51151, 2000 ports, so two ids can share one. That is why the set must
    // hold more than one port but not one for each id.
    std::set<std::uint16_t> seen;
    for (std::string_view id : {"", "cam1", "cam10", "0f0e0d0c-0b0a-4909-8807-060504030201",
                                "\xE6\x91\x84\xE5\x83\x8F", "a b"}) {
        const auto port = live::live_tap_port(id);
        EXPECT_GE(port, 49152) << id;
        EXPECT_LE(port, 51151) << id;
        EXPECT_EQ(live::live_tap_port(std::string(id)), port) << "same id, same port: " << id;
        seen.insert(port);
    }
    EXPECT_GT(seen.size(), 1u) << "the id decides the port";
}

TEST(LiveFork, AppendsExactlyTheForkOutputAfterTheCallersArguments) {
    // These 18 arguments plus the target make the 19 checked below. The scale caps the height at
    // 720 without enlarging smaller pictures, and -2 keeps the width even. The expression forces a
    // key frame each second.
    const Args fork{"-map",
                    "0:v",
                    "-vf",
                    "scale=-2:'min(720,ih)'",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-tune",
                    "zerolatency",
                    "-force_key_frames",
                    "expr:gte(t,n_forced*1)",
                    "-pix_fmt",
                    "yuv420p",
                    "-f",
                    "rtsp",
                    "-rtsp_transport",
                    "tcp"};
    const std::string target = "rtsp://127.0.0.1:8554/cam/0f0e0d0c-0b0a-4909-8807-060504030201";
    const Args callers[] = {{}, {"-i", "in", "/seg/seg-%Y%m%dT%H%M%S.mp4"}};
    for (const auto& before : callers) {
        auto out = live_gateway::append_live_fork_args(before, target);
        ASSERT_EQ(out.size(), before.size() + 19);
        Args expected = before;
        expected.insert(expected.end(), fork.begin(), fork.end());
        expected.push_back(target);
        EXPECT_EQ(out, expected);
    }
}

TEST(LiveFork, ForkAddressesOnTheLocalMediaServer) {
    EXPECT_EQ(live_gateway::camera_fork_path_name("abc"), "cam/abc");
    EXPECT_EQ(live_gateway::camera_fork_rtsp_url("abc"), "rtsp://127.0.0.1:8554/cam/abc");
    EXPECT_EQ(live_gateway::camera_fork_rtsp_url("A b/c"), "rtsp://127.0.0.1:8554/cam/A b/c")
        << "the id goes in unchanged";
}

}  // namespace
}  // namespace plenwarth

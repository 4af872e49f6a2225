/*
 * Checks how camera access is judged from the device nodes in a directory, how a request for
 * access runs, and how USB cameras get their ids. The file-based tests build throwaway directories
 * and pass them in, so no real camera is needed. A request finishes on a worker thread and shows
 * its result through log lines and camera_request_outcome(), which takes no argument. The request
 * test therefore waits for the log before it reads the outcome.
 */
#include "camera/camera_access.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/text_enum.hpp"
#include "support/video/fake_v4l2.hpp"

namespace plenwarth {
namespace {

// The steps share one directory and build on each other: the node that must not count is added
// while no video node exists yet. An empty regular file is enough for video0, since what matters
// is that it opens.
TEST(CameraAccess, JudgedFromTheVideoDevices) {
    test::TempDir dir;
    EXPECT_EQ(camera_access_status_raw_in(dir.path()), std::nullopt) << "no device: cannot be told";
    EXPECT_EQ(camera_access_status_raw_in(dir.path() / "missing"), std::nullopt);
    test::write_all(dir.path() / "null", "");
    EXPECT_EQ(camera_access_status_raw_in(dir.path()), std::nullopt) << "other nodes do not count";
    test::write_all(dir.path() / "video0", "");
    EXPECT_EQ(camera_access_status_raw_in(dir.path()), 3) << "a device that opens";
}

TEST(CameraAccess, RawStatusMapping) {
    const std::pair<std::optional<int>, CameraAccess> cases[] = {
        {0, CameraAccess::NotDetermined}, {1, CameraAccess::Denied},
        {2, CameraAccess::Denied},        {3, CameraAccess::Granted},
        {4, CameraAccess::Unknown},       {std::nullopt, CameraAccess::Unknown},
    };
    // A missing raw value prints as -1 in the failure message, which none of the listed raw values
    // uses.
    for (const auto& [raw, access] : cases)
        EXPECT_EQ(camera_access_from_raw(raw), access) << raw.value_or(-1);
    EXPECT_EQ(to_string(CameraAccess::NotDetermined), "not_determined");
}

TEST(CameraAccess, Texts) {
    test::expect_enum_texts_hold<CameraAccess>(
        "expected one of `granted`, `denied`, `not_determined`, `unknown`");
}

// Waits (bounded) until the request's worker has logged `count` lines.
std::vector<std::string> request_lines(const test::LogCapture& log, std::size_t count) {
    // Gives up after 500 waits of 10 ms, about 5 seconds, without failing. A short list then comes
    // back and the caller's own check reports it.
    for (int i = 0; i < 500 && log.count("相机授权请求") < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    return log.matching("相机授权请求");
}

TEST(CameraAccess, RequestOutcomeIsJudgedFromTheDevices) {
    test::TempDir dir;
    test::LogCapture log(spdlog::level::info);

    // No device: the answer cannot be told, so the request stays pending.
    // (The worker may log before or after the caller.)
    request_camera_access_in(dir.path());
    auto lines = request_lines(log, 2);
    // Sorting makes the comparison independent of which thread logged first.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "info dezizidado: 宿主已向系统发起相机授权请求（accepted=false）",
                         "info dezizidado: 宿主相机授权请求已派到主队列",
                     }));
    EXPECT_EQ(camera_request_outcome(), 0u);

    test::write_all(dir.path() / "video0", "");
    request_camera_access_in(dir.path());
    // Five lines are the two from the first request plus three from this one: dispatched, sent
    // with accepted=true, and answered. The returned lines are not needed; the call only holds the
    // outcome check back until the worker has logged.
    request_lines(log, 5);
    EXPECT_EQ(camera_request_outcome(), 1u);
    EXPECT_EQ(log.count("dezizidado: 宿主已向系统发起相机授权请求（accepted=true）"), 1u);
    EXPECT_EQ(log.count("info dezizidado: 系统相机授权请求已回：已授予"), 1u);
    EXPECT_EQ(log.count("相机授权请求"), 5u);
}

// A serial gives vendor:product:serial; without one the USB path stands in after a #, as in
// 1bcf:2284#3-1.4. Nodes 0 and 1 share one device, yet it is listed once.
TEST(CameraAccess, UniqueIdsOfUsbCaptureNodes) {
    test::TempDir dir;
    test::FakeV4l2 tree(dir.path());
    const test::FakeUsbDevice cam{"1-2", "046d", "082d", "A1B2C3D4"};
    const test::FakeUsbDevice no_serial{"3-1.4", "1bcf", "2284", std::nullopt};
    tree.add_node(0, "HD Pro Webcam C920", "0", cam);
    tree.add_node(1, "HD Pro Webcam C920", "1", cam);  // its metadata node
    tree.add_node(2, "USB Camera", "0", no_serial, 2);
    tree.add_node(3, "Platform camera", "0");  // not on USB
    tree.add_node(4, "", "0", cam);            // nameless
    EXPECT_EQ(video_device_unique_ids(tree.roots()),
              (std::vector<CaptureDevicePair>{{"HD Pro Webcam C920", "046d:082d:A1B2C3D4"},
                                              {"USB Camera", "1bcf:2284#3-1.4"}}));
    EXPECT_EQ(video_device_unique_ids({dir.path() / "none", dir.path() / "dev"}),
              std::vector<CaptureDevicePair>{});
}

}  // namespace
}  // namespace plenwarth

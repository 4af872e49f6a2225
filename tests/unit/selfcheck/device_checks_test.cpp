#include "selfcheck/device_checks.hpp"

#include <gtest/gtest.h>

#include "devices/discovery.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/temp_dir.hpp"
#include "support/devices/cups_server.hpp"
#include "support/devices/fake_printer.hpp"
#include "support/devices/socat_pty.hpp"
#include "support/video/fake_v4l2.hpp"

namespace plenwarth {
namespace {

std::string line(const SelfCheckItem& item) {
    return item.key + " " + item.result + " " + item.capability + " " +
           (item.applicable ? "1 " : "0 ") + item.detail.value_or("-");
}

PrinterEntry printer(std::string id, std::string connection, std::string address) {
    PrinterEntry p;
    p.device_id = std::move(id);
    p.connection = std::move(connection);
    p.address = std::move(address);
    return p;
}

ScaleEntry scale(std::string id, std::string family, std::string port) {
    ScaleEntry s;
    s.device_id = std::move(id);
    s.family = std::move(family);
    s.port = std::move(port);
    return s;
}

TEST(DeviceChecks, ProbeTargets) {
    EXPECT_EQ(printer_probe_target("192.168.1.50"), "192.168.1.50:9100");
    EXPECT_EQ(printer_probe_target("192.168.1.60:6101"), "192.168.1.60:6101");
    const std::vector<std::pair<std::string, std::string>> cameras = {
        {"rtsp://admin:pa:ss@10.0.0.8/stream1", "10.0.0.8:554"},
        {"rtsp://10.0.0.8:8554/live", "10.0.0.8:8554"},
        {"  rtsp://rtsp://cam.local  ", "cam.local:554"},
        {"10.0.0.9", "10.0.0.9:554"},
        {"rtsp://u@p@10.0.0.7:10554/a/b@c", "10.0.0.7:10554"},
    };
    for (const auto& [device, want] : cameras)
        EXPECT_EQ(camera_probe_target(device), want) << device;
}

TEST(DeviceChecks, ListingNeeds) {
    HubConfig cfg;
    EXPECT_FALSE(listing_needs(cfg).printers);
    EXPECT_FALSE(listing_needs(cfg).cameras);
    EXPECT_FALSE(listing_needs(cfg).scales);
    cfg.printers = {printer("a", "network", "h")};
    EXPECT_FALSE(listing_needs(cfg).printers) << "network printers are probed, not listed";
    cfg.printers.push_back(printer("b", "usb", "x"));
    EXPECT_TRUE(listing_needs(cfg).printers);
    cfg.dezizidado.device = "0";
    EXPECT_TRUE(listing_needs(cfg).cameras);
    cfg.dezizidado.source_type = "rtsp";
    EXPECT_FALSE(listing_needs(cfg).cameras);
    cfg.scales = {scale("s", "hid", "")};
    EXPECT_TRUE(listing_needs(cfg).scales);
}

TEST(DeviceChecks, NetworkPrinterIsProbedOverTcp) {
    test::FakeRawPrinter fake;
    const Periph none;
    EXPECT_EQ(line(check_printer(printer("net", "network", fake.address()), none)),
              "printer:net pass printing 1 -");
    // Nothing is sent: the printer sees one empty connection.
    ASSERT_TRUE(fake.wait_jobs(1, std::chrono::seconds(5)));
    EXPECT_EQ(fake.jobs()[0], "");
    const std::string closed = "127.0.0.1:" + std::to_string(test::free_loopback_port());
    EXPECT_EQ(line(check_printer(printer("gone", "network", closed), none)),
              "printer:gone fail printing 1 -");
    EXPECT_EQ(line(check_printer(printer("bad", "network", "127.0.0.1:http"), none)),
              "printer:bad fail printing 1 -");
}

TEST(DeviceChecks, ListedPrintersAreLookedUp) {
    Periph lists;
    EXPECT_EQ(line(check_printer(printer("usb:1", "usb", "1"), lists)),
              "printer:usb:1 warn printing 1 enum_unavailable");
    lists.printers.emplace();
    EXPECT_EQ(line(check_printer(printer("usb:1", "usb", "1"), lists)),
              "printer:usb:1 fail printing 1 not_found");

    // A queue of a private spooler, found by the real listing.
    std::string why;
    auto cups = test::CupsServer::start(why);
    if (!cups) GTEST_SKIP() << why;
    test::ScopedEnv server("CUPS_SERVER", cups->socket_path());
    test::FakeRawPrinter device;
    ASSERT_TRUE(cups->add_raw_queue("zebra", device.port()));
    lists.printers = discover_cups();
    EXPECT_EQ(line(check_printer(printer("cups:zebra", "cups", "zebra"), lists)),
              "printer:cups:zebra pass printing 1 -");
    EXPECT_EQ(line(check_printer(printer("cups:other", "cups", "other"), lists)),
              "printer:cups:other fail printing 1 not_found");
    // The system queue form names the same queues: found by the queue, not the id.
    EXPECT_EQ(line(check_printer(printer("spooler:zebra", "spooler", "zebra"), lists)),
              "printer:spooler:zebra pass printing 1 -");
    EXPECT_EQ(line(check_printer(printer("spooler:other", "spooler", "other"), lists)),
              "printer:spooler:other fail printing 1 not_found");
    // A USB printer whose address happens to be a queue's name is not that queue.
    EXPECT_EQ(line(check_printer(printer("usb:zebra", "usb", "zebra"), lists)),
              "printer:usb:zebra fail printing 1 not_found");
}

TEST(DeviceChecks, Scales) {
    test::TempDir dir;
    test::SocatPty pty(dir.path());
    ASSERT_TRUE(pty.ready());
    const std::string port = pty.station_path();
    DiscoveredScale listed;
    listed.device_id = "scale-ser:ttyUSB0";
    listed.address = port;

    Periph absent;
    Periph lists;
    lists.hid_scales = std::vector<DiscoveredScale>{};
    lists.hid_scales->push_back(DiscoveredScale{.device_id = "scale:0922:8003"});
    lists.serial_scales = std::vector<DiscoveredScale>{listed};

    struct Case {
        ScaleEntry entry;
        const Periph* lists;
        std::string want;
    };
    const std::vector<Case> cases = {
        {scale("scale:0922:8003", "hid", ""), &lists, "scale:scale:0922:8003 pass weighing 1 -"},
        {scale("scale:0922:8004", "hid", ""), &lists,
         "scale:scale:0922:8004 fail weighing 1 not_found"},
        // A HID scale is matched by id only, never by its port.
        {scale("scale:x", "hid", port), &lists, "scale:scale:x fail weighing 1 not_found"},
        {scale("scale:x", "hid", ""), &absent, "scale:scale:x warn weighing 1 enum_unavailable"},
        {scale("s1", "serial", port), &lists, "scale:s1 pass weighing 1 -"},
        {scale("scale-ser:ttyUSB0", "serial", "ttyUSB0"), &lists,
         "scale:scale-ser:ttyUSB0 pass weighing 1 -"},
        {scale("s2", "serial", "COM3"), &lists, "scale:s2 fail weighing 1 not_found"},
        {scale("s3", "serial", port), &absent, "scale:s3 warn weighing 1 enum_unavailable"},
        {scale("s4", "serial", "/dev/ttyPLW-missing"), &lists,
         "scale:s4 fail weighing 1 port_missing"},
        {scale("s4", "serial", "/dev/ttyPLW-missing"), &absent,
         "scale:s4 fail weighing 1 port_missing"},
        {scale("s5", "serial", ""), &absent, "scale:s5 warn weighing 1 enum_unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(line(check_scale(c.entry, *c.lists)), c.want);
}

TEST(DeviceChecks, Cameras) {
    test::TempDir dir;
    test::ScopedEnv tool("TREVOLAN_FFMPEG",
                         test::make_fake_video_tool(dir.path(), "ffmpeg", {}).string());
    test::FakeV4l2 tree(dir.path() / "v4l2");
    tree.add_node(0, "USB Camera", "0", test::FakeUsbDevice{"1-2", "046d", "0825", "AB12"});
    Periph found;
    found.cameras = discover_video_devices(tree.roots());
    ASSERT_EQ(found.cameras->size(), 1u);
    Periph empty;
    empty.cameras.emplace();
    const Periph absent;

    HubConfig local;
    local.dezizidado.enabled = true;
    struct Case {
        std::string device;
        const Periph* lists;
        CameraAccess access;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", &found, CameraAccess::Granted, "camera:local pass dezizidado 1 -"},
        {"", &empty, CameraAccess::Granted, "camera:local fail dezizidado 1 not_found"},
        {" 0 ", &found, CameraAccess::Unknown, "camera:local pass dezizidado 1 -"},
        {"USB Camera", &found, CameraAccess::NotDetermined, "camera:local pass dezizidado 1 -"},
        {"usb camera", &found, CameraAccess::Granted, "camera:local fail dezizidado 1 not_found"},
        {"1", &found, CameraAccess::Granted, "camera:local fail dezizidado 1 not_found"},
        {"0", &absent, CameraAccess::Granted, "camera:local warn dezizidado 1 enum_unavailable"},
        {"0", &found, CameraAccess::Denied, "camera:local fail dezizidado 1 permission_denied"},
    };
    for (const auto& c : cases) {
        HubConfig cfg = local.clone();
        cfg.dezizidado.device = c.device;
        EXPECT_EQ(line(check_camera(cfg, *c.lists, c.access)), c.want) << c.device;
    }

    // Network cameras are probed over TCP, whatever the lists say.
    test::FakeRawPrinter listener;
    HubConfig rtsp = local.clone();
    rtsp.dezizidado.camera_id = "cam-7";
    rtsp.dezizidado.source_type = "rtsp";
    rtsp.dezizidado.device =
        "rtsp://admin:secret@127.0.0.1:" + std::to_string(listener.port()) + "/stream1";
    EXPECT_EQ(line(check_camera(rtsp, absent, CameraAccess::Granted)),
              "camera:cam-7 pass dezizidado 1 -");
    EXPECT_EQ(line(check_camera(rtsp, absent, CameraAccess::Denied)),
              "camera:cam-7 fail dezizidado 1 permission_denied");
    rtsp.dezizidado.device = "rtsp://127.0.0.1:" + std::to_string(test::free_loopback_port());
    EXPECT_EQ(line(check_camera(rtsp, found, CameraAccess::Granted)),
              "camera:cam-7 fail dezizidado 1 -");
}

TEST(DeviceChecks, CameraListingWithoutAVideoToolIsEmpty) {
    // TREVOLAN_FFMPEG naming a file makes it the only candidate; it fails
    // "-version", so there is no video tool: one log line, an empty list.
    test::TempDir dir;
    test::ScopedEnv tool(
        "TREVOLAN_FFMPEG",
        test::make_fake_video_tool(dir.path(), "ffmpeg", {.exit_codes = {1}}).string());
    test::LogCapture log;
    EXPECT_TRUE(list_cameras_bounded(std::chrono::seconds(8)).empty());
    EXPECT_TRUE(list_cameras_bounded(std::chrono::seconds(8)).empty());
    int lines = 0;
    for (const auto& l : log.lines())
        if (l.find("无可用 ffmpeg（解析/校验未过）") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace plenwarth

// HID scale report decoding and the HID device layer over a scripted library.
#include <gtest/gtest.h>

#include "base/float_text.hpp"
#include "base/json_io.hpp"
#include "devices/scale.hpp"
#include "devices/scale_serial.hpp"
#include "unit/devices/fake_hid.hpp"

namespace plenwarth {
namespace {

using test::FakeHid;
using test::hid_report;
using K = ScaleError::Kind;

// The bad rows fix the order of the checks. A report with status 9, unit 99 and exponent -7 must
// fail on the exponent, the same one with exponent 0 on the unit, and with a known unit on the
// status, so reordering the checks in the parser breaks these rows.
TEST(HidReport, Decoding) {
    // A row fills either want or error. The loop dereferences error without a check when want is
    // empty, so a row that leaves both empty would be undefined behaviour.
    struct Case {
        std::string name;
        // Without a report id the bytes are status, unit, signed exponent and a 16-bit weight, low
        // byte first: 0x2c, 0x01 is 300, and 0xff is -1, giving 30.0 oz or 850.485 g. A leading 3
        // can be the id or the status: the five-byte row reads it as status 3, the eight-byte
        // padded row as the id.
        std::vector<std::uint8_t> report;
        // The weight is in grams whatever the unit, which just records what the scale reported:
        // 1234 with exponent -3 is 1.234 kg, so 1234 with "kg". Status 4 gives a stable reading
        // here; 2, 3 and 6 still give a weight, but an unstable one.
        std::optional<ScaleReading> want;
        // The number is the offending value itself: the exponent, the unit code, the status or,
        // for a short report, the count of bytes received.
        std::optional<std::pair<K, std::int64_t>> error;
    } cases[] = {
        {"ounces with report id",
         hid_report(4, test::kHidOunce, -1, 300),
         ScaleReading{850.485, "oz", true},
         {}},
        {"without report id",
         {4, test::kHidOunce, 0xff, 0x2c, 0x01},
         ScaleReading{850.485, "oz", true},
         {}},
        {"status 3 without report id",
         {3, test::kHidGram, 0, 5, 0},
         ScaleReading{5, "g", false},
         {}},
        {"padded report", {3, 4, test::kHidGram, 0, 7, 0, 0, 0}, ScaleReading{7, "g", true}, {}},
        {"pounds",
         hid_report(4, test::kHidPound, -2, 150),
         ScaleReading{1.5 * 453.592, "lb", true},
         {}},
        {"kilograms",
         hid_report(4, test::kHidKilogram, -3, 1234),
         ScaleReading{1234, "kg", true},
         {}},
        {"milligrams",
         hid_report(4, test::kHidMilligram, 0, 500),
         ScaleReading{0.5, "mg", true},
         {}},
        {"exponent 6", hid_report(4, test::kHidGram, 6, 1), ScaleReading{1'000'000, "g", true}, {}},
        {"signed mantissa", hid_report(4, test::kHidGram, 0, -5), ScaleReading{-5, "g", true}, {}},
        {"zeroed is not stable",
         hid_report(2, test::kHidGram, 0, 0),
         ScaleReading{0, "g", false},
         {}},
        {"in motion", hid_report(3, test::kHidGram, 0, 10), ScaleReading{10, "g", false}, {}},
        {"over weight still reads",
         hid_report(6, test::kHidGram, 0, 10),
         ScaleReading{10, "g", false},
         {}},
        {"exponent -7 first", hid_report(9, 99, -7, 1), {}, std::pair{K::BadExponent, -7}},
        {"unit before status", hid_report(9, 99, 0, 1), {}, std::pair{K::BadUnit, 99}},
        {"status 9", hid_report(9, test::kHidGram, 0, 1), {}, std::pair{K::BadStatus, 9}},
        {"status 0", {0, test::kHidGram, 0, 1, 0}, {}, std::pair{K::BadStatus, 0}},
        {"four bytes", {3, 4, 2, 0}, {}, std::pair{K::ShortReport, 4}},
        {"empty", {}, {}, std::pair{K::ShortReport, 0}},
    };
    for (const auto& c : cases) {
        auto got = parse_hid_report(c.report);
        if (c.want) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            // This accepts results up to four units in the last place apart, so it can't catch
            // tiny rounding noise; the next test does that.
            EXPECT_DOUBLE_EQ(got->weight_g, c.want->weight_g) << c.name;
            EXPECT_EQ(got->unit, c.want->unit) << c.name;
            EXPECT_EQ(got->stable, c.want->stable) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().kind(), c.error->first) << c.name;
            EXPECT_EQ(got.error().code(), c.error->second) << c.name;
        }
    }
}

// The grams carry the report's resolution, without float noise.
TEST(HidReport, GramsCarryTheReportsResolution) {
    struct Case {
        // The pound row has exponent -2, so 321 means 3.21 lb, and 3.21 × 453.592 is 1456.03032 g.
        std::vector<std::uint8_t> report;
        const char* grams;
    } cases[] = {
        {hid_report(4, test::kHidKilogram, -3, 1001), "1001"},
        {hid_report(4, test::kHidKilogram, -3, 1003), "1003"},
        {hid_report(4, test::kHidPound, -2, 321), "1456.03032"},
        {hid_report(4, test::kHidMilligram, 0, 1001), "1.001"},
    };
    for (const auto& c : cases) {
        auto got = parse_hid_report(c.report);
        ASSERT_TRUE(got) << got.error().message();
        // Comparing text is stricter than comparing doubles with a tolerance: a result such as
        // 1000.9999999999999 would show up here.
        EXPECT_EQ(shortest_f64(got->weight_g), c.grams);
    }
}

// Whole messages are compared, full-width punctuation included, so any change of wording must be
// made here too. The value or system text that caused the error has to appear inside the message.
TEST(HidReport, ErrorTexts) {
    EXPECT_EQ(ScaleError::bad_exponent(-7).message(),
              "电子秤返回的数值指数异常（10^-7），请重新读取；若反复出现请联系技术支持");
    EXPECT_EQ(ScaleError::short_report(3).message(),
              "电子秤返回的数据异常（仅 3 字节），请重新读取；若反复出现请联系厂商确认型号兼容性");
    EXPECT_EQ(ScaleError::bad_unit(99).message(),
              "电子秤报告的单位代码无法识别（99），该型号可能不受支持，请联系技术支持");
    EXPECT_EQ(ScaleError::open_failed("Device or resource busy").message(),
              "电子秤无响应（可能已拔出或被其他程序占用：Device or resource "
              "busy），请重新插拔后点重新搜索");
}

// The defaults describe a device on the scale usage page, so a test names just what differs. The
// last two texts stay empty; tests that need a manufacturer or product set them on the result.
HidDeviceInfo scale_info(std::string path, std::string serial, std::uint16_t vid = 0x1a2b,
                         std::uint16_t pid = 0x3c4d, std::uint16_t page = kScaleUsagePage) {
    return {std::move(path), vid, pid, page, std::move(serial), "", ""};
}

TEST(HidDevices, IdsNamesAndDiscovery) {
    FakeHid hid;
    hid.add_device(scale_info("/dev/hidraw0", "  SN-1 "));
    // With no serial number the id falls back to vendor and product as four hex digits, leading
    // zero kept: 0x0922 and 0x8003 give "scale:0922:8003".
    hid.add_device(scale_info("/dev/hidraw1", "", 0x0922, 0x8003));
    hid.add_device(scale_info("/dev/hidraw2", "kbd", 0x1111, 0x2222, 0x01));  // a keyboard
    HidDeviceInfo named = scale_info("/dev/hidraw3", "");
    named.manufacturer = "Acme";
    named.product = "Postal 10";
    hid.add_device(named);
    HidDeviceInfo product_only = scale_info("/dev/hidraw4", "P4");
    product_only.product = "Kitchen";
    hid.add_device(product_only);

    auto found = discover_scales(hid);
    // Five devices were added and the one on usage page 0x01 is dropped. This must be an ASSERT,
    // since the checks below index up to found[3], and they also rely on the order in which the
    // devices were added.
    ASSERT_EQ(found.size(), 4u);
    // The spaces around "  SN-1 " are trimmed before the serial becomes part of the id and the
    // address.
    EXPECT_EQ(found[0].device_id, "scale:SN-1");
    EXPECT_EQ(found[0].address, "SN-1");
    EXPECT_EQ(found[0].name, "USB 电子秤");
    EXPECT_EQ(found[1].device_id, "scale:0922:8003");
    EXPECT_EQ(found[1].address, "0922:8003");
    EXPECT_EQ(found[2].name, "Acme Postal 10");
    EXPECT_EQ(found[3].name, "Kitchen");
    // Comparing the dumped string pins the order of the fields as well as their values.
    EXPECT_EQ(
        rec::to_json(found[0]).dump(),
        R"({"device_id":"scale:SN-1","name":"USB 电子秤","connection":"usb","address":"SN-1",)"
        R"("state":"ready","family":"hid"})");

    FakeHid broken;
    broken.fail_enumerate("no hidraw");
    // Discovery turns a failed enumeration into an empty list, whereas opening a scale reports the
    // same kind of failure as an error, as the next test checks.
    EXPECT_TRUE(discover_scales(broken).empty());
}

TEST(HidDevices, OpenAndRead) {
    FakeHid hid;
    // Two scales of one model without serial numbers share an id: the first opens.
    hid.add_device(scale_info("/dev/hidraw0", ""));
    hid.add_device(scale_info("/dev/hidraw1", ""));
    // Queued before the read, because read_scale_weight opens the scale, waits for a report and
    // closes it in one call. The steps below share this fake and depend on their order: this read
    // uses up the report, so the next one finds nothing and times out.
    hid.push("/dev/hidraw0", hid_report(4, test::kHidGram, 0, 42));

    auto r = read_scale_weight("scale:1a2b:3c4d", hid);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->weight_g, 42);
    EXPECT_EQ(hid.opens_total("/dev/hidraw0"), 1);
    EXPECT_EQ(hid.opens_total("/dev/hidraw1"), 0);
    EXPECT_EQ(hid.open_now("/dev/hidraw0"), 0);  // closed again

    // Nothing within the time-out: a read failure naming it.
    auto silent = read_scale_weight("scale:1a2b:3c4d", hid);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind(), K::ReadFailed);
    EXPECT_NE(silent.error().message().find("超时：1 秒内没有收到数据"), std::string::npos);

    hid.push("/dev/hidraw0", std::string("device disconnected"));
    auto failed = read_scale_weight("scale:1a2b:3c4d", hid);
    ASSERT_FALSE(failed);
    // The library's text is kept unchanged in detail(), apart from the user-facing message.
    EXPECT_EQ(failed.error().detail(), "device disconnected");

    // An id that matches no listed device gives NotFound; a listed device that refuses to open
    // gives OpenFailed.
    EXPECT_EQ(HidScaleDevice::open("scale:nope", hid).error().kind(), K::NotFound);
    hid.fail_open("/dev/hidraw0", "Permission denied");
    auto refused = HidScaleDevice::open("scale:1a2b:3c4d", hid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), K::OpenFailed);
    FakeHid broken;
    broken.fail_enumerate("hid_init failed");
    auto init = HidScaleDevice::open("scale:x", broken);
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().message(), "USB 设备访问初始化失败（hid_init failed），请重启 Hub 再试");
}

TEST(SerialDevices, LineSettingsFromThePreset) {
    using P = SerialLine::Parity;
    // Data bits of 9 and 4 fall back to 8. Parity is matched exactly, so "EVEN" and " even" both
    // mean none. Two stop bits need the value 2; 0 and 3 become one.
    struct Case {
        std::uint8_t data_bits;
        std::string parity;
        std::uint8_t stop_bits;
        SerialLine want;
    } cases[] = {
        {9, "EVEN", 2, {2400, 8, P::None, 2}},  // unknown values fall back
        {7, "odd", 1, {2400, 7, P::Odd, 1}},   {7, "even", 3, {2400, 7, P::Even, 1}},
        {5, "none", 2, {2400, 5, P::None, 2}}, {6, " even", 0, {2400, 6, P::None, 1}},
        {4, "mark", 1, {2400, 8, P::None, 1}},
    };
    for (const auto& c : cases) {
        // The preset is just a valid starting point: the four fields the line is built from are
        // overwritten for every row.
        ResolvedScalePreset preset = *scale_protocols::resolve("generic_ascii");
        preset.baud = 2400;
        preset.data_bits = c.data_bits;
        preset.parity = c.parity;
        preset.stop_bits = c.stop_bits;
        // The cast makes a failure print the number, as a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(serial_line_for(preset), c.want) << int(c.data_bits) << " " << c.parity;
    }
}

TEST(SerialDevices, IdsAndMissingPort) {
    EXPECT_EQ(serial_scale_device_id("/dev/ttyUSB0", true, 0x0403, 0x6001, " A1B2 "),
              "scale-ser:0403:6001:A1B2");
    // A USB port without a serial number is identified by its path, not by vendor and product as
    // HID scales are.
    EXPECT_EQ(serial_scale_device_id("/dev/ttyUSB0", true, 0x0403, 0x6001, ""),
              "scale-ser:/dev/ttyUSB0");
    EXPECT_EQ(serial_scale_device_id("/dev/ttyS0", false, 0, 0, ""), "scale-ser:/dev/ttyS0");
    auto missing = SerialScaleDevice::open("/nonexistent/ttyX", *scale_protocols::resolve("nci"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), K::OpenFailed);
    EXPECT_EQ(missing.error().detail(), "No such file or directory");
    // Listing never fails the caller, whatever ports this machine has.
    for (const auto& s : discover_serial_scales()) {
        // On a machine without serial scales the loop body doesn't run and the test still passes.
        EXPECT_EQ(s.family, "serial");
        // Searching backwards from position 0 can match nowhere but at the start, so this is a
        // prefix test.
        EXPECT_EQ(s.device_id.rfind("scale-ser:", 0), 0u);
    }
}

}  // namespace
}  // namespace plenwarth

/*
 * Finds USB HID scales, reads one report from a chosen scale and converts it to grams. Discovery
 * and opening derive the device id with the same function, so an id handed out by one can be found
 * again by the other. A reading goes through enumeration, opening, a timed read and decoding, and
 * stops at the first ScaleError. Access to the hardware sits behind HidBackend and
 * HidReportSource, which are implemented here on hidapi; the decoder itself works on plain bytes.
 */
#include "devices/scale.hpp"

#include <fmt/format.h>
#include <hidapi.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <mutex>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "devices/scale_protocols.hpp"

namespace plenwarth {

// Kinds raised while reaching or reading the device quote `detail_`, kinds raised while decoding
// quote `code_`, and NotFound needs neither.
std::string ScaleError::message() const {
    switch (kind_) {
        case Kind::InitFailed:
            return fmt::format("USB 设备访问初始化失败（{}），请重启 Hub 再试", detail_);
        case Kind::NotFound: return "找不到该电子秤（可能已被拔出），请重新插拔后点重新搜索";
        case Kind::OpenFailed:
            return fmt::format(
                "电子秤无响应（可能已拔出或被其他程序占用：{}），请重新插拔后点重新搜索", detail_);
        case Kind::LineRefused:
            return fmt::format(
                "电子秤串口不接受这台秤的线路设置（{}），请在 Hub "
                "里核对波特率、数据位、校验和停止位后重试",
                detail_);
        case Kind::ReadFailed:
            return fmt::format(
                "读取电子秤数据失败（{}），请确认秤已开机并放在平稳台面，再点重新读取", detail_);
        case Kind::ShortReport:
            return fmt::format(
                "电子秤返回的数据异常（仅 {} "
                "字节），请重新读取；若反复出现请联系厂商确认型号兼容性",
                code_);
        case Kind::BadUnit:
            return fmt::format(
                "电子秤报告的单位代码无法识别（{}），该型号可能不受支持，请联系技术支持", code_);
        case Kind::BadStatus:
            return fmt::format(
                "电子秤报告的状态代码无法识别（{}），请重新读取；若反复出现请联系技术支持", code_);
        case Kind::BadExponent:
            return fmt::format(
                "电子秤返回的数值指数异常（10^{}），请重新读取；若反复出现请联系技术支持", code_);
    }
    return {};
}

// ---- hidapi ---------------------------------------------------------------------

namespace {

// hidapi hands out wide strings (UTF-32 here).
std::string utf8_of(const wchar_t* w) {
    std::string out;
    // hidapi may leave a device string null; it becomes an empty string, which the callers treat
    // as absent.
    if (!w) return out;
    for (; *w; ++w) utf8::append(out, static_cast<char32_t>(*w));
    return out;
}

// A null `dev` asks hidapi for its global error, needed when no device was opened. The fallback
// keeps the operator sentence from showing empty brackets.
std::string library_error(hid_device* dev) {
    std::string text = utf8_of(hid_error(dev));
    return text.empty() ? std::string("unknown hidapi error") : text;
}

// Owns the open hidapi handle and closes it on destruction, so the handle must not be closed
// elsewhere.
class HidapiSource final : public HidReportSource {
public:
    explicit HidapiSource(hid_device* dev) : dev_(dev) {}
    ~HidapiSource() override { hid_close(dev_); }
    Result<std::size_t> read(std::span<std::uint8_t> buf,
                             std::chrono::milliseconds timeout) override {
        // hidapi returns a negative number on failure and 0 when the time runs out. The 0 is
        // passed on as a success, and read_report turns it into a time-out error.
        int n = hid_read_timeout(dev_, buf.data(), buf.size(), static_cast<int>(timeout.count()));
        if (n < 0) return fail(library_error(dev_));
        return static_cast<std::size_t>(n);
    }

private:
    hid_device* dev_;
};

class HidapiBackend final : public HidBackend {
public:
    Result<std::vector<HidDeviceInfo>> enumerate() override {
        // hid_init is idempotent; the library stays set up for the process.
        if (hid_init() != 0) return fail(library_error(nullptr));
        std::vector<HidDeviceInfo> out;
        // Zero for both ids matches every vendor and product; filtering is left to the callers.
        // The strings are copied out before the list is freed.
        hid_device_info* list = hid_enumerate(0, 0);
        for (hid_device_info* d = list; d; d = d->next) {
            out.push_back({d->path ? d->path : "", d->vendor_id, d->product_id, d->usage_page,
                           utf8_of(d->serial_number), utf8_of(d->manufacturer_string),
                           utf8_of(d->product_string)});
        }
        hid_free_enumeration(list);
        return out;
    }
    Result<std::unique_ptr<HidReportSource>> open_path(const std::string& path) override {
        hid_device* dev = hid_open_path(path.c_str());
        if (!dev) return fail(library_error(nullptr));
        return std::unique_ptr<HidReportSource>(std::make_unique<HidapiSource>(dev));
    }
};

// `status` must be 1 to 8, because it indexes the table directly; parse_hid_report checks the
// range before calling.
const char* status_name(std::uint8_t status) {
    static constexpr const char* kNames[] = {"故障", "已置零", "称重中", "稳定",
                                             "欠载", "超载",   "需校准", "需置零"};
    return kNames[status - 1];
}

}  // namespace

std::shared_ptr<HidBackend> hidapi_backend() {
    // One backend is shared by the whole process, created on the first call; C++ makes that
    // initialization thread-safe.
    static const std::shared_ptr<HidBackend> backend = std::make_shared<HidapiBackend>();
    return backend;
}

// ---- devices ---------------------------------------------------------------------

std::string hid_scale_device_id(const HidDeviceInfo& info) {
    // A serial of blanks counts as none. Then the id comes from the model, such as
    // "scale:1a2b:0001", so two units of one model without serials share an id.
    std::string_view serial = trim(info.serial_number);
    if (!serial.empty()) return "scale:" + std::string(serial);
    return fmt::format("scale:{:04x}:{:04x}", info.vendor_id, info.product_id);
}

ScaleResult<HidScaleDevice> HidScaleDevice::open(const std::string& device_id,
                                                 HidBackend& backend) {
    auto devices = backend.enumerate();
    if (!devices) return std::unexpected(ScaleError::init_failed(devices.error()));
    for (const HidDeviceInfo& d : *devices) {
        // Other HID devices can yield the same id form, so the usage page is checked as well. The
        // first match decides: if it fails to open, no further device is tried.
        if (d.usage_page != kScaleUsagePage || hid_scale_device_id(d) != device_id) continue;
        auto source = backend.open_path(d.path);
        if (!source) return std::unexpected(ScaleError::open_failed(source.error()));
        return HidScaleDevice(std::move(*source));
    }
    return std::unexpected(ScaleError::not_found());
}

ScaleResult<std::vector<std::uint8_t>> HidScaleDevice::read_report() {
    std::vector<std::uint8_t> buf(64);
    auto n = source_->read(buf, std::chrono::milliseconds{1000});
    if (!n) return std::unexpected(ScaleError::read_failed(n.error()));
    if (*n == 0) return std::unexpected(ScaleError::read_failed("超时：1 秒内没有收到数据"));
    // Shrinks the buffer to the bytes received, because the decoder judges the report by its size.
    buf.resize(std::min(*n, buf.size()));
    return buf;
}

ScaleResult<ScaleReading> parse_hid_report(std::span<const std::uint8_t> report) {
    constexpr std::size_t kFields = 5;
    constexpr std::uint8_t kReportId = 0x03;
    if (report.size() < kFields) return std::unexpected(ScaleError::short_report(report.size()));
    // Drops a leading report id only when five bytes remain after it. A report of exactly five
    // bytes that starts with 3 is therefore read as status 3.
    if (report.size() > kFields && report[0] == kReportId) report = report.subspan(1);

    std::uint8_t status = report[0];
    std::uint8_t unit = report[1];
    auto exponent = static_cast<std::int8_t>(report[2]);
    // The low byte comes first and the result is signed: bytes 2C 01 give 300, and FF FF give -1.
    auto mantissa =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(report[3] | (report[4] << 8)));

    if (exponent < -6 || exponent > 6) return std::unexpected(ScaleError::bad_exponent(exponent));
    // Negative exponents divide by a whole power of ten, which a double holds exactly, unlike 0.1.
    // Mantissa 300 with exponent -1 gives 30.0.
    double value =
        exponent >= 0 ? mantissa * std::pow(10.0, exponent) : mantissa / std::pow(10.0, -exponent);

    double grams;
    const char* unit_text;
    switch (unit) {
        case 1: grams = value / 1000.0, unit_text = "mg"; break;
        case 2: grams = value, unit_text = "g"; break;
        case 3: grams = value * 1000.0, unit_text = "kg"; break;
        case 11: grams = value * 28.3495, unit_text = "oz"; break;
        case 12: grams = value * 453.592, unit_text = "lb"; break;
        default: return std::unexpected(ScaleError::bad_unit(unit));
    }
    // The factor's decimals, so the grams carry the report's resolution.
    constexpr std::pair<std::uint8_t, int> kFactorPlaces[] = {{1, 3}, {3, -3}, {11, 4}, {12, 3}};
    // Unit 2 is not in the table because its value is already in grams. For 30.0 oz the unrounded
    // input is 30.0 * 28.3495 = 850.485.
    for (auto [u, places] : kFactorPlaces)
        if (u == unit) grams = scale_protocols::grams_at_resolution(grams, value, places);
    // Must come before the log line, which looks up the status name by index.
    if (status < 1 || status > 8) return std::unexpected(ScaleError::bad_status(status));

    spdlog::info("秤读数: {} {} = {:.2f} g，状态={}（{}）", value, unit_text, grams, status,
                 status_name(status));
    // The last field is true for status 4 alone; the other valid statuses still return their
    // reading, with it false.
    return ScaleReading{grams, unit_text, status == 4};
}

ScaleResult<ScaleReading> read_scale_weight(const std::string& device_id, HidBackend& backend) {
    // The device is a local, so it is closed again on return, after a single report.
    auto device = HidScaleDevice::open(device_id, backend);
    if (!device) return std::unexpected(device.error());
    auto report = device->read_report();
    if (!report) return std::unexpected(report.error());
    return parse_hid_report(*report);
}

std::vector<DiscoveredScale> discover_scales(HidBackend& backend) {
    auto devices = backend.enumerate();
    if (!devices) {
        spdlog::error("HID 初始化失败，秤发现中止: {}", devices.error());
        // A failed enumeration is only logged; the caller gets the same empty list as when no
        // scale is connected.
        return {};
    }
    std::vector<DiscoveredScale> out;
    for (const HidDeviceInfo& d : *devices) {
        if (d.usage_page != kScaleUsagePage) continue;
        DiscoveredScale s;
        s.device_id = hid_scale_device_id(d);
        std::string_view serial = trim(d.serial_number);
        // Same choice as in the device id, without the "scale:" prefix.
        s.address = !serial.empty() ? std::string(serial)
                                    : fmt::format("{:04x}:{:04x}", d.vendor_id, d.product_id);
        if (!d.manufacturer.empty() && !d.product.empty()) {
            s.name = d.manufacturer + " " + d.product;
        } else if (!d.manufacturer.empty() || !d.product.empty()) {
            s.name = d.manufacturer.empty() ? d.product : d.manufacturer;
        } else {
            s.name = "USB 电子秤";
        }
        s.connection = "usb";
        // Set from enumeration alone; the scale is not opened or read here.
        s.state = "ready";
        s.family = "hid";
        spdlog::info("发现电子秤: {} ({})", s.name, s.device_id);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace plenwarth

#pragma once
// USB-HID scales (usage page 0x8D) and the error of the scale device layer.
//
// The HID library is reached through HidBackend, so tests can stand in a fake
// report source; hidapi_backend() is the real one (hidraw). Every operation
// here blocks the calling thread. A HidScaleDevice is used by one thread at a
// time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "devices/device_records.hpp"

namespace plenwarth {

// Error of the scale device layer; message() is the operator text.
class ScaleError {
public:
    enum class Kind {
        InitFailed,
        NotFound,
        OpenFailed,
        LineRefused,
        ReadFailed,
        ShortReport,
        BadUnit,
        BadStatus,
        BadExponent
    };

    static ScaleError init_failed(std::string library_text) {
        return {Kind::InitFailed, std::move(library_text), 0};
    }
    static ScaleError not_found() { return {Kind::NotFound, {}, 0}; }
    // `err`: the errno behind the text, when there is one.
    static ScaleError open_failed(std::string system_text, int err = 0) {
        return {Kind::OpenFailed, std::move(system_text), err};
    }
    // The port opened but would not take the line settings (a pseudo-terminal
    // refuses parity and 7 data bits).
    static ScaleError line_refused(std::string system_text, int err = 0) {
        return {Kind::LineRefused, std::move(system_text), err};
    }
    // `err`: the errno behind the text, when there is one (EIO once the far
    // end of a serial line hung up).
    static ScaleError read_failed(std::string text, int err = 0) {
        return {Kind::ReadFailed, std::move(text), err};
    }
    static ScaleError short_report(std::size_t len) {
        return {Kind::ShortReport, {}, static_cast<std::int64_t>(len)};
    }
    static ScaleError bad_unit(std::uint8_t code) { return {Kind::BadUnit, {}, code}; }
    static ScaleError bad_status(std::uint8_t code) { return {Kind::BadStatus, {}, code}; }
    static ScaleError bad_exponent(std::int8_t exp) { return {Kind::BadExponent, {}, exp}; }

    Kind kind() const { return kind_; }
    // The library's or system's own text (InitFailed, OpenFailed, LineRefused,
    // ReadFailed).
    const std::string& detail() const { return detail_; }
    // The number carried by ShortReport, BadUnit, BadStatus and BadExponent;
    // the errno of OpenFailed, LineRefused and ReadFailed (0 when none).
    std::int64_t code() const { return code_; }
    // The operator sentence.
    std::string message() const;

private:
    ScaleError(Kind k, std::string d, std::int64_t c) : kind_(k), detail_(std::move(d)), code_(c) {}
    Kind kind_;
    std::string detail_;
    std::int64_t code_;
};

template <class T>
using ScaleResult = std::expected<T, ScaleError>;

// One HID device as the library lists it.
struct HidDeviceInfo {
    std::string path;  // platform path, opens the device
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;
    std::string serial_number;  // empty when the device has none
    std::string manufacturer;   // empty when not reported
    std::string product;        // empty when not reported
};

// An open HID device delivering input reports.
class HidReportSource {
public:
    virtual ~HidReportSource() = default;
    // Reads one input report into `buf`, waiting at most `timeout`. Returns its
    // length (0: the time-out passed) or the library's error text.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds timeout) = 0;
};

// The HID library.
class HidBackend {
public:
    virtual ~HidBackend() = default;
    // Sets the library up and lists every HID device; error: the library's text.
    virtual Result<std::vector<HidDeviceInfo>> enumerate() = 0;
    // Opens a listed device by its path; error: the library's text.
    virtual Result<std::unique_ptr<HidReportSource>> open_path(const std::string& path) = 0;
};

// The hidapi (hidraw) library. Lives for the whole process.
std::shared_ptr<HidBackend> hidapi_backend();

inline constexpr std::uint16_t kScaleUsagePage = 0x8D;

// "scale:" + trimmed serial number, else "scale:vvvv:pppp" (lower-case hex).
std::string hid_scale_device_id(const HidDeviceInfo& info);

// One open HID scale, closed when destroyed.
class HidScaleDevice {
public:
    // Opens the first scale (usage page 0x8D) whose device id matches.
    // Errors: InitFailed, NotFound, OpenFailed.
    static ScaleResult<HidScaleDevice> open(const std::string& device_id,
                                            HidBackend& backend = *hidapi_backend());

    // One input report (64-byte buffer, 1 s). A time-out is ReadFailed with a
    // text holding "超时".
    ScaleResult<std::vector<std::uint8_t>> read_report();

private:
    explicit HidScaleDevice(std::unique_ptr<HidReportSource> src) : source_(std::move(src)) {}
    std::unique_ptr<HidReportSource> source_;
};

// Decodes the scale data report of the point-of-sale usage tables:
//   [report id 0x03,] status, unit, exponent (i8), weight (i16, little-endian)
// Five bytes without the report id. A report of six or more bytes that starts
// with 0x03 (the scale data report's id) is read as numbered; hidraw delivers
// the id first for such devices. Units: 1 mg, 2 g, 3 kg, 11 oz, 12 lb. Status
// 4 is stable.
// Errors, tested in this order: ShortReport, BadExponent, BadUnit, BadStatus.
ScaleResult<ScaleReading> parse_hid_report(std::span<const std::uint8_t> report);

// Opens the HID scale, reads and decodes one report, closes it.
ScaleResult<ScaleReading> read_scale_weight(const std::string& device_id,
                                            HidBackend& backend = *hidapi_backend());

// Every HID scale present, in the library's order (logs enumeration failures).
std::vector<DiscoveredScale> discover_scales(HidBackend& backend = *hidapi_backend());

}  // namespace plenwarth

#pragma once
// Serial scales: a serial port opened with the line settings of a resolved
// preset, and the list of the system's serial ports.
//
// The port is opened exclusively: an advisory lock keeps every reader of this
// station (root included) off a port another one holds, and the terminal's
// exclusive mode keeps other programs out; the close clears that mode again.
// A port whose exclusive mode another program set is busy, even for root.
// Blocks the calling thread; one thread at a time uses a device.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/scale.hpp"
#include "devices/scale_protocols.hpp"

namespace plenwarth {

// The line settings a preset asks for, as the port is opened with them.
struct SerialLine {
    enum class Parity { None, Odd, Even };
    std::uint32_t baud = 9600;
    int data_bits = 8;  // 5, 6, 7 or 8
    Parity parity = Parity::None;
    int stop_bits = 1;  // 1 or 2
    bool operator==(const SerialLine&) const = default;
};

// Data bits 5/6/7 as given, anything else 8; parity exactly "odd" or "even",
// anything else none; stop bits 2 as given, anything else 1.
SerialLine serial_line_for(const ResolvedScalePreset& preset);

// "9600 7E1".
std::string serial_line_text(const SerialLine& line);

class SerialScaleDevice {
public:
    // Opens `port` raw, with the preset's baud rate, data bits 5/6/7 (else 8),
    // parity "odd"/"even" (else none), stop bits 2 (else 1), no flow control
    // and 200 ms read and write time-outs, and discards what the port received
    // before (a scale's frames from while no reader had it open). Errors: OpenFailed with the
    // system's text and errno (EBUSY, "Device or resource busy", when another
    // reader holds the port or another program set its exclusive mode); LineRefused ("9600 7E1
    // <port>：Invalid argument") when the terminal will not take the settings.
    static ScaleResult<SerialScaleDevice> open(const std::string& port,
                                               const ResolvedScalePreset& preset);

    // The settings the port kept when it took only some of the preset's (a
    // pseudo-terminal keeps 8N1): "9600 8N1"; empty when it took them all.
    const std::string& line_kept() const { return line_kept_; }

    SerialScaleDevice(SerialScaleDevice&& o) noexcept;
    SerialScaleDevice& operator=(SerialScaleDevice&& o) noexcept;
    SerialScaleDevice(const SerialScaleDevice&) = delete;
    SerialScaleDevice& operator=(const SerialScaleDevice&) = delete;
    ~SerialScaleDevice();

    // One read of at most buf.size() bytes: the count, 0 after `wait` (at most
    // 200 ms) without data, or ReadFailed with the system's text and errno
    // (EIO once the far end hung up).
    ScaleResult<std::size_t> read_chunk(std::span<std::uint8_t> buf,
                                        std::chrono::milliseconds wait = kReadWait);
    static constexpr std::chrono::milliseconds kReadWait{200};

    // Writes all bytes; ReadFailed "向秤发送请求失败：…" otherwise.
    ScaleResult<void> write_request(std::string_view bytes);

    // Bytes received and not read yet; nothing when the port will not say.
    std::optional<std::size_t> queued() const;

private:
    explicit SerialScaleDevice(int fd) : fd_(fd) {}
    int fd_ = -1;
    bool exclusive_ = false;  // this open set the terminal's exclusive mode
    std::string line_kept_;
};

// "scale-ser:vvvv:pppp:serial" for a USB adapter with a serial number, else
// "scale-ser:" + port name.
std::string serial_scale_device_id(const std::string& port, bool usb, std::uint16_t vid,
                                   std::uint16_t pid, std::string_view serial);

// Every serial port the system lists (logs enumeration failures).
std::vector<DiscoveredScale> discover_serial_scales();

}  // namespace plenwarth

#pragma once
// A small view of the USB bus, enough for label printers: device listing with
// descriptors and texts, open, configuration, interface claim and bulk
// transfers. The station uses libusb underneath (libusb_bus()); tests hand in
// their own devices.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/enum_text.hpp"
#include "base/result.hpp"

namespace plenwarth {

struct UsbEndpointDesc {
    std::uint8_t address = 0;     // bit 7 set: IN
    std::uint8_t attributes = 0;  // bits 0-1: transfer type (2 = bulk)
    bool is_bulk() const { return (attributes & 0x03) == 0x02; }
    bool is_in() const { return (address & 0x80) != 0; }
};

// One alternate setting of one interface.
struct UsbInterfaceDesc {
    std::uint8_t number = 0;
    std::uint8_t alt_setting = 0;
    std::uint8_t interface_class = 0;
    std::vector<UsbEndpointDesc> endpoints;
};

// One configuration: its interfaces' settings in ascending interface number,
// then alternate setting.
struct UsbConfigDesc {
    std::vector<UsbInterfaceDesc> interfaces;
};

struct UsbDeviceInfo {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint8_t device_class = 0;
    // Device texts; absent when the device reports none or cannot be asked.
    std::optional<std::string> serial;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::vector<UsbConfigDesc> configs;  // every configuration, in order
};

enum class UsbTransferError : std::uint8_t {
    Cancelled,
    Stall,
    Disconnected,
    Fault,
    Unknown,
    TimedOut
};

template <>
struct rec::EnumTexts<UsbTransferError> {
    static constexpr std::string_view name = "UsbTransferError";
    static constexpr TextTable<UsbTransferError, 6> values{{
        {UsbTransferError::Cancelled, "Cancelled"},
        {UsbTransferError::Stall, "Stall"},
        {UsbTransferError::Disconnected, "Disconnected"},
        {UsbTransferError::Fault, "Fault"},
        {UsbTransferError::Unknown, "Unknown"},
        {UsbTransferError::TimedOut, "TimedOut"},
    }};
};
static_assert(rec::enum_texts_complete(UsbTransferError::TimedOut));

// An open device. Closed when destroyed; a claimed interface is released first.
class UsbHandle {
public:
    virtual ~UsbHandle() = default;
    // The active configuration's value, or nothing when unconfigured.
    virtual std::optional<int> active_configuration() = 0;
    virtual Status set_configuration(int value) = 0;
    // Claims the interface, detaching a system driver bound to it (it is
    // re-attached on release). The error is the system's description.
    virtual Status claim_interface(std::uint8_t number) = 0;
    virtual void release_interface(std::uint8_t number) = 0;
    // One bulk OUT transfer of the whole buffer, waiting at most `limit`; the
    // transfer is cancelled when the limit passes (TimedOut) or when `stop` is
    // requested (Cancelled), so a caller that gave up frees the device at once.
    virtual std::expected<std::size_t, UsbTransferError> bulk_write(std::uint8_t endpoint,
                                                                    std::string_view data,
                                                                    std::chrono::milliseconds limit,
                                                                    std::stop_token stop) = 0;
    // One bulk IN transfer of up to `max` bytes, waiting at most `limit`;
    // cancelled like bulk_write.
    virtual std::expected<std::string, UsbTransferError> bulk_read(std::uint8_t endpoint,
                                                                   std::size_t max,
                                                                   std::chrono::milliseconds limit,
                                                                   std::stop_token stop) = 0;
};

class UsbBus {
public:
    virtual ~UsbBus() = default;
    // The attached devices in enumeration order. Error: the system's description.
    virtual Result<std::vector<UsbDeviceInfo>> list() = 0;
    // Opens the device at `index` of the last list(). Error: the system's description.
    virtual Result<std::unique_ptr<UsbHandle>> open(std::size_t index) = 0;
};

// The host's USB bus through libusb-1.0. Each call of list() enumerates afresh.
std::shared_ptr<UsbBus> libusb_bus();

}  // namespace plenwarth

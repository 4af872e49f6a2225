#pragma once
// A scripted USB bus for printer tests: devices with descriptors and texts,
// chosen failures, and a record of what was written to each.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/usb.hpp"

namespace plenwarth::test {

struct FakeUsbDevice {
    UsbDeviceInfo info;
    std::optional<std::string> open_error;   // open() fails with this text
    std::optional<std::string> claim_error;  // claim_interface() fails with this text
    // Outcome of each bulk write, in order; when used up, writes succeed.
    std::deque<std::optional<UsbTransferError>> write_results;
    // Outcome of the next bulk read: the reply bytes, or an error.
    std::optional<UsbTransferError> read_error;
    std::string read_reply;
    // A printer that never answers: a bulk read waits out its whole limit
    // unless the caller's stop request cancels it first (Cancelled).
    bool read_hangs = false;

    // Filled by the bus. As on a real device, one handle at a time holds the
    // interface: a second claim fails with "Resource busy" until the first
    // is released. Counters change under `mutex`.
    std::vector<std::string> writes;
    int opens = 0;
    int claims = 0;
    int releases = 0;
    int busy_refusals = 0;
    bool claimed = false;
    std::mutex mutex;
    std::condition_variable_any changed;

    // The counters read under the lock (for threads other than the caller's).
    int claims_now() {
        std::lock_guard lock(mutex);
        return claims;
    }
    int releases_now() {
        std::lock_guard lock(mutex);
        return releases;
    }
};

// A printer-like device with one interface (class 7) holding bulk OUT 0x01
// and, when `with_in`, bulk IN 0x82.
UsbDeviceInfo printer_device(std::uint16_t vid, std::uint16_t pid,
                             std::optional<std::string> serial, std::optional<std::string> product,
                             bool with_in = true);

class FakeUsbBus final : public UsbBus {
public:
    std::optional<std::string> list_error;
    std::vector<std::shared_ptr<FakeUsbDevice>> devices;

    std::shared_ptr<FakeUsbDevice> add(UsbDeviceInfo info);
    Result<std::vector<UsbDeviceInfo>> list() override;
    Result<std::unique_ptr<UsbHandle>> open(std::size_t index) override;
};

}  // namespace plenwarth::test

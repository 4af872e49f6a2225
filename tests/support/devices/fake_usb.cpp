/*
 * Acts out a USB bus in memory so that printer code can run against scripted failures. The bus
 * hands out handles that share ownership of a device record with the test, which sets outcomes
 * there beforehand and reads the counters and written data afterwards. Claims, releases and
 * transfers take the device's mutex, so the code under test may do them on another thread.
 */
#include "support/devices/fake_usb.hpp"

namespace plenwarth::test {

namespace {

class FakeHandle final : public UsbHandle {
public:
    explicit FakeHandle(std::shared_ptr<FakeUsbDevice> d) : d_(std::move(d)) {}
    // Dropping a handle gives back its claim, so another handle can then claim the device.
    ~FakeHandle() override {
        if (claimed_) release_interface(*claimed_);
    }
    std::optional<int> active_configuration() override { return configured_; }
    Status set_configuration(int value) override {
        configured_ = value;
        return {};
    }
    // The claim covers the whole device, whatever the interface number. A scripted claim_error
    // comes before the busy check, so it adds nothing to busy_refusals.
    Status claim_interface(std::uint8_t number) override {
        std::lock_guard lock(d_->mutex);
        if (d_->claim_error) return fail(*d_->claim_error);
        if (d_->claimed) {
            ++d_->busy_refusals;
            return fail("Resource busy");
        }
        ++d_->claims;
        d_->claimed = true;
        claimed_ = number;
        return {};
    }
    void release_interface(std::uint8_t) override {
        std::lock_guard lock(d_->mutex);
        // A handle without a claim changes nothing, so it cannot free the interface another handle
        // holds.
        if (!claimed_) return;
        ++d_->releases;
        d_->claimed = false;
        claimed_.reset();
        d_->changed.notify_all();
    }
    std::expected<std::size_t, UsbTransferError> bulk_write(std::uint8_t, std::string_view data,
                                                            std::chrono::milliseconds,
                                                            std::stop_token) override {
        std::lock_guard lock(d_->mutex);
        // An empty entry means success: with {nullopt, TimedOut} the first write is recorded, the
        // second fails without a record, and the third is recorded.
        if (!d_->write_results.empty()) {
            auto r = d_->write_results.front();
            d_->write_results.pop_front();
            if (r) return std::unexpected(*r);
        }
        d_->writes.emplace_back(data);
        return data.size();
    }
    std::expected<std::string, UsbTransferError> bulk_read(std::uint8_t, std::size_t max,
                                                           std::chrono::milliseconds limit,
                                                           std::stop_token stop) override {
        std::unique_lock lock(d_->mutex);
        if (d_->read_hangs) {
            // Nothing ever arrives: only the limit or a stop request ends the wait.
            d_->changed.wait_for(lock, stop, limit, [] { return false; });
            // The wait gives the same result for both causes, so the token tells a cancel from a
            // timeout.
            if (stop.stop_requested()) return std::unexpected(UsbTransferError::Cancelled);
            return std::unexpected(UsbTransferError::TimedOut);
        }
        // Neither the error nor the reply is used up: later reads get the same one until the test
        // changes it.
        if (d_->read_error) return std::unexpected(*d_->read_error);
        return d_->read_reply.substr(0, max);
    }

private:
    std::shared_ptr<FakeUsbDevice> d_;
    std::optional<int> configured_;
    std::optional<std::uint8_t> claimed_;
};

}  // namespace

UsbDeviceInfo printer_device(std::uint16_t vid, std::uint16_t pid,
                             std::optional<std::string> serial, std::optional<std::string> product,
                             bool with_in) {
    UsbDeviceInfo d;
    d.vendor_id = vid;
    d.product_id = pid;
    d.serial = std::move(serial);
    d.product = std::move(product);
    UsbInterfaceDesc itf{0, 0, 7, {{0x01, 0x02}}};
    if (with_in) itf.endpoints.push_back({0x82, 0x02});
    d.configs.push_back({{itf}});
    return d;
}

std::shared_ptr<FakeUsbDevice> FakeUsbBus::add(UsbDeviceInfo info) {
    auto d = std::make_shared<FakeUsbDevice>();
    d->info = std::move(info);
    devices.push_back(d);
    return d;
}

Result<std::vector<UsbDeviceInfo>> FakeUsbBus::list() {
    if (list_error) return fail(*list_error);
    std::vector<UsbDeviceInfo> out;
    for (auto& d : devices) out.push_back(d->info);
    return out;
}

Result<std::unique_ptr<UsbHandle>> FakeUsbBus::open(std::size_t index) {
    // The index is a position in list()'s result, as both follow the order of `devices`.
    if (index >= devices.size()) return fail("Entity not found");
    auto& d = devices[index];
    if (d->open_error) return fail(*d->open_error);
    ++d->opens;
    return std::unique_ptr<UsbHandle>(std::make_unique<FakeHandle>(d));
}

}  // namespace plenwarth::test

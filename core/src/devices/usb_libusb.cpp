// UsbBus on libusb-1.0.
#include "devices/usb.hpp"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <mutex>
#include <stop_token>

namespace plenwarth {

namespace {

// libusb_strerror returns a constant text owned by the library. Returning std::string copies it,
// so the callers below can put it into a Status or Result.
std::string usb_error_text(int code) { return libusb_strerror(static_cast<libusb_error>(code)); }

// Takes the codes bulk_transfer returns, both from a failed submit and from the final transfer
// status. A stalled endpoint, for example, goes LIBUSB_TRANSFER_STALL, LIBUSB_ERROR_PIPE, Stall.
// Codes without a case, such as LIBUSB_ERROR_NO_MEM, end up as Unknown.
UsbTransferError map_transfer_error(int code) {
    switch (code) {
        case LIBUSB_ERROR_TIMEOUT: return UsbTransferError::TimedOut;
        case LIBUSB_ERROR_PIPE: return UsbTransferError::Stall;
        case LIBUSB_ERROR_NO_DEVICE: return UsbTransferError::Disconnected;
        case LIBUSB_ERROR_INTERRUPTED: return UsbTransferError::Cancelled;
        case LIBUSB_ERROR_IO:
        case LIBUSB_ERROR_OVERFLOW: return UsbTransferError::Fault;
        default: return UsbTransferError::Unknown;
    }
}

std::optional<std::string> read_string(libusb_device_handle* h, std::uint8_t index) {
    // In a USB descriptor, string index 0 means that the device has no such text, so there is
    // nothing to ask for.
    if (index == 0 || h == nullptr) return std::nullopt;
    unsigned char buf[256];
    // A string descriptor is at most 255 bytes long, two of them header and the rest UTF-16, so
    // its ASCII form fits into 256 bytes with room to spare. The result n is the text length
    // without the terminator.
    int n = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
}

// Owns one open libusb handle and remembers the interface it claimed, so that destruction can give
// both back. Transfers use the asynchronous API, with the calling thread handling events until its
// own transfer is done; that is what makes them cancellable from another thread.
class LibusbHandle final : public UsbHandle {
public:
    LibusbHandle(libusb_device_handle* h, libusb_context* ctx, std::shared_ptr<const void> bus)
        : h_(h), ctx_(ctx), bus_(std::move(bus)) {
        // The result is ignored because some platforms do not support this; claim_interface then
        // still tries its own detach.
        libusb_set_auto_detach_kernel_driver(h_, 1);
    }
    ~LibusbHandle() override {
        // The interface must be released while the handle is still open. bus_ is destroyed only
        // after this body, so the context outlives libusb_close.
        if (claimed_) libusb_release_interface(h_, *claimed_);
        libusb_close(h_);
    }

    std::optional<int> active_configuration() override {
        int value = 0;
        // A failed query and value 0, which libusb reports for an unconfigured device, both come
        // back as nothing.
        if (libusb_get_configuration(h_, &value) != 0 || value == 0) return std::nullopt;
        return value;
    }
    Status set_configuration(int value) override {
        // Call this before claim_interface: libusb refuses to change the configuration while an
        // interface is claimed.
        int rc = libusb_set_configuration(h_, value);
        if (rc != 0) return fail(usb_error_text(rc));
        return {};
    }
    Status claim_interface(std::uint8_t number) override {
        // Auto-detach covers most drivers; detach explicitly where it is not
        // supported so the kernel's printer driver lets go.
        if (libusb_kernel_driver_active(h_, number) == 1) libusb_detach_kernel_driver(h_, number);
        int rc = libusb_claim_interface(h_, number);
        if (rc != 0) return fail(usb_error_text(rc));
        // Recorded only after a successful claim, so the destructor never releases an interface
        // that was refused.
        claimed_ = number;
        return {};
    }
    void release_interface(std::uint8_t number) override {
        libusb_release_interface(h_, number);
        // Releasing some other number leaves the record alone, and the destructor still releases
        // the claimed interface.
        if (claimed_ == number) claimed_.reset();
    }
    std::expected<std::size_t, UsbTransferError> bulk_write(std::uint8_t endpoint,
                                                            std::string_view data,
                                                            std::chrono::milliseconds limit,
                                                            std::stop_token stop) override {
        // libusb takes a mutable buffer pointer for both directions, while the caller's view is
        // read-only, hence the copy.
        std::string copy(data);
        int sent = 0;
        int rc = bulk_transfer(endpoint, copy, limit, stop, sent);
        // On an error the count in `sent` is dropped, so the caller does not learn how much of the
        // data went out before the failure.
        if (rc != 0) return std::unexpected(map_transfer_error(rc));
        return static_cast<std::size_t>(sent);
    }
    std::expected<std::string, UsbTransferError> bulk_read(std::uint8_t endpoint, std::size_t max,
                                                           std::chrono::milliseconds limit,
                                                           std::stop_token stop) override {
        std::string buf(max, '\0');
        int got = 0;
        int rc = bulk_transfer(endpoint, buf, limit, stop, got);
        if (rc != 0) return std::unexpected(map_transfer_error(rc));
        // A device may answer with less than was asked for. With max 512 and 40 bytes received,
        // the string shrinks from 512 to 40, so no filler zeros reach the caller.
        buf.resize(static_cast<std::size_t>(got));
        return buf;
    }

private:
    // One bulk transfer on `buf` (the endpoint's direction decides which
    // way), as libusb_bulk_transfer does it, but cancellable: a stop request
    // from another thread cancels the pending transfer. Returns 0 or a
    // libusb error (LIBUSB_ERROR_INTERRUPTED for a cancelled transfer).
    int bulk_transfer(std::uint8_t endpoint, std::string& buf, std::chrono::milliseconds limit,
                      const std::stop_token& stop, int& actual) {
        actual = 0;
        // A stop requested before the call ends here, with nothing submitted to the device.
        if (stop.stop_requested()) return LIBUSB_ERROR_INTERRUPTED;
        libusb_transfer* t = libusb_alloc_transfer(0);
        if (!t) return LIBUSB_ERROR_NO_MEM;
        // Lives on this stack frame and is written by the completion callback through user_data.
        // The transfer must therefore be finished before this function returns.
        int completed = 0;
        libusb_fill_bulk_transfer(
            t, h_, endpoint, reinterpret_cast<unsigned char*>(buf.data()),
            static_cast<int>(buf.size()),
            [](libusb_transfer* done) { *static_cast<int*>(done->user_data) = 1; }, &completed,
            static_cast<unsigned>(limit.count()));
        int rc = libusb_submit_transfer(t);
        // A transfer that was not accepted never gets its callback, so it is freed here without
        // waiting.
        if (rc != 0) {
            libusb_free_transfer(t);
            return rc;
        }
        {
            // Ends before the transfer is freed; its destructor waits for a
            // cancel already running on the stopping thread.
            std::stop_callback cancel(stop, [t] { libusb_cancel_transfer(t); });
            // If the stop came after the check at the top, the constructor of `cancel` has already
            // run the cancel on this thread. Cancelling only asks for the end of the transfer; the
            // loop goes on until the callback sets `completed`.
            while (!completed) {
                // Handles of one bus share the context, so another thread's event handling may
                // complete this transfer. Passing `completed` lets libusb notice that and return
                // instead of waiting for an event that has already passed.
                rc = libusb_handle_events_completed(ctx_, &completed);
                if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED) {
                    // Event handling itself failed while the transfer still points at `buf` and
                    // `completed`. It is cancelled, and events are handled further so that the
                    // callback can run.
                    libusb_cancel_transfer(t);
                    while (!completed)
                        if (libusb_handle_events_completed(ctx_, &completed) < 0) break;
                    break;
                }
            }
        }
        actual = t->actual_length;
        // The final status replaces whatever rc the event loop left. It is expressed as an error
        // code so that map_transfer_error needs to know only one set of values.
        switch (t->status) {
            case LIBUSB_TRANSFER_COMPLETED: rc = 0; break;
            case LIBUSB_TRANSFER_TIMED_OUT: rc = LIBUSB_ERROR_TIMEOUT; break;
            case LIBUSB_TRANSFER_STALL: rc = LIBUSB_ERROR_PIPE; break;
            case LIBUSB_TRANSFER_NO_DEVICE: rc = LIBUSB_ERROR_NO_DEVICE; break;
            case LIBUSB_TRANSFER_OVERFLOW: rc = LIBUSB_ERROR_OVERFLOW; break;
            case LIBUSB_TRANSFER_CANCELLED: rc = LIBUSB_ERROR_INTERRUPTED; break;
            default: rc = LIBUSB_ERROR_IO; break;
        }
        libusb_free_transfer(t);
        return rc;
    }

    libusb_device_handle* h_;
    libusb_context* ctx_;
    std::shared_ptr<const void> bus_;  // keeps the libusb context alive
    std::optional<std::uint8_t> claimed_;
};

// Creates the libusb context on first use and keeps the devices of the last list() for open().
// Each handle holds a shared_ptr to the bus, so the object must itself be owned by a shared_ptr,
// as libusb_bus() arranges; otherwise shared_from_this() throws.
class LibusbBus final : public UsbBus, public std::enable_shared_from_this<LibusbBus> {
public:
    ~LibusbBus() override {
        std::lock_guard lock(mutex_);
        // Device references have to go before the context they belong to. No handle can still be
        // open, since each one keeps this object alive.
        unref_devices();
        if (ctx_) libusb_exit(ctx_);
    }

    Result<std::vector<UsbDeviceInfo>> list() override {
        std::lock_guard lock(mutex_);
        if (!ctx_) {
            int rc = libusb_init(&ctx_);
            if (rc != 0) {
                // Reset so that the next list() tries to initialise again.
                ctx_ = nullptr;
                return fail(usb_error_text(rc));
            }
        }
        // The old devices go before the new enumeration. If that fails, devices_ stays empty and
        // open() answers "not found" for every index.
        unref_devices();
        libusb_device** devs = nullptr;
        ssize_t n = libusb_get_device_list(ctx_, &devs);
        if (n < 0) return fail(usb_error_text(static_cast<int>(n)));
        std::vector<UsbDeviceInfo> out;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device* dev = devs[i];
            libusb_device_descriptor dd{};
            // A skipped device enters neither `out` nor devices_, so an index into the returned
            // list always names the same device in both.
            if (libusb_get_device_descriptor(dev, &dd) != 0) continue;
            UsbDeviceInfo info;
            info.vendor_id = dd.idVendor;
            info.product_id = dd.idProduct;
            info.device_class = dd.bDeviceClass;
            for (std::uint8_t c = 0; c < dd.bNumConfigurations; ++c) {
                libusb_config_descriptor* cfg = nullptr;
                if (libusb_get_config_descriptor(dev, c, &cfg) != 0) continue;
                UsbConfigDesc cd;
                for (int ifn = 0; ifn < cfg->bNumInterfaces; ++ifn) {
                    const libusb_interface& itf = cfg->interface[ifn];
                    for (int a = 0; a < itf.num_altsetting; ++a) {
                        const libusb_interface_descriptor& alt = itf.altsetting[a];
                        UsbInterfaceDesc id{
                            alt.bInterfaceNumber, alt.bAlternateSetting, alt.bInterfaceClass, {}};
                        for (int e = 0; e < alt.bNumEndpoints; ++e)
                            id.endpoints.push_back(
                                {alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
                        cd.interfaces.push_back(std::move(id));
                    }
                }
                // Stable, so alternate settings of one interface keep their descriptor order:
                // (1,0), (1,1), (0,0) becomes (0,0), (1,0), (1,1).
                std::stable_sort(cd.interfaces.begin(), cd.interfaces.end(),
                                 [](const auto& a, const auto& b) { return a.number < b.number; });
                info.configs.push_back(std::move(cd));
                libusb_free_config_descriptor(cfg);
            }
            libusb_device_handle* h = nullptr;
            // Opening is needed only for the texts. A device that may not be opened, for instance
            // for lack of permission, is still listed without them.
            if (libusb_open(dev, &h) == 0) {
                info.serial = read_string(h, dd.iSerialNumber);
                info.manufacturer = read_string(h, dd.iManufacturer);
                info.product = read_string(h, dd.iProduct);
                libusb_close(h);
            }
            // The bus takes its own reference, because freeing the list below drops the one that
            // the enumeration held.
            devices_.push_back(libusb_ref_device(dev));
            out.push_back(std::move(info));
        }
        libusb_free_device_list(devs, 1);
        return out;
    }

    Result<std::unique_ptr<UsbHandle>> open(std::size_t index) override {
        std::lock_guard lock(mutex_);
        // Also the answer before the first list(), when devices_ is empty. After a new list(), an
        // older index refers to the new order.
        if (index >= devices_.size()) return fail(usb_error_text(LIBUSB_ERROR_NOT_FOUND));
        libusb_device_handle* h = nullptr;
        int rc = libusb_open(devices_[index], &h);
        if (rc != 0) return fail(usb_error_text(rc));
        return std::unique_ptr<UsbHandle>(
            std::make_unique<LibusbHandle>(h, ctx_, shared_from_this()));
    }

private:
    void unref_devices() {
        for (auto* d : devices_) libusb_unref_device(d);
        // Cleared together with the references, so a second call cannot drop them twice.
        devices_.clear();
    }

    std::mutex mutex_;
    libusb_context* ctx_ = nullptr;        // guarded by mutex_
    std::vector<libusb_device*> devices_;  // guarded by mutex_: the last list()
};

}  // namespace

std::shared_ptr<UsbBus> libusb_bus() { return std::make_shared<LibusbBus>(); }

}  // namespace plenwarth

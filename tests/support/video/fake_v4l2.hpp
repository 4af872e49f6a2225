#pragma once
// A fake V4L2 tree for tests: <root>/sys/class/video4linux/videoN folders
// with `name`, `index` and a `device` link to an interface folder under a USB
// device folder (idVendor, idProduct, optional serial) or a platform device,
// and a <root>/dev folder. There is no real device: a node without a
// dev/videoN file will not open, and a plain dev/videoN file opens but
// answers no V4L2 query.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "camera/camera_access.hpp"

namespace plenwarth::test {

struct FakeUsbDevice {
    std::string folder;   // the USB device folder, e.g. "1-2" or "3-1.4"
    std::string vendor;   // idVendor, e.g. "046d"
    std::string product;  // idProduct
    std::optional<std::string> serial;
};

class FakeV4l2 {
public:
    explicit FakeV4l2(const std::filesystem::path& root);

    V4l2Roots roots() const { return {root_ / "sys/class/video4linux", root_ / "dev"}; }
    // videoN with these attribute texts (written with a line feed after them,
    // as the kernel does), on interface `iface` of `usb`, or on a platform
    // device without one.
    void add_node(unsigned n, std::string_view name, std::string_view index,
                  const std::optional<FakeUsbDevice>& usb = std::nullopt, int iface = 0);
    // dev/videoN as a plain file.
    void add_plain_dev_file(unsigned n);

private:
    std::filesystem::path root_;
};

}  // namespace plenwarth::test

/*
 * Builds a throw-away tree of folders, text files and links shaped like sysfs and /dev. The
 * constructor makes the two roots, and each node then gets a device folder first and a class entry
 * linking to it, so a reader can climb from the link to the USB attributes.
 */
#include "support/video/fake_v4l2.hpp"

#include "support/core/temp_dir.hpp"

namespace plenwarth::test {
namespace fs = std::filesystem;

FakeV4l2::FakeV4l2(const fs::path& root) : root_(root) {
    fs::create_directories(roots().class_dir);
    fs::create_directories(roots().dev_dir);
}

void FakeV4l2::add_node(unsigned n, std::string_view name, std::string_view index,
                        const std::optional<FakeUsbDevice>& usb, int iface) {
    const std::string node = "video" + std::to_string(n);
    fs::path device;
    if (usb) {
        const fs::path usb_dir = root_ / "sys/devices/pci0000:00/0000:00:14.0/usb1" / usb->folder;
        fs::create_directories(usb_dir);
        write_all(usb_dir / "idVendor", usb->vendor + "\n");
        write_all(usb_dir / "idProduct", usb->product + "\n");
        if (usb->serial) write_all(usb_dir / "serial", *usb->serial + "\n");
        // Folder "1-2" with iface 1 gives "1-2/1-2:1.1", one level below the ID files, so nodes
        // sharing a folder share one device.
        device = usb_dir / (usb->folder + ":1." + std::to_string(iface));
    } else {
        device = root_ / "sys/devices/platform/vcam.0";
    }
    fs::create_directories(device / "video4linux" / node);
    const fs::path sys_dir = roots().class_dir / node;
    fs::create_directories(sys_dir);
    write_all(sys_dir / "name", std::string(name) + "\n");
    write_all(sys_dir / "index", std::string(index) + "\n");
    // Throws when the link exists, so each `n` can be added once.
    fs::create_directory_symlink(device, sys_dir / "device");
}

void FakeV4l2::add_plain_dev_file(unsigned n) {
    write_all(roots().dev_dir / ("video" + std::to_string(n)), "");
}

}  // namespace plenwarth::test

/*
 * Takes a configured printer from its address to a claimed USB interface ready for bulk transfers.
 * The device list supplies both the match and the descriptors from which the endpoints are picked,
 * so it has to outlive the whole search. The order is fixed: choose a device, open it, make sure a
 * configuration is active, pick endpoints, then claim. Each stage writes a diagnostic line, and a
 * failure returns at once with the handle released by its owner.
 */
#include "devices/printer_usb.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace plenwarth {

namespace {

// Accepts 1 to 4 significant hex digits after optional "0x" prefixes and a '+'. The prefix must be
// lower case, since 'X' is not a hex digit. "0A5F" builds up as 0, 10, 165, 2655.
std::optional<std::uint16_t> parse_hex16(std::string_view t) {
    while (t.starts_with("0x")) t.remove_prefix(2);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
        // Checked per digit, so the accumulator stays far below 32 bits and leading zeros do no
        // harm.
        if (v > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

std::string ep_text(std::optional<std::uint8_t> ep) {
    return ep ? fmt::format("0x{:02X}", *ep) : std::string("<无>");
}

}  // namespace

std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_usb_ids(std::string_view address) {
    // Splits at the first colon; a second one lands in the product part and fails there as a
    // non-hex character.
    auto colon = address.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto vid = parse_hex16(address.substr(0, colon));
    auto pid = parse_hex16(address.substr(colon + 1));
    if (!vid || !pid) return std::nullopt;
    return std::pair{*vid, *pid};
}

PrinterError map_usb_open_error(std::string_view system_error) {
    return PrinterError(PrinterError::Kind::UsbFailed,
                        fmt::format("打开 USB 打印机失败: {}", system_error));
}

PrinterResult<UsbPrinterInterface> open_usb_interface(UsbBus& bus, const PrinterTarget& printer) {
    using K = PrinterError::Kind;
    auto devices = bus.list();
    if (!devices)
        return printer_fail(K::UsbFailed, fmt::format("枚举 USB 失败: {}", devices.error()));

    const std::string address(trim(printer.address));
    const std::string prefix = diag_prefix(printer);
    printer_diag(fmt::format("{} usb 枚举完成，共 {} 台设备，按 address={} 匹配", prefix,
                             devices->size(), address));

    const auto ids = parse_usb_ids(address);
    const std::string name_lower = to_lower_ascii(printer.name);
    std::optional<std::size_t> chosen;
    std::string_view method;
    // The first device in list order that passes any of the tests wins and ends the loop. The
    // order of the tests only decides which method is logged for that device.
    for (std::size_t i = 0; i < devices->size() && !chosen; ++i) {
        const UsbDeviceInfo& d = (*devices)[i];
        if (d.serial && *d.serial == address) {
            chosen = i, method = "serial";
        } else if (ids && ids->first == d.vendor_id && ids->second == d.product_id) {
            chosen = i, method = "vid:pid";
        } else if (d.vendor_id == 0x0A5F && d.product &&
                   to_lower_ascii(*d.product).find(name_lower) != std::string::npos) {
            chosen = i, method = "zebra_name_fallback";
        }
    }
    if (!chosen) {
        printer_diag(fmt::format("{} usb 枚举未命中: address={}，无匹配设备", prefix, address));
        return printer_fail(K::Offline, fmt::format("未找到 USB 打印机: {}", printer.name));
    }
    const UsbDeviceInfo& dev = (*devices)[*chosen];
    const std::string serial = dev.serial.value_or("<无序列号>");
    printer_diag(
        fmt::format("{} usb 枚举命中（匹配方式={}）: vid={:04X} pid={:04X} serial={} address={}",
                    prefix, method, dev.vendor_id, dev.product_id, serial, address));
    printer_diag(fmt::format("{} usb open 开始: vid={:04X} pid={:04X} serial={}", prefix,
                             dev.vendor_id, dev.product_id, serial));

    // The index refers to the list fetched above, so the list must not be rebuilt or reordered
    // between matching and opening.
    auto opened = bus.open(*chosen);
    if (!opened) {
        printer_diag(fmt::format("{} usb open 失败: {}", prefix, opened.error()));
        return std::unexpected(map_usb_open_error(opened.error()));
    }
    printer_diag(fmt::format("{} usb open 成功", prefix));
    std::unique_ptr<UsbHandle> handle = std::move(*opened);
    // A configuration already active is left alone. The result of setting one is dropped, so the
    // endpoint search goes on either way.
    if (!handle->active_configuration()) (void)handle->set_configuration(1);

    std::optional<std::uint8_t> iface, out_ep, in_ep;
    // Keeps the first bulk endpoint of each direction in descriptor order. The interface number is
    // stored together with the OUT endpoint, so it is known whenever that endpoint is.
    for (const UsbConfigDesc& cfg : dev.configs) {
        for (const UsbInterfaceDesc& itf : cfg.interfaces) {
            for (const UsbEndpointDesc& ep : itf.endpoints) {
                if (!ep.is_bulk()) continue;
                if (ep.is_in()) {
                    if (!in_ep) in_ep = ep.address;
                } else if (!out_ep) {
                    out_ep = ep.address;
                    iface = itf.number;
                }
            }
        }
    }
    printer_diag(fmt::format("{} usb 端点选择: 接口={} OUT={} IN={}", prefix,
                             iface ? std::to_string(*iface) : std::string("None"), ep_text(out_ep),
                             ep_text(in_ep)));
    // Past this check `iface` is set too, which makes the dereferences below valid. A missing IN
    // endpoint is no error; the result just carries none.
    if (!out_ep) return printer_fail(K::UsbFailed, "未找到 bulk OUT 端点");

    printer_diag(fmt::format("{} usb claim 接口 {} 开始", prefix, *iface));
    if (auto claimed = handle->claim_interface(*iface); !claimed) {
        printer_diag(fmt::format("{} usb claim 接口 {} 失败: {}", prefix, *iface, claimed.error()));
        // A refused claim is reported with the same operator sentence as a failed open; only the
        // diagnostic lines tell them apart.
        return std::unexpected(map_usb_open_error(claimed.error()));
    }
    printer_diag(fmt::format("{} usb claim 接口 {} 成功", prefix, *iface));
    return UsbPrinterInterface{std::move(handle), *iface, *out_ep, in_ep};
}

}  // namespace plenwarth

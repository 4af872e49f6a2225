#pragma once
// Finding, opening and claiming a configured USB label printer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "devices/printer_error.hpp"
#include "devices/usb.hpp"

namespace plenwarth {

// A claimed printer interface with its bulk endpoints. The interface is
// released and the device closed when this is destroyed.
struct UsbPrinterInterface {
    std::unique_ptr<UsbHandle> handle;
    std::uint8_t interface_number = 0;
    std::uint8_t out_endpoint = 0;
    std::optional<std::uint8_t> in_endpoint;
};

// Finds the printer whose serial number, "vvvv:pppp" ids (or, for a Zebra
// device, product text holding the printer's name) match its `address`, opens
// it, picks the first bulk OUT endpoint (its interface is claimed, detaching
// the kernel's driver) and the first bulk IN endpoint. Blocking: run it on a
// blocking thread. Errors: UsbFailed "枚举 USB 失败: …", Offline
// "未找到 USB 打印机: <name>", UsbFailed "打开 USB 打印机失败: …",
// UsbFailed "未找到 bulk OUT 端点".
PrinterResult<UsbPrinterInterface> open_usb_interface(UsbBus& bus, const PrinterTarget& printer);

// UsbFailed "打开 USB 打印机失败: <system error>".
PrinterError map_usb_open_error(std::string_view system_error);

// "vvvv:pppp" or "0xVVVV:0xPPPP" (hexadecimal, either case) as ids.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_usb_ids(std::string_view address);

}  // namespace plenwarth

#pragma once
// Printing labels and documents, and asking a printer for its state.
//
// Every function here blocks (device transfers, sockets, the spooler tools)
// with a limit on each wait, so callers run them on a blocking thread and wrap
// them in their own overall limit. Nothing is retried and no state is kept
// between calls; jobs for different printers may run side by side.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/clock.hpp"
#include "devices/printer_error.hpp"
#include "devices/printer_parse.hpp"
#include "devices/usb.hpp"

namespace plenwarth {

// What the print paths reach outside the process; tests replace parts of it.
struct PrinterIo {
    std::shared_ptr<Clock> clock;  // null: the system clocks
    // Pauses between spooler queue checks; null: a real sleep.
    std::function<void(std::chrono::milliseconds)> sleep;
    std::shared_ptr<UsbBus> usb;     // null: the host's bus (libusb)
    std::filesystem::path temp_dir;  // empty: the system temporary directory
    // Set by a caller whose own time limit has passed: the job stops at the
    // next copy or queue check (Timeout, or `spooled` once the spooler has
    // the job) instead of running on behind the caller's back.
    std::stop_token stop;
};

// Limits inside the printer layer.
namespace printer_limits {
using namespace std::chrono_literals;
inline constexpr auto kUsbWrite = 15s;       // one label copy over USB
inline constexpr auto kTcpConnect = 8s;      // label/document connect
inline constexpr auto kTcpWrite = 15s;       // one copy over TCP
inline constexpr auto kConfirmWindow = 15s;  // spooler confirmation window
inline constexpr auto kConfirmPause = 1s;    // between two queue checks
inline constexpr auto kLpLabel = 20s;        // one `lp` run for a label
inline constexpr auto kLpDocument = 110s;    // one `lp` run for a document
inline constexpr auto kLpstatQueue = 5s;     // one `lpstat -o` check
inline constexpr auto kStatusUsbWrite = 5s;
inline constexpr auto kStatusUsbRead = 5s;
inline constexpr auto kStatusConnect = 3s;
inline constexpr auto kStatusWrite = 3s;
inline constexpr auto kStatusRead = 5s;
inline constexpr auto kStatusLpstat = 3s;
}  // namespace printer_limits

// Whether a printer of this `connection` is a queue of the print spooler,
// printed and asked through `lp` and `lpstat`: "cups" (the id discovery gives
// a queue) and "spooler" (a system print queue, which on this platform is a
// CUPS queue too).
bool is_cups_queue(std::string_view connection);

// Sends one ZPL label job (bytes untouched) to the printer by its
// `connection`: "usb", "network" or a spooler queue (`is_cups_queue`), which
// gets the bytes raw. Copies are clamped to 1..999.
// Refuses a document printer (BadAddress) and a label larger than the loaded
// paper (PaperTooSmall, compared only when both sizes are known, never
// rotated). Success is `spooled`: false when the job reached the printer (all
// copies written, or the spooler job left the queue within 15 s), true when
// the spooler took the job but its leaving the queue was not seen.
PrinterResult<bool> print_zpl(const PrinterTarget& printer, std::string_view zpl,
                              std::uint32_t copies, const std::optional<PrinterPaper>& job_paper,
                              const PrinterIo& io = {});

// Writes `data` `copies` times over one TCP connection to the printer's
// "host[:port]" address (port 9100 by default), then closes it. 0 copies
// connects and writes nothing. Errors: BadAddress (address), Timeout (connect
// 8 s, a copy 15 s), Offline "连接 <address> 失败: …", Io "发送失败: …".
PrinterStatus print_network(const PrinterTarget& printer, std::string_view data,
                            std::uint32_t copies, std::stop_token stop = {});

// Prints a PDF file (kept and never removed here) on a document printer:
// a spooler queue (`is_cups_queue`) through `lp` with copies (1..99), media
// and sides options; "network" as raw bytes per copy. USB is refused.
PrinterStatus print_document(const PrinterTarget& printer, const std::filesystem::path& pdf,
                             const DocumentPrintParams& params, std::stop_token stop = {});

// The `lp` arguments of a document job (without the program name).
std::vector<std::string> document_lp_args(std::string_view queue, const std::filesystem::path& pdf,
                                          const DocumentPrintParams& params);

// The printer's live state: "~HS" over USB or TCP, `lpstat -p` for a spooler
// queue (`is_cups_queue`); any other connection is unknown without touching a
// device. Never
// fails: unreachable printers are offline, unreadable answers unknown.
PrinterState query_status(const PrinterTarget& printer, const PrinterIo& io = {});

}  // namespace plenwarth

#pragma once
// The desktop window's test print: a small ZPL label on a label printer, or
// a one-page PDF on a document printer, refused while the station's print
// service (the local WebSocket server) is not usable.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "commands/command.hpp"
#include "commands/config_store.hpp"
#include "state/ws_status.hpp"

namespace plenwarth {
class Clock;
struct PrinterEntry;
struct PrinterIo;
struct PrinterTarget;
}  // namespace plenwarth

namespace plenwarth::commands {

struct TestPrintDeps {
    std::shared_ptr<ConfigStore> store;
    // The print service: the local WebSocket server's status; null: running.
    std::function<WsStatus()> service;
    std::shared_ptr<Clock> clock;     // null: the system clock (label time, file name)
    std::shared_ptr<PrinterIo> io;    // null: the real print paths' defaults
    std::filesystem::path temp_root;  // empty: the system temporary directory
    std::chrono::milliseconds label_limit{25'000};
    std::chrono::milliseconds document_limit{120'000};
};

// The ZPL of the test label for a printer name and connection at `local_time`
// ("%Y-%m-%d %H:%M").
std::string test_label_zpl(std::string_view name, std::string_view connection,
                           std::string_view local_time);

// Runs the test print; null on success, else the operator text.
CommandResult test_print(const TestPrintDeps& deps, const std::string& device_id);

// cmd_test_print (asynchronous, argument deviceId).
CommandSpec test_print_command(TestPrintDeps deps);

}  // namespace plenwarth::commands

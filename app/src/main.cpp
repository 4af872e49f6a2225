// The station program.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/command_line.hpp"
#include "shell/startup.hpp"
#include "shell/stop_signals.hpp"

namespace {

// Runs before the initialisers of the shared libraries, some of which start
// threads before main(): every thread then inherits the blocked stop signals.
void block_stop_signals_first(int, char**, char**) { plenwarth::shell::block_stop_signals(); }

[[gnu::used, gnu::section(".preinit_array")]] void (*const kBlockStopSignalsFirst)(
    int, char**, char**) = block_stop_signals_first;

}  // namespace

int main(int argc, char** argv) {
    // Before anything else (the installation asks a new release its version;
    // a mistyped option must not start a station).
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (auto status = plenwarth::shell::handle_command_line(args, stdout, stderr)) return *status;
    plenwarth::shell::run_station(argc, argv);
}

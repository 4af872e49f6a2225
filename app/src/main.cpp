// The station program.
#include <cstdio>
#include <string_view>

#include "base/build_info.hpp"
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
    // Before anything else: the installation asks a new release its version.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        const std::string_view version = plenwarth::build_version();
        std::fwrite(version.data(), 1, version.size(), stdout);
        std::fputc('\n', stdout);
        return 0;
    }
    plenwarth::shell::run_station(argc, argv);
}

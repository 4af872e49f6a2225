// The station program.
#include "shell/startup.hpp"
#include "shell/stop_signals.hpp"

namespace {

// Runs before the initialisers of the shared libraries, some of which start
// threads before main(): every thread then inherits the blocked stop signals.
void block_stop_signals_first(int, char**, char**) { plenwarth::shell::block_stop_signals(); }

[[gnu::used, gnu::section(".preinit_array")]] void (*const kBlockStopSignalsFirst)(
    int, char**, char**) = block_stop_signals_first;

}  // namespace

int main(int argc, char** argv) { plenwarth::shell::run_station(argc, argv); }

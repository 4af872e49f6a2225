// Prints the desktop command table as JSON: one object per row with its
// name, mode ("sync"/"async"), page argument names and context keys, in
// registration order. The front end's fake bridge is generated from it.
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "shell/command_rows.hpp"
#include "state/hub_state.hpp"

int main() {
    using namespace plenwarth;
    // The rows only capture the state; nothing is read or written here.
    auto state = HubState::with_base_dir(HubConfig{}, std::filesystem::temp_directory_path());
    shell::ShellCommandDeps deps;
    deps.state = state;
    deps.mode = std::make_shared<const shell::StartupMode>();
    auto rows = shell::station_command_rows(deps, std::make_shared<commands::ScalePreviews>());
    auto dispatcher = shell::Dispatcher::create(std::move(rows), shell::station_managed_keys(), 1);
    if (!dispatcher) {
        std::fprintf(stderr, "%s\n", dispatcher.error().c_str());
        return 1;
    }
    std::cout << (*dispatcher)->rows_json().dump(2) << "\n";
    std::fflush(nullptr);
    std::_Exit(0);
}

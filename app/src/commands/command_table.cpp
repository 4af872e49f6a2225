/*
 * Gathers the rows of several command builders into one vector, giving each builder its part of
 * the shared dependencies, so the table's order is the order of the calls: printer rows first,
 * then test print, paper impact, scale, preview and packing-video rows.
 */
#include "commands/command_table.hpp"

#include "commands/printer_commands.hpp"
#include "commands/pv_commands.hpp"
#include "commands/scale_commands.hpp"

namespace plenwarth::commands {

std::vector<CommandSpec> device_commands(const DeviceCommandDeps& deps) {
    std::vector<CommandSpec> out = printer_commands(deps.store);
    TestPrintDeps tp;
    tp.store = deps.store;
    tp.service = deps.print_service;
    out.push_back(test_print_command(std::move(tp)));
    out.push_back(paper_impact_command({deps.store, {}}));
    for (auto& c : scale_commands({deps.store, deps.engine, nullptr})) out.push_back(std::move(c));
    for (auto& c : preview_commands({deps.store, deps.engine, deps.previews, deps.window}))
        out.push_back(std::move(c));
    PvCommandDeps pv;
    pv.store = deps.store;
    pv.handle = deps.dezizidado;
    for (auto& c : pv_commands(std::move(pv))) out.push_back(std::move(c));
    return out;
}

}  // namespace plenwarth::commands

/*
 * Copies a configured printer into a value of its own; the paper stays unset when the entry has
 * none.
 */
#include "devices/printer_target.hpp"

namespace plenwarth {

PrinterTarget printer_target_from(const PrinterEntry& p) {
    PrinterTarget t;
    t.device_id = p.device_id;
    t.name = p.name;
    t.connection = p.connection;
    t.address = p.address;
    t.kind = p.kind;
    if (p.paper) t.paper = PrinterPaper{p.paper->w_in, p.paper->h_in, p.paper->label()};
    return t;
}

}  // namespace plenwarth

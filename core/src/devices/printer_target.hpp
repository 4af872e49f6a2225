#pragma once
// The print paths' view of a configured printer.
#include "config/printers.hpp"
#include "devices/printer_error.hpp"

namespace plenwarth {

// The fields of `p` that the print and status paths read, with the paper's
// label ("4x6") when the printer has a paper.
PrinterTarget printer_target_from(const PrinterEntry& p);

}  // namespace plenwarth

#pragma once
// A configured printer for tests, from the fields tests usually vary.
#include <string>
#include <utility>

#include "config/printers.hpp"

namespace plenwarth::test {

inline PrinterEntry printer_entry(std::string id, std::string name, std::string connection,
                                  std::string address, std::string kind = "label") {
    PrinterEntry p;
    p.device_id = std::move(id);
    p.name = std::move(name);
    p.connection = std::move(connection);
    p.address = std::move(address);
    p.kind = std::move(kind);
    return p;
}

}  // namespace plenwarth::test

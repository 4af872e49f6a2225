#pragma once
// An errno value as the system's sentence ("No such file or directory").
#include <string>
#include <system_error>

namespace plenwarth {

inline std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace plenwarth

#pragma once
// The desktop's opener for files, folders and web addresses.
#include <string>

#include "base/result.hpp"

namespace plenwarth {

// Hands `target` to the desktop: "xdg-open <target>", the target its only
// argument (no shell), started detached and not waited for (a thread reaps
// it). The error is the system's description when the opener cannot start.
Status open_with_desktop(const std::string& target);

}  // namespace plenwarth

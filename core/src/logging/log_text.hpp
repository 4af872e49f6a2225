#pragma once
// Text helpers shared by the log writer and the log readers.
#include <string>
#include <string_view>

namespace plenwarth {

// Appends `text` to `out` with credentials masked (see mask_secrets).
void append_masked(std::string& out, std::string_view text);

}  // namespace plenwarth

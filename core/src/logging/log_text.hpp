#pragma once
// Text helpers shared by the log writer and the log readers.
#include <string>
#include <string_view>

namespace plenwarth {

// Appends `text` to `out` with credentials masked (see mask_secrets).
void append_masked(std::string& out, std::string_view text);

// Replaces every run of 32 or more hexadecimal digits in out[from, end) by
// "***": a last guard for tokens and hashes that reached a log line.
void mask_hex_runs(std::string& out, std::size_t from);

}  // namespace plenwarth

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

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Calls fn(line) for each line of `text`: split at "\n", a carriage return at
// the end of a line removed, no empty line after a final "\n".
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
}

}  // namespace plenwarth

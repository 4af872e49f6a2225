#pragma once
// Helpers for reading back pieces of a written config.toml.
#include <string>
#include <string_view>

namespace plenwarth::test {

// The lines of the table whose header line is exactly `header` ("[cloud]",
// "[[scales]]"), header included, up to the next header or the end; blank
// lines dropped. The nth occurrence (0-based) for arrays of tables. Empty
// when there is no such header.
inline std::string table_text(std::string_view toml, std::string_view header, int nth = 0) {
    std::string out;
    bool in = false;
    int seen = 0;
    std::size_t start = 0;
    while (start < toml.size()) {
        std::size_t end = toml.find('\n', start);
        if (end == std::string_view::npos) end = toml.size();
        std::string_view line = toml.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.front() == '[') {
            if (in) break;
            if (line == header && seen++ == nth) in = true;
        }
        if (in && !line.empty()) {
            out += line;
            out += '\n';
        }
    }
    return out;
}

}  // namespace plenwarth::test

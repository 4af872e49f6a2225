// The last guard against tokens in log lines.
#include "logging/log_text.hpp"

namespace plenwarth {

void mask_hex_runs(std::string& out, std::size_t from) {
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    std::size_t read = from, write = from;
    while (read < out.size()) {
        if (!hex(out[read])) {
            out[write++] = out[read++];
            continue;
        }
        std::size_t end = read;
        while (end < out.size() && hex(out[end])) ++end;
        if (end - read >= 32) {
            // "***" is never longer than the run it replaces.
            for (int k = 0; k < 3; ++k) out[write++] = '*';
        } else {
            for (std::size_t k = read; k < end; ++k) out[write++] = out[k];
        }
        read = end;
    }
    out.resize(write);
}

}  // namespace plenwarth

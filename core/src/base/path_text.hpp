#pragma once
// A path as text: how the station shows, logs and stores a path, and hands
// one to a child as an argument.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace plenwarth {

// The path's bytes as lossy_utf8 text: well-formed UTF-8 unchanged, every
// ill-formed piece one U+FFFD.
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// Whether a text names exactly one path component and may be joined to a
// folder as a file name: not empty, not "." or "..", without "/", "\\" or a
// control byte (below 0x20, or 0x7F). A line feed in a name would start a new
// line in every list and log the name is written to.
inline bool is_single_path_component(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
    });
}

}  // namespace plenwarth

#pragma once
// A path as text: how the station shows, logs and stores a path, and hands
// one to a child as an argument.
#include <filesystem>
#include <string>

#include "base/utf8.hpp"

namespace plenwarth {

// The path's bytes as lossy_utf8 text: well-formed UTF-8 unchanged, every
// ill-formed piece one U+FFFD.
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace plenwarth

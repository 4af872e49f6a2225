/*
 * Builds the station's paths as text and reads HOME afresh on each call, so a changed environment
 * shows at once.
 */
#include "config/paths.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth {

std::string join_path(std::string_view base, std::string_view rel) {
    if (base.empty()) return std::string(rel);
    std::string out(base);
    // The early return for an empty base guarantees that back() has a character to read.
    if (out.back() != '/') out += '/';
    out += rel;
    return out;
}

std::filesystem::path config_dir() {
    const char* home = std::getenv("HOME");
    std::string base = (home && is_valid_utf8(home)) ? home : ".";
    return join_path(base, "Library/Application Support/TrevolanHub");
}

std::filesystem::path config_path() { return join_path(config_dir().string(), "config.toml"); }

}  // namespace plenwarth

#pragma once
// Where the station keeps its files. No other dependency, so every area may use it.
#include <filesystem>
#include <string>
#include <string_view>

namespace plenwarth {

// Joins with one "/" unless `base` already ends in one; an empty base gives `rel` alone.
std::string join_path(std::string_view base, std::string_view rel);

// The per-user data directory: $HOME + "Library/Application Support/TrevolanHub"
// (the working directory in place of $HOME when it is unset or not valid UTF-8).
// Never fails; creates nothing.
std::filesystem::path config_dir();

// config_dir() + "config.toml".
std::filesystem::path config_path();

}  // namespace plenwarth

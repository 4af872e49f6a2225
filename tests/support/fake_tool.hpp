#pragma once
// Small stand-in programs for tests: shell scripts written into a test folder.
#include <filesystem>
#include <string_view>

namespace plenwarth::test {

// Writes `dir`/`name` as an executable "#!/bin/sh" script with `body` and
// returns its path.
std::filesystem::path make_fake_tool(const std::filesystem::path& dir, std::string_view name,
                                     std::string_view body);

}  // namespace plenwarth::test

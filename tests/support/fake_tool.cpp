/*
 * Writes a shell script into a folder and makes it executable, so a test can run it in place of a
 * real program.
 */
#include "support/fake_tool.hpp"

#include "support/temp_dir.hpp"

namespace plenwarth::test {

std::filesystem::path make_fake_tool(const std::filesystem::path& dir, std::string_view name,
                                     std::string_view body) {
    auto path = dir / std::string(name);
    write_all(path, "#!/bin/sh\n" + std::string(body) + "\n");
    // Replaces the whole mode with 0750, so other users get no access.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
    return path;
}

}  // namespace plenwarth::test

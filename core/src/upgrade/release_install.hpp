#pragma once
// Unpacking a verified release package into a staging folder of the
// installation. The package is a gzip tar with one top folder
// "plenwarth-<version>/"; only folders and regular files under it are taken,
// and nothing it names can land outside the staging folder. Blocking; any
// thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace plenwarth::upgrade {

struct UnpackLimits {
    std::size_t entries = 20'000;
    std::uint64_t bytes = std::uint64_t{2} << 30;  // the files' contents together
};

// Unpacks `package` into `dest`, which must not exist yet (created 0755), with
// the top folder stripped. Refused, with `dest` removed again: an absolute
// name or one with a ".." part, a name outside the top folder, a link, a
// device or any other entry that is not a folder or a regular file, more
// entries or bytes than `limits`, a damaged archive. Folders get 0755, files
// 0755 when the archive marks them executable and 0644 otherwise; each file
// is created exclusively and flushed to disk.
Status unpack_package(const std::filesystem::path& package, std::string_view version,
                      const std::filesystem::path& dest, const UnpackLimits& limits = {});

}  // namespace plenwarth::upgrade

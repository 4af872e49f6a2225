#pragma once
// Proving a downloaded release package before anything uses it: its size,
// its SHA-256 digest read back from the file, and the Ed25519 signature over
// both. The package is read in pieces, never held in memory. Blocking; any
// thread.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "upgrade/release_updater.hpp"

namespace plenwarth::upgrade {

// The lower-case hex SHA-256 of a file; the error is the system's text.
Result<std::string> file_sha256_hex(const std::filesystem::path& file);

// Checks the package file against the release `release` for `platform` with
// the public key `pubkey_b64`, in this order. Errors: "download truncated: {}
// of {} bytes" (shorter than announced, or unreadable), "download larger
// than {} bytes", "package digest mismatch", "signature verification failed".
Status verify_package_file(const std::filesystem::path& file, const ReleaseUpdate& release,
                           std::string_view platform, std::string_view pubkey_b64);

}  // namespace plenwarth::upgrade

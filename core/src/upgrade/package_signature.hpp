#pragma once
// The signature of a release package: Ed25519 over the package's facts, so a
// signed package cannot pass for another version, platform or content.
//
// Signed text: "plenwarth-package-v1\n{version}\n{platform}\n{sha256 hex}\n{size}\n".
// Key and signature travel in Base64 (32 raw key bytes, 64 signature bytes).
// Pure functions; any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace plenwarth::upgrade {

// The text a package signature covers.
std::string package_signed_text(std::string_view version, std::string_view platform,
                                std::string_view sha256_hex, std::uint64_t size);

// Checks `signature_b64` over package_signed_text() with `pubkey_b64`. Any
// failure (a key or signature that does not decode to the right length, a
// signature that does not match) is "signature verification failed".
Status verify_package_signature(std::string_view pubkey_b64, std::string_view signature_b64,
                                std::string_view version, std::string_view platform,
                                std::string_view sha256_hex, std::uint64_t size);

}  // namespace plenwarth::upgrade

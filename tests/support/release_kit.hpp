#pragma once
// Release packages for tests: a throw-away Ed25519 signing key made at test
// time and the manifest entry of a package signed with it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "upgrade/release_updater.hpp"

namespace plenwarth::test {

class ReleaseKey {
public:
    ReleaseKey();  // a fresh key pair
    ~ReleaseKey();
    ReleaseKey(const ReleaseKey&) = delete;
    ReleaseKey& operator=(const ReleaseKey&) = delete;

    // The public key as the build setting holds it: Base64 of 32 raw bytes.
    std::string public_b64() const;
    // Base64 signature of the package facts.
    std::string sign(std::string_view version, std::string_view platform,
                     std::string_view sha256_hex, std::uint64_t size) const;
    // The release of `bytes` at `url`, signed for `version` on `platform`.
    upgrade::ReleaseUpdate release(std::string_view version, std::string_view platform,
                                   const std::string& bytes, std::string url) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plenwarth::test

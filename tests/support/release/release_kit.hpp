#pragma once
// Release packages for tests: a throw-away Ed25519 signing key made at test
// time (or the test build's own key), the manifest entry of a package signed
// with it, and real packages whose program stands in for the station.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "upgrade/release_updater.hpp"

namespace plenwarth::test {

class ReleaseKey {
public:
    ReleaseKey();  // a fresh key pair
    // The key pair in a PEM file of a private key.
    explicit ReleaseKey(const std::filesystem::path& private_pem);
    // The test build's key (build/update-test-key/private.pem): the one the
    // station under test checks packages with.
    static const ReleaseKey& build_key();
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

// How the stand-in program of a package behaves when started without
// arguments (with "--version" it prints its version and ends with 0).
enum class StandIn {
    Serve,       // runs until SIGTERM, then ends with 0
    Crash,       // ends at once with status 3
    IgnoreTerm,  // runs and ignores SIGTERM
};

struct PackageSpec {
    std::string version;
    std::optional<std::string> version_file;     // VERSION text; default version + "\n"
    std::optional<std::string> printed_version;  // what --version prints; default version
    StandIn start = StandIn::Serve;
    // The bytes of bin/plenwarth in place of the stand-in (a real station
    // program, for runs of the whole station); `start` is then not used.
    std::optional<std::string> program;
    // Further entries as (name inside the archive, contents): names are
    // taken as given, so a test can write ones the installation refuses.
    std::vector<std::pair<std::string, std::string>> extra;
};

// A gzip tar "plenwarth-<version>/" with VERSION, bin/plenwarth (the stand-in,
// a shell script that creates $HOME/ready once it has set itself up, or the
// given program) and share/plenwarth/README.
std::string release_package(const PackageSpec& spec);

// A manifest (latest.json) offering `release` for `platform`.
std::string manifest_json(const upgrade::ReleaseUpdate& release, std::string_view platform);

}  // namespace plenwarth::test

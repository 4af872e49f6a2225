#pragma once
// The release manifest of the desktop application and the order of versions.
//
// The manifest (latest.json) names the newest release: "version" (leading
// "v" characters dropped), "notes", "pub_date" (RFC 3339, optional) and
// "platforms", one entry per platform key {"url","signature","sha256","size"}.
// A release is offered only when its version is greater than the running one
// in semantic-version order, so a check never offers a downgrade. Pure
// functions; any thread.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace plenwarth::upgrade {

// A semantic version: major.minor.patch, optional pre-release and build.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers after "-"
    std::vector<std::string> build;  // dot-separated identifiers after "+"

    // Parses "1.2.3", "1.2.3-rc.1+b5"; leading "v" characters are dropped.
    // Numbers without leading zeros; identifiers of ASCII letters, digits
    // and "-", none empty.
    static std::optional<SemVer> parse(std::string_view text);
    // The version as text, without a leading "v".
    std::string text() const;
    // Major, minor, patch; then a pre-release ranks below its release and
    // pre-release identifiers compare one by one (numbers numerically and
    // below words); then build metadata the same way (none ranks first).
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

// The platform key of this build: "linux-" and the processor architecture.
std::string platform_key();

// A release offered by the manifest, with this platform's package.
struct ReleaseUpdate {
    std::string version;  // semantic version text, without a leading "v"
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // as the manifest gives it
    std::string url;                      // package address
    std::string signature;                // Base64 signature of the package facts
    std::string sha256;                   // package digest, lower-case hex
    std::uint64_t size = 0;               // package bytes

    bool operator==(const ReleaseUpdate&) const = default;
};

// Reads a manifest against the running version: nothing when its version is
// not newer; the release when it is. An error text when the manifest is not
// a JSON object with a semantic "version", or a newer version has no usable
// entry for `platform` (a text "url" and "signature", a 64-hex-digit
// "sha256" and a positive integer "size").
Result<std::optional<ReleaseUpdate>> parse_manifest(std::string_view text,
                                                    std::string_view running_version,
                                                    std::string_view platform);

// The publication time as the window shows it: "2025-03-01T08:05:00Z" gives
// "2025-03-01 8:05:00.0 +00:00:00" (hour without a leading zero, at least
// one fraction digit, the manifest's own offset with seconds). Nothing when
// the text is not RFC 3339.
std::optional<std::string> format_published_at(std::string_view rfc3339);

// The release the manifest names to roll back to, with `platform`'s package.
struct RollbackEntry {
    std::string version;
    std::string url;
    bool operator==(const RollbackEntry&) const = default;
};
// "rollback" → "version" and "rollback" → "platforms" → `platform` → "url",
// both texts; nothing when either is missing or the text is no JSON.
std::optional<RollbackEntry> parse_rollback_entry(std::string_view manifest,
                                                  std::string_view platform);

// Fetches `manifest_url` (15 s; the status is not looked at) and, when it
// names a rollback entry for this platform, records its version and package
// address as "cached_rollback_version" and "cached_rollback_url" of
// update-state.json. Never fails; logs nothing.
void refresh_rollback_cache(const std::string& manifest_url);

// The public key packages must be signed with: the build's
// (build_update_pubkey); the error "no update key in this build" without one.
Result<std::string> update_pubkey();

// Fetches the manifest at `manifest_url` (15 s) and reads it against
// `running_version` (parse_manifest); status 204 means no update. Errors: the
// transport's text, "manifest request failed with status: {}", or the
// reading's.
Result<std::optional<ReleaseUpdate>> fetch_release(const std::string& manifest_url,
                                                   std::string_view running_version);

// Each piece of the package as it arrives: its bytes and the length the
// server announced, if any.
using DownloadProgress =
    std::function<void(std::uint64_t bytes, std::optional<std::uint64_t> content_length)>;

// Streams `release`'s package into `dir` (made 0700) as
// "plenwarth-<version>.tar.gz" (0600), following at most 5 redirects and only
// to https addresses, and ending the transfer past the announced size; other
// versions' package files and broken-off transfers there are removed first. The file is then proved
// (verify_package_file with `pubkey_b64`) and removed on any failure. Errors:
// "Download request failed with status: {}", "download truncated: {} of {}
// bytes" (also for a transfer broken off part way), "download larger than {}
// bytes", "package digest mismatch", "signature verification failed", or the
// transport's text when nothing arrived; an address that is neither https nor
// http to a local host (https_or_local_host) is refused before any request.
// Blocking; `stop` cancels.
Result<std::filesystem::path> download_package(const ReleaseUpdate& release,
                                               const std::filesystem::path& dir,
                                               std::string_view pubkey_b64,
                                               const DownloadProgress& progress = {},
                                               std::stop_token stop = {});

}  // namespace plenwarth::upgrade

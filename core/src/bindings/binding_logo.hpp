#pragma once
// Brand logo cache: a small pack of brand icons in "binding-logos" under the
// data directory, so the bindings view can show the icon of the web
// application each binding came from.
//
// A manifest maps host names to an icon file with its size and SHA-256. Icons
// come from a fixed address of a public object store, are verified against
// the manifest and handed out as data URLs. The program carries a default
// manifest and one PNG per brand, so the four brand icons show without any
// network. Nothing here logs or reports an error: every failure ends in a
// state or an absent value.
//
// Thread safety: the state queries may run while a synchronisation writes
// (every write replaces a whole file by a rename). At most one
// synchronisation runs per process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace plenwarth {

struct PackIconEntry {
    std::string brand;        // brand id, e.g. "trevolan"
    std::string file;         // "name.png": 4-80 bytes of [A-Za-z0-9._-], no ".."
    std::string sha256;       // 64 lower-case hex digits
    std::uint64_t bytes = 0;  // 64 to 1,048,576
    bool operator==(const PackIconEntry&) const = default;
};

struct PackManifest {
    std::uint32_t version = 1;
    std::map<std::string, PackIconEntry> icons;  // host name -> entry
    bool operator==(const PackManifest&) const = default;
};

struct PackState {
    enum class Kind { Ready, NotListed, RecentMiss, Unavailable, NeedsSync };
    Kind kind = Kind::Unavailable;
    std::filesystem::path path;  // Ready: the verified icon file
    bool stale = false;          // Ready: the manifest is over a day old (or its age is unknown)
    bool operator==(const PackState&) const = default;
};

inline constexpr std::size_t kManifestCap = 262'144;
inline constexpr std::size_t kIconCap = 1'048'576;
inline constexpr std::chrono::seconds kLogoRequestTimeout{6};
inline constexpr std::chrono::seconds kPackMaxAge{86'400};
inline constexpr std::string_view kLogoUserAgent = "Mozilla/5.0 (compatible; Trevolan Plenwarth)";

// The pack's base address: logo_pack_base_for() of the trevolan domain this
// station was built with (the same build settings as the maker's domains);
// the environment variable PLENWARTH_LOGO_PACK_BASE replaces it (tests).
std::string logo_pack_base();
// "https://assets.{domain}/downloads/hub/brand-icons/".
std::string logo_pack_base_for(std::string_view trevolan_domain);

// `base`/"binding-logos".
std::filesystem::path cache_dir(const std::filesystem::path& base);

// The lower-case host of a web origin, as the WHATWG URL standard serialises
// it (domains in IDNA ASCII form, IPv4 dotted, IPv6 in brackets); nothing
// when the text is not an absolute URL with a non-empty host.
std::optional<std::string> host_key(std::string_view origin);

// A valid manifest (version 1, every entry within the rules, the same file
// always with the same digest and size) or nothing.
std::optional<PackManifest> parse_manifest(std::string_view bytes);
// "manifest.json" of `dir`, replaced by the built-in default when missing or invalid.
std::optional<PackManifest> load_manifest(const std::filesystem::path& dir);

PackState pack_state(const std::filesystem::path& dir, std::string_view origin, UtcTime now);
PackState pack_state_by_brand(const std::filesystem::path& dir, std::string_view brand,
                              UtcTime now);
PackState state_for_entry(const std::filesystem::path& dir, const PackIconEntry& entry,
                          UtcTime now);

bool manifest_stale(const std::filesystem::path& dir, UtcTime now);
bool miss_is_fresh(const std::filesystem::path& dir, UtcTime now);
// now minus the modification time (zero when that lies in the future); nothing when unreadable.
std::optional<std::chrono::nanoseconds> file_age(const std::filesystem::path& path, UtcTime now);
// Sets an existing file's modification time to now (access time unchanged).
Status refresh_mtime(const std::filesystem::path& path);
// The file has exactly the entry's size and SHA-256.
bool file_matches(const std::filesystem::path& path, const PackIconEntry& entry);
// Creates missing folders, then replaces the file atomically.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

struct ImageFormat {
    std::string_view short_type;  // "png", "ico", "jpg", "gif", "webp", "svg"
    std::string_view mime;
    bool operator==(const ImageFormat&) const = default;
};
std::optional<ImageFormat> sniff_image_format(std::string_view bytes);
// "data:<mime>;base64,<file>" for a recognised image of at least 64 bytes.
std::optional<std::string> read_logo_data_url(const std::filesystem::path& path);

// Owns one key of the process-wide in-flight set; releasing it frees the key.
class InFlightGuard {
public:
    explicit InFlightGuard(std::string key) : key_(std::move(key)) {}
    InFlightGuard(InFlightGuard&& o) noexcept
        : key_(std::move(o.key_)), owns_(std::exchange(o.owns_, false)) {}
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;
    InFlightGuard& operator=(InFlightGuard&&) = delete;
    ~InFlightGuard();

private:
    std::string key_;
    bool owns_ = true;
};
// A guard for `key`, or nothing when that key is already in flight.
std::optional<InFlightGuard> try_begin_sync(std::string_view key);
// True until a synchronisation has completed in full in this process.
bool startup_sync_pending();

// GET with Accept and User-Agent; nothing on any transport failure, a status
// outside 2xx, or a body (declared or received) over `cap`. Blocking.
std::optional<std::string> get_capped(const std::string& url, std::string_view accept,
                                      std::size_t cap,
                                      std::chrono::milliseconds timeout = kLogoRequestTimeout);

// Downloads the manifest and every icon that is not yet in place, verifying
// each; a failure writes "pack.miss" and stops. Returns at once when another
// synchronisation runs. Blocking: run it on a worker, never on an event loop.
void sync_icon_pack(const std::filesystem::path& dir,
                    std::chrono::milliseconds timeout = kLogoRequestTimeout);

}  // namespace plenwarth

/*
 * Turns a web origin or a brand id into a verified icon file in a cache folder, and fills that
 * folder from built-in data or the network. A query loads the manifest, finds an entry, then
 * checks the cached file by size and digest before it answers Ready. sync_icon_pack() is the only
 * path here that downloads; it shares state with the queries through the files in the folder: the
 * manifest, the icons and the marker "pack.miss", whose modification times serve as clocks. In
 * memory there is just the set of running synchronisations and a flag for the first complete one.
 */
#include "bindings/binding_logo.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/errno_text.hpp"
#include "base/http_client.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "base/url_parts.hpp"
#include "base/utf8.hpp"
#include "bindings/binding_logo_builtin.hpp"
#include "config/brand_domains.hpp"

namespace plenwarth {
namespace fs = std::filesystem;
using json = nlohmann::json;

std::string logo_pack_base_for(std::string_view trevolan_domain) {
    return "https://assets." + std::string(trevolan_domain) + "/downloads/hub/brand-icons/";
}

// The environment value is used as it stands and must end in '/', because sync_icon_pack() appends
// "manifest.json" and "files/" directly to it. A variable that is set but empty counts as unset.
std::string logo_pack_base() {
    if (const char* v = std::getenv("PLENWARTH_LOGO_PACK_BASE"); v && *v) return v;
    return logo_pack_base_for(brand_domain("trevolan").value_or(""));
}

fs::path cache_dir(const fs::path& base) { return base / "binding-logos"; }

// ---- host of a web origin (WHATWG URL host rules) -------------------------------------

namespace {

// These tests cover ASCII only and do not depend on the locale; they also accept a negative char,
// for which the <cctype> functions are undefined.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// REQUIRES: is_hex(c). Setting bit 0x20 folds upper case to lower, so 'F' becomes 'f' and gives 5
// + 10 = 15.
int hex_val(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// '%' is absent here on purpose of the caller's use: a host of a non-special scheme keeps its
// percent escapes as written.
bool forbidden_host_cp(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// Applied after percent-decoding, so a '%' still present is a literal character and is refused, as
// are the control characters.
bool forbidden_domain_cp(unsigned char c) {
    return forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One IPv4 number: decimal, 0x hexadecimal or 0-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // The prefix picks the radix: "0x1F" is 31 and "010" is 8. A lone "0" is too short for either
    // prefix and stays decimal.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // Only a bare "0x" gets here with no digits left; it counts as zero.
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_val(c);
        else if (radix == 10 && is_digit(c))
            d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            d = c - '0';
        else
            return std::nullopt;
        v = v * radix + d;
        // Checked after each digit, so v is below 2^40 before the next multiplication and the
        // 64-bit value cannot wrap, however long the text is.
        if (v > 0xFFFFFFFFFFull) return std::nullopt;  // far beyond any valid address
    }
    return v;
}

// Keeps empty parts: "a.b." gives "a", "b" and "". The result holds at least one part even for
// empty text, which is why callers may use back() unchecked. The views point into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        parts.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether a host must be read as IPv4. Only the last label counts, after dropping one
// trailing dot: "1.2.3.4." and "foo.0x1f" say yes, "1.2.3.com" says no. All-digit labels count
// even when they are no valid octal number, such as "09"; parse_ipv4() then refuses them.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), is_hex);
    return false;
}

// Accepts the short forms with one to four parts, where the last part fills all the bytes that
// remain. An empty part in the middle, as in "1..2", fails in ipv4_number().
std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // Also keeps the shift for `limit` below at 8 bits or more.
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        nums.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return std::nullopt;
    std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return std::nullopt;
    std::uint64_t v = nums.back();
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// Takes the text between the brackets and writes it back in one canonical form, so different
// spellings of an address give the same key: "2001:DB8:0:0:0:0:0:1" becomes "[2001:db8::1]".
std::optional<std::string> parse_ipv6(std::string_view inner) {
    std::string text(inner);
    unsigned char addr[16];
    if (inet_pton(AF_INET6, text.c_str(), addr) != 1) return std::nullopt;
    std::uint16_t pieces[8];
    for (int i = 0; i < 8; ++i)
        pieces[i] = static_cast<std::uint16_t>(addr[2 * i] << 8 | addr[2 * i + 1]);
    // Compress the first longest run of two or more zero pieces.
    int best = -1, best_len = 1;
    // best_len starts at 1, so a single zero piece is not compressed; the strict comparison keeps
    // the first of two equally long runs.
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run has already written its ':', so one more completes the
            // "::". Only a run at the start has to write both.
            out += i == 0 ? "::" : ":";
            // One less than the run, because the loop's own ++i adds the last step.
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    out += "]";
    return out;
}

}  // namespace

std::optional<std::string> host_key(std::string_view origin) {
    std::string in;
    // Tabs and line breaks are dropped inside the text too, as URL parsers do, so a wrapped origin
    // still gives its host.
    for (char c : trim(origin))
        if (c != '\t' && c != '\n' && c != '\r') in += c;
    if (in.empty() || !is_alpha(in[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < in.size() &&
           (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.'))
        ++i;
    if (i >= in.size() || in[i] != ':') return std::nullopt;
    std::string scheme = to_lower_ascii(std::string_view(in).substr(0, i));
    std::string_view rest = std::string_view(in).substr(i + 1);
    static const std::set<std::string> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
    bool special = kSpecial.contains(scheme);
    std::size_t end;
    // Special schemes take '\\' for '/' and tolerate any number of slashes before the host, so
    // "https:example.com" is read as well. Other schemes need exactly the "//" and treat '\\' as
    // an ordinary character.
    if (special) {
        std::size_t skip = 0;
        while (skip < rest.size() && (rest[skip] == '/' || rest[skip] == '\\')) ++skip;
        if (scheme == "file" && skip < 2) return std::nullopt;
        rest.remove_prefix(skip);
        end = rest.find_first_of("/\\?#");
    } else {
        if (!rest.starts_with("//")) return std::nullopt;
        rest.remove_prefix(2);
        end = rest.find_first_of("/?#");
    }
    std::string_view auth = rest.substr(0, end);
    // The last '@' ends the user info, so an '@' within a password does not move the host.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    std::string_view host, port;
    // Brackets are handled first because the colons of an IPv6 address would otherwise be taken
    // for the start of the port.
    if (auth.starts_with("[")) {
        auto close = auth.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = auth.substr(0, close + 1);
        std::string_view after = auth.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        auto colon = auth.find(':');
        host = auth.substr(0, colon);
        if (colon != std::string_view::npos) port = auth.substr(colon + 1);
    }
    if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    // The length test comes first so that std::stoul() sees at most five digits and cannot throw
    // for range. An empty port, as in "host:", is accepted.
    if (!port.empty() && (port.size() > 5 || std::stoul(std::string(port)) > 65535))
        return std::nullopt;
    if (host.empty()) return std::nullopt;
    if (host.front() == '[') {
        if (host.back() != ']') return std::nullopt;
        return parse_ipv6(host.substr(1, host.size() - 2));
    }
    // Non-special hosts are opaque: no IDNA and no IPv4 reading. Bytes outside printable ASCII are
    // escaped, and the final lowering also covers the escapes, so byte 0xC3 ends up as "%c3".
    if (!special) {
        std::string out;
        for (unsigned char c : host) {
            if (forbidden_host_cp(c)) return std::nullopt;
            if (c >= 0x80 || c < 0x20 || c == 0x7F)
                out += fmt::format("%{:02X}", c);
            else
                out += static_cast<char>(c);
        }
        return to_lower_ascii(out);
    }
    // Decoding precedes the check for forbidden characters, so an escaped one such as "%2F" is
    // refused like a plain '/'.
    auto ascii = domain_to_ascii(percent_decode_lenient(host));
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii)
        if (forbidden_domain_cp(c)) return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ---- manifest ------------------------------------------------------------------------

namespace {
// Neither ':' nor brackets pass, so a manifest cannot list an IPv6 host and host_key()'s bracketed
// form finds no entry.
bool valid_host_name(std::string_view h) {
    return !h.empty() && h.size() <= 253 && std::all_of(h.begin(), h.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '.' || c == '-';
    });
}

// The name is joined to the cache folder and to the download address. Without '/' and ".." it
// stays directly inside the folder, and the ".png" ending keeps it from replacing "manifest.json"
// or "pack.miss".
bool valid_file_name(std::string_view f) {
    return f.size() >= 4 && f.size() <= 80 && f.ends_with(".png") &&
           f.find("..") == std::string_view::npos && std::all_of(f.begin(), f.end(), [](char c) {
               return is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == '_';
           });
}

// Upper-case digits are refused because digests are compared as text with the result of
// sha256_hex().
bool valid_digest(std::string_view d) {
    return d.size() == 64 && std::all_of(d.begin(), d.end(), [](char c) {
               return is_digit(c) || (c >= 'a' && c <= 'f');
           });
}

// A number written with a fraction or exponent, such as 64.0, is a float to the JSON library and
// is refused, as are negative numbers.
std::optional<std::uint64_t> as_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
    return std::nullopt;
}
}  // namespace

std::optional<PackManifest> parse_manifest(std::string_view bytes) {
    static const std::set<std::string> kRootKeys = {"version", "icons"};
    static const std::set<std::string> kEntryKeys = {"brand", "file", "sha256", "bytes"};
    // One set of key names for each object now open. The finished JSON value cannot show repeated
    // keys, so they have to be caught while parsing.
    std::vector<std::set<std::string>> seen;
    bool duplicate = false;
    bool too_deep = false;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
        const bool opens =
            ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start;
        // Tested before `seen` grows: the library sends no object_end for an object refused here,
        // so a set pushed for it would stay behind.
        if (opens && static_cast<std::size_t>(depth) >= rec::kMaxJsonDepth) {
            too_deep = true;  // the rest of it is read but never built
            return false;
        }
        if (ev == json::parse_event_t::object_start) {
            seen.emplace_back();
        } else if (ev == json::parse_event_t::object_end) {
            if (!seen.empty()) seen.pop_back();
        } else if (ev == json::parse_event_t::key && !seen.empty()) {
            std::string k = parsed.get<std::string>();
            // Root keys arrive at depth 1, host names at depth 2 and entry fields at depth 3. Only
            // a repeated known key at its own depth spoils the manifest; a repeated host name does
            // not, and its last entry counts.
            bool listed =
                (depth == 1 && kRootKeys.contains(k)) || (depth == 3 && kEntryKeys.contains(k));
            if (!seen.back().insert(k).second && listed) duplicate = true;
        }
        return true;
    };
    // Without exceptions, malformed text comes back as a discarded value, tested on the next line.
    json doc = json::parse(bytes.begin(), bytes.end(), cb, /*allow_exceptions=*/false);
    if (doc.is_discarded() || duplicate || too_deep || !doc.is_object()) return std::nullopt;
    auto version = doc.find("version");
    auto icons = doc.find("icons");
    if (version == doc.end() || icons == doc.end()) return std::nullopt;
    auto v = as_u64(*version);
    if (!v || *v > UINT32_MAX || *v != 1) return std::nullopt;
    if (!icons->is_object()) return std::nullopt;
    PackManifest m;
    m.version = 1;
    // Hosts may share an icon file, but only with the same digest and size; otherwise one file
    // could not satisfy both entries and file_matches() would fail for one of them.
    std::map<std::string, std::pair<std::string, std::uint64_t>> by_file;
    for (auto it = icons->begin(); it != icons->end(); ++it) {
        if (!valid_host_name(it.key())) return std::nullopt;
        const json& e = it.value();
        if (!e.is_object()) return std::nullopt;
        // Must precede the e["..."] reads: `e` is const, and operator[] on a const object with a
        // missing key is undefined.
        for (const auto& k : kEntryKeys)
            if (!e.contains(k)) return std::nullopt;
        if (!e["brand"].is_string() || !e["file"].is_string() || !e["sha256"].is_string())
            return std::nullopt;
        auto size = as_u64(e["bytes"]);
        if (!size) return std::nullopt;
        PackIconEntry entry{e["brand"].get<std::string>(), e["file"].get<std::string>(),
                            e["sha256"].get<std::string>(), *size};
        if (entry.brand.empty() || !valid_file_name(entry.file) || !valid_digest(entry.sha256) ||
            entry.bytes < 64 || entry.bytes > kIconCap)
            return std::nullopt;
        auto [pos, inserted] = by_file.try_emplace(entry.file, entry.sha256, entry.bytes);
        if (!inserted && pos->second != std::make_pair(entry.sha256, entry.bytes))
            return std::nullopt;
        m.icons[it.key()] = std::move(entry);
    }
    return m;
}

// Reads and parses the file on each call, so a manifest replaced by a synchronisation takes effect
// at the next query. When the default is used it is also written out, which gives it a fresh
// modification time; a failed write is ignored and the default still returned.
std::optional<PackManifest> load_manifest(const fs::path& dir) {
    if (auto text = read_file(dir / "manifest.json"))
        if (auto m = parse_manifest(*text)) return m;
    auto def = parse_manifest(builtin_manifest_json());
    if (!def) return std::nullopt;
    (void)write_atomic(dir / "manifest.json", builtin_manifest_json());
    return def;
}

// ---- states --------------------------------------------------------------------------

PackState pack_state(const fs::path& dir, std::string_view origin, UtcTime now) {
    auto key = host_key(origin);
    // An empty PackState has the kind Unavailable: no usable host or no manifest, as opposed to
    // NotListed, where the manifest was read and lacks the host.
    if (!key) return {};
    auto m = load_manifest(dir);
    if (!m) return {};
    auto it = m->icons.find(*key);
    if (it == m->icons.end()) return {PackState::Kind::NotListed, {}, false};
    return state_for_entry(dir, it->second, now);
}

PackState pack_state_by_brand(const fs::path& dir, std::string_view brand, UtcTime now) {
    std::string_view b = trim(brand);
    if (b.empty()) return {};
    std::string lowered = to_lower_ascii(b);
    auto m = load_manifest(dir);
    if (!m) return {};
    // The map iterates hosts in ascending byte order: the first match is the one to use.
    for (const auto& [host, entry] : m->icons)
        if (entry.brand == lowered) return state_for_entry(dir, entry, now);
    return {PackState::Kind::NotListed, {}, false};
}

// Tries the cached file, then the built-in icon, and only then asks for the network. RecentMiss
// instead of NeedsSync tells that a synchronisation failed less than a day ago.
PackState state_for_entry(const fs::path& dir, const PackIconEntry& entry, UtcTime now) {
    fs::path path = dir / entry.file;
    if (file_matches(path, entry)) return {PackState::Kind::Ready, path, manifest_stale(dir, now)};
    if (auto builtin = builtin_icon(entry.file)) {
        // The built-in icon serves only while the manifest still describes exactly those bytes; a
        // manifest with a new digest makes it unfit. The file is read back after writing, so Ready
        // names a file whose content was checked on disk.
        if (sha256_hex(*builtin) == entry.sha256 && builtin->size() == entry.bytes &&
            write_atomic(path, *builtin) && file_matches(path, entry))
            return {PackState::Kind::Ready, path, manifest_stale(dir, now)};
    }
    return {miss_is_fresh(dir, now) ? PackState::Kind::RecentMiss : PackState::Kind::NeedsSync,
            {},
            false};
}

// ---- files ---------------------------------------------------------------------------

std::optional<std::chrono::nanoseconds> file_age(const fs::path& path, UtcTime now) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // In 128 bits: a file's time may lie anywhere the file system allows.
    __int128 mtime_ns =
        static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // Takes the count of `now` as nanoseconds since the epoch, the unit mtime_ns is built in.
    __int128 age = static_cast<__int128>(now.time_since_epoch().count()) - mtime_ns;
    if (age <= 0) return std::chrono::nanoseconds{0};
    // A 64-bit count of nanoseconds spans about 292 years; an older file is held at that maximum
    // instead of wrapping to a negative age.
    if (age > std::numeric_limits<std::int64_t>::max()) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds{static_cast<std::int64_t>(age)};
}

// A missing or unreadable manifest counts as stale. An age of exactly 86,400 s does not yet.
bool manifest_stale(const fs::path& dir, UtcTime now) {
    auto age = file_age(dir / "manifest.json", now);
    return !age || *age > kPackMaxAge;
}

// The marker's modification time is the moment of the last failure. A time in the future gives age
// zero and so counts as fresh; something other than a regular file at that path is ignored.
bool miss_is_fresh(const fs::path& dir, UtcTime now) {
    fs::path marker = dir / "pack.miss";
    struct stat st {};
    if (::stat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto age = file_age(marker, now);
    return age && std::chrono::duration_cast<std::chrono::seconds>(*age) < kPackMaxAge;
}

Status refresh_mtime(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    int rc = ::futimens(fd, times);
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(errno_text(err));
    return {};
}

bool file_matches(const fs::path& path, const PackIconEntry& entry) {
    auto data = read_file(path);
    return data && data->size() == entry.bytes && sha256_hex(*data) == entry.sha256;
}

Status write_atomic(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path())
        if (auto st = create_dirs(path.parent_path()); !st) return st;
    return write_file_atomic(path, bytes, 0644);
}

std::optional<ImageFormat> sniff_image_format(std::string_view b) {
    auto starts = [&](std::string_view p) {
        return b.size() >= p.size() && b.substr(0, p.size()) == p;
    };
    using namespace std::string_view_literals;
    if (starts("\x89PNG"sv)) return ImageFormat{"png", "image/png"};
    // The sv suffix keeps the zero bytes. As plain C strings these patterns would end at their
    // first byte, be empty and match any input. The second one is the cursor variant of the
    // format.
    if (starts("\x00\x00\x01\x00"sv) || starts("\x00\x00\x02\x00"sv))
        return ImageFormat{"ico", "image/x-icon"};
    if (starts("\xFF\xD8\xFF"sv)) return ImageFormat{"jpg", "image/jpeg"};
    if (starts("GIF8"sv)) return ImageFormat{"gif", "image/gif"};
    // Bytes 4 to 7 hold the RIFF length, which varies, so they are skipped.
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP")
        return ImageFormat{"webp", "image/webp"};
    // SVG has no signature, so the text is searched for "<svg" after an optional XML declaration
    // or comment, but only within the first 512 bytes.
    std::string_view head = b.substr(0, std::min<std::size_t>(b.size(), 512));
    if (!is_valid_utf8(head)) return std::nullopt;
    while (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
    head = trim(head);  // the end does not matter: only the start is tested
    if (head.empty() || head.front() != '<') return std::nullopt;
    if (to_lower_ascii(head).find("<svg") != std::string::npos)
        return ImageFormat{"svg", "image/svg+xml"};
    return std::nullopt;
}

std::optional<std::string> read_logo_data_url(const fs::path& path) {
    auto data = read_file(path);
    if (!data || data->size() < 64) return std::nullopt;
    auto fmt_ = sniff_image_format(*data);
    if (!fmt_) return std::nullopt;
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock() adds a
    // terminating NUL. For 64 bytes that is 4 * 22 + 1 = 89; the returned count of 88 leaves out
    // the NUL, and the resize cuts it off.
    std::string b64(4 * ((data->size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(data->data()),
                            static_cast<int>(data->size()));
    b64.resize(static_cast<std::size_t>(n));
    return fmt::format("data:{};base64,{}", fmt_->mime, b64);
}

// ---- synchronisation -----------------------------------------------------------------

namespace {
std::mutex g_in_flight_mutex;
std::set<std::string> g_in_flight;  // guarded by g_in_flight_mutex
std::atomic<bool> g_synced_once{false};
}  // namespace

InFlightGuard::~InFlightGuard() {
    // A guard that was moved from no longer owns the key; erasing it here would free the key while
    // the new owner still runs.
    if (!owns_) return;
    std::lock_guard lock(g_in_flight_mutex);
    g_in_flight.erase(key_);
}

// Insertion and test are one step under the lock, so of two threads with the same key exactly one
// gets the guard. The key stays taken for as long as that guard lives.
std::optional<InFlightGuard> try_begin_sync(std::string_view key) {
    std::lock_guard lock(g_in_flight_mutex);
    if (!g_in_flight.emplace(key).second) return std::nullopt;
    return std::optional<InFlightGuard>(std::in_place, std::string(key));
}

bool startup_sync_pending() { return !g_synced_once.load(); }

std::optional<std::string> get_capped(const std::string& url, std::string_view accept,
                                      std::size_t cap, std::chrono::milliseconds timeout) {
    HttpClient client;
    HttpRequest req;
    req.url = url;
    req.headers = {{"Accept", std::string(accept)}, {"User-Agent", std::string(kLogoUserAgent)}};
    req.timeout = timeout;
    req.connect_timeout = timeout;
    // Makes the client enforce the limit, so an oversized body is not collected first and measured
    // afterwards.
    req.max_body = cap;
    auto resp = client.send(req);
    if (!resp || !resp->ok()) return std::nullopt;
    return std::move(resp->body);
}

// Stores the manifest first, then fetches the icons one by one. After a failure the icons already
// written stay and are skipped next time. The marker is not consulted here, so a call soon after a
// failure tries again.
void sync_icon_pack(const fs::path& dir, std::chrono::milliseconds timeout) {
    // Held to the end of the function, so the marker and the files are written by one
    // synchronisation at a time within the process.
    auto guard = try_begin_sync("pack");
    if (!guard) return;
    auto mark_miss = [&] { (void)write_atomic(dir / "pack.miss", ""); };
    const std::string base = logo_pack_base();
    auto bytes = get_capped(base + "manifest.json", "application/json", kManifestCap, timeout);
    if (!bytes) return mark_miss();
    auto manifest = parse_manifest(*bytes);
    if (!manifest) return mark_miss();
    fs::path manifest_path = dir / "manifest.json";
    auto current = read_file(manifest_path);
    // An unchanged manifest only gets a new modification time, which restarts the day counted by
    // manifest_stale() without rewriting the file.
    if (current && *current == *bytes) {
        (void)refresh_mtime(manifest_path);
    } else if (!write_atomic(manifest_path, *bytes)) {
        return mark_miss();
    }
    // Points into manifest->icons, which is not changed below and outlives the loop. Each file is
    // listed once although several hosts may name it; parse_manifest() has made sure their digests
    // agree.
    std::vector<const PackIconEntry*> wanted;
    std::set<std::string> files;
    for (const auto& [host, entry] : manifest->icons)
        if (files.insert(entry.file).second) wanted.push_back(&entry);
    for (const PackIconEntry* entry : wanted) {
        fs::path path = dir / entry->file;
        if (file_matches(path, *entry)) continue;
        auto icon = get_capped(base + "files/" + entry->file, "image/*", kIconCap, timeout);
        if (!icon) return mark_miss();
        // Checked before writing, so a wrong download does not replace the file already in the
        // cache.
        if (icon->size() != entry->bytes || sha256_hex(*icon) != entry->sha256) return mark_miss();
        auto format = sniff_image_format(*icon);
        if (!format || format->short_type != "png") return mark_miss();
        if (!write_atomic(path, *icon)) return mark_miss();
    }
    std::error_code ec;
    // Reached only when all the wanted icons are in place. The error code overload keeps a marker
    // that is absent or cannot be removed from throwing.
    fs::remove(dir / "pack.miss", ec);
    g_synced_once.store(true);
}

}  // namespace plenwarth

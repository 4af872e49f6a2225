/*
 * Decides whether a release manifest offers something newer than the running version and brings
 * the package to disk. fetch_release requests the manifest and hands its body to parse_manifest,
 * which compares semantic versions and yields a ReleaseUpdate, an empty result for nothing newer,
 * or an error. download_package takes a ReleaseUpdate and returns the file only after
 * verify_package_file has accepted it. Apart from this path, refresh_rollback_cache stores the
 * manifest's rollback entry in the shared update state.
 */
#include "upgrade/release_updater.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "base/atomic_file.hpp"
#include "base/build_info.hpp"
#include "base/json_io.hpp"
#include "base/log_field.hpp"
#include "config/api_base.hpp"
#include "logging/env.hpp"
#include "upgrade/machine_channel.hpp"
#include "upgrade/package_check.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::upgrade {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number without a leading zero (other than "0" itself).
std::optional<std::uint64_t> number(std::string_view s) {
    // An empty string, a leading zero as in 01 and a value beyond 64 bits all give nothing;
    // from_chars reports the overflow through ec.
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Keeps empty parts so that callers can refuse them: 1..2 gives 1, an empty part and 2, and an
// empty input gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Splits a dotted list such as rc.1 and refuses the whole list at the first empty or ill-formed
// part. numbers_strict is set for pre-release parts, where 01 is refused; build parts may carry
// leading zeros.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numbers_strict) {
    std::vector<std::string> out;
    for (std::string_view id : split(s, '.')) {
        if (id.empty()) return std::nullopt;
        for (char c : id)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '-'))
                return std::nullopt;
        if (numbers_strict && is_digits(id) && !number(id)) return std::nullopt;
        out.emplace_back(id);
    }
    return out;
}

// Identifier lists compared one by one: numbers numerically and below words,
// words by their bytes; a shorter list that is a prefix ranks first.
std::strong_ordering compare_ids(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool an = is_digits(a[i]), bn = is_digits(b[i]);
        if (an && bn) {
            // Without leading zeros the longer number is the larger.
            if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;
            // Numbers of equal length order by digits as they do by value, so none is converted: 9
            // against 10 is settled by length, 10 against 12 here.
            if (auto c = a[i] <=> b[i]; c != 0) return c;
        } else if (an != bn) {
            return an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a[i] <=> b[i]; c != 0) {
            return c;
        }
    }
    // Reached when the common parts are equal: alpha against alpha.1 compares 1 with 2 and ranks
    // lower, and two empty lists are equal.
    return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) {
        if (!out.empty()) out += '.';
        out += id;
    }
    return out;
}

// Upper-case digits are refused, so a manifest must give its sha256 in lower case.
bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    SemVer v;
    // The build part is cut off first because it may itself contain a dash: 1.2.3+a-b has the
    // build a-b and no pre-release.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // The first dash splits, and later ones belong to the pre-release: 1.2.3-rc-1 has the single
    // identifier rc-1.
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Writes no leading v, so v1.2.3 and 1.2.3 yield the same text and, in download_package, the same
// file name.
std::string SemVer::text() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) out += "-" + join(pre);
    if (!build.empty()) out += "+" + join(build);
    return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0)
        return c;
    // A release ranks above its own pre-releases: 1.2.0 is greater than 1.2.0-rc.1.
    if (pre.empty() != o.pre.empty())
        return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_ids(pre, o.pre); c != 0) return c;
    // Build parts settle a remaining tie, so 1.2.0+2 ranks above both 1.2.0+1 and plain 1.2.0, and
    // parse_manifest would offer it as an update to either.
    return compare_ids(build, o.build);
}

std::string platform_key() { return "linux-" + std::string(build_arch()); }

Result<std::optional<ReleaseUpdate>> parse_manifest(std::string_view text,
                                                    std::string_view running_version,
                                                    std::string_view platform) {
    auto doc = rec::parse_json_value(text);
    if (!doc) return fail("manifest is not JSON: " + doc.error());
    if (!doc->is_object()) return fail("manifest is not a JSON object");
    const auto version_it = doc->find("version");
    if (version_it == doc->end() || !version_it->is_string())
        return fail("manifest has no version");
    const auto offered = SemVer::parse(version_it->get<std::string>());
    if (!offered) return fail("manifest version is not a semantic version");
    const auto running = SemVer::parse(running_version);
    // Answered before the platform is looked up, so a manifest without a package for this platform
    // is no error when it offers nothing newer. A running version that does not parse skips the
    // comparison, and the offered release then counts as an update.
    if (running && !(*offered > *running)) return std::optional<ReleaseUpdate>{};

    const auto text_of = [](const nlohmann::json& obj,
                            std::string_view key) -> std::optional<std::string> {
        const auto it = obj.find(key);
        if (it == obj.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const std::string no_entry = "no package for platform " + std::string(platform);
    const auto platforms = doc->find("platforms");
    if (platforms == doc->end() || !platforms->is_object()) return fail(no_entry);
    const auto entry = platforms->find(platform);
    if (entry == platforms->end() || !entry->is_object()) return fail(no_entry);
    ReleaseUpdate update;
    // Taken from the parsed version and not from the raw text: it can hold only letters, digits,
    // dots, dashes and a plus, so it cannot add a folder to the file name built in
    // download_package.
    update.version = offered->text();
    update.notes = text_of(*doc, "notes");
    update.pub_date = text_of(*doc, "pub_date");
    const auto url = text_of(*entry, "url");
    const auto signature = text_of(*entry, "signature");
    const auto sha256 = text_of(*entry, "sha256");
    const auto size = entry->find("size");
    // One missing or malformed field makes the whole entry count as no package. The size must be
    // an unsigned JSON number above 0, since download_package uses it as its limit.
    if (!url || !signature || !sha256 || !is_hex64(*sha256) || size == entry->end() ||
        !size->is_number_unsigned() || size->get<std::uint64_t>() == 0)
        return fail(no_entry);
    update.url = *url;
    update.signature = *signature;
    update.sha256 = *sha256;
    update.size = size->get<std::uint64_t>();
    return std::optional<ReleaseUpdate>{std::move(update)};
}

std::optional<std::string> format_published_at(std::string_view t) {
    // YYYY-MM-DD[T ]HH:MM:SS[.fraction](Z|±HH:MM)
    const auto digits_at = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
        if (pos + n > t.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    // The length test comes first so that the fixed positions read here, and position 19 below,
    // exist: 19 characters of date and time and at least one for the zone.
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' ||
        (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    const auto year = digits_at(0, 4), month = digits_at(5, 2), day = digits_at(8, 2);
    const auto hour = digits_at(11, 2), minute = digits_at(14, 2), second = digits_at(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Second 60 is let through, as a leap second has it.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
        *second > 60)
        return std::nullopt;
    std::size_t pos = 19;
    std::string fraction;
    if (t[pos] == '.') {
        ++pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') fraction += t[pos++];
        if (fraction.empty()) return std::nullopt;
        // Digits past the ninth are cut, not rounded. Trailing zeros go afterwards, so .120 ends
        // as 12 and .000 as 0.
        fraction.resize(std::min<std::size_t>(fraction.size(), 9));  // nanoseconds
    }
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (fraction.empty()) fraction = "0";
    std::string offset;
    const std::string_view zone = t.substr(pos);
    if (zone == "Z" || zone == "z") {
        offset = "+00:00:00";
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const auto oh = digits_at(pos + 1, 2), om = digits_at(pos + 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        // The time is not converted to UTC; an offset of +05:30 is only rewritten as +05:30:00.
        offset = fmt::format("{}{:02}:{:02}:00", zone[0], *oh, *om);
    } else {
        return std::nullopt;
    }
    // Unlike the other date and time fields, the hour is not padded: 09:05:07.120Z comes out as
    // 9:05:07.12 +00:00:00.
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}", *year, *month, *day, *hour,
                       *minute, *second, fraction, offset);
}

std::optional<RollbackEntry> parse_rollback_entry(std::string_view manifest,
                                                  std::string_view platform) {
    auto doc = rec::parse_json_value(manifest);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto rollback = doc->find("rollback");
    if (rollback == doc->end() || !rollback->is_object()) return std::nullopt;
    const auto version = rollback->find("version");
    const auto platforms = rollback->find("platforms");
    if (version == rollback->end() || !version->is_string() || platforms == rollback->end() ||
        !platforms->is_object())
        return std::nullopt;
    const auto entry = platforms->find(platform);
    if (entry == platforms->end() || !entry->is_object()) return std::nullopt;
    const auto url = entry->find("url");
    if (url == entry->end() || !url->is_string()) return std::nullopt;
    return RollbackEntry{version->get<std::string>(), url->get<std::string>()};
}

void refresh_rollback_cache(const std::string& manifest_url) {
    HttpRequest req;
    req.url = manifest_url;
    auto answer = http_client().send(std::move(req));
    if (!answer) return;
    const auto entry = parse_rollback_entry(answer->body, platform_key());
    if (!entry) return;
    // Reached only with a complete entry, so a failed request or a manifest without one keeps the
    // earlier values. Both fields are set in one call, so version and address come from the same
    // manifest.
    with_state([&](UpdateState& s) {
        s.cached_rollback_version = entry->version;
        s.cached_rollback_url = entry->url;
    });
}

Result<std::string> update_pubkey() {
    const std::string_view key = build_update_pubkey();
    if (key.empty()) return fail("no update key in this build");
    return std::string(key);
}

Result<std::optional<ReleaseUpdate>> fetch_release(const std::string& manifest_url,
                                                   std::string_view running_version) {
    HttpRequest req;
    req.url = manifest_url;
    auto answer = http_client().send(std::move(req));
    if (!answer) return fail(answer.error().message);
    // Status 204 means there is no content, so it must be handled before the body goes to the JSON
    // parser; it counts as no update.
    if (answer->status == 204) return std::optional<ReleaseUpdate>{};
    if (!answer->ok())
        return fail(fmt::format("manifest request failed with status: {}", answer->status));
    return parse_manifest(answer->body, running_version, platform_key());
}

namespace {

// Package files other than `keep` (older attempts' versions) and pieces of
// transfers a crash broke off.
void remove_other_packages(const std::filesystem::path& dir, const std::filesystem::path& keep) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool package = name.starts_with("plenwarth-") && name.ends_with(".tar.gz");
        const bool piece = name.starts_with(".plenwarth-") && name.find(".part-") != name.npos;
        // With keep at plenwarth-1.4.0.tar.gz, plenwarth-1.3.0.tar.gz goes, and so do broken-off
        // pieces of 1.4.0 itself; files with other names are left alone.
        if (it->path() != keep && (package || piece)) {
            // Removal has an error code of its own, so a file that cannot be deleted does not end
            // the loop.
            std::error_code e;
            std::filesystem::remove(it->path(), e);
        }
    }
}

}  // namespace

Result<std::filesystem::path> download_package(const ReleaseUpdate& release,
                                               const std::filesystem::path& dir,
                                               std::string_view pubkey_b64,
                                               const DownloadProgress& progress,
                                               std::stop_token stop) {
    if (!https_or_local_host(release.url))
        return fail(fmt::format("package address refused (https, or http to a local host): {}",
                                log_field(release.url)));
    // The chmod that follows also sets 0700 on a folder that already existed.
    if (auto made = create_dirs(dir, 0700); !made) return fail(made.error());
    (void)::chmod(dir.c_str(), 0700);
    const std::filesystem::path file = dir / ("plenwarth-" + release.version + ".tar.gz");
    // Done before the transfer, so that old packages make room for the new one.
    remove_other_packages(dir, file);

    HttpRequest req;
    req.url = release.url;
    req.follow_redirects = true;
    req.https_redirects_only = true;
    req.timeout = std::chrono::hours{1};
    req.connect_timeout = std::chrono::seconds{15};
    req.stop = std::move(stop);
    // Lets the error path tell a broken-off transfer from one that never began: 300 of 1000 bytes
    // is reported as truncated, 0 bytes with the client's own message.
    std::uint64_t received = 0;
    const HttpClient::ChunkFn on_chunk = [&](std::size_t bytes,
                                             std::optional<std::uint64_t> announced) {
        received += bytes;
        if (progress) progress(bytes, announced);
    };
    // One byte over the size is enough to tell a larger package.
    auto answer = HttpClient::process_wide().download(
        req, file, static_cast<std::size_t>(release.size), on_chunk);
    if (!answer) {
        if (answer.error().kind == HttpError::Kind::TooLarge)
            return fail(fmt::format("download larger than {} bytes", release.size));
        if (received > 0 && received < release.size)
            return fail(fmt::format("download truncated: {} of {} bytes", received, release.size));
        return fail(answer.error().message);
    }
    if (!answer->ok())
        return fail(fmt::format("Download request failed with status: {}", answer->status));
    // A refused file is removed at once; a failing removal is ignored, so the caller still gets
    // the reason the check gave.
    if (auto proved = verify_package_file(file, release, platform_key(), pubkey_b64); !proved) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        return fail(proved.error());
    }
    return file;
}

}  // namespace plenwarth::upgrade

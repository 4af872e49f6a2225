/*
 * Checks base addresses and derives the diagnostics base from them. A diagnostics base must pass
 * the scheme and host rule and then the list of own domains; derivation rewrites its host to the
 * "app." form and validates the result again. Picking takes the first candidate that derives and
 * fits the brand. The data service URL has a separate check of its own, and a refused address
 * comes back as an empty optional.
 */
#include "config/api_base.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"
#include "base/url_parts.hpp"
#include "config/brand_domains.hpp"

namespace plenwarth {
namespace {

// Compares exactly, so `host` must already be lower case. This is narrower than is_loopback_host,
// which takes every dotted 127.x.x.x address.
bool is_local_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

// Equal to one of the own domains or ending with "." followed by one. `host` is lower case.
bool host_allowed(std::string_view host) {
    for (const auto& row : brand_domains())
        if (host_under_domain(host, row.domain)) return true;
    return false;
}

}  // namespace

std::optional<std::string> https_or_local_host(std::string_view address) {
    auto split = split_scheme(address);
    if (!split) return std::nullopt;
    const std::string scheme = to_lower_ascii(split->scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::string_view rest = split->rest;
    const std::string_view host_text = host_of(rest);
    if (host_text.empty()) return std::nullopt;
    // "http://localhost:1@evil.example/" names evil.example as its host for
    // every HTTP client; the host cut above would see "localhost".
    if (authority_of(rest).find('@') != std::string_view::npos) return std::nullopt;
    std::string host = to_lower_ascii(host_text);
    if (scheme != "https" && !is_local_host(host)) return std::nullopt;
    return host;
}

// Only outer white space and trailing slashes are removed; the letter case, port and path of the
// text are returned as given.
std::optional<std::string> validate_diag_api_base(std::string_view base) {
    std::string_view t = trim(base);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    if (t.empty()) return std::nullopt;
    const auto host = https_or_local_host(t);
    if (!host) return std::nullopt;
    // A local host needs no entry in the domain list; any other host must be one of the own
    // domains or lie under one.
    if (!is_local_host(*host) && !host_allowed(*host)) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> validate_supabase_url(std::string_view url) {
    std::string_view t = trim(url);
    if (t.empty() || contains_white_space(t)) return std::nullopt;
    for (unsigned char c : t)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    // A path appended to a base with a query or fragment would end up inside that part instead of
    // in the path.
    if (t.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    auto split = split_scheme(t);
    if (!split) return std::nullopt;
    const std::string scheme = to_lower_ascii(split->scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    // No "?" or "#" is left, so the authority ends at the first "/".
    std::string_view authority = authority_of(split->rest);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    const auto colon = authority.find(':');
    std::string_view host = host_of(authority);
    // Refuses empty labels, as in ".a", "a." and "a..b".
    if (host.empty() || host.front() == '.' || host.back() == '.' ||
        host.find("..") != std::string_view::npos)
        return std::nullopt;
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'))
            return std::nullopt;
    // Everything after the first colon must be digits, so a second colon is refused too.
    if (colon != std::string_view::npos) {
        for (char c : authority.substr(colon + 1))
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (scheme == "http" && !is_loopback_host(host)) return std::nullopt;
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    return std::string(t);
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    int parts = 0;
    bool first_is_127 = false;
    while (parts < 4) {
        const auto dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        // At most three digits keep `value` at 999 or below, so it cannot overflow. Leading zeros
        // are refused because some address parsers read them as octal.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0'))
            return false;
        int value = 0;
        for (char c : part) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        if (parts++ == 0) first_is_127 = value == 127;
        if (dot == std::string_view::npos) return parts == 4 && first_is_127;
        host.remove_prefix(dot + 1);
    }
    return false;  // a fifth part
}

// For an own domain "example.com", both "wms.example.com" and "example.com" become
// "app.example.com", and an "app." or local host stays as it is. Another subdomain such as
// "eu.example.com" has two dots and gives nothing.
std::optional<std::string> derive_diag_api_base(std::string_view base) {
    auto valid = validate_diag_api_base(base);
    if (!valid) return std::nullopt;
    // The views below point into `valid`, which must stay alive until `joined` is built.
    std::string_view v = *valid;
    auto [scheme, rest] = *split_scheme(v);  // a validated base has one
    std::string_view host_text = host_of(rest);
    // Port and path are carried over unchanged: "wms.example.com:8443/x" leaves ":8443/x".
    std::string_view tail = rest.substr(host_text.size());
    std::string host = to_lower_ascii(host_text);

    std::string new_host;
    if (host.starts_with("app.") || is_local_host(host)) {
        new_host = host;
    } else if (host.starts_with("wms.")) {
        new_host = "app." + host.substr(4);
    } else if (std::count(host.begin(), host.end(), '.') == 1) {
        new_host = "app." + host;
    } else {
        return std::nullopt;
    }
    std::string joined;
    joined.reserve(v.size() + 4);
    joined.append(scheme).append(kSchemeSeparator).append(new_host).append(tail);
    // Validated again because the rewritten host may not be covered by the domain list even though
    // the old one was.
    return validate_diag_api_base(joined);
}

// A missing, blank or unknown brand sets no limit, and a local host fits any brand; otherwise the
// host must lie under the brand's domain.
bool diag_api_base_brand_ok(std::optional<std::string_view> brand, std::string_view base) {
    if (!brand) return true;
    std::string_view trimmed = trim(*brand);
    if (trimmed.empty()) return true;
    auto domain = brand_domain(to_lower_ascii(trimmed));
    if (!domain) return true;

    std::string host = to_lower_ascii(loose_host(base));
    if (is_local_host(host)) return true;
    return host_under_domain(host, *domain);
}

std::optional<std::string> pick_diag_api_base(std::optional<std::string_view> first,
                                              std::optional<std::string_view> second,
                                              std::optional<std::string_view> brand) {
    // The order is the preference: `second` counts only when `first` is absent, blank, not
    // derivable or of the wrong brand.
    for (const auto& candidate : {first, second}) {
        if (!candidate) continue;
        std::string_view c = trim(*candidate);
        if (c.empty()) continue;
        auto derived = derive_diag_api_base(c);
        if (derived && diag_api_base_brand_ok(brand, *derived)) return derived;
    }
    return std::nullopt;
}

// The built-in default has to pass the same check as a configured base, so callers must handle an
// empty result.
std::optional<std::string> derive_machine_api_base() {
    return validate_diag_api_base(default_machine_api_base());
}

}  // namespace plenwarth

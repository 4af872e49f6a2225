#pragma once
// Which cloud base addresses the station sends credentials to.
//
// The maker's own services (machine API, diagnostics, logo pack, updates):
// https addresses whose host is one of the maker's own domains
// (config/brand_domains.hpp) or lies under one, and http or https addresses of
// a local server on "localhost" or "127.0.0.1". A base whose authority holds a
// user-info part ("user@host") is refused, whatever its host: HTTP clients would
// connect to the host after the "@", not to the one the rules looked at.
// Every other text yields no base; the caller then falls back or skips its call.
//
// Pure functions: no I/O, no logging, no shared state; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace plenwarth {

// The one check of a cloud base address. Returns the base trimmed of white
// space and of every trailing "/", otherwise unchanged (case, port, path,
// query, fragment), or nothing when it is not acceptable.
std::optional<std::string> validate_diag_api_base(std::string_view base);

// The transport rule of validate_diag_api_base without its domain rule: an
// http or https address (scheme in any letter case) with a host and no "@"
// in its authority, plain http only to "localhost" or "127.0.0.1". Gives the
// host, lower-cased, or nothing. Also the rule of update package addresses.
std::optional<std::string> https_or_local_host(std::string_view address);

// The check of the cloud data service's base address (`supabase_url`), which
// may be any host, never only the maker's: after trimming, no white space or
// control character, no "?" or "#"; scheme http or https (any letter case);
// an authority without "@" whose host holds only ASCII letters, digits, "-"
// and "." (not at either end, never ".."), and whose port, when given, only
// digits; http only to a loopback host (is_loopback_host). Returns the
// trimmed base without its trailing "/" characters, or nothing.
std::optional<std::string> validate_supabase_url(std::string_view url);

// Whether `host`, as cut from an address, names this machine's loopback:
// exactly "localhost", an IPv4 literal in 127.0.0.0/8 in plain dotted
// decimal (four parts of 0..255 without leading zeros, so that no resolver
// reads it another way), or "[::1]". Byte for byte: "LOCALHOST",
// "127.1" and "127.evil.example" are not. The rule for plain http wherever
// the station would otherwise insist on https.
bool is_loopback_host(std::string_view host);

// The diagnostics base (the maker's web application) of a machine-API base:
// the host becomes "app." + the own domain part ("wms.x.y" -> "app.x.y",
// "x.y" -> "app.x.y"); "app." hosts and local hosts stay. Only the host is
// lower-cased. Nothing for a base that does not validate or has no such host.
std::optional<std::string> derive_diag_api_base(std::string_view base);

// Whether `base` belongs to `brand`'s own domain. True for an absent, blank or
// unknown brand (compared trimmed and lower-cased) and for a local host.
// Looks at the host only, not at the scheme, and validates nothing.
bool diag_api_base_brand_ok(std::optional<std::string_view> brand, std::string_view base);

// The first candidate (then the second) that is not blank, derives to a
// diagnostics base and passes the brand check gives the result.
std::optional<std::string> pick_diag_api_base(std::optional<std::string_view> first,
                                              std::optional<std::string_view> second,
                                              std::optional<std::string_view> brand);

// The default machine-API base, validated.
std::optional<std::string> derive_machine_api_base();

}  // namespace plenwarth

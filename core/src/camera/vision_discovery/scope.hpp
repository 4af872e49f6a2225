#pragma once
// Which addresses a discovery job may contact: private addresses on one of
// the station's own networks, never its own address, loopback, the internet
// or a network it merely routes to. Every address a job contacts passes
// check_ip_scope() first; names are resolved only by resolve_and_check_scope().
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/enum_text.hpp"
#include "camera/vision_discovery/records.hpp"

namespace plenwarth::vision_discovery {

// Why an address is out of scope.
enum class ScopeRejection : std::uint8_t {
    NotPrivate,  // in none of the private or link-local ranges
    Forbidden,   // loopback, unspecified, broadcast, multicast, documentation, or the station's own
    OffLink,     // private, but on none of the station's networks of its family
};

}  // namespace plenwarth::vision_discovery

template <>
struct plenwarth::rec::EnumTexts<plenwarth::vision_discovery::ScopeRejection> {
    using E = plenwarth::vision_discovery::ScopeRejection;
    static constexpr std::string_view name = "ScopeRejection";
    static constexpr TextTable<E, 3> values{
        {{E::NotPrivate, "NotPrivate"}, {E::Forbidden, "Forbidden"}, {E::OffLink, "OffLink"}}};
};
static_assert(
    plenwarth::rec::enum_texts_complete(plenwarth::vision_discovery::ScopeRejection::OffLink));

namespace plenwarth::vision_discovery {

struct HostPort {
    std::string host;
    std::optional<std::uint16_t> port;

    bool operator==(const HostPort&) const = default;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port" (white space trimmed
// first). A bare IPv6 address (two or more colons) is all host. A port is
// decimal 0..65535, an optional leading "+"; a text whose port does not read
// is all host (except after "[v6]:", where the host stays the bracketed part).
HostPort parse_host_port(std::string_view text);

// The host as it may stand in a URL: a host with a colon and no opening
// bracket is put in brackets.
std::string host_for_url(std::string_view host);

// Reads dotted-decimal IPv4 or IPv6 text (no brackets, no zone suffix).
std::optional<boost::asio::ip::address> read_ip_address(std::string_view text);

// In scope (a value) or why not.
using ScopeCheck = std::expected<void, ScopeRejection>;

// Whether `address` is a private or link-local address inside one of
// `networks` (entries of its own family) and not one of the station's own.
// An IPv4 address written in IPv6 form is IPv6 (and so not private).
ScopeCheck check_ip_scope(const boost::asio::ip::address& address,
                          std::span<const LanSubnet> networks);

// How long a name lookup may take before the host is rejected.
inline constexpr std::chrono::milliseconds kLookupLimit{3000};

// The in-scope addresses of `host` (a port, when the text has one, plays no
// part): an IP address is checked as it is; a name is looked up through the
// system's resolver on a worker thread, given up after `lookup_limit` (the
// lookup itself is left to end by its own limits). A failed, late or empty
// lookup is NotPrivate; one rejected answer rejects the whole name. The
// list is never empty and holds each address once. Blocks the calling thread.
std::expected<std::vector<boost::asio::ip::address>, ScopeRejection> resolve_and_check_scope(
    std::string_view host, std::span<const LanSubnet> networks,
    std::chrono::milliseconds lookup_limit = kLookupLimit);

}  // namespace plenwarth::vision_discovery

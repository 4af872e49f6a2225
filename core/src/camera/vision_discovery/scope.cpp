/*
 * Decides whether a discovery job may contact an address and turns host text into addresses that
 * pass. resolve_and_check_scope drops a port, tries the rest as a literal address and otherwise
 * asks the system resolver on a worker thread; either way an address must pass check_ip_scope,
 * which tests its range first and the station's networks after. The first test that fails names
 * the rejection, so a public address reads as NotPrivate even when no network of its family
 * exists. Between calls only the task group of the lookups stays.
 */
#include "camera/vision_discovery/scope.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/task_group.hpp"
#include "base/text.hpp"

namespace plenwarth::vision_discovery {

namespace {

namespace ip = boost::asio::ip;

// Five characters at most keep v at or below 99999, so the sum cannot overflow before the range
// test. "00080" reads as 80, while "000080" and a lone "+" read as nothing.
std::optional<std::uint16_t> read_port(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// Whether the first `bits` bits of `a` and `b` agree (all of them when
// `bits` exceeds the width).
template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                 unsigned bits) {
    // The clamp keeps a[whole] inside the array: at the full width rest is 0 and the function
    // returns before indexing.
    bits = std::min<unsigned>(bits, N * 8);
    const unsigned whole = bits / 8;
    if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
    const unsigned rest = bits % 8;
    if (rest == 0) return true;
    // The cast drops the bits shifted past the byte. For 20 bits whole is 2 and rest is 4, so the
    // mask is 0xF0 and only the upper half of the third byte counts.
    const auto mask = static_cast<unsigned char>(0xFFu << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// Callers pair the families first: to_v4() and to_v6() throw on an address of the other family.
bool on_network(const ip::address& a, const LanSubnet& n) {
    if (n.prefix_len == 0) return true;
    if (a.is_v4())
        return same_prefix(a.to_v4().to_bytes(), n.address.to_v4().to_bytes(), n.prefix_len);
    return same_prefix(a.to_v6().to_bytes(), n.address.to_v6().to_bytes(), n.prefix_len);
}

// Without a zone: an address the station owns compares by its bytes.
ip::address plain(const ip::address& a) {
    if (a.is_v4()) return a;
    // Asio compares the zone of IPv6 addresses too, so without this step a link-local address with
    // a zone would not equal the same address stored without one.
    return ip::address_v6(a.to_v6().to_bytes());
}

// The range test alone, blind to the station's networks. Forbidden ranges are tested before the
// private ones.
ScopeCheck private_range(const ip::address& address) {
    if (address.is_v6()) {
        const auto b = address.to_v6().to_bytes();
        const bool zero = std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; });
        if (zero || address.to_v6().is_loopback())
            return std::unexpected(ScopeRejection::Forbidden);
        if (b[0] == 0xFF) return std::unexpected(ScopeRejection::Forbidden);
        // The masks keep only the prefix bits: first bytes 0xFC and 0xFD are both unique local,
        // and 0xFE followed by 0x80 to 0xBF is link-local.
        const bool unique_local = (b[0] & 0xFE) == 0xFC;
        const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
        if (!unique_local && !link_local) return std::unexpected(ScopeRejection::NotPrivate);
        return {};
    }
    const auto o = address.to_v4().to_bytes();
    if (o[0] == 127 || (o[0] >= 224 && o[0] <= 239))
        return std::unexpected(ScopeRejection::Forbidden);
    const auto u = address.to_v4().to_uint();
    if (u == 0 || u == 0xFFFFFFFFu) return std::unexpected(ScopeRejection::Forbidden);
    switch (o[0]) {
        case 10: return {};
        case 172:
            if (o[1] >= 16 && o[1] <= 31) return {};
            break;
        case 192:
            if (o[1] == 168) return {};
            if (o[1] == 0 && o[2] == 2) return std::unexpected(ScopeRejection::Forbidden);
            break;
        case 198:
            if (o[1] == 51 && o[2] == 100) return std::unexpected(ScopeRejection::Forbidden);
            break;
        case 203:
            if (o[1] == 0 && o[2] == 113) return std::unexpected(ScopeRejection::Forbidden);
            break;
        case 169:
            if (o[1] == 254) return {};
            break;
        default: break;
    }
    return std::unexpected(ScopeRejection::NotPrivate);
}

// The system resolver's answers for `name`; nothing when the lookup fails.
std::vector<ip::address> lookup(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps the resolver from listing an address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), "0", &hints, &res) != 0) return {};
    std::vector<ip::address> out;
    for (const addrinfo* r = res; r != nullptr; r = r->ai_next) {
        if (r->ai_family == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, r->ai_addr, sizeof in);
            ip::address_v4::bytes_type b{};
            std::memcpy(b.data(), &in.sin_addr, b.size());
            out.emplace_back(ip::address_v4(b));
        } else if (r->ai_family == AF_INET6) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, r->ai_addr, sizeof in6);
            ip::address_v6::bytes_type b{};
            std::memcpy(b.data(), &in6.sin6_addr, b.size());
            // The zone number stays with the address, since a link-local address can be reached
            // only through a known interface.
            out.emplace_back(ip::address_v6(b, in6.sin6_scope_id));
        }
    }
    freeaddrinfo(res);
    return out;
}

TaskGroup& lookups() {
    static TaskGroup* group = new TaskGroup;  // lookups left behind may outlive static teardown
    return *group;
}

}  // namespace

HostPort parse_host_port(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.starts_with('[')) {
        const auto close = t.find(']', 1);
        if (close == std::string_view::npos) return {std::string(t), std::nullopt};
        HostPort out{std::string(t.substr(1, close - 1)), std::nullopt};
        // Text after the bracket that does not start with a colon is ignored.
        if (close + 1 < t.size() && t[close + 1] == ':') out.port = read_port(t.substr(close + 2));
        return out;
    }
    // Exactly one colon may split host and port: "cam:554" gives "cam" and 554, while "cam:x" has
    // no readable port and stays whole.
    if (std::count(t.begin(), t.end(), ':') == 1) {
        const auto colon = t.find(':');
        if (const auto port = read_port(t.substr(colon + 1)))
            return {std::string(t.substr(0, colon)), port};
    }
    return {std::string(t), std::nullopt};
}

std::string host_for_url(std::string_view host) {
    if (host.find(':') != std::string_view::npos && !host.starts_with('['))
        return "[" + std::string(host) + "]";
    return std::string(host);
}

std::optional<ip::address> read_ip_address(std::string_view text) {
    // Text with a zone is refused here, so resolve_and_check_scope passes it to the resolver,
    // whose answers carry the zone as a number.
    if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    const auto a = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return a;
}

ScopeCheck check_ip_scope(const ip::address& address, std::span<const LanSubnet> networks) {
    if (auto range = private_range(address); !range) return range;
    const ip::address mine = plain(address);
    bool any = false;
    for (const LanSubnet& n : networks) {
        if (n.address.is_v4() != address.is_v4()) continue;
        any = true;
        if (plain(n.address) == mine) return std::unexpected(ScopeRejection::Forbidden);
    }
    if (!any) return std::unexpected(ScopeRejection::OffLink);
    for (const LanSubnet& n : networks)
        if (n.address.is_v4() == address.is_v4() && on_network(mine, n)) return {};
    return std::unexpected(ScopeRejection::OffLink);
}

std::expected<std::vector<ip::address>, ScopeRejection> resolve_and_check_scope(
    std::string_view host, std::span<const LanSubnet> networks,
    std::chrono::milliseconds lookup_limit) {
    const std::string name = parse_host_port(host).host;
    if (const auto a = read_ip_address(name)) {
        if (auto ok = check_ip_scope(*a, networks); !ok) return std::unexpected(ok.error());
        return std::vector<ip::address>{*a};
    }
    if (name.empty()) return std::unexpected(ScopeRejection::NotPrivate);
    // The lambda holds its own copy of the name, because a lookup given up at the limit can still
    // be running after this function has returned.
    auto answers = run_with_timeout(lookups(), lookup_limit, [name] { return lookup(name); });
    if (!answers || answers->empty()) return std::unexpected(ScopeRejection::NotPrivate);
    std::vector<ip::address> out;
    for (const ip::address& a : *answers) {
        if (auto ok = check_ip_scope(a, networks); !ok) return std::unexpected(ok.error());
        // Keeps the resolver's order, which matters to callers that take the first entry. Equal
        // bytes with different zones count as two addresses.
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
}

}  // namespace plenwarth::vision_discovery

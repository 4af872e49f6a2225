/*
 * Turns the system's interface listing into plain LanSubnet values and a stream's facts into JSON.
 * local_lan_subnets() owns the listing and frees it, while lan_subnets_from() only reads it, so it
 * also works on a list built by hand.
 */
#include "camera/vision_discovery/records.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>

namespace plenwarth::vision_discovery {

namespace {

namespace ip = boost::asio::ip;

std::uint8_t mask_bits(const sockaddr* mask, int family) {
    if (mask == nullptr || mask->sa_family != family) return 0;
    unsigned bits = 0;
    if (family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, mask, sizeof in);
        bits = static_cast<unsigned>(std::popcount(in.sin_addr.s_addr));
    } else {
        sockaddr_in6 in6{};
        std::memcpy(&in6, mask, sizeof in6);
        for (const unsigned char b : in6.sin6_addr.s6_addr) bits += std::popcount(b);
    }
    return static_cast<std::uint8_t>(bits);
}

}  // namespace

nlohmann::json to_json(const StreamFact& fact) {
    nlohmann::json j{{"codec", fact.codec}, {"width", fact.width}, {"height", fact.height}};
    if (fact.fps) j["fps"] = *fact.fps;
    return j;
}

std::vector<LanSubnet> lan_subnets_from(const ifaddrs* list) {
    std::vector<LanSubnet> out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        const sockaddr* a = i->ifa_addr;
        // The system may list an interface without an address, so this must come before the family
        // is read.
        if (a == nullptr) continue;
        if (a->sa_family == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, a, sizeof in);
            ip::address_v4::bytes_type b{};
            std::memcpy(b.data(), &in.sin_addr, b.size());
            out.push_back({ip::address_v4(b), mask_bits(i->ifa_netmask, AF_INET)});
        } else if (a->sa_family == AF_INET6) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, a, sizeof in6);
            ip::address_v6::bytes_type b{};
            std::memcpy(b.data(), &in6.sin6_addr, b.size());
            // The scope id of a link-local address is not carried over.
            out.push_back({ip::address_v6(b), mask_bits(i->ifa_netmask, AF_INET6)});
        }
    }
    return out;
}

std::vector<LanSubnet> local_lan_subnets() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    // The values are copied out, so the listing can be freed before returning.
    auto out = lan_subnets_from(list);
    freeifaddrs(list);
    return out;
}

}  // namespace plenwarth::vision_discovery

#include "camera/vision_discovery/scope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace plenwarth::vision_discovery {
namespace {

namespace ip = boost::asio::ip;

LanSubnet net(const char* addr, std::uint8_t prefix) { return {ip::make_address(addr), prefix}; }

TEST(DiscoveryScope, ParseHostPortTable) {
    struct Case {
        const char* text;
        const char* host;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"[fe80::1]:8000", "fe80::1", 8000},
        {"[fe80::1]", "fe80::1", std::nullopt},
        {"[fe80::1]:x", "fe80::1", std::nullopt},
        {"[fe80::1]x:80", "fe80::1", std::nullopt},  // only a colon right after the bracket
        {"[fe80::1", "[fe80::1", std::nullopt},      // no closing bracket: all host
        {"192.168.1.10:554", "192.168.1.10", 554},
        {"nvr.local", "nvr.local", std::nullopt},
        {"fe80::1", "fe80::1", std::nullopt},  // bare IPv6: all host
        {"host:", "host:", std::nullopt},
        {"host:70000", "host:70000", std::nullopt},
        {"host:65536", "host:65536", std::nullopt},
        {"host:65535", "host", 65535},
        {"host:0", "host", 0},
        {"host:-1", "host:-1", std::nullopt},
        {"host:+", "host:+", std::nullopt},
        {"host:++80", "host:++80", std::nullopt},
        {"host:+80", "host", 80},
        {"host:8 0", "host:8 0", std::nullopt},
        {"host:٣", "host:٣", std::nullopt},         // a non-ASCII digit is no digit
        {"  \t10.0.0.5:80\u3000", "10.0.0.5", 80},  // Unicode white space trimmed first
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const HostPort got = parse_host_port(c.text);
        EXPECT_EQ(got.host, c.host) << c.text;
        EXPECT_EQ(got.port, c.port) << c.text;
    }
}

TEST(DiscoveryScope, HostForUrlBracketsBareIpv6Only) {
    const std::pair<const char*, const char*> cases[] = {
        {"fe80::1", "[fe80::1]"},
        {"[fe80::1]", "[fe80::1]"},
        {"192.168.1.10", "192.168.1.10"},
        {"nvr.local", "nvr.local"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(host_for_url(in), want) << in;
}

TEST(DiscoveryScope, ReadIpAddressRefusesZonesBracketsAndNames) {
    EXPECT_TRUE(read_ip_address("192.168.77.20"));
    EXPECT_TRUE(read_ip_address("fd00::5"));
    for (const char* bad : {"fe80::1%veth1", "[fe80::1]", "nvr.test", "192.168.77", "", " 10.0.0.1",
                            "10.0.0.1:80", "999.1.1.1"})
        EXPECT_FALSE(read_ip_address(bad)) << bad;
}

TEST(DiscoveryScope, CheckIpScopeTable) {
    const std::vector<LanSubnet> v4 = {net("192.168.1.5", 24)};
    const std::vector<LanSubnet> v6 = {net("fd00::1", 64)};
    const std::vector<LanSubnet> none;
    const std::vector<LanSubnet> v4_any = {net("10.1.2.3", 0)};
    const std::vector<LanSubnet> both = {net("127.0.0.1", 8), net("192.168.1.5", 24),
                                         net("10.77.0.1", 16), net("fd00::1", 64),
                                         net("fe80::1", 64)};
    const std::vector<LanSubnet> wide_prefix = {net("192.168.1.5", 40)};
    using R = ScopeRejection;
    struct Case {
        const char* why;
        const char* addr;
        const std::vector<LanSubnet>* nets;
        std::optional<R> want;  // nothing: in scope
    };
    const Case cases[] = {
        {"on the network", "192.168.1.20", &v4, std::nullopt},
        {"another private network", "192.168.2.20", &v4, R::OffLink},
        {"the station's own address", "192.168.1.5", &v4, R::Forbidden},
        {"public", "8.8.8.8", &v4, R::NotPrivate},
        {"just past 172.16/12", "172.32.0.1", &v4, R::NotPrivate},
        {"172.16/12", "172.20.0.1", &v4, R::OffLink},
        {"shared address space", "100.64.0.1", &v4, R::NotPrivate},
        {"loopback", "127.0.0.1", &both, R::Forbidden},
        {"multicast", "239.1.1.1", &both, R::Forbidden},
        {"multicast low end", "224.0.0.1", &v4_any, R::Forbidden},
        {"unspecified", "0.0.0.0", &v4_any, R::Forbidden},
        {"broadcast", "255.255.255.255", &v4_any, R::Forbidden},
        {"TEST-NET-1", "192.0.2.7", &v4_any, R::Forbidden},
        {"TEST-NET-2", "198.51.100.7", &v4_any, R::Forbidden},
        {"TEST-NET-3", "203.0.113.7", &v4_any, R::Forbidden},
        {"other 198", "198.18.0.1", &v4_any, R::NotPrivate},
        {"link-local without an IPv4 network", "169.254.10.10", &v6, R::OffLink},
        {"no networks at all", "10.0.0.1", &none, R::OffLink},
        {"prefix 0 takes every private address", "172.16.9.9", &v4_any, std::nullopt},
        {"prefix 0 still not the own address", "10.1.2.3", &v4_any, R::Forbidden},
        {"prefix 0 is no licence for public", "8.8.8.8", &v4_any, R::NotPrivate},
        {"a prefix past the width compares all bits", "192.168.1.6", &wide_prefix, R::OffLink},
        {"second of several networks", "10.77.0.20", &both, std::nullopt},
        {"unique local on the network", "fd00::5", &v6, std::nullopt},
        {"unique local elsewhere", "fd01::5", &v6, R::OffLink},
        {"own IPv6 address", "fd00::1", &v6, R::Forbidden},
        {"documentation IPv6", "2001:db8::1", &v6, R::NotPrivate},
        {"IPv6 multicast", "ff02::1", &v6, R::Forbidden},
        {"IPv6 loopback", "::1", &both, R::Forbidden},
        {"IPv6 unspecified", "::", &both, R::Forbidden},
        {"IPv4 written as IPv6", "::ffff:192.168.1.20", &both, R::NotPrivate},
        {"link-local IPv6 on its network", "fe80::20", &both, std::nullopt},
        {"IPv6 with only IPv4 networks", "fd00::5", &v4, R::OffLink},
    };
    for (const auto& c : cases) {
        const auto got = check_ip_scope(ip::make_address(c.addr), *c.nets);
        if (c.want)
            EXPECT_EQ(got, std::unexpected(*c.want)) << c.why << ": " << c.addr;
        else
            EXPECT_TRUE(got.has_value())
                << c.why << ": " << c.addr << " gave " << to_string(got.error());
    }
}

TEST(DiscoveryScope, ResolveTakesIpAddressesWithoutLookingUp) {
    const std::vector<LanSubnet> nets = {net("192.168.1.5", 24)};
    const auto ok = resolve_and_check_scope("192.168.1.20:8000", nets);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, std::vector<ip::address>{ip::make_address("192.168.1.20")});
    EXPECT_EQ(resolve_and_check_scope("[fd00::9]:80", nets),
              std::unexpected(ScopeRejection::OffLink));
    EXPECT_EQ(resolve_and_check_scope("8.8.8.8", nets),
              std::unexpected(ScopeRejection::NotPrivate));
    EXPECT_EQ(resolve_and_check_scope("", nets), std::unexpected(ScopeRejection::NotPrivate));
}

}  // namespace
}  // namespace plenwarth::vision_discovery

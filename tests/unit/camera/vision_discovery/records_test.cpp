#include "camera/vision_discovery/records.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace plenwarth::vision_discovery {
namespace {

namespace ip = boost::asio::ip;

TEST(DiscoveryRecords, ListingKeepsOrderFamiliesAndMaskBits) {
    // A listing as the system gives it: an entry without an address and a
    // link-layer entry are passed over, an entry without a netmask has 0 bits.
    sockaddr_in a4{}, m4{}, b4{};
    a4.sin_family = m4.sin_family = b4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.77.1", &a4.sin_addr);
    inet_pton(AF_INET, "255.255.254.0", &m4.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &b4.sin_addr);
    sockaddr_in6 a6{}, m6{};
    a6.sin6_family = m6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &a6.sin6_addr);
    inet_pton(AF_INET6, "ffff:ffff:ffff:ffff:8000::", &m6.sin6_addr);
    sockaddr link{};
    link.sa_family = AF_PACKET;

    ifaddrs e[5]{};
    e[0].ifa_addr = nullptr;
    e[1].ifa_addr = &link;
    e[2].ifa_addr = reinterpret_cast<sockaddr*>(&a4);
    e[2].ifa_netmask = reinterpret_cast<sockaddr*>(&m4);
    e[3].ifa_addr = reinterpret_cast<sockaddr*>(&a6);
    e[3].ifa_netmask = reinterpret_cast<sockaddr*>(&m6);
    e[4].ifa_addr = reinterpret_cast<sockaddr*>(&b4);
    e[4].ifa_netmask = nullptr;
    for (int i = 0; i < 4; ++i) e[i].ifa_next = &e[i + 1];

    const std::vector<LanSubnet> want = {{ip::make_address("192.168.77.1"), 23},
                                         {ip::make_address("fe80::1"), 65},
                                         {ip::make_address("127.0.0.1"), 0}};
    EXPECT_EQ(lan_subnets_from(&e[0]), want);
    EXPECT_TRUE(lan_subnets_from(nullptr).empty());
}

TEST(DiscoveryRecords, TheStationListsItsLoopbackToo) {
    const auto nets = local_lan_subnets();
    bool loopback = false;
    for (const auto& n : nets)
        if (n.address == ip::make_address("127.0.0.1")) loopback = n.prefix_len == 8;
    EXPECT_TRUE(loopback);
}

TEST(DiscoveryRecords, TextsAndStreamFactJson) {
    EXPECT_EQ(to_string(ProbeCode::OkMainOnly), "ok_main_only");
    EXPECT_EQ(to_string(ProbeCode::NotProbed), "not_probed");
    EXPECT_EQ(to_string(ProbeReason::MappingAmbiguous), "mapping_ambiguous");
    EXPECT_EQ(to_json(StreamFact{"h264", 640, 360, std::nullopt}).dump(),
              R"({"codec":"h264","height":360,"width":640})");
    EXPECT_EQ(to_json(StreamFact{"hevc", 1920, 1080, 12.5}).dump(),
              R"({"codec":"hevc","fps":12.5,"height":1080,"width":1920})");
}

}  // namespace
}  // namespace plenwarth::vision_discovery

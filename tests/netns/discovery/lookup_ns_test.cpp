// Name lookups through the system resolver, inside the test namespaces with
// their own hosts file (tests/support/netns/run_in_netns.sh).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/vision_discovery/scope.hpp"
#include "support/core/stand_in.hpp"
#include "support/netns/netns.hpp"

namespace plenwarth::vision_discovery {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

TEST(LookupNs, NamesResolveToInScopeAddressesOrAreRejectedWhole) {
    PLENWARTH_REQUIRE_NETNS();
    const auto nets = local_lan_subnets();
    struct Case {
        const char* host;
        std::expected<std::vector<ip::address>, ScopeRejection> want;
    };
    const Case cases[] = {
        {"nvr.test", std::vector{ip::make_address("192.168.77.20")}},
        {"nvr.test:8000", std::vector{ip::make_address("192.168.77.20")}},
        {"nvr-b.test", std::vector{ip::make_address("10.77.0.20")}},
        {"twice.test", std::vector{ip::make_address("192.168.77.20")}},  // one entry, not two
        {"mixed.test", std::unexpected(ScopeRejection::NotPrivate)},     // one answer is public
        {"mixed6.test", std::unexpected(ScopeRejection::NotPrivate)},    // a global IPv6 answer
        {"public.test", std::unexpected(ScopeRejection::NotPrivate)},
        {"unknown.test", std::unexpected(ScopeRejection::NotPrivate)},  // the lookup fails
        {"localhost", std::unexpected(ScopeRejection::Forbidden)},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_and_check_scope(c.host, nets), c.want) << c.host;
}

TEST(LookupNs, AHangingLookupIsGivenUpAtItsLimit) {
    PLENWARTH_REQUIRE_NETNS();
    // A resolver that takes queries and never answers (the namespace's
    // resolver waits 5 s for an answer).
    test::StandIn silent({"/usr/bin/python3", "-c",
                          "import socket,time\n"
                          "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                          "s.bind(('127.0.0.1',53))\n"
                          "print('ready 53',flush=True)\n"
                          "time.sleep(60)\n"});
    ASSERT_TRUE(silent.ok()) << silent.error();
    const auto nets = local_lan_subnets();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(resolve_and_check_scope("slow.test", nets, 300ms),
              std::unexpected(ScopeRejection::NotPrivate));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // well before the resolver's 5 s
}

}  // namespace
}  // namespace plenwarth::vision_discovery

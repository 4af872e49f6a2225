#pragma once
// Tests that need network namespaces (multicast scans, name lookups,
// connections to private addresses) run inside the layout that
// tests/support/netns/run_in_netns.sh makes before the test program starts:
//
//   station (the test):  veth0 192.168.77.1/24   veth2 10.77.0.1/24
//   device namespace A:  veth1 192.168.77.20/24
//   device namespace B:  veth3 10.77.0.20/24
//
// and with its own /etc/hosts (nvr.test, nvr-b.test, twice.test, mixed.test,
// mixed6.test, public.test, box.test (the station's own 192.168.77.1),
// international names written both ways (ä.lan raw at device A, its ASCII
// form xn--4ca.lan at 127.0.0.1; xn--bcher-kva.test at the station), names
// that begin with an address (192.168.77.1.evil.lan at 127.0.0.1,
// 10.77.0.20.box.lan at the station): see the script) and a resolver at
// 127.0.0.1.
//
//   TEST(Scan, Finds) {
//       PLENWARTH_REQUIRE_NETNS();
//       test::StandIn dev(netns::in_device('A', {"python3", ...}));
//       ...
//   }
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace plenwarth::test::netns {

inline constexpr const char* kStationA = "192.168.77.1";
inline constexpr const char* kDeviceA = "192.168.77.20";
inline constexpr const char* kStationB = "10.77.0.1";
inline constexpr const char* kDeviceB = "10.77.0.20";

// Nothing when the test runs inside the layout (the script said so and the
// station's own addresses are exactly the layout's); otherwise why not.
std::optional<std::string> unavailable_reason();

// `argv` run inside device namespace 'A' or 'B' (through nsenter).
std::vector<std::string> in_device(char which, std::vector<std::string> argv);

}  // namespace plenwarth::test::netns

// Skips the test, with the reason, outside the namespaces: nothing of it may
// reach the real network.
#define PLENWARTH_REQUIRE_NETNS()                                                              \
    do {                                                                                       \
        if (auto why_ = ::plenwarth::test::netns::unavailable_reason()) GTEST_SKIP() << *why_; \
    } while (0)

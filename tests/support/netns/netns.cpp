/*
 * Tells whether the test process sits in the prepared network layout, by a flag in the environment
 * and then by the addresses really present, and wraps commands for a device namespace.
 */
#include "support/netns/netns.hpp"

#include <cstdlib>
#include <string_view>

#include "camera/vision_discovery/records.hpp"

namespace plenwarth::test::netns {

std::optional<std::string> unavailable_reason() {
    const char* flag = std::getenv("PLENWARTH_NETNS");
    if (flag == nullptr)
        return std::string("not started through tests/support/netns/run_in_netns.sh");
    const std::string_view f = flag;
    if (f != "ready") return "network namespaces unavailable: " + std::string(f);
    // The station must hold exactly the layout's addresses besides loopback.
    bool a = false, b = false;
    for (const auto& n : vision_discovery::local_lan_subnets()) {
        const auto text = n.address.to_string();
        if (n.address.is_loopback()) continue;
        // The kernel gives interfaces their fe80:: addresses by itself, so these say nothing about
        // the layout.
        if (n.address.is_v6() && n.address.to_v6().is_link_local()) continue;
        if (text == kStationA)
            a = true;
        else if (text == kStationB)
            b = true;
        else
            return "an address outside the test layout is present: " + text;
    }
    if (!a || !b) return std::string("the test layout's station addresses are missing");
    return std::nullopt;
}

// Any letter but 'B' selects device A. With -n, nsenter switches the network namespace alone, so
// the command still sees the station's files.
std::vector<std::string> in_device(char which, std::vector<std::string> argv) {
    const char* pid = std::getenv(which == 'B' ? "PLENWARTH_NETNS_DEV_B" : "PLENWARTH_NETNS_DEV_A");
    std::vector<std::string> out = {"nsenter", "-t", pid ? pid : "0", "-n"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace plenwarth::test::netns

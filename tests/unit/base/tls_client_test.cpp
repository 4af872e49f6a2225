#include "base/tls_client.hpp"

#include <gtest/gtest.h>

namespace plenwarth {
namespace {

TEST(TlsClient, HostHeaderBracketsAnAddressAndDropsTheDefaultPort) {
    struct Case {
        std::string_view host, port;
        bool tls;
        std::string_view want;
    };
    const Case cases[] = {
        {"relay.example", "443", true, "relay.example"},
        {"relay.example", "8443", true, "relay.example:8443"},
        {"relay.example", "80", true, "relay.example:80"},  // 80 is no default for TLS
        {"relay.example", "80", false, "relay.example"},
        {"relay.example", "443", false, "relay.example:443"},
        {"127.0.0.1", "9000", false, "127.0.0.1:9000"},
        // An IPv6 address alone would read as host and port run together.
        {"::1", "8443", true, "[::1]:8443"},
        {"::1", "443", true, "[::1]"},
        {"fe80::1", "80", false, "[fe80::1]"},
        {"relay.example", "0443", true, "relay.example"},  // the number, not the text
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_header(c.host, c.port, c.tls), c.want) << c.host << " " << c.port;
}

}  // namespace
}  // namespace plenwarth

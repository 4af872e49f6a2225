// The device client's addresses, and the endpoints it refuses with a
// loopback device standing ready (calls that reach a device run in a network
// namespace: tests/netns/automation).
#include "automation/action_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "support/core/automation_events.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/tiny_http.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::tiny_reply;
using test::TinyReply;
using test::TinyRequest;

TEST(ActionUrl, CodeIsOneSegment) {
    const struct {
        const char* endpoint;
        const char* code;
        const char* url;
    } rows[] = {
        {"http://d:8080", "open", "http://d:8080/actions/open"},
        {"http://d:8080//", "open", "http://d:8080/actions/open"},
        {"http://d/base/", "a-b._~Z9", "http://d/base/actions/a-b._~Z9"},
        {"http://d", "../admin", "http://d/actions/..%2Fadmin"},
        {"http://d", "a/b?c=1#f g", "http://d/actions/a%2Fb%3Fc%3D1%23f%20g"},
        {"http://d", ".", "http://d/actions/%2E"},
        {"http://d", "..", "http://d/actions/%2E%2E"},
        {"http://d", "...", "http://d/actions/..."},
        {"http://d", "开门", "http://d/actions/%E5%BC%80%E9%97%A8"},
        {"http://d", "", "http://d/actions/"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(action_url(r.endpoint, r.code), r.url);
    }
}

// Endpoints refused before anything is sent: not http(s), a query or
// fragment (the action's path would land inside it), and hosts that are or
// resolve to the station itself, link-local, multicast or unspecified
// addresses. A loopback device stands ready, and is never called.
TEST(HttpActionClient, RefusedEndpointsSendNothing) {
    HttpActionClient client{HttpClient()};
    test::TinyHttpServer listening([](const TinyRequest&) { return tiny_reply(200, "{}"); });
    const std::string port = std::to_string(listening.port());
    const struct {
        std::string endpoint;
        const char* why;  // the start of the reason after "设备端不可达："
    } rows[] = {
        {"127.0.0.1:" + port, "端点不是"},
        {"file:///etc", "端点不是"},
        {"ftp://127.0.0.1:" + port, "端点不是"},
        {"http://", "端点不是"},
        {"not a url", "端点不是"},
        {"http://127.0.0.1:" + port + "/v3/config/paths/add/evil?x=", "端点不是"},
        {"http://192.168.1.20/base?", "端点不是"},
        {"http://192.168.1.20/base#frag", "端点不是"},
        {"http://127.0.0.1:" + port, "端点地址 127.0.0.1 不允许"},
        {"http://127.8.9.10:" + port, "端点地址 127.8.9.10 不允许"},
        {"http://localhost:" + port, "端点地址 "},
        {"http://[::1]:" + port, "端点地址 ::1 不允许"},
        {"http://[::ffff:127.0.0.1]:" + port, "端点地址 ::ffff:127.0.0.1 不允许"},
        {"http://0.0.0.0:" + port, "端点地址 0.0.0.0 不允许"},
        {"http://0.1.2.3:" + port, "端点地址 0.1.2.3 不允许"},
        {"http://[::]:" + port, "端点地址 :: 不允许"},
        {"http://169.254.169.254/latest", "端点地址 169.254.169.254 不允许"},
        {"http://[fe80::1]:8080", "端点地址 fe80::1 不允许"},
        {"http://224.0.0.251:5353", "端点地址 224.0.0.251 不允许"},
        {"http://[ff02::1]", "端点地址 ff02::1 不允许"},
        {"http://u:s3cret@127.0.0.1:" + port, "端点地址 127.0.0.1 不允许"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.endpoint);
        const auto got = client.execute(r.endpoint, "open", json{{"x", 1}});
        ASSERT_TRUE(test::refused_because(got, r.why));
        EXPECT_EQ(got.error().message.find("s3cret"), std::string::npos);
    }
    EXPECT_TRUE(listening.requests().empty());
}

// What passes the check: private and other unicast addresses, with the
// device's own user information, and the port the scheme implies.
TEST(ActionUrl, AllowedEndpointsAndTheirCheckedAddresses) {
    const struct {
        const char* endpoint;
        std::uint16_t port;
        std::vector<std::string> addresses;
    } rows[] = {
        {"http://192.168.1.20:8080", 8080, {"192.168.1.20"}},
        {"https://10.0.0.7/base/", 443, {"10.0.0.7"}},
        {"http://admin:pw@172.16.4.2", 80, {"172.16.4.2"}},
        {"http://[fd00::5]:81", 81, {"fd00::5"}},
        {"http://100.64.0.9", 80, {"100.64.0.9"}},
        {"http://203.0.113.5", 80, {"203.0.113.5"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.endpoint);
        const auto got = resolve_action_endpoint(r.endpoint);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->host, "") << "an address literal is not looked up";
        EXPECT_EQ(got->port, r.port);
        EXPECT_EQ(got->addresses, r.addresses);
    }
}

}  // namespace
}  // namespace plenwarth

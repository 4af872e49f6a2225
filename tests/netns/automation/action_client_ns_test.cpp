// The device client against real devices at private addresses of the test's
// own network namespaces: every reply class, the body, transport failures,
// the 5 s budget, and a device name that is looked up once and connected to
// at the address that was checked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <nlohmann/json.hpp>
#include <string>

#include "automation/action_client.hpp"
#include "support/core/automation_events.hpp"
#include "support/core/tiny_http.hpp"
#include "support/netns/netns.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::tiny_reply;
using test::TinyReply;
using test::TinyRequest;
using test::netns::kStationA;

// A port of kStationA nobody listens on.
unsigned short free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, kStationA, &addr.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Every reply class a device can give, each from a device of its own.
TEST(HttpActionClient, ReplyClasses) {
    struct Row {
        const char* why;
        TinyReply answer;
        std::expected<json, ActionFailure> want;
    };
    const std::string big = R"({"a":")" + std::string(kActionMaxReply, 'x') + R"("})";
    TinyReply redirect = tiny_reply(302, "");
    redirect.headers.emplace_back("Location", "/elsewhere");
    TinyReply dropped;
    dropped.drop = true;
    const Row rows[] = {
        {"200 with JSON", tiny_reply(200, R"({"ok":true,"n":[1,2]})"),
         json{{"n", {1, 2}}, {"ok", true}}},
        {"a JSON string", tiny_reply(201, R"("done")"), json("done")},
        {"204 without body", tiny_reply(204, "", ""), json::object()},
        {"200 with text", tiny_reply(200, "opened", "text/plain"), json::object()},
        {"200 with a body over 1 MiB", tiny_reply(200, big), json::object()},
        {"500", tiny_reply(500, R"({"e":1})"),
         std::unexpected(ActionFailure{kDeviceError, "设备端回非 2xx：500 Internal Server Error"})},
        {"503", tiny_reply(503, ""),
         std::unexpected(ActionFailure{kDeviceError, "设备端回非 2xx：503 Service Unavailable"})},
        {"a status without a standard phrase", tiny_reply(599, ""),
         std::unexpected(ActionFailure{kDeviceError, "设备端回非 2xx：599 <unknown status code>"})},
        {"a redirect is not followed", redirect,
         std::unexpected(ActionFailure{kDeviceError, "设备端回非 2xx：302 Found"})},
        {"a 500 over 1 MiB", tiny_reply(500, big),
         std::unexpected(ActionFailure{kDeviceError, "设备端回非 2xx：500 Internal Server Error"})},
    };
    PLENWARTH_REQUIRE_NETNS();
    HttpActionClient client{HttpClient()};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        test::TinyHttpServer device([&](const TinyRequest&) { return r.answer; }, kStationA);
        const auto got = client.execute(device.base_url() + "//", "open", json{{"x", 1}});
        EXPECT_EQ(got, r.want);
        const auto seen = device.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].target, "/actions/open");
        EXPECT_EQ(seen[0].body, R"({"x":1})");
        EXPECT_EQ(seen[0].header("content-type"), "application/json");
    }
}

TEST(HttpActionClient, NullParamsAreTheBody) {
    PLENWARTH_REQUIRE_NETNS();
    test::TinyHttpServer device([](const TinyRequest&) { return tiny_reply(200, "{}"); },
                                kStationA);
    HttpActionClient client{HttpClient()};
    EXPECT_EQ(client.execute(device.base_url(), "a b", json()), json::object());
    ASSERT_EQ(device.requests().size(), 1u);
    EXPECT_EQ(device.requests()[0].body, "null");
    EXPECT_EQ(device.requests()[0].target, "/actions/a%20b");
}

// A device named in the hosts file: the name is looked up and checked, and
// the request goes to that address (with the device's user information);
// a name that resolves to the station itself is refused with nothing sent.
TEST(HttpActionClient, ANameIsCalledAtTheAddressThatWasChecked) {
    PLENWARTH_REQUIRE_NETNS();
    test::TinyHttpServer device([](const TinyRequest&) { return tiny_reply(200, R"({"ok":1})"); },
                                kStationA);
    const std::string port = std::to_string(device.port());
    HttpActionClient client{HttpClient()};

    const auto target = resolve_action_endpoint("http://box.test:" + port);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->host, "box.test");
    EXPECT_EQ(target->addresses, std::vector<std::string>{kStationA});
    const auto got = client.execute("http://u:pw@box.test:" + port + "/dev/", "open", json());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (json{{"ok", 1}}));
    ASSERT_EQ(device.requests().size(), 1u);
    EXPECT_EQ(device.requests()[0].target, "/dev/actions/open");
    EXPECT_EQ(device.requests()[0].header("host"), "box.test:" + port);
    EXPECT_EQ(device.requests()[0].header("authorization"), "Basic dTpwdw==");

    // A loopback device on the same port: "localhost" never reaches it.
    test::TinyHttpServer local([](const TinyRequest&) { return tiny_reply(200, "{}"); });
    const auto refused =
        client.execute("http://localhost:" + std::to_string(local.port()), "open", json());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("设备端不可达：端点地址 "))
        << refused.error().message;
    EXPECT_TRUE(local.requests().empty());
    EXPECT_EQ(device.requests().size(), 1u);
}

// The windowed station runs in a UTF-8 locale, where libcurl turns an
// international host name into its ASCII ("xn--") form and looks that up.
class Utf8Locale {
public:
    Utf8Locale() : saved_(std::setlocale(LC_ALL, nullptr)) {
        ok_ = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;
    }
    ~Utf8Locale() { std::setlocale(LC_ALL, saved_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string saved_;
    bool ok_ = false;
};

// An international name is checked in the form the call goes out under.
// "ä.lan" written raw is at device A, its ASCII form at 127.0.0.1: the
// endpoint is refused, and a loopback listener on the endpoint's port sees
// nothing. "Bücher.test" (ASCII form at the station's own address) is called
// under its ASCII name; names without an ASCII form are refused.
TEST(HttpActionClient, AnInternationalNameIsCheckedAsItIsCalled) {
    PLENWARTH_REQUIRE_NETNS();
    Utf8Locale utf8;
    ASSERT_TRUE(utf8.ok());
    test::TinyHttpServer local([](const TinyRequest&) { return tiny_reply(200, "{}"); });
    test::TinyHttpServer device([](const TinyRequest&) { return tiny_reply(200, R"({"ok":1})"); },
                                kStationA);
    HttpActionClient client{HttpClient()};
    const std::string local_port = std::to_string(local.port());
    const struct {
        std::string endpoint;
        const char* why;  // the start of the reason after "设备端不可达："
    } refused[] = {
        {"http://%C3%A4.lan:" + local_port, "端点地址 127.0.0.1 不允许"},
        {"http://%C3%84.LAN:" + local_port + "/dev", "端点地址 127.0.0.1 不允许"},
        {"http://u:pw@%C3%A4.lan:" + local_port, "端点地址 127.0.0.1 不允许"},
        {"http://%FF.lan:" + local_port, "端点主机名不是有效的域名"},
        {"http://xn--a.lan:" + local_port, "端点主机名不是有效的域名"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.endpoint);
        EXPECT_TRUE(
            test::refused_because(client.execute(r.endpoint, "open", json{{"x", 1}}), r.why));
    }
    EXPECT_TRUE(local.requests().empty());

    const std::string port = std::to_string(device.port());
    const auto target = resolve_action_endpoint("http://B%C3%BCcher.test:" + port + "/dev/");
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->host, "xn--bcher-kva.test");
    EXPECT_EQ(target->addresses, std::vector<std::string>{kStationA});
    EXPECT_EQ(target->endpoint, "http://xn--bcher-kva.test:" + port + "/dev/");
    const auto got = client.execute("http://B%C3%BCcher.test:" + port + "/dev/", "open", json());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (json{{"ok", 1}}));
    ASSERT_EQ(device.requests().size(), 1u);
    EXPECT_EQ(device.requests()[0].target, "/dev/actions/open");
    EXPECT_EQ(device.requests()[0].header("host"), "xn--bcher-kva.test:" + port);
}

// The check reads an endpoint as the call does. The hosts file puts
// 192.168.77.1.evil.lan (a name that begins with the station's own LAN
// address) at 127.0.0.1 and 10.77.0.20.box.lan at the station. Names that
// begin with an address, dots written "%2E", user information that looks
// like a host, ports written oddly, NUL and other bytes no host name holds,
// IPv6 forms of loopback: a loopback listener on the port written sees
// nothing. The LAN ones are called at the host and port checked, every
// call pinned to the address checked.
TEST(HttpActionClient, TheCheckReadsTheEndpointAsTheCallDoes) {
    PLENWARTH_REQUIRE_NETNS();
    Utf8Locale utf8;
    ASSERT_TRUE(utf8.ok());
    test::TinyHttpServer local([](const TinyRequest&) { return tiny_reply(200, "{}"); });
    test::TinyHttpServer device([](const TinyRequest&) { return tiny_reply(200, R"({"ok":1})"); },
                                kStationA);
    HttpActionClient client{HttpClient()};
    const std::string p = std::to_string(local.port());
    const std::string q = std::to_string(device.port());
    const std::string a = kStationA;
    const struct {
        std::string endpoint;
        const char* why;  // the start of the reason after "设备端不可达："
    } refused[] = {
        {"http://" + a + ".evil.lan:" + p + "/", "端点地址 127.0.0.1 不允许"},
        {"http://" + a + "%2eevil.lan:" + p + "/", "端点地址 127.0.0.1 不允许"},
        {"http://" + a + "%2Eevil%2Elan:" + p + "/dev/", "端点地址 127.0.0.1 不允许"},
        {"http://u:pw@" + a + ".evil.lan:" + p, "端点地址 127.0.0.1 不允许"},
        {"http://" + a + ".evil.lan:0" + p, "端点地址 127.0.0.1 不允许"},
        {"HTTP://" + a + ".EVIL.LAN:" + p, "端点地址 127.0.0.1 不允许"},
        {"http://" + a + ":" + q + "@127.0.0.1:" + p, "端点地址 127.0.0.1 不允许"},
        {"http://" + a + ":" + q + "\\@127.0.0.1:" + p, "端点地址 127.0.0.1 不允许"},
        {"http://ä.lan:" + p, "端点地址 127.0.0.1 不允许"},
        {"http://2130706433:" + p, "端点地址 127.0.0.1 不允许"},
        {"http://0x7f.1:" + p, "端点地址 127.0.0.1 不允许"},
        {"http://[::ffff:127.0.0.1]:" + p, "端点地址 ::ffff:127.0.0.1 不允许"},
        {"http://[0:0:0:0:0:ffff:7f00:1]:" + p, "端点地址 ::ffff:127.0.0.1 不允许"},
        {"http://[::1]:" + p, "端点地址 ::1 不允许"},
        {"http://" + a + ".evil.lan:" + p + ":" + q, "端点不是"},
        {"http://" + a + ":" + q + ".evil.lan:" + p, "端点不是"},
        {"http://" + a + ".evil.lan:" + p + "?", "端点不是"},
        {"http://" + a + ".evil.lan:" + p + "#", "端点不是"},
        {"http:/" + a + ".evil.lan:" + p, "端点不是"},
        {"http:///" + a + ".evil.lan:" + p, "端点不是"},
        {std::string("http://") + a + std::string(1, '\0') + ".evil.lan:" + p, "端点不是"},
        {"http://" + a + "\t.evil.lan:" + p, "端点不是"},
        {"http://[::ffff:" + a + ".evil.lan]:" + p, "端点不是"},
        {"http://" + a + "%00.evil.lan:" + p, "端点主机名不是有效的域名"},
        {"http://" + a + "%7F.evil.lan:" + p, "端点主机名不是有效的域名"},
        {"http://" + a + "%7C.evil.lan:" + p, "端点主机名不是有效的域名"},
        {"http://" + a + "~.evil.lan:" + p, "端点主机名不是有效的域名"},
        {"http://" + a + "%2541.evil.lan:" + p, "端点主机名不是有效的域名"},
        {"http://[::1%25lo]:" + p, "端点主机无效"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.endpoint);
        EXPECT_TRUE(
            test::refused_because(client.execute(r.endpoint, "open", json{{"x", 1}}), r.why));
    }
    EXPECT_TRUE(local.requests().empty());

    const struct {
        std::string endpoint;
        std::string host;  // the name checked, empty for an address
        std::string address;
        std::string host_header;
    } allowed[] = {
        {"http://" + a + ":" + q + "/dev/", "", a, a + ":" + q},
        {"http://u:pw@" + a + ":0" + q + "/dev", "", a, a + ":" + q},
        {"http://10.77.0.20.box.lan:" + q + "/dev/", "10.77.0.20.box.lan", a,
         "10.77.0.20.box.lan:" + q},
        {"http://10.77.0.20%2EBOX.lan:" + q + "/dev/", "10.77.0.20.box.lan", a,
         "10.77.0.20.box.lan:" + q},
        {"http://[::ffff:" + a + "]:" + q + "/dev/", "", "::ffff:" + a, "[::ffff:" + a + "]:" + q},
    };
    for (const auto& r : allowed) {
        SCOPED_TRACE(r.endpoint);
        device.clear_requests();
        const auto target = resolve_action_endpoint(r.endpoint);
        ASSERT_TRUE(target) << target.error();
        EXPECT_EQ(target->host, r.host);
        EXPECT_EQ(target->port, device.port());
        EXPECT_EQ(target->addresses, std::vector<std::string>{r.address});
        EXPECT_EQ(action_request(*target, "open", json()).connect_to, r.address)
            << "an address is pinned as a name is";
        const auto got = client.execute(r.endpoint, "open", json());
        ASSERT_TRUE(got) << got.error().message;
        ASSERT_EQ(device.requests().size(), 1u);
        EXPECT_EQ(device.requests()[0].target, "/dev/actions/open");
        EXPECT_EQ(device.requests()[0].header("host"), r.host_header);
    }
    EXPECT_TRUE(local.requests().empty());
}

// Failures before a status arrives: a refused or dropped connection is
// unreachable, and a password in the transport text is masked.
TEST(HttpActionClient, Unreachable) {
    PLENWARTH_REQUIRE_NETNS();
    HttpActionClient client{HttpClient()};
    // A port nobody listens on.
    const std::string closed = std::string(kStationA) + ":" + std::to_string(free_port());
    auto got = client.execute("http://" + closed, "open", json());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, kDeviceUnreachable);
    // The transport text names the address; a password in it is masked.
    got = client.execute("http://u:s3cret@" + closed, "open", json());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message.find("s3cret"), std::string::npos) << got.error().message;

    TinyReply drop;
    drop.drop = true;
    test::TinyHttpServer dropping([&](const TinyRequest&) { return drop; }, kStationA);
    got = client.execute(dropping.base_url(), "open", json());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, kDeviceUnreachable);
}

TEST(HttpActionClient, FiveSecondsInAll) {
    PLENWARTH_REQUIRE_NETNS();
    HttpActionClient client{HttpClient()};
    TinyReply slow = tiny_reply(200, "{}");
    slow.delay = 6s;
    test::TinyHttpServer hanging([&](const TinyRequest&) { return slow; }, kStationA);

    // A socket that listens but never accepts: the kernel completes the
    // connection, nobody reads the request.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, kStationA, &addr.sin_addr), 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string mute =
        "http://" + std::string(kStationA) + ":" + std::to_string(ntohs(addr.sin_port));

    for (const std::string& endpoint : {hanging.base_url(), mute}) {
        SCOPED_TRACE(endpoint);
        // The hanging device would answer 200 after 6 s; the mute one never.
        const auto got = client.execute(endpoint, "open", json());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, kDeviceUnreachable);
    }
    ::close(fd);
    EXPECT_EQ(hanging.requests().size(), 1u);
}

}  // namespace
}  // namespace plenwarth

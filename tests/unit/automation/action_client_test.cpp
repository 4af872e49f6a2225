// The device client against real loopback devices.
#include "automation/action_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "support/core/loopback_port.hpp"
#include "support/core/tiny_http.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::TinyReply;
using test::TinyRequest;

TinyReply reply(int status, std::string body, std::string type = "application/json") {
    TinyReply r;
    r.status = status;
    r.body = std::move(body);
    if (!type.empty()) r.headers.emplace_back("Content-Type", type);
    return r;
}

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

// Every reply class a device can give, each from a device of its own.
TEST(HttpActionClient, ReplyClasses) {
    struct Row {
        const char* why;
        TinyReply answer;
        std::expected<json, ActionFailure> want;
    };
    const std::string big = R"({"a":")" + std::string(kActionMaxReply, 'x') + R"("})";
    TinyReply redirect = reply(302, "");
    redirect.headers.emplace_back("Location", "/elsewhere");
    TinyReply dropped;
    dropped.drop = true;
    const Row rows[] = {
        {"200 with JSON", reply(200, R"({"ok":true,"n":[1,2]})"),
         json{{"n", {1, 2}}, {"ok", true}}},
        {"a JSON string", reply(201, R"("done")"), json("done")},
        {"204 without body", reply(204, "", ""), json::object()},
        {"200 with text", reply(200, "opened", "text/plain"), json::object()},
        {"200 with a body over 1 MiB", reply(200, big), json::object()},
        {"500", reply(500, R"({"e":1})"),
         std::unexpected(ActionFailure{kDeviceError, "设备端回非 2xx：500 Internal Server Error"})},
        {"503", reply(503, ""),
         std::unexpected(ActionFailure{kDeviceError, "设备端回非 2xx：503 Service Unavailable"})},
        {"a status without a standard phrase", reply(599, ""),
         std::unexpected(ActionFailure{kDeviceError, "设备端回非 2xx：599 <unknown status code>"})},
        {"a redirect is not followed", redirect,
         std::unexpected(ActionFailure{kDeviceError, "设备端回非 2xx：302 Found"})},
        {"a 500 over 1 MiB", reply(500, big),
         std::unexpected(ActionFailure{kDeviceError, "设备端回非 2xx：500 Internal Server Error"})},
    };
    HttpActionClient client{HttpClient()};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        test::TinyHttpServer device([&](const TinyRequest&) { return r.answer; });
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
    test::TinyHttpServer device([](const TinyRequest&) { return reply(200, "{}"); });
    HttpActionClient client{HttpClient()};
    EXPECT_EQ(client.execute(device.base_url(), "a b", json()), json::object());
    ASSERT_EQ(device.requests().size(), 1u);
    EXPECT_EQ(device.requests()[0].body, "null");
    EXPECT_EQ(device.requests()[0].target, "/actions/a%20b");
}

// Failures before a status arrives: nothing is sent for an address that is
// not http(s); a refused, dropped, hanging or never-accepting device is
// unreachable within the 5 s budget.
TEST(HttpActionClient, Unreachable) {
    HttpActionClient client{HttpClient()};
    test::TinyHttpServer listening([](const TinyRequest&) { return reply(200, "{}"); });
    const std::string port = std::to_string(listening.port());
    for (const std::string& endpoint :
         std::vector<std::string>{"127.0.0.1:" + port, "file:///etc", "ftp://127.0.0.1:" + port,
                                  "http://", "not a url"}) {
        SCOPED_TRACE(endpoint);
        const auto got = client.execute(endpoint, "open", json());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, kDeviceUnreachable);
        EXPECT_TRUE(got.error().message.starts_with("设备端不可达："));
    }
    EXPECT_TRUE(listening.requests().empty());

    // A port nobody listens on.
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    auto got = client.execute(closed, "open", json());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, kDeviceUnreachable);
    // The transport text names the address; a password in it is masked.
    got = client.execute("http://u:s3cret@" + closed.substr(7), "open", json());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message.find("s3cret"), std::string::npos) << got.error().message;

    TinyReply drop;
    drop.drop = true;
    test::TinyHttpServer dropping([&](const TinyRequest&) { return drop; });
    got = client.execute(dropping.base_url(), "open", json());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, kDeviceUnreachable);
}

TEST(HttpActionClient, FiveSecondsInAll) {
    HttpActionClient client{HttpClient()};
    TinyReply slow = reply(200, "{}");
    slow.delay = 6s;
    test::TinyHttpServer hanging([&](const TinyRequest&) { return slow; });

    // A socket that listens but never accepts: the kernel completes the
    // connection, nobody reads the request.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string mute = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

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

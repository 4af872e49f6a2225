#include "base/http_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>

#include "support/core/sandbox.hpp"
#include "support/core/tiny_http.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

TEST(HttpClient, SendsMethodHeadersAndJsonBody) {
    test::TinyHttpServer server([](const test::TinyRequest&) {
        return test::TinyReply{.status = 201,
                               .headers = {{"Date", "Wed, 16 Dec 2026 03:00:00 GMT"}},
                               .body = "{\"ok\":true}"};
    });
    HttpClient client;
    auto resp = client.send(json_request("POST", server.base_url() + "/rest/v1/x?a=1", {{"k", "v"}},
                                         {{"Authorization", "Bearer t"}}));
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, "{\"ok\":true}");
    EXPECT_EQ(resp->header("date"), "Wed, 16 Dec 2026 03:00:00 GMT");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/rest/v1/x?a=1");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer t");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body), (nlohmann::json{{"k", "v"}}));
}

// Requests made in turn on one thread (which serves them on a handle it
// keeps) take nothing over from the ones before: not a method or body, a
// head-only read, a stop, a cap, nor a client that is gone.
TEST(HttpClient, RequestsInTurnOnOneThreadKeepNothingOfTheOnesBefore) {
    test::TinyHttpServer server([](const test::TinyRequest& r) {
        return test::TinyReply{.body = r.method + " " + r.target + " [" + r.body + "]"};
    });
    const auto url = server.base_url();
    auto first = std::make_unique<HttpClient>();
    std::stop_source stopped;
    stopped.request_stop();
    struct Step {
        const char* what;
        std::function<std::expected<HttpResponse, HttpError>()> send;
        std::string body;  // "" with `fails`: the error kind decides
        std::optional<HttpError::Kind> fails;
    };
    auto get = [&](const HttpClient& c, std::string path) {
        HttpRequest req;
        req.url = url + path;
        return c.send(req);
    };
    const std::vector<Step> steps = {
        {"post",
         [&] {
             return first->send(json_request("POST", url + "/p", {{"k", 1}}));
         },
         R"(POST /p [{"k":1}])"},
        {"get after a post", [&] { return get(*first, "/g"); }, "GET /g []"},
        {"head only",
         [&] {
             HttpRequest req;
             req.url = url + "/h";
             req.head_only = true;
             return first->send(req);
         },
         ""},
        {"get after a head-only read", [&] { return get(*first, "/g2"); }, "GET /g2 []"},
        {"stopped",
         [&] {
             HttpRequest req;
             req.url = url + "/s";
             req.stop = stopped.get_token();
             return first->send(req);
         },
         "", HttpError::Kind::Cancelled},
        {"get after a stop", [&] { return get(*first, "/g3"); }, "GET /g3 []"},
        {"capped",
         [&] {
             HttpRequest req;
             req.url = url + "/c";
             req.max_body = 3;
             return first->send(req);
         },
         "", HttpError::Kind::TooLarge},
        {"get after a cap", [&] { return get(*first, "/g4"); }, "GET /g4 []"},
        {"another client, the first one gone",
         [&] {
             first.reset();
             return get(HttpClient(), "/n");
         },
         "GET /n []"},
        {"the process's client, a post",
         [&] {
             return HttpClient::process_wide().send(
                 json_request("PUT", url + "/w", nlohmann::json::object()));
         },
         "PUT /w [{}]"},
        {"the process's client, a get", [&] { return get(HttpClient::process_wide(), "/r"); },
         "GET /r []"},
    };
    for (const auto& step : steps) {
        auto resp = step.send();
        if (step.fails) {
            ASSERT_FALSE(resp) << step.what;
            EXPECT_EQ(resp.error().kind, *step.fails) << step.what;
            continue;
        }
        ASSERT_TRUE(resp) << step.what << ": " << resp.error().message;
        EXPECT_EQ(resp->status, 200) << step.what;
        EXPECT_EQ(resp->body, step.body) << step.what;
    }
}

TEST(HttpClient, StatusClasses) {
    struct Case {
        long status;
        HttpClass cls;
    };
    for (auto [status, cls] :
         {Case{200, HttpClass::Success}, Case{204, HttpClass::Success}, Case{400, HttpClass::Final},
          Case{404, HttpClass::Final}, Case{408, HttpClass::Retry}, Case{429, HttpClass::Retry},
          Case{500, HttpClass::Retry}, Case{302, HttpClass::Retry}, Case{0, HttpClass::Retry}})
        EXPECT_EQ(classify_http_status(status), cls) << status;
}

TEST(HttpClient, EveryStatusIsPrintedWithItsReasonPhrase) {
    const std::pair<long, std::string_view> rows[] = {
        {404, "404 Not Found"},
        {408, "408 Request Timeout"},
        {429, "429 Too Many Requests"},
        {501, "501 Not Implemented"},
        {507, "507 Insufficient Storage"},
        {599, "599 <unknown status code>"},
    };
    for (auto [status, text] : rows) EXPECT_EQ(http_status_text(status), text);
}

// An address read as a request reads it: the parts a caller checks, and the
// address written again, which a request then sends to the same place.
TEST(HttpClient, AnAddressIsReadAsARequestReadsIt) {
    struct Row {
        std::string text;
        const char* host;
        bool ipv6;
        const char* zone;
        std::uint16_t port;
        bool port_given;
        const char* url;
    };
    const Row rows[] = {
        {"http://10.231.7.2.evil.lan:8080/", "10.231.7.2.evil.lan", false, "", 8080, true,
         "http://10.231.7.2.evil.lan:8080/"},
        {"HTTP://10.231.7.2%2eevil.lan:8080", "10.231.7.2.evil.lan", false, "", 8080, true,
         "http://10.231.7.2.evil.lan:8080/"},
        {"http://10.231.7.2:8080@127.0.0.1:9/x", "127.0.0.1", false, "", 9, true,
         "http://10.231.7.2:8080@127.0.0.1:9/x"},
        {"https://0x7f.1", "127.0.0.1", false, "", 443, false, "https://127.0.0.1/"},
        {"http://10.1:0080/a/../b", "10.0.0.1", false, "", 80, true, "http://10.0.0.1:80/b"},
        {"http://[fd00::5%25eth0]:81", "fd00::5", true, "eth0", 81, true,
         "http://[fd00::5%25eth0]:81/"},
        {"http://%C3%A4.lan", "\xC3\xA4.lan", false, "", 80, false, "http://\xC3\xA4.lan/"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        const auto got = parse_http_url(r.text);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->host, r.host);
        EXPECT_EQ(got->ipv6, r.ipv6);
        EXPECT_EQ(got->zone, r.zone);
        EXPECT_EQ(got->port, r.port);
        EXPECT_EQ(got->port_given, r.port_given);
        EXPECT_EQ(got->url, r.url);
    }
    const std::pair<std::string, HttpUrlFault> faults[] = {
        {"http://10.231.7.2%00.evil.lan/", HttpUrlFault::BadHost},
        {"http://a%2Fb/", HttpUrlFault::BadHost},
        {std::string("http://10.231.7.2\0.evil.lan/", 28), HttpUrlFault::Other},
        {"http://h\t/", HttpUrlFault::Other},
        {"http://h:80:81/", HttpUrlFault::Other},
        {"http://h:99999/", HttpUrlFault::Other},
        {"ftp://h/", HttpUrlFault::Other},
        {"file:///etc", HttpUrlFault::Other},
        {"h:80", HttpUrlFault::Other},
        {"http://", HttpUrlFault::Other},
    };
    for (const auto& [text, fault] : faults) {
        SCOPED_TRACE(text);
        const auto got = parse_http_url(text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), fault);
    }
    EXPECT_EQ(http_url_with_host("http://u:p@%C3%A4.lan:81/dev/", "xn--4ca.lan"),
              "http://u:p@xn--4ca.lan:81/dev/");

    test::TinyHttpServer server(
        [](const test::TinyRequest&) { return test::tiny_reply(200, "{}"); });
    const auto read = parse_http_url("http://0x7f.0.1:0" + std::to_string(server.port()) + "/p");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->host, "127.0.0.1");
    EXPECT_EQ(read->port, server.port());
    HttpRequest req;
    req.url = read->url;
    ASSERT_TRUE(HttpClient().send(req));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/p");
}

TEST(HttpClient, TransportFailures) {
    HttpClient client;
    {
        test::TinyHttpServer slow(
            [](const test::TinyRequest&) { return test::TinyReply{.delay = 2s}; });
        HttpRequest req;
        req.url = slow.base_url() + "/?secret=abc";
        req.timeout = 200ms;
        auto resp = client.send(req);
        ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error().kind, HttpError::Kind::Timeout);
        EXPECT_EQ(resp.error().message.find("secret"), std::string::npos) << resp.error().message;
    }
    {
        test::TinyHttpServer big([](const test::TinyRequest&) {
            return test::TinyReply{.body = std::string(5000, 'x')};
        });
        HttpRequest req;
        req.url = big.base_url();
        req.max_body = 1000;
        auto resp = client.send(req);
        ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error().kind, HttpError::Kind::TooLarge);
        // Drained instead: the answer stands, its first bytes kept.
        req.drain_over_cap = true;
        resp = client.send(req);
        ASSERT_TRUE(resp) << resp.error().message;
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(resp->body, std::string(1000, 'x'));
        EXPECT_TRUE(resp->body_cut);
        req.max_body = 5000;
        resp = client.send(req);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->body.size(), 5000u);
        EXPECT_FALSE(resp->body_cut);
    }
    {
        HttpRequest req;
        req.url = "file:///etc/passwd";
        auto resp = client.send(req);
        ASSERT_FALSE(resp);
    }
}

TEST(HttpClient, RedirectsAreNotFollowedUnlessAsked) {
    test::TinyHttpServer target(
        [](const test::TinyRequest&) { return test::TinyReply{.body = "landed"}; });
    std::string where = target.base_url() + "/there";
    test::TinyHttpServer server([&](const test::TinyRequest&) {
        return test::TinyReply{.status = 302, .headers = {{"Location", where}}};
    });
    HttpClient client;
    HttpRequest req;
    req.url = server.base_url();
    req.headers = {{"Authorization", "Bearer secret"}};
    auto resp = client.send(req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 302);
    EXPECT_TRUE(target.requests().empty());
}

// A request pinned to an address (connect_to) goes there, and only it: the
// next request of the same client to the same name and port, pinned
// elsewhere or not at all, goes where its own lookup or pin says. Two
// servers on one port, 127.0.0.2 ("pinned") and 127.0.0.1 (where "localhost"
// is found), for each kind of client and each kind of method.
TEST(HttpClient, APinServesItsOwnRequestOnly) {
    auto answer = [](std::string who) {
        return [who](const test::TinyRequest&) { return test::TinyReply{.body = who}; };
    };
    // The port is free on 127.0.0.2 but another test may hold it on
    // 127.0.0.1: a few tries, each on a new port.
    std::optional<test::TinyHttpServer> pinned, looked_up;
    for (int i = 0; i < 20 && !looked_up; ++i) {
        pinned.emplace(answer("pinned"), "127.0.0.2");
        try {
            looked_up.emplace(answer("looked up"), "127.0.0.1", pinned->port());
        } catch (const std::exception&) {
        }
    }
    ASSERT_TRUE(looked_up) << "no port free on both loopback addresses";
    const std::string url = "http://localhost:" + std::to_string(pinned->port()) + "/";
    const struct {
        const char* pin;
        const char* lands;
    } steps[] = {
        {"127.0.0.2", "pinned"},    {"", "looked up"},       {"127.0.0.2", "pinned"},
        {"127.0.0.1", "looked up"}, {"127.0.0.2", "pinned"}, {"", "looked up"},
    };
    const struct {
        const char* what;
        HttpClient client;
    } clients[] = {{"a client of its own", HttpClient()},
                   {"the process's client", HttpClient::process_wide()}};
    for (const auto& c : clients) {
        for (const char* method : {"GET", "POST"}) {
            for (const auto& step : steps) {
                SCOPED_TRACE(std::string(c.what) + " " + method + " pin '" + step.pin + "'");
                HttpRequest req;
                req.method = method;
                req.url = url;
                req.connect_to = step.pin;
                auto resp = c.client.send(req);
                ASSERT_TRUE(resp) << resp.error().message;
                EXPECT_EQ(resp->body, step.lands);
            }
        }
    }
    // The pin changes where the connection goes, not what is asked for.
    for (const auto& seen : pinned->requests())
        EXPECT_EQ(seen.header("host"), "localhost:" + std::to_string(pinned->port()));
}

TEST(HttpClient, DownloadReplacesOnlyWhenComplete) {
    test::TempDir dir;
    auto dest = dir.path() / "logo.png";
    test::write_all(dest, "old");
    HttpClient client;
    {
        test::TinyHttpServer big([](const test::TinyRequest&) {
            return test::TinyReply{.body = std::string(5000, 'x')};
        });
        HttpRequest req;
        req.url = big.base_url();
        auto resp = client.download(req, dest, 1000);
        EXPECT_FALSE(resp);
        EXPECT_EQ(test::read_all(dest), "old");
    }
    {
        test::TinyHttpServer ok(
            [](const test::TinyRequest&) { return test::TinyReply{.body = "new"}; });
        HttpRequest req;
        req.url = ok.base_url();
        auto resp = client.download(req, dest, 1000);
        ASSERT_TRUE(resp);
        EXPECT_EQ(test::read_all(dest), "new");
        EXPECT_EQ(std::filesystem::status(dest).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // Nothing but the destination is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace plenwarth

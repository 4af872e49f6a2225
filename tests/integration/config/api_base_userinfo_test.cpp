// Why a base with a user-info part is refused: an HTTP client sends the
// request, credentials included, to the host after the "@", while a host cut
// at the first ":" sees "localhost". Shown with libcurl against a loopback
// listener on 127.0.0.2.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "config/api_base.hpp"

namespace plenwarth {
namespace {

struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    explicit Listener(const char* ip) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
            return;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }

    // Accepts one connection within 5 s, answers 204 and returns what it received.
    std::string serve_one() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return "";
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return "";
        std::string got;
        char buf[4096];
        for (int i = 0; i < 50 && got.find("\r\n\r\n") == std::string::npos; ++i) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 100) != 1) continue;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        const char reply[] =
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(c, reply, sizeof reply - 1);
        ::close(c);
        return got;
    }
};

TEST(CloudBaseUserInfo, ClientsConnectToTheHostAfterTheAt) {
    Listener evil("127.0.0.2");
    ASSERT_NE(evil.port, 0) << "cannot listen on 127.0.0.2";
    const std::string base = "http://localhost:1@127.0.0.2:" + std::to_string(evil.port);

    // The host as cut at the first "/", ":", "?" or "#" looks local...
    std::string_view rest = std::string_view(base).substr(7);
    EXPECT_EQ(rest.substr(0, rest.find_first_of("/:?#")), "localhost");
    // ...so the base must be refused by the check itself.
    EXPECT_EQ(validate_diag_api_base(base), std::nullopt);
    EXPECT_EQ(validate_diag_api_base(base + "/"), std::nullopt);
    EXPECT_EQ(derive_diag_api_base(base), std::nullopt);

    // What a client would have done with it.
    auto served = std::async(std::launch::async, [&] { return evil.serve_one(); });
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    std::string url = base + "/api/hub/enroll";
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer device-token-123");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    std::string request = served.get();
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(status, 204);
    EXPECT_NE(request.find("Bearer device-token-123"), std::string::npos)
        << "the listener on 127.0.0.2 received: " << request;
}

}  // namespace
}  // namespace plenwarth
